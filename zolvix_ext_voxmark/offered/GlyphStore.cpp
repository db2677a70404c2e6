#include "zolvix_ext_voxmark/offered/GlyphStore.h"

#include <QImage>
#include <QPixmap>

#include "zolvix_ext_voxmark/icons/icon_resources.h"

namespace voxmark {

QIcon GlyphStore::icon_from_base64(const QByteArray& base64) {
  const QImage image = QImage::fromData(QByteArray::fromBase64(base64));
  return QIcon(QPixmap::fromImage(image));
}

// The five built-in images are PNG files in icons/glyphs/: windowIcon 128x109, user 64x64,
// settings 64x64, explorer 48x48, extension 64x64.
std::optional<QIcon> GlyphStore::get_icon(const QString& iconName) {
  return icon_resources::lookup(QLatin1String("glyphs"),
                                {QLatin1String("windowIcon"), QLatin1String("user"),
                                 QLatin1String("settings"), QLatin1String("explorer"),
                                 QLatin1String("extension")},
                                iconName);
}

}  // namespace voxmark
