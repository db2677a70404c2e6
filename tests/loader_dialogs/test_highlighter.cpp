// The Python highlighter colours a snippet by the kind of each piece of text.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "zolvix/utils/highlighter.h"
#include "zolvix/utils/intakeSettingsDlg.h"

using zolvix::Highlighter;
using Role = Highlighter::Role;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_highlighter {

namespace {

/// The foreground colour the highlighter gave the character at `column` of line `line`
/// (invalid when it left it uncoloured).
QColor colour_at(QTextDocument& doc, int line, int column) {
  const QTextBlock block = doc.findBlockByNumber(line);
  for (const QTextLayout::FormatRange& r : block.layout()->formats())
    if (column >= r.start && column < r.start + r.length) return r.format.foreground().color();
  return QColor();
}

}  // namespace

TEST(Highlighter, ColoursEachKindOfTextInASnippet) {
  QPlainTextEdit editor;
  auto* h = new Highlighter(editor.document(), QStringLiteral("dark"));
  EXPECT_EQ(h->parent(), editor.document());  // the document owns it
  EXPECT_EQ(h->theme(), QStringLiteral("dark"));
  editor.setPlainText(
      "@decorator\n"                                   // 0
      "def load(path, n=42):  # comment 'x'\n"          // 1
      "    s = \"a # not a comment\"\n"                  // 2
      "    doc = '''first\n"                             // 3
      "    still string\n"                               // 4
      "    end''' + str(None)\n"                         // 5
      "    return self.value if True else len(s)\n");    // 6
  QTextDocument& doc = *editor.document();
  auto c = [&](Role r) { return h->format_for(r).foreground().color(); };

  EXPECT_EQ(colour_at(doc, 0, 0), c(Role::Decorator));
  EXPECT_EQ(colour_at(doc, 1, 0), c(Role::Keyword));           // def
  EXPECT_EQ(colour_at(doc, 1, 4), c(Role::Definition));        // load
  EXPECT_FALSE(colour_at(doc, 1, 9).isValid());                // path
  EXPECT_EQ(colour_at(doc, 1, 17), c(Role::Number));           // 42
  EXPECT_EQ(colour_at(doc, 1, 23), c(Role::Comment));          // # comment
  EXPECT_EQ(colour_at(doc, 1, 33), c(Role::Comment));          // quotes inside the comment
  EXPECT_EQ(colour_at(doc, 2, 8), c(Role::String));
  EXPECT_EQ(colour_at(doc, 2, 11), c(Role::String));           // "#" inside the string
  EXPECT_EQ(colour_at(doc, 3, 10), c(Role::String));           // opening '''
  EXPECT_EQ(colour_at(doc, 4, 6), c(Role::String));            // a line inside the string
  EXPECT_EQ(colour_at(doc, 5, 4), c(Role::String));            // end'''
  EXPECT_EQ(colour_at(doc, 5, 13), c(Role::Builtin));          // str
  EXPECT_EQ(colour_at(doc, 5, 17), c(Role::Constant));         // None
  EXPECT_EQ(colour_at(doc, 6, 4), c(Role::Keyword));           // return
  EXPECT_EQ(colour_at(doc, 6, 11), c(Role::Self));             // self
  EXPECT_FALSE(colour_at(doc, 6, 16).isValid());               // value
  EXPECT_EQ(colour_at(doc, 6, 25), c(Role::Constant));         // True
  EXPECT_EQ(colour_at(doc, 6, 35), c(Role::Builtin));          // len

  // Closing the string on line 3 turns the following lines back into code.
  QTextCursor cur(doc.findBlockByNumber(3));
  cur.movePosition(QTextCursor::EndOfBlock);
  cur.insertText("'''");
  EXPECT_EQ(colour_at(doc, 4, 6), QColor());                   // "still" is a plain name now
  EXPECT_EQ(colour_at(doc, 5, 8), c(Role::String));            // ''' opens a string again
}

TEST(Highlighter, DarkAndLightThemesDiffer) {
  QTextDocument a, b;
  Highlighter dark(&a, QStringLiteral("dark"));
  Highlighter light(&b, QStringLiteral("light"));
  EXPECT_NE(dark.format_for(Role::Keyword).foreground().color(),
            light.format_for(Role::Keyword).foreground().color());
  EXPECT_NE(dark.format_for(Role::Keyword).foreground().color(), QColor(Qt::black));
}

// The host's data-source settings dialog: its own window calls the virtual hooks, which a
// derived dialog redefines; the bare constructor builds nothing.
namespace {

class HookRecorder : public zolvix::IntakeSettings {
 public:
  struct HostWindow {};
  explicit HookRecorder(HostWindow) {}
  HookRecorder() : zolvix::IntakeSettings(nullptr, NoWindow{}) {}
  QStringList calls;
  void on_browse_folder() override { calls << "folder"; }
  void on_browse_file() override { calls << "file"; }
  void on_text_changed(const QString& t) override { calls << "text:" + t; }
};

}  // namespace

TEST(IntakeSettings, HostWindowReachesTheHooksAndTheBareDialogBuildsNothing) {
  HookRecorder host(HookRecorder::HostWindow{});
  EXPECT_EQ(host.windowTitle(), "Intake Settings");
  const auto buttons = host.findChildren<QPushButton*>();
  for (QPushButton* b : buttons)
    if (b->text() == "Browse Folder..." || b->text() == "Browse File...") QTest::mouseClick(b, Qt::LeftButton);
  QTest::keyClicks(host.findChild<QLineEdit*>(), "ab");
  EXPECT_EQ(host.calls, QStringList({"folder", "file", "text:a", "text:ab"}));

  HookRecorder bare;
  EXPECT_TRUE(bare.children().isEmpty());
  EXPECT_EQ(bare.layout(), nullptr);
  EXPECT_EQ(bare.source(), "");
}

}  // namespace test_highlighter
