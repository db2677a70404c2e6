// Texts that a script decides the length of cross into C++ as bounded excerpts, on every road:
// an exception's message, its class's name, its notes, the chain of its causes, a syntax error's
// text, a deep traceback, the keys and class names of a result, the names of a script's
// functions, sys.version. A cut text keeps its beginning and says how long it was.
#include <gtest/gtest.h>

#include <string>

#include "pyloader/runtime.h"
#include "script_fixture.h"

using pyloader::ConversionError;
using pyloader::PyError;
using testutil::TempDir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_script_texts {

namespace {

const char* const kTexts = R"PY(import sys

class Loud(Exception):
    def __str__(self):
        return 'q' * 30000000

class Named:
    def __str__(self):
        return 'k' * 10000000

def long_message(p):
    raise ValueError('x' * 50000000)

def long_key_error(p):
    raise KeyError('k' * 20000000)

def long_str(p):
    raise Loud()

def long_class_name(p):
    raise type('E' * 1000000, (Exception,), {})('short')

def long_note(p):
    e = ValueError('noted')
    e.add_note('n' * 10000000)
    raise e

def long_syntax_error(p):
    raise SyntaxError('s' * 10000000)

def long_chain(p):
    try:
        raise KeyError('c' * 10000000)
    except KeyError as e:
        raise ValueError('v' * 10000000) from e

def text_among_arguments(p):
    raise ValueError('z' * 20000000, 1)

def deep(p):
    def a(n):
        return b(n - 1) if n else 1 / 0
    def b(n):
        return a(n - 1)
    a(900)

def long_key(p):
    return {'k' * 10000000: 1}

def long_key_text(p):
    return {Named(): 1}

def long_type_name(p):
    return {'v': type('V' * 1000000, (), {})()}

def long_version(p):
    sys._voxmark_saved_version = sys.version
    sys.version = 'w' * 10000000

def restore_version(p):
    sys.version = sys._voxmark_saved_version

globals()['f' * 1000000] = long_key
)PY";

/// What a bounded message ends with: the note of the whole text's length.
std::string cut_note(const char* what, std::size_t whole) {
  return "... [cut: the " + std::string(what) + " has " + std::to_string(whole) + " characters]";
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The texts of a message and traceback the runtime keeps, with room for the notes.
constexpr std::size_t kMessageBytes = 10000 + 100;
constexpr std::size_t kTracebackBytes = 60000 + 100;

}  // namespace

TEST(ScriptTexts, ErrorTextsOfAnyLengthArriveAsBoundedExcerptsThatSayHowLongTheyWere) {
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("texts.py", kTexts));
  struct Case {
    const char* function;
    const char* type;
    std::string message;    // the whole message, or (ends) how it begins
    std::string ends;       // how the message ends ("" when the message is given whole)
    std::string traceback;  // a part of the traceback
    bool last_line = true;  // the traceback ends with the class and message (no notes after)
  };
  const std::string x(10000, 'x'), v(10000, 'v'), s(10000, 's');
  const Case cases[] = {
      {"long_message", "ValueError", x, cut_note("message", 50000000),
       "in long_message\n    raise ValueError('x' * 50000000)\n"},
      {"long_key_error", "KeyError", "'kkkk", cut_note("message", 20000002), "KeyError: 'kkkk"},
      {"long_str", "Loud", "qqqq", cut_note("message", 30000000), ".Loud: qqqq"},
      {"long_class_name", "", "short", "", cut_note("name", 1000000) + ": short\n"},
      {"long_note", "ValueError", "noted", "",
       "ValueError: noted\n" + std::string(300, 'n') + cut_note("note", 10000000), false},
      {"long_syntax_error", "SyntaxError", s, cut_note("message", 10000000), "SyntaxError: ssss"},
      // A cause's text is cut shorter: only the newest exception's message is the error's own.
      {"long_chain", "ValueError", v, cut_note("message", 10000000),
       "KeyError: '" + std::string(299, 'c') + cut_note("message", 10000002) +
           "\n\nThe above exception was the direct cause of the following exception:\n\n"},
      // Texts among several arguments: the arguments' bounded repr.
      {"text_among_arguments", "ValueError", "('zzzz", "zzzz..., 1)", "ValueError: ('zzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    try {
      m.functions.at(c.function).call_with_path("");
      ADD_FAILURE() << "no error";
    } catch (const PyError& e) {
      if (*c.type) {
        EXPECT_EQ(e.type_name(), c.type);
      }
      EXPECT_LE(e.message().size(), kMessageBytes);
      EXPECT_LE(e.traceback().size(), kTracebackBytes);
      EXPECT_LE(std::string(e.what()).size(), kMessageBytes + kMessageBytes);
      if (c.ends.empty()) {
        EXPECT_EQ(e.message(), c.message);
      } else {
        EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message().substr(0, 100);
        EXPECT_TRUE(ends_with(e.message(), c.ends)) << e.message().substr(e.message().size() - 100);
      }
      EXPECT_NE(e.traceback().find(c.traceback), std::string::npos) << e.traceback().substr(0, 2000);
      // The traceback ends with the error's own line: its class and message.
      if (c.last_line) {
        EXPECT_TRUE(ends_with(e.traceback(), ": " + e.message() + "\n"))
            << e.traceback().substr(e.traceback().size() - 200);
      }
    }
  }
  // The class's own name, bounded as every name is.
  try {
    m.functions.at("long_class_name").call_with_path("");
  } catch (const PyError& e) {
    EXPECT_EQ(e.type_name(), std::string(300, 'E') + cut_note("name", 1000000));
    EXPECT_EQ(e.type_chain().size(), 4u);  // the class, Exception, BaseException, object
    EXPECT_TRUE(e.is("Exception"));
  }
}

TEST(ScriptTexts, ADeepTracebackShowsItsFirstAndLastFramesAndCountsTheOnesBetween) {
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("texts.py", kTexts));
  try {
    m.functions.at("deep").call_with_path("");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    const std::string& tb = e.traceback();
    EXPECT_EQ(e.type_name(), "ZeroDivisionError");
    EXPECT_LT(tb.size(), 10000u) << tb;
    // deep, then a and b in turn 901 times: the first five and the last fifteen are shown.
    EXPECT_NE(tb.find("  [882 more frames left out]\n"), std::string::npos) << tb;
    EXPECT_EQ(tb.rfind("Traceback (most recent call last):\n  File \"", 0), 0u) << tb;
    EXPECT_NE(tb.find("\", line 45, in deep\n    a(900)\n"), std::string::npos) << tb;
    EXPECT_TRUE(ends_with(tb, "in a\n    return b(n - 1) if n else 1 / 0\n"
                              "ZeroDivisionError: division by zero\n"))
        << tb;
  }
}

TEST(ScriptTexts, ResultKeysAndClassNamesOfAnyLengthEndInABoundedError) {
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("texts.py", kTexts));
  struct Case {
    const char* function;
    std::string part;
  };
  const Case cases[] = {
      {"long_key", "result: the key '" + std::string(60, 'k') + cut_note("key", 10000000) +
                       "' is too long to hand back (a key may have at most 4096 characters)"},
      {"long_key_text", "result: the key '" + std::string(60, 'k') + cut_note("key", 10000000) + "' is too long"},
      {"long_type_name",
       "result['v']: values of type '" + std::string(300, 'V') + cut_note("name", 1000000) + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    try {
      m.functions.at(c.function).call_with_path("");
      ADD_FAILURE() << "converted";
    } catch (const ConversionError& e) {
      const std::string what = e.what();
      EXPECT_LT(what.size(), 1000u);
      EXPECT_NE(what.find(c.part), std::string::npos) << what;
    }
  }
}

TEST(ScriptTexts, NamesTooLongToBeANameAreLeftOutAndSysVersionIsBounded) {
  TempDir dir;
  const auto m = pyloader::import_script(dir.write("texts.py", kTexts));
  EXPECT_TRUE(m.functions.contains("long_key"));
  for (const std::string& name : m.functions.keys()) EXPECT_LT(name.size(), 300u);

  m.functions.at("long_version").call_with_path("");
  const std::string version = pyloader::python_version();
  m.functions.at("restore_version").call_with_path("");
  EXPECT_EQ(version, std::string(300, 'w') + cut_note("version", 10000000));
  EXPECT_EQ(pyloader::python_version().rfind("3.", 0), 0u);
}

}  // namespace test_script_texts
