/*
 * Exercises the folder that holds user loader scripts, the store that soft-deletes functions by
 * writing a marker into the script, and the text helpers for names and messages. The script tests
 * work on real files in temporary folders and compare whole file contents, so a stray byte fails
 * them. A function goes from live to marked, and a file can be removed once it has functions and
 * all of them are marked. Tests that resolve the home folder change the process-wide HOME
 * variable, so the temporary home must outlive each call that reads it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pyloader/runtime.h"
#include "script_fixture.h"
#include "zolvix_ext_voxmark/utils/loader_script_home.h"
#include "zolvix_ext_voxmark/utils/script_function_store.h"
#include "zolvix_ext_voxmark/utils/utils.h"

namespace fs = std::filesystem;
namespace store = voxmark::script_function_store;
using testutil::TempDir;
using voxmark::loader_script_home::DEFAULT_LOADER_TEMPLATE;
using voxmark::loader_script_home::get_custom_data_loader_dir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_loader_home_store {

namespace {

/// Points HOME at a temporary folder for the life of the object.
class TempHome {
 public:
  TempHome() {
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned.
    if (const char* h = std::getenv("HOME")) old_ = h;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so HOME stops pointing at the
  // temporary folder while dir_ still exists.
  ~TempHome() { setenv("HOME", old_.c_str(), 1); }
  const fs::path& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace

TEST(LoaderScriptHome, FolderIsCreatedUnderHomeAndLeftAlone) {
  TempHome home;
  const fs::path expected = home.path() / ".zolvix" / "customDataLoader";
  // Fatal if it fails: the folder has to be absent first, or the checks below would not show that
  // the call creates it.
  ASSERT_FALSE(fs::exists(home.path() / ".zolvix"));
  EXPECT_EQ(get_custom_data_loader_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  home.dir().write(".zolvix/customDataLoader/mine.py", "def f(p): pass\n");
  EXPECT_EQ(get_custom_data_loader_dir(), expected);
  EXPECT_EQ(TempDir::read(expected / "mine.py"), "def f(p): pass\n");
}

TEST(LoaderScriptHome, AFileInThePlaceOfTheFolderIsAnError) {
  TempHome home;
  home.dir().write(".zolvix/customDataLoader", "not a folder");
  // An ordinary file occupies the path, so the call must throw. The next check shows that the file
  // was not replaced by a folder to make room.
  EXPECT_THROW(get_custom_data_loader_dir(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".zolvix" / "customDataLoader"));
}

TEST(LoaderScriptHome, TemplateLoadsWithItsTwoStubs) {
  const std::string text(DEFAULT_LOADER_TEMPLATE);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
  EXPECT_EQ(text.back(), '\n');
  // Masking the top bit tests for ASCII whether char is signed or not, since sign extension leaves
  // that bit unchanged.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }));
  EXPECT_EQ(text.find("import"), std::string::npos);

  TempHome home;
  const fs::path dir = get_custom_data_loader_dir();
  home.dir().write(".zolvix/customDataLoader/custom_loader.py", text);
  const auto loaded = pyloader::load_functions(dir);
  ASSERT_EQ(loaded.keys(), (std::vector<std::string>{"custom_loader"}));
  const auto& fns = loaded.at("custom_loader");
  // The comparison depends on order, and this order is not alphabetical: load_volume_data comes
  // before load_label_map.
  EXPECT_EQ(fns.keys(), (std::vector<std::string>{"load_volume_data", "load_label_map"}));
  struct Case {
    const char* fn;
    const char* message;
  };
  for (const Case c : {Case{"load_volume_data", "Implement load_volume_data or remove it"},
                       Case{"load_label_map", "Implement load_label_map or remove it"}}) {
    // Through the label entry point any standard exception will do; only a normal return is a
    // failure. The path entry point below must give the exact Python error type and message.
    try {
      fns.at(c.fn).call_label_loader("/x.oct", "voxmark");
      ADD_FAILURE() << c.fn << " did not raise";
    } catch (const std::exception&) {
    }
    try {
      fns.at(c.fn).call_with_path("/x.oct");
      ADD_FAILURE() << c.fn << " did not raise";
    } catch (const pyloader::PyError& e) {
      EXPECT_EQ(e.type_name(), "NotImplementedError");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Importing the script must not leave a bytecode cache in the user's folder.
  EXPECT_FALSE(fs::exists(dir / "__pycache__"));
}

TEST(ScriptFunctionStore, SoftDeleteThenFileDeletion) {
  TempDir dir;
  const auto p = dir.write("one.py", "import os\n\ndef only(p):\n    return 1\n");
  EXPECT_EQ(store::iter_file_functions(p), (std::vector<std::string>{"only"}));
  EXPECT_FALSE(store::is_function_deleted(p, "only"));
  EXPECT_FALSE(store::delete_file_if_all_functions_deleted(p));
  EXPECT_TRUE(store::mark_function_deleted(p, "only"));
  // The marker takes a line of its own directly above the def, and the import and blank line
  // before it stay put.
  const std::string marked = "import os\n\n#deleted\ndef only(p):\n    return 1\n";
  EXPECT_EQ(TempDir::read(p), marked);
  // Marking twice reports success again but adds no second marker, so the text still equals the
  // one above.
  EXPECT_TRUE(store::mark_function_deleted(p, "only"));
  EXPECT_EQ(TempDir::read(p), marked);
  EXPECT_TRUE(store::is_function_deleted(p, "only"));
  EXPECT_TRUE(store::all_functions_deleted(p));
  // The runtime still imports a marked function but load_functions leaves it out.
  EXPECT_TRUE(pyloader::load_functions(dir.path()).empty());
  EXPECT_TRUE(store::delete_file_if_all_functions_deleted(p));
  EXPECT_FALSE(fs::exists(p));
  // The file is already gone, and a missing path gives false instead of an exception.
  EXPECT_FALSE(store::delete_file_if_all_functions_deleted(p));
}

TEST(ScriptFunctionStore, MixedFileIsKeptUntilEveryFunctionIsMarked) {
  TempDir dir;
  const auto p = dir.write("two.py", "def a(p): pass\n\ndef b(p): pass\n");
  // The later function is marked first, so the second mark must insert above an existing marker
  // without disturbing it.
  EXPECT_TRUE(store::mark_function_deleted(p, "b"));
  EXPECT_FALSE(store::delete_file_if_all_functions_deleted(p));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(store::mark_function_deleted(p, "a"));
  EXPECT_EQ(TempDir::read(p), "#deleted\ndef a(p): pass\n\n#deleted\ndef b(p): pass\n");
  EXPECT_TRUE(store::delete_file_if_all_functions_deleted(p));
  EXPECT_FALSE(fs::exists(p));
}

TEST(ScriptFunctionStore, WritesKeepBytesLineEndsPermissionsAndLinks) {
  TempDir dir;
  // Mixes two-byte and three-byte UTF-8 characters, CRLF line ends and an indented method. The
  // marker must take the method's four-space indent and end in CRLF as well.
  const std::string crlf = "# caf\xC3\xA9\r\nclass C:\r\n    def m(self):\r\n        return '\xE2\x82\xAC'\r\n";
  const auto p = dir.write("crlf.py", crlf);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const auto link = dir.path() / "link.py";
  fs::create_symlink(p, link);
  // Marking goes through the link. Renaming a new file over the link's own path would turn it into
  // a regular file, so the target must change while the link stays a link.
  EXPECT_TRUE(store::mark_function_deleted(link, "m"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(TempDir::read(p),
            "# caf\xC3\xA9\r\nclass C:\r\n    #deleted\r\n    def m(self):\r\n        return "
            "'\xE2\x82\xAC'\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the script and its link may remain, so a temporary file left by the write would be caught
  // here.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == "crlf.py" || e.path().filename() == "link.py")
        << "left behind: " << e.path();
}

TEST(ScriptFunctionStore, NothingIsTouchedForMissingNamesPathsAndBadText) {
  TempDir dir;
  const auto p = dir.write("s.py", "def Run(p): pass\n");
  const auto before = fs::last_write_time(p);
  EXPECT_FALSE(store::mark_function_deleted(p, "run"));  // names compare exactly
  EXPECT_FALSE(store::is_function_deleted(p, "missing"));
  EXPECT_EQ(fs::last_write_time(p), before);
  EXPECT_EQ(TempDir::read(p), "def Run(p): pass\n");

  fs::create_directories(dir.path() / "folder.py");
  fs::create_symlink(dir.path() / "gone.py", dir.path() / "dangling.py");
  // Three paths that give no readable script: nothing there, a directory, and a link whose target
  // was never created. Each call must return empty or false without throwing.
  for (const fs::path& q : {dir.path() / "missing.py", dir.path() / "folder.py",
                            dir.path() / "dangling.py"}) {
    EXPECT_TRUE(store::iter_file_functions(q).empty()) << q;
    EXPECT_FALSE(store::is_function_deleted(q, "f")) << q;
    EXPECT_FALSE(store::mark_function_deleted(q, "f")) << q;
    // No functions does not count as all deleted. If it did, the deletion check could remove a
    // file that never had a function, such as the empty one below.
    EXPECT_FALSE(store::all_functions_deleted(q)) << q;
    EXPECT_FALSE(store::delete_file_if_all_functions_deleted(q)) << q;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.py"));

  // The byte E9 followed by a newline is not valid UTF-8. Such text is an error rather than a
  // plain false, and the file keeps its bytes.
  const std::string latin1 = "# caf\xE9\ndef f(p): pass\n";
  const auto bad = dir.write("latin1.py", latin1);
  EXPECT_THROW(store::mark_function_deleted(bad, "f"), std::runtime_error);
  EXPECT_THROW(store::delete_file_if_all_functions_deleted(bad), std::runtime_error);
  EXPECT_EQ(TempDir::read(bad), latin1);

  const auto empty = dir.write("empty.py", "");
  EXPECT_FALSE(store::delete_file_if_all_functions_deleted(empty));
  EXPECT_TRUE(fs::exists(empty));
}

TEST(ScriptFunctionStore, AFailedWriteIsAnErrorNotSuccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const auto sub = dir.path() / "ro";
  fs::create_directories(sub);
  const auto p = dir.write("ro/s.py", "x = 1\ndef f(p): pass\n");
  // Without write permission on the folder, no entry in it can be created, renamed or removed,
  // though the script's own mode is unchanged.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(store::mark_function_deleted(p, "f"), std::runtime_error);
  // Write permission must return before the folder's contents can be removed. The check above is
  // non-fatal, so this line is reached even when it fails.
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(TempDir::read(p), "x = 1\ndef f(p): pass\n");
}

TEST(Utils, SanitizeVariableName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Outer spaces are trimmed, a leading digit gets an underscore in front, and a Python keyword
  // gets one behind. An underscore already present is kept beside a replaced character, hence the
  // double one in the workspace case. A surrogate pair gives a single underscore. The last input
  // is split into two literals because the b would otherwise be read as part of the hex escape.
  const Case cases[] = {{"scan01_labels", "scan01_labels"}, {"  my loader-v2 ", "my_loader_v2"},
                        {"3d", "_3d"},                      {"lambda", "lambda_"},
                        {"", "_"},                          {"caf\xC3\xA9", "caf_"},
                        {"<workspace:vol>_labels", "_workspace_vol__labels"},
                        {"a\xF0\x9F\x94\xA2" "b", "a_b"}};
  for (const auto& c : cases)
    EXPECT_EQ(voxmark::Utils::sanitize_variable_name(QString::fromUtf8(c.in)),
              QString::fromUtf8(c.out))
        << c.in;
}

TEST(Utils, MessageAndStatusExcerptsAreBoundedAndSayWhereTheRestIs) {
  using voxmark::kShownCharacters;
  using voxmark::kShownLines;
  using voxmark::message_excerpt;
  using voxmark::status_excerpt;
  const QString tail = QStringLiteral("\n...\n\n(The message has %1 characters; the whole text is in the log.)");

  // Short texts stay as they are; long texts are cut within the character and line bounds.
  EXPECT_EQ(message_excerpt("Could not load volume data.\n\nno such file"), "Could not load volume data.\n\nno such file");
  QString lines;
  for (int i = 0; i < kShownLines + 5; ++i) lines += QString("line %1\n").arg(i);
  // Numbering starts at 0, so the text before line number kShownLines is exactly kShownLines
  // lines. The newlines around the search text keep a short number from matching the start of a
  // longer one.
  EXPECT_EQ(message_excerpt(lines), lines.left(lines.indexOf(QString("\nline %1\n").arg(kShownLines))) +
                                        tail.arg(lines.size()));
  // Ten thousand characters without a newline, so the character bound makes the cut, not the line
  // bound.
  const QString words = QString("word ").repeated(2000);
  EXPECT_EQ(message_excerpt(words), words.left(kShownCharacters) + tail.arg(words.size()));
  // A cut falls before a surrogate pair, never inside it.
  const QString pairs = QString("ab ") + QString::fromUtf8("\xF0\x9F\x94\xA2 ").repeated(kShownCharacters);
  const QString cut = message_excerpt(pairs);
  // The input has no newline, so the first one in the result starts the tail. High halves sit at
  // indexes 3, 6, 9 and so on: a bound of 100 would end on index 99 and split a pair.
  EXPECT_FALSE(cut.left(cut.indexOf(u'\n')).back().isHighSurrogate());
  // In a cut text, a run without white space is broken into lines a box can show.
  const QString run = "E: " + QString(kShownCharacters + 1, u'x');
  const QString shown = message_excerpt(run);
  // The 120 characters are counted from the start of the unbroken run, so the first line is longer
  // by the prefix.
  EXPECT_TRUE(shown.startsWith("E: " + QString(120, u'x') + "\n" + QString(120, u'x') + "\n")) << shown.left(300).toStdString();
  EXPECT_TRUE(shown.endsWith(tail.arg(run.size())));
  // Breaking the run adds newlines, so both sides drop theirs before the sizes are compared; no
  // other character may be lost or added.
  EXPECT_EQ(QString(shown).remove(u'\n').size(), QString(run.left(kShownCharacters) + tail.arg(run.size())).remove(u'\n').size());

  EXPECT_EQ(status_excerpt("first line\nsecond"), "first line");
  // The dots come on top of kStatusCharacters, not within it. The case above gets none, although a
  // second line was dropped.
  EXPECT_EQ(status_excerpt(QString(500, u'y')), QString(voxmark::kStatusCharacters, u'y') + "...");
}

}  // namespace test_loader_home_store
