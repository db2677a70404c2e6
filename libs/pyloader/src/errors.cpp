#include "pyloader/errors.h"

#include <algorithm>

namespace pyloader {

PyError::PyError(std::string type_name, std::vector<std::string> type_chain, std::string message,
                 std::string traceback)
    : std::runtime_error(message.empty() ? type_name : type_name + ": " + message),
      type_name_(std::move(type_name)),
      type_chain_(std::move(type_chain)),
      message_(std::move(message)),
      traceback_(std::move(traceback)) {}

bool PyError::is(std::string_view name) const {
  return name == type_name_ ||
         std::find(type_chain_.begin(), type_chain_.end(), name) != type_chain_.end();
}

}  // namespace pyloader
