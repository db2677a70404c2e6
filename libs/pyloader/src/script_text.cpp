/*
 * Splits a Python script's bytes into lines and finds, reads and writes the "#deleted" marker that
 * stands on the line just above a definition. The constructor does all the decoding and throws
 * DecodeError on invalid UTF-8, so a built Script holds only valid text. Each Line keeps byte
 * offsets into bytes_ plus its stripped text and indent; the queries work on the stripped text,
 * and with_marker uses the offsets to build a new text while the Script itself stays unchanged.
 */
#include "pyloader/script_text.h"

namespace pyloader::script_text {

namespace {

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

/// Decodes one UTF-8 sequence at `i` strictly (no overlong forms, no surrogates, nothing above
/// U+10FFFF); returns the code point and advances `i`.
char32_t decode_at(const std::string& s, std::size_t& i) {
  // Read as unsigned because plain char may be signed, which would make bytes from 0x80 up
  // negative and break the comparisons below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte gives the number of continuation bytes, the first payload bits and the smallest
  // code point that needs this length.
  if ((b0 & 0xE0) == 0xC0) { n = 1; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 2; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 3; c = b0 & 0x07; min = 0x10000; }
  else throw DecodeError("invalid UTF-8 byte at offset " + std::to_string(i));
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80)
      throw DecodeError("invalid UTF-8 sequence at offset " + std::to_string(i));
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the minimum 0x80 for two bytes, so they are refused as
  // overlong; ED A0 80 gives 0xD800, a surrogate.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    throw DecodeError("invalid UTF-8 sequence at offset " + std::to_string(i));
  i += n + 1;
  return c;
}

/// Byte range [b, e) of `s` without surrounding white space; `s` is valid UTF-8.
std::pair<std::size_t, std::size_t> strip_range(const std::string& s, std::size_t b,
                                                std::size_t e) {
  std::size_t first = e, last = b;
  std::size_t i = b;
  while (i < e) {
    const std::size_t at = i;
    const char32_t c = decode_at(s, i);
    if (!is_space(c)) {
      if (first == e) first = at;
      // Taken after decoding, so the end lies past the whole character even when it has several
      // bytes.
      last = i;
    }
  }
  // An all-blank range comes back empty at its end, which makes the whole of a blank line its
  // indent in the constructor.
  if (first == e) return {e, e};
  return {first, last};
}

std::string strip(const std::string& s) {
  auto [b, e] = strip_range(s, 0, s.size());
  return s.substr(b, e - b);
}

bool is_definition(const Line& l) { return l.stripped.rfind("def ", 0) == 0; }

std::string definition_name(const Line& l) {
  // Skips "def ", so the line must have passed is_definition. The final strip turns "def f (x)"
  // into "f".
  std::string rest = l.stripped.substr(4);
  const auto paren = rest.find('(');
  if (paren != std::string::npos) rest.resize(paren);
  return strip(rest);
}

/// A definition that the listing rule does not count ("async def f", "def\tf"): deleting a file
/// must not lose it while it is live.
bool is_other_definition(const Line& l) {
  const std::string& t = l.stripped;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f'; };
  if (t.size() > 3 && t.compare(0, 3, "def") == 0 && (t[3] == '\t' || t[3] == '\f')) return true;
  if (t.size() > 5 && t.compare(0, 5, "async") == 0 && blank(t[5])) {
    std::size_t k = 5;
    while (k < t.size() && blank(t[k])) ++k;
    return t.size() > k + 3 && t.compare(k, 3, "def") == 0 && blank(t[k + 3]);
  }
  return false;
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

Script::Script(std::string bytes) : bytes_(std::move(bytes)) {
  const std::string& s = bytes_;
  std::size_t i = 0;
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;  // byte-order mark
  std::size_t line_begin = i;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = decode_at(s, i);
    if (!is_line_break(c)) continue;
    // A "\r\n" pair is one ending; without this step it would add an empty line between a marker
    // and its definition.
    if (c == U'\r' && i < s.size() && s[i] == '\n') ++i;
    lines_.push_back(Line{line_begin, at, i, {}, {}});
    line_begin = i;
  }
  // A last line without an ending gets next equal to end, so its ending reads as empty in
  // with_marker.
  if (line_begin < s.size()) lines_.push_back(Line{line_begin, s.size(), s.size(), {}, {}});
  for (Line& l : lines_) {
    auto [b, e] = strip_range(s, l.begin, l.end);
    l.stripped = s.substr(b, e - b);
    l.indent = s.substr(l.begin, b - l.begin);
  }
}

std::vector<std::string> Script::function_names() const {
  std::vector<std::string> names;
  for (const Line& l : lines_)
    if (is_definition(l)) names.push_back(definition_name(l));
  return names;
}

std::optional<std::size_t> Script::first_definition(std::string_view name) const {
  for (std::size_t k = 0; k < lines_.size(); ++k)
    if (is_definition(lines_[k]) && definition_name(lines_[k]) == name) return k;
  return std::nullopt;
}

bool Script::marked_at(std::size_t k) const {
  return k > 0 && lines_[k - 1].stripped == "#deleted";
}

bool Script::is_marked(std::string_view name) const {
  const auto k = first_definition(name);
  return k && marked_at(*k);
}

bool Script::all_marked() const {
  // A name defined twice is listed twice, but is_marked judges both by the first definition.
  const auto names = function_names();
  if (names.empty()) return false;
  for (const auto& n : names)
    if (!is_marked(n)) return false;
  for (std::size_t k = 0; k < lines_.size(); ++k)
    if (is_other_definition(lines_[k]) && !marked_at(k)) return false;
  return true;
}

std::optional<std::string> Script::with_marker(std::string_view name) const {
  const auto k = first_definition(name);
  if (!k) return std::nullopt;
  if (marked_at(*k)) return bytes_;
  const Line& def = lines_[*k];
  const auto ending_of = [&](const Line& l) { return bytes_.substr(l.end, l.next - l.end); };
  const auto usable = [](const std::string& e) { return e == "\n" || e == "\r\n" || e == "\r"; };
  // The marker line copies the definition's own ending, else that of the line before, else "\n",
  // so "  def f():\r\n" gains "  #deleted\r\n" above it.
  std::string eol = ending_of(def);
  if (!usable(eol)) eol = *k > 0 && usable(ending_of(lines_[*k - 1])) ? ending_of(lines_[*k - 1])
                                                                      : std::string("\n");
  std::string out;
  // Ten bytes cover "#deleted" (8) and the longest ending used, "\r\n" (2).
  out.reserve(bytes_.size() + def.indent.size() + 10);
  out.append(bytes_, 0, def.begin);
  out += def.indent;
  out += "#deleted";
  out += eol;
  // Resumes at the line's begin, not after its indent, so the definition keeps its own indent. A
  // byte-order mark lies before the first line's begin and so stays at the front.
  out.append(bytes_, def.begin, std::string::npos);
  return out;
}

}  // namespace pyloader::script_text
