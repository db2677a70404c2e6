#pragma once
// The toolkit's logging category "plotkit".

#include "common/logging.h"

namespace plotkit {
VOXMARK_LOGGER_DECLARE(lcPlotkit)
}
