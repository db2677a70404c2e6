#pragma once
// Small icons: decoded from any base64 PNG text, or five built-in ones (compiled-in resources)
// read anew on every request.

#include <QByteArray>
#include <QIcon>
#include <QString>
#include <optional>

namespace voxmark {

class GlyphStore {
 public:
  GlyphStore() = delete;
  /// Decodes base64 image bytes into a new icon; data that is not an image gives a null icon.
  static QIcon icon_from_base64(const QByteArray& base64);
  /// One of "windowIcon", "user", "settings", "explorer", "extension" (exact case), or
  /// nothing for any other name.
  static std::optional<QIcon> get_icon(const QString& iconName);
};

}  // namespace voxmark
