#pragma once
// Small text helpers of the package.

#include <QString>

namespace voxmark {

class Utils {
 public:
  /// Turns a text into a valid Python variable name (also usable as a module or file name):
  /// 1. surrounding white space is removed;
  /// 2. every character other than an ASCII letter, digit or underscore becomes "_" (one "_"
  ///    per character; non-ASCII letters too, so the name is plain ASCII everywhere);
  /// 3. a name that starts with a digit gets a leading "_";
  /// 4. a Python keyword ("class", "def", "None", ...) gets a trailing "_";
  /// 5. an empty result becomes "_".
  /// Examples: "scan01_labels" stays; "my loader-v2" -> "my_loader_v2"; "3d" -> "_3d";
  /// "lambda" -> "lambda_".
  static QString sanitize_variable_name(const QString& text);
};

/// What a message box shows of a message: the whole text when it has at most kShownLines lines
/// and kShownCharacters characters, else its beginning within both, then a line saying how long
/// the message is and that the whole text is in the log. Laying out a message of megabytes (a
/// script's error text can be one) would hold the window for seconds to minutes. In a cut text,
/// runs of more than kShownWordCharacters characters without white space are broken into lines
/// of that length (the box would be as wide as the screen).
QString message_excerpt(const QString& text);
/// A status-bar line of a message: its first line, at most kStatusCharacters characters (with
/// "..." when cut).
QString status_excerpt(const QString& text);

inline constexpr int kShownLines = 40;
inline constexpr int kShownCharacters = 4000;
inline constexpr int kShownWordCharacters = 120;
inline constexpr int kStatusCharacters = 200;

}  // namespace voxmark
