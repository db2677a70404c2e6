#pragma once
// The extension's icons are PNG files under icons/, compiled into the UI library as Qt resources
// (voxmark_add_icons in cmake/ui.cmake): each folder is registered at
// ":/voxmark/icons/<folder>/<name>.png" when the library is loaded.

#include <QIcon>
#include <QImage>
#include <QLatin1String>
#include <QPixmap>
#include <QString>

#include <initializer_list>
#include <optional>

namespace voxmark::icon_resources {

/// A new icon decoded from ":/voxmark/icons/<folder>/<name>.png" on every call (image, then
/// pixmap, then icon; nothing is cached). A missing or unreadable file gives a null icon.
inline QIcon icon(QLatin1String folder, QLatin1String name) {
  const QImage image(QLatin1String(":/voxmark/icons/") + folder + QLatin1Char('/') + name +
                     QLatin1String(".png"));
  return QIcon(QPixmap::fromImage(image));
}

/// `icon(folder, name)` when `name` equals one of `names` (exact, case-sensitive); nothing for
/// any other name, so no caller's text ever chooses a path.
inline std::optional<QIcon> lookup(QLatin1String folder, std::initializer_list<QLatin1String> names,
                                   const QString& name) {
  for (const QLatin1String known : names)
    if (name == known) return icon(folder, known);
  return std::nullopt;
}

}  // namespace voxmark::icon_resources
