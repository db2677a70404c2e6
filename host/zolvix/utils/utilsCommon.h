#pragma once
// Host utilities shared by tools.

#include <QString>
#include <optional>

#include "zolvix/utils/dataDict.h"

namespace zolvix {

struct Utils {
  /// One workspace variable by name: a plain key lookup (the name is never evaluated).
  /// Nothing when the variable does not exist.
  static std::optional<nd::Value> get_var_from_ws_with_var_name(const DataDict& workspace,
                                                                const QString& name);
};

}  // namespace zolvix
