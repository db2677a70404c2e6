/*
 * Provides two compile-time base64 strings, one for each selection state of a row, which must be
 * decoded before they can be shown as images. Each string is written as adjacent literals that the
 * compiler joins with nothing between them, so the pieces have to stay complete and in order.
 */
#pragma once
// The row markers shared by the label list and the label-map list: unselected (19 x 32) and
// selected (30 x 48) PNG images as base64 text.

namespace voxmark::list_icons {

// Ends in one "=", so its last four characters decode to two bytes.
inline constexpr char kSelectedOff[] =
    "iVBORw0KGgoAAAANSUhEUgAAABMAAAAgCAYAAADwvkPPAAAACXBIWXMAAA7EAAAOxAGVKw4bAAABlElEQVRIx+2ToW4bQRRF"
    "zxuNZA+sYuDwgBQUBxmVJeUtXdWSJa9x27RqQCJVRUb2SitFGtwPSFmRkXFBCvIBBtvQDVjPCxlLK9vdulILKvmSAXd0NG/e"
    "vbDXXv9e0mROp9OnItIDOkChqrM0TW//CJbn+WFVVdcicrruqepX4HWapovfwiaTyXNjzBfgAFiIyDyEcGeMOVLVE6AL/Awh"
    "vByNRt9+Ccvz/HC5XH4HngCfnXNXSZI8rHzvfbssywvgLXCvqs/qL7R1WBztAPg0HA4/rL86gt9nWQZwLiLXwIuVb9Y++xRY"
    "OOeumhbjnLsEFsBZnufHG7C4NURkXh9tm5IkeRCReZymtwGL6yeEcLdLplb3RKSzDVYAGGOOdoGt7qlqsQFT1Vk8T7z37SaQ"
    "974dY4K1drYBS9P0NgayW5blxyZYjEcXuBkMBj+2RsNa2485e5dlmTjnLuvLGI/HrtVqXQBvYr36f6MBRQjhVWMDapnrxkCe"
    "bbFvVLW/UzfX6nVcVVVPRDqqWlhrZ/U/2muv/16PorG68m3DU+kAAAAASUVORK5CYII=";
// Ends in "==", so its last group decodes to a single byte; dropping or adding a character
// anywhere shifts the grouping.
inline constexpr char kSelectedOn[] =
    "iVBORw0KGgoAAAANSUhEUgAAAB4AAAAwCAYAAAAGlsrkAAAACXBIWXMAAA7EAAAOxAGVKw4bAAABb0lEQVRYw+2XP0vDQBiH"
    "f/emYK0plCoFN8dOgoOiUFz8Nzk4OjjoqGOpdAvFyVg/hx/AxbWK0sHi4OIiuAlSQqARKyQ5B7da5ZK853TPeLnk4TkuFwIY"
    "DAZDSsTowHTzbF1IcRRLceq59a4usTU6MFXbeoZAVQgcFGqbdmVt5cbvdEJuMf2+FoIANILP4kP5+Hz538T+9i6iUhkAqkTy"
    "dqbZduccJ69dHFZm4e/s4WN+UUs9/XVRWjm8L61qqSeVSTrqSXUidz0lvYGrntIsE0c9ZdkgWeop62uRtp64DoSk9cR5DCap"
    "ZxWPrf92NIKhfaJdrEJOy0PfXlG8voLlewAQQ6Jt5wOnr0ssohCF3h0mH+8BKQHgKY7FvufWu31dxeMrB85LqzXUstRJKtnE"
    "SSszi9NWZhJnqUwl5qhMLOaqVBZzVyqJdVQqiUuXF+yVah8JKWNIuPbEYEHHP9SPYgm5QaDDKIbLXWkwGAwsfAFxOyhio5HV"
    "fQAAAABJRU5ErkJggg==";

}  // namespace voxmark::list_icons
