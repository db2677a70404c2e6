#include "zolvix_ext_voxmark/utils/utils.h"

#include <algorithm>

#include <QSet>

namespace voxmark {

QString Utils::sanitize_variable_name(const QString& text) {
  static const QSet<QString> keywords = {
      "False", "None",   "True",    "and",      "as",       "assert", "async",  "await",
      "break", "class",  "continue", "def",     "del",      "elif",   "else",   "except",
      "finally", "for",  "from",    "global",   "if",       "import", "in",     "is",
      "lambda", "nonlocal", "not",  "or",       "pass",     "raise",  "return", "try",
      "while", "with",   "yield"};
  const QString trimmed = text.trimmed();
  QString out;
  out.reserve(trimmed.size() + 1);
  for (int i = 0; i < trimmed.size(); ++i) {
    const QChar c = trimmed.at(i);
    // A surrogate pair is one character: it gives one "_".
    if (c.isHighSurrogate() && i + 1 < trimmed.size() && trimmed.at(i + 1).isLowSurrogate()) ++i;
    const ushort u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    u == '_';
    out += ok ? c : QChar('_');
  }
  if (out.isEmpty()) return QStringLiteral("_");
  if (out.at(0).isDigit()) out.prepend('_');
  if (keywords.contains(out)) out += '_';
  return out;
}

namespace {

/// `text` with a line break after every kShownWordCharacters characters of a run without white
/// space: a box lays such a run out on one line, as wide as the screen.
QString break_long_words(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / kShownWordCharacters);
  qsizetype run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isSpace()) {
      run = 0;
    } else if (++run > kShownWordCharacters && !c.isLowSurrogate()) {
      out += u'\n';
      run = 1;
    }
    out += c;
  }
  return out;
}

}  // namespace

QString message_excerpt(const QString& text) {
  qsizetype end = std::min<qsizetype>(text.size(), kShownCharacters);
  int lines = 1;
  for (qsizetype i = 0; i < end; ++i) {
    if (text[i] == u'\n' && ++lines > kShownLines) {
      end = i;
      break;
    }
  }
  if (end == text.size()) return text;
  // A cut never splits a surrogate pair.
  if (end > 0 && text[end - 1].isHighSurrogate()) --end;
  return break_long_words(text.left(end)) +
         QStringLiteral("\n...\n\n(The message has %1 characters; the whole text is in the log.)").arg(text.size());
}

QString status_excerpt(const QString& text) {
  qsizetype end = text.indexOf(u'\n');
  if (end < 0) end = text.size();
  if (end <= kStatusCharacters) return text.left(end);
  end = kStatusCharacters;
  if (text[end - 1].isHighSurrogate()) --end;
  return text.left(end) + QStringLiteral("...");
}

}  // namespace voxmark
