/*
 * Copies a workspace entry out by its UTF-8 key, so callers get no pointer into the dictionary.
 */
#include "zolvix/utils/utilsCommon.h"

namespace zolvix {

std::optional<nd::Value> Utils::get_var_from_ws_with_var_name(const DataDict& workspace,
                                                               const QString& name) {
  if (const nd::Value* v = workspace.find(name.toStdString())) return *v;
  return std::nullopt;
}

}  // namespace zolvix
