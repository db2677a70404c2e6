/*
 * Colours Python source one text block at a time, as Qt asks for it. The constructor fills a table
 * of formats from the theme, and highlightBlock scans a line from left to right, token by token,
 * looking formats up in that table by role. Triple-quoted strings alone reach past a line: the
 * block state records which quote is still open, and the next block reads it before its own scan.
 */
#include "zolvix/utils/highlighter.h"

#include <QSet>
#include <QTextDocument>

namespace zolvix {

namespace {

// Built on the first call and then shared. Words match without context, so match and case are
// coloured even as plain names.
const QSet<QString>& keywords() {
  static const QSet<QString> k = {
      "and",    "as",   "assert", "async", "await",    "break",  "class", "continue", "def",
      "del",    "elif", "else",   "except", "finally", "for",    "from",  "global",   "if",
      "import", "in",   "is",     "lambda", "nonlocal", "not",   "or",    "pass",     "raise",
      "return", "try",  "while",  "with",   "yield",    "match", "case"};
  return k;
}

const QSet<QString>& builtins() {
  static const QSet<QString> b = {
      "abs",   "all",       "any",      "bool",    "bytes",   "callable", "dict",   "dir",
      "enumerate", "filter", "float",   "format",  "getattr", "hasattr",  "int",    "isinstance",
      "issubclass", "iter", "len",      "list",    "map",     "max",      "min",    "next",
      "object", "open",     "print",    "range",   "repr",    "reversed", "round",  "set",
      "setattr", "slice",   "sorted",   "str",     "sum",     "super",    "tuple",  "type",
      "zip",   "Exception", "ValueError", "TypeError", "KeyError", "IndexError", "OSError",
      "RuntimeError", "NotImplementedError", "FileNotFoundError"};
  return b;
}

bool is_ident_start(QChar c) { return c.isLetter() || c == u'_'; }
bool is_ident_char(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

QTextCharFormat make(const QColor& colour, bool bold = false, bool italic = false) {
  QTextCharFormat f;
  f.setForeground(colour);
  if (bold) f.setFontWeight(QFont::Bold);
  f.setFontItalic(italic);
  return f;
}

// Block states: -1/0 outside a string; 1 inside a '''-string; 2 inside a """-string.
constexpr int kInSingleTriple = 1;
constexpr int kInDoubleTriple = 2;

}  // namespace

Highlighter::Highlighter(QTextDocument* parent, const QString& theme)
    : QSyntaxHighlighter(parent), theme_(theme) {
  const bool dark = theme_ == QLatin1String("dark");
  // The role's enumerator value is the index into formats_, so a new Role needs a larger array and
  // an entry in both palettes.
  auto set = [this](Role r, const QTextCharFormat& f) { formats_[static_cast<int>(r)] = f; };
  if (dark) {
    set(Role::Keyword, make(QColor("#569cd6"), true));
    set(Role::Constant, make(QColor("#569cd6")));
    set(Role::Builtin, make(QColor("#4ec9b0")));
    set(Role::Self, make(QColor("#9cdcfe"), false, true));
    set(Role::Decorator, make(QColor("#dcdcaa")));
    set(Role::Definition, make(QColor("#dcdcaa"), true));
    set(Role::Number, make(QColor("#b5cea8")));
    set(Role::String, make(QColor("#ce9178")));
    set(Role::Comment, make(QColor("#6a9955"), false, true));
  } else {
    set(Role::Keyword, make(QColor("#0000ff"), true));
    set(Role::Constant, make(QColor("#0000ff")));
    set(Role::Builtin, make(QColor("#267f99")));
    set(Role::Self, make(QColor("#001080"), false, true));
    set(Role::Decorator, make(QColor("#795e26")));
    set(Role::Definition, make(QColor("#795e26"), true));
    set(Role::Number, make(QColor("#098658")));
    set(Role::String, make(QColor("#a31515")));
    set(Role::Comment, make(QColor("#008000"), false, true));
  }
}

QTextCharFormat Highlighter::format_for(Role role) const { return formats_[static_cast<int>(role)]; }

void Highlighter::highlightBlock(const QString& text) {
  const int n = static_cast<int>(text.size());
  int i = 0;
  // Set first, so that an exit which sets no other state leaves the next line outside a string. Qt
  // highlights the next block again when this value changes, which carries an opened or closed
  // triple quote down the document.
  setCurrentBlockState(0);

  // Continue a triple-quoted string from the previous line.
  const int prev = previousBlockState();
  if (prev == kInSingleTriple || prev == kInDoubleTriple) {
    const QString close = prev == kInSingleTriple ? QStringLiteral("'''") : QStringLiteral("\"\"\"");
    int j = 0;
    int end = -1;
    while (j < n) {
      // A character after a backslash can't close the string, so both are skipped. A backslash
      // ending the line takes j to n + 1, which ends the loop with end still -1.
      if (text.at(j) == u'\\') { j += 2; continue; }
      if (text.mid(j, 3) == close) { end = j + 3; break; }
      ++j;
    }
    if (end < 0) {
      setFormat(0, n, format_for(Role::String));
      setCurrentBlockState(prev);
      return;
    }
    setFormat(0, end, format_for(Role::String));
    i = end;
  }

  bool after_def = false;  // the next identifier names a function or class
  // The order of the tests matters: strings come before identifiers, because a prefix such as rb
  // would otherwise be taken as a word. Each pass moves i forward, so the loop ends.
  while (i < n) {
    const QChar c = text.at(i);
    if (c == u'#') {
      setFormat(i, n - i, format_for(Role::Comment));
      return;
    }
    // A string, with an optional prefix such as r, b, f, rb.
    int q = i;
    while (q < n && q - i < 2 && QStringLiteral("rRbBuUfF").contains(text.at(q))) ++q;
    if (q < n && (text.at(q) == u'\'' || text.at(q) == u'"') &&
        (q == i || !(i > 0 && is_ident_char(text.at(i - 1))))) {
      const QChar quote = text.at(q);
      const bool triple = text.mid(q, 3) == QString(3, quote);
      const int open_len = triple ? 3 : 1;
      int j = q + open_len;
      int end = -1;
      while (j < n) {
        if (text.at(j) == u'\\') { j += 2; continue; }
        if (triple ? text.mid(j, 3) == QString(3, quote) : text.at(j) == quote) {
          end = j + open_len;
          break;
        }
        ++j;
      }
      if (end < 0) {
        setFormat(i, n - i, format_for(Role::String));
        // An unclosed string with one opening quote colours the rest of its line but leaves the
        // state at 0, so the lines below are scanned as code.
        if (triple) setCurrentBlockState(quote == u'\'' ? kInSingleTriple : kInDoubleTriple);
        return;
      }
      setFormat(i, end - i, format_for(Role::String));
      i = end;
      after_def = false;
      continue;
    }
    // Only blanks may stand before a decorator, so the @ in "a @ b" is passed over uncoloured.
    if (c == u'@' && text.left(i).trimmed().isEmpty()) {
      int j = i + 1;
      while (j < n && (is_ident_char(text.at(j)) || text.at(j) == u'.')) ++j;
      setFormat(i, j - i, format_for(Role::Decorator));
      i = j;
      continue;
    }
    // Letters, dots and underscores after the first digit belong to the number, so 0x1F, 1_000 and
    // 2.5 are one token each. In 1e-5 the scan stops at the minus, and 1e and 5 are coloured
    // separately.
    if (c.isDigit() && !(i > 0 && is_ident_char(text.at(i - 1)))) {
      int j = i + 1;
      while (j < n && (text.at(j).isLetterOrNumber() || text.at(j) == u'.' || text.at(j) == u'_')) ++j;
      setFormat(i, j - i, format_for(Role::Number));
      i = j;
      continue;
    }
    if (is_ident_start(c)) {
      int j = i + 1;
      while (j < n && is_ident_char(text.at(j))) ++j;
      const QString word = text.mid(i, j - i);
      // Tested ahead of the word lists, so a method named print gets Definition after def, not
      // Builtin. Spaces leave the flag set, but it is local and ends with the line.
      if (after_def) {
        setFormat(i, j - i, format_for(Role::Definition));
        after_def = false;
      } else if (word == u"True" || word == u"False" || word == u"None") {
        setFormat(i, j - i, format_for(Role::Constant));
      } else if (keywords().contains(word)) {
        setFormat(i, j - i, format_for(Role::Keyword));
        after_def = word == u"def" || word == u"class";
      } else if (word == u"self" || word == u"cls") {
        setFormat(i, j - i, format_for(Role::Self));
      } else if (builtins().contains(word)) {
        setFormat(i, j - i, format_for(Role::Builtin));
      }
      i = j;
      continue;
    }
    ++i;
  }
}

}  // namespace zolvix
