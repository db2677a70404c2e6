#pragma once
// Errors of the loader-script runtime.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pyloader {

/// A Python exception raised by a loader script (on import or when called), carried into C++.
/// what() is "<Type>: <message>" (a NUL of the message written as "\x00"); traceback() is the
/// formatted Python traceback. Every text is a bounded excerpt of the script's own: a message of
/// more than 10000 characters keeps its beginning and ends with a note of its whole length
/// ("... [cut: the message has 50000000 characters]"); a traceback shows the first and last
/// frames of a deep one and the newest exceptions of a long chain.
class PyError : public std::runtime_error {
 public:
  PyError(std::string type_name, std::vector<std::string> type_chain, std::string message,
          std::string traceback, bool raised_after_cancel = false);

  /// The exception class's own name, e.g. "TypeError".
  const std::string& type_name() const { return type_name_; }
  /// The names of the class and its bases (its method resolution order), most derived first.
  const std::vector<std::string>& type_chain() const { return type_chain_; }
  /// str() of the exception.
  const std::string& message() const { return message_; }
  /// The text of traceback.format_exception: frames with file names and lines, then the type
  /// and message.
  const std::string& traceback() const { return traceback_; }
  /// True when the exception is of the named class or derives from it ("OSError" matches a
  /// FileNotFoundError).
  bool is(std::string_view name) const;
  /// Whether the loader work it ended had already been cancelled (pyloader::Job::cancel) when
  /// the runtime caught it: it is then the interrupt, or the script's answer to it. An error
  /// caught before the cancel stands, even when the cancel arrives while it is being reported.
  bool raised_after_cancel() const { return raised_after_cancel_; }

 private:
  std::string type_name_;
  std::vector<std::string> type_chain_;
  std::string message_;
  std::string traceback_;
  bool raised_after_cancel_ = false;
};

/// A loader result that cannot be represented as nd::Value (an unsupported array element type,
/// an object of an unknown kind, an integer beyond 64 bits, a reference cycle, ...). The
/// message names the place in the result, e.g. "result['info'][2]".
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Loader work that was cancelled (pyloader::Job::cancel); no result of it is used.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Loader script cancelled by the user") {}
};

/// The embedded interpreter could not be started.
class RuntimeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pyloader
