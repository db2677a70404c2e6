/*
 * Defines the lcPlotkit logger under the name "plotkit".
 */
#include "plotkit/logging.h"

namespace plotkit {
VOXMARK_LOGGER(lcPlotkit, "plotkit")
}
