#pragma once
// Plain-text reading of loader scripts, without running them: which lines define functions and
// which functions carry the "#deleted" marker. Shared by the runtime (which leaves marked
// functions out of load_functions) and by the script store that writes the marker.
//
// Rules:
// - The text is UTF-8 (a leading byte-order mark is not part of the first line); invalid UTF-8
//   is an error.
// - Lines end at LF, CR, CR LF, VT, FF, 0x1C, 0x1D, 0x1E, NEL, U+2028 and U+2029; a final line
//   end does not start an empty last line.
// - White space is Unicode white space (blank, tab, the line ends above, 0x1F, no-break space
//   and the other Unicode spaces).
// - A definition line is one that, stripped, begins with "def " (indented ones count; so does a
//   line inside a string literal). Its function name is the rest after "def ", cut before the
//   first "(", stripped.
// - A marker line is one that, stripped, is exactly "#deleted". A function is marked when the
//   first definition line bearing its name has a marker line directly above it.
// The bytes of the text are never re-encoded: edits splice new bytes between existing ones.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pyloader::script_text {

/// The text is not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Line {
  std::size_t begin = 0;      // byte offset of the first character
  std::size_t end = 0;        // byte offset after the last character (before the line end)
  std::size_t next = 0;       // byte offset after the line end
  std::string stripped;       // the line's text without surrounding white space
  std::string indent;         // the bytes before its first non-white-space character
};

class Script {
 public:
  /// Splits `bytes` into lines; throws DecodeError for invalid UTF-8.
  explicit Script(std::string bytes);

  const std::string& bytes() const { return bytes_; }
  const std::vector<Line>& lines() const { return lines_; }

  /// Function names of all definition lines, in line order, duplicates kept.
  std::vector<std::string> function_names() const;
  /// Index of the first definition line bearing `name` (exact, case-sensitive).
  std::optional<std::size_t> first_definition(std::string_view name) const;
  /// Whether the first definition of `name` is marked; false when nothing defines it.
  bool is_marked(std::string_view name) const;
  /// True when at least one function is listed and all are marked, and no other definition
  /// ("async def", "def" followed by a tab) is left unmarked, so that deleting the file can
  /// never lose a live function.
  bool all_marked() const;
  /// The text with a marker line inserted above the first definition of `name`: its indentation,
  /// "#deleted" and the definition line's own line end (CR LF stays CR LF). nullopt when nothing
  /// defines `name`; the unchanged text when it is already marked.
  std::optional<std::string> with_marker(std::string_view name) const;

 private:
  bool marked_at(std::size_t line_index) const;
  std::string bytes_;
  std::vector<Line> lines_;
};

/// Unicode white space as Python's str.isspace sees it.
bool is_space(char32_t c);

}  // namespace pyloader::script_text
