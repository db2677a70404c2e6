/*
 * Looks up built-in icons by name and decodes images from base64, then compares sizes and pixels.
 * The two routes fail differently: an unknown name yields an empty optional, while undecodable
 * data yields a null QIcon. The last test joins them by encoding a resource file and expecting the
 * picture that the name lookup gives.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "zolvix_ext_voxmark/offered/GlyphStore.h"

using voxmark::GlyphStore;

TEST(GlyphStore, BuiltInIconsHaveTheirSizes) {
  struct Case { const char* name; int w, h; };
  const Case cases[] = {{"windowIcon", 128, 109}, {"user", 64, 64}, {"settings", 64, 64},
                        {"explorer", 48, 48}, {"extension", 64, 64}};
  for (const auto& c : cases) {
    const auto icon = GlyphStore::get_icon(QString::fromLatin1(c.name));
    ASSERT_TRUE(icon.has_value()) << c.name;
    ASSERT_FALSE(icon->isNull()) << c.name;
    // QList::value(0) returns an invalid QSize when the icon offers no size, so that case fails
    // the comparison below instead of indexing an empty list.
    const QSize size = icon->availableSizes().value(0);
    EXPECT_EQ(size, QSize(c.w, c.h)) << c.name;
  }
}

TEST(GlyphStore, UnknownNamesAndBadDataGiveNothingOrNullIcons) {
  // Lookup is case-sensitive: "user" is a built-in name, "User" is not.
  for (const char* name : {"WindowIcon", "User", "", "folder"})
    EXPECT_FALSE(GlyphStore::get_icon(QString::fromLatin1(name)).has_value()) << name;
  EXPECT_TRUE(GlyphStore::icon_from_base64(QByteArray()).isNull());
  EXPECT_TRUE(GlyphStore::icon_from_base64(QByteArray("not an image at all")).isNull());
  // two requests decode two distinct icons of the same picture
  const auto a = GlyphStore::get_icon(QStringLiteral("user"));
  const auto b = GlyphStore::get_icon(QStringLiteral("user"));
  EXPECT_NE(a->cacheKey(), b->cacheKey());
  EXPECT_EQ(a->pixmap(64, 64).toImage(), b->pixmap(64, 64).toImage());
}

// The built-in images are compiled-in PNG files; their base64 text decodes to the same picture.
TEST(GlyphStore, Base64OfABuiltInImageDecodesToThatImage) {
  QFile png(QStringLiteral(":/voxmark/icons/glyphs/user.png"));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  const QIcon decoded = GlyphStore::icon_from_base64(png.readAll().toBase64());
  ASSERT_FALSE(decoded.isNull());
  EXPECT_EQ(decoded.availableSizes().value(0), QSize(64, 64));
  EXPECT_EQ(decoded.pixmap(64, 64).toImage(),
            GlyphStore::get_icon(QStringLiteral("user"))->pixmap(64, 64).toImage());
}
