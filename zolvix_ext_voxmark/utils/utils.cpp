#include "zolvix_ext_voxmark/utils/utils.h"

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

}  // namespace voxmark
