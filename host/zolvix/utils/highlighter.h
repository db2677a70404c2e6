#pragma once
// Highlighter: the host's syntax highlighter for Python source in a code editor. It is created
// on a QTextDocument, which becomes its Qt parent and owner, so a dialog may create it and keep
// no pointer to it.
//
// Coloured: keywords, the constants True/False/None, built-in functions, "self"/"cls",
// decorators, the name after "def"/"class", numbers, strings (prefixed, single-line and
// triple-quoted ones that span lines) and comments. A "#" inside a string starts no comment, and
// quotes inside a comment start no string.

#include <QColor>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class QTextDocument;

namespace zolvix {

class Highlighter : public QSyntaxHighlighter {
  Q_OBJECT

 public:
  /// The kinds of text the highlighter colours.
  enum class Role { Keyword, Constant, Builtin, Self, Decorator, Definition, Number, String, Comment };

  /// `theme` picks the palette: "dark" (light text colours for a dark editor background) or any
  /// other name for the light palette.
  explicit Highlighter(QTextDocument* parent, const QString& theme = QStringLiteral("dark"));

  const QString& theme() const { return theme_; }
  /// The format the highlighter gives to text of `role` under its theme.
  QTextCharFormat format_for(Role role) const;

 protected:
  void highlightBlock(const QString& text) override;

 private:
  QString theme_;
  QTextCharFormat formats_[9];
};

}  // namespace zolvix
