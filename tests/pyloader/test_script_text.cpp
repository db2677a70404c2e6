/*
 * Checks how Script reads Python source: which lines count as function definitions, when a
 * #deleted line marks one, and what text comes back once a marker is inserted. The constructor
 * decodes the bytes as UTF-8, so bad input throws before any question is asked. with_marker hands
 * back new text, which the tests parse again to check it.
 */
#include <gtest/gtest.h>

#include "pyloader/script_text.h"

using pyloader::script_text::DecodeError;
using pyloader::script_text::Script;

TEST(ScriptText, DefinitionLinesAndNames) {
  // A name runs from "def" to the parenthesis, trimmed, so "inner (" gives "inner". Without a
  // parenthesis the rest of the line is taken, hence "run:", and "def ()" gives an empty name. The
  // async and tabbed forms are left out, and a name defined twice is listed twice.
  const Script s(
      "def a(x):\n"
      "    def  inner (y): pass\n"
      "class C:\n"
      "    def method(self):\n"
      "async def coro(): pass\n"
      "def\ttabbed(): pass\n"
      "define = 1\n"
      "def run:\n"
      "def (): pass\n"
      "    \"\"\"example: def in_doc(): pass\"\"\"\n"
      "  def in_doc2(): pass\n"
      "def a(again): pass\n");
  EXPECT_EQ(s.function_names(), (std::vector<std::string>{"a", "inner", "method", "run:", "",
                                                          "in_doc2", "a"}));
}

TEST(ScriptText, MarkerRules) {
  struct Case {
    const char* marker_line;
    bool marked;
  };
  const Case cases[] = {{"#deleted", true},       {"   #deleted  ", true}, {"\t#deleted", true},
                        {"# deleted", false},     {"#Deleted", false},    {"#deleted now", false},
                        {"", false},              {"# comment", false},   {"@decorator", false}};
  for (const auto& c : cases) {
    const Script s(std::string("x = 1\n") + c.marker_line + "\ndef f(p): pass\n");
    EXPECT_EQ(s.is_marked("f"), c.marked) << '"' << c.marker_line << '"';
  }
  // A blank line between marker and definition unmarks it; a definition on line 0 is never
  // marked; the first of two definitions decides; names compare exactly.
  const Script gap("#deleted\n\ndef f(p): pass\n");
  EXPECT_FALSE(gap.is_marked("f"));
  EXPECT_EQ(*gap.with_marker("f"), "#deleted\n\n#deleted\ndef f(p): pass\n");
  const Script first_line("def f(p): pass\n");
  EXPECT_FALSE(first_line.is_marked("f"));
  EXPECT_EQ(*first_line.with_marker("f"), "#deleted\ndef f(p): pass\n");
  // The second f has no marker above it, yet all_marked is true as well: the first definition of a
  // name decides there too.
  const Script twice("#deleted\n\n#deleted\ndef f(p): pass\ndef f(q): pass\n");
  EXPECT_TRUE(twice.is_marked("f"));
  EXPECT_TRUE(twice.all_marked());
  EXPECT_FALSE(twice.is_marked("F"));
  EXPECT_FALSE(twice.with_marker("F").has_value());
}

TEST(ScriptText, InsertedMarkerKeepsIndentLineEndsAndAllOtherBytes) {
  struct Case {
    std::string in, name, out;
  };
  // A last line without a line end still gets a CRLF after its marker, as the line before it has,
  // and a byte order mark stays in front of the marker. The literal is split after \xBF because
  // the hex escape would otherwise swallow the letters d, e and f.
  const Case cases[] = {
      {"class C:\n    def m(self): pass\n", "m", "class C:\n    #deleted\n    def m(self): pass\n"},
      {"if 1:\n\tdef t(): pass\n", "t", "if 1:\n\t#deleted\n\tdef t(): pass\n"},
      {"@dec\ndef d(): pass\n", "d", "@dec\n#deleted\ndef d(): pass\n"},
      {"x = 1\r\ndef w(p):\r\n    return 'caf\xC3\xA9'\r\n", "w",
       "x = 1\r\n#deleted\r\ndef w(p):\r\n    return 'caf\xC3\xA9'\r\n"},
      {"x = 1\r\ndef last(p): pass", "last", "x = 1\r\n#deleted\r\ndef last(p): pass"},
      {"\xEF\xBB\xBF" "def b(): pass\n", "b", "\xEF\xBB\xBF#deleted\ndef b(): pass\n"},
  };
  for (const auto& c : cases) {
    const Script s(c.in);
    const auto out = s.with_marker(c.name);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.out) << c.name;
    EXPECT_TRUE(Script(*out).is_marked(c.name)) << c.name;
    EXPECT_EQ(*Script(*out).with_marker(c.name), *out) << "marking twice changes nothing";
  }
}

TEST(ScriptText, UnicodeLineBreaksAndWhiteSpace) {
  // NEL and U+2028 end lines; a no-break space around the marker is white space.
  const Script s("a = 1\xC2\x85\xC2\xA0#deleted\xC2\xA0\xE2\x80\xA8" "def u(): pass\n");
  ASSERT_EQ(s.lines().size(), 3u);
  EXPECT_TRUE(s.is_marked("u"));
  EXPECT_THROW(Script("def f(): return '\xFF'\n"), DecodeError);
  EXPECT_THROW(Script("x = '\xED\xA0\x80'\n"), DecodeError);  // a UTF-16 surrogate
  EXPECT_THROW(Script("x = '\xC3"), DecodeError);             // truncated
}

TEST(ScriptText, AllMarkedNeverCountsALiveFunction) {
  struct Case {
    const char* text;
    bool all;
  };
  // Async and tabbed definitions are missing from function_names, yet an unmarked one makes the
  // answer false. A text with no definition at all gives false too.
  const Case cases[] = {
      {"", false},
      {"x = 1\n", false},
      {"async def a(): pass\n", false},
      {"x = 1\n#deleted\ndef a(): pass\n", true},
      {"x = 1\n#deleted\ndef a(): pass\ndef b(): pass\n", false},
      {"x = 1\n#deleted\ndef a(): pass\nasync def live(): pass\n", false},
      {"x = 1\n#deleted\ndef a(): pass\n#deleted\nasync def gone(): pass\n", true},
      {"x = 1\n#deleted\ndef a(): pass\ndef\tlive(): pass\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(c.text).all_marked(), c.all) << c.text;
}
