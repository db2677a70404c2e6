#pragma once
// The labeling panels' embedded icons: 48 x 48 PNG images held as base64 text, decoded anew
// on every request (nothing is cached).

#include <QByteArray>
#include <QIcon>

namespace voxmark::panel_icons {

/// base64 text of a PNG -> bytes -> image -> pixmap -> a new icon (null when not an image).
QIcon iconFromBase64(const QByteArray& base64);

/// A centre disc in a ring broken at the upper left, blue (47, 85, 151); palette-indexed.
extern const char* const show;
/// The same glyph in grey (166, 166, 166) with a faint warm edge; RGBA.
extern const char* const hide;
/// Two interlocking open rings, blue (47, 85, 151); RGBA.
extern const char* const link;
/// The same rings in grey (191, 191, 191); RGBA.
extern const char* const unlink;

}  // namespace voxmark::panel_icons
