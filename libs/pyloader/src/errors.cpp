#include "pyloader/errors.h"

#include <algorithm>

namespace pyloader {

namespace {

/// what() is a C string: a NUL in the message would end it there. Each NUL is written as Python
/// writes it in a repr, "\x00", so the whole message arrives.
std::string summary(const std::string& type_name, const std::string& message) {
  std::string out = type_name;
  if (message.empty()) return out;
  out += ": ";
  for (char c : message) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

}  // namespace

PyError::PyError(std::string type_name, std::vector<std::string> type_chain, std::string message,
                 std::string traceback, bool raised_after_cancel)
    : std::runtime_error(summary(type_name, message)),
      type_name_(std::move(type_name)),
      type_chain_(std::move(type_chain)),
      message_(std::move(message)),
      traceback_(std::move(traceback)),
      raised_after_cancel_(raised_after_cancel) {}

bool PyError::is(std::string_view name) const {
  return name == type_name_ ||
         std::find(type_chain_.begin(), type_chain_.end(), name) != type_chain_.end();
}

}  // namespace pyloader
