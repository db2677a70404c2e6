#pragma once
// An image drawn into a view: a 2-D array through display levels and a lookup table, or an
// RGB(A) array through levels.

#include <QGraphicsObject>
#include <QImage>
#include <QRgb>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "plotkit/ColorMap.h"

namespace plotkit {

/// Display levels (low, high): `low` maps to the first lookup-table entry, `high` to the last.
using Levels = std::pair<double, double>;

/// Shows an nd::Array as a picture, one pixel per array element, covering the rectangle
/// (0, 0)-(width, height) in its parent's coordinates (see `setRect` to place it elsewhere).
///
/// Accepted images (axis order per the global "imageAxisOrder" option; row-major: shape
/// (rows, cols[, channels])), any numeric dtype:
///  - 2-D: single channel. Value v becomes table index
///        floor((v - low) * n / (high - low)), clipped to [0, n - 1]
///    for a table of n entries (a grey ramp when no table is set). So with levels [0, 255] an
///    8-bit image maps onto itself. Inverted levels (low > high) invert the picture. Equal
///    levels are a step: v < low -> entry 0, v >= low -> entry n - 1. NaN pixels are fully
///    transparent.
///  - 3-D with 3 or 4 channels: red, green, blue[, alpha], each channel scaled by the levels
///    to 0..255 (with levels [0, 255] the alpha channel is the pixel's opacity, 255 = opaque).
///    The lookup table does not apply. NaN channels count as 0.
/// 8- and 16-bit single-channel images go through a precomputed 256/65536-entry table of
/// colours; other types are scaled per pixel. Large images are converted in parallel.
///
/// Levels stay in force across `setImage` calls unless new ones are given; an item that never
/// had levels takes the image's minimum and maximum at its first `setImage`.
class ImageItem : public QGraphicsObject {
  Q_OBJECT
 public:
  explicit ImageItem(QGraphicsItem* parent = nullptr);
  ImageItem(const nd::Array& image, QGraphicsItem* parent = nullptr);
  ~ImageItem() override;

  /// Sets the image (shared, not copied: later in-place edits of the caller's buffer show after
  /// `updateImageRect`). Throws nd::ArrayError for an unsupported shape, leaving the item as
  /// it was.
  void setImage(const nd::Array& image);
  /// Sets the image with display levels.
  void setImage(const nd::Array& image, Levels levels);
  /// Sets the image and, when `autoLevels`, levels from its minimum and maximum (NaN ignored).
  void setImage(const nd::Array& image, bool autoLevels);

  /// Shares `image` in place of the current image without rendering it: the caller knows the
  /// two hold the same pixels (a buffer of zeros shown in place of one not yet touched). Later
  /// updateImageRect() calls read `image`. Throws nd::ArrayError, leaving the item as it was,
  /// when the shape or element type differs.
  void rebindImage(const nd::Array& image);
  /// Re-renders only `rect` (pixel coordinates: x = column, y = row) of the current image, for
  /// callers that changed the pixels of the shared buffer in place (a brush stroke, say).
  void updateImageRect(const QRect& rect);
  /// Copies `patch` (same dtype and channel count as the image) into the image at (x, y),
  /// detaching from a shared buffer first, and re-renders that rectangle. The patch is clipped
  /// to the image.
  void setImageRegion(const nd::Array& patch, int x, int y);

  /// Removes the image (nothing is drawn; `image()` becomes invalid). Levels and table stay.
  void clear();

  /// The image as set (an invalid array when cleared).
  const nd::Array& image() const { return image_; }
  bool hasImage() const { return image_.valid(); }
  int width() const;
  int height() const;

  /// Throws std::invalid_argument for NaN levels (as does setImage), changing nothing.
  void setLevels(Levels levels);
  void setLevels(double low, double high) { setLevels(Levels{low, high}); }
  std::optional<Levels> levels() const { return levels_; }

  /// The lookup table used for single-channel images (any number of entries >= 1; empty =
  /// grey ramp of 256 entries).
  void setLookupTable(std::vector<QRgb> lut);
  const std::vector<QRgb>& lookupTable() const { return lut_; }
  /// Sets the table from a colour map (256 entries) and remembers the map.
  void setColorMap(ColorMapPtr cmap);
  ColorMapPtr colorMap() const { return cmap_; }

  /// Places the image into the rectangle `r` of its parent (scales it).
  void setRect(const QRectF& r);
  QRectF rect() const;

  /// The rendered picture (ARGB32 premultiplied; null when there is no image).
  const QImage& qimage() const { return qimage_; }
  /// The rendered colour of pixel (x, y) un-premultiplied, for inspection.
  QColor pixelColor(int x, int y) const;
  /// Pixels converted into the picture so far (each render counts its region), for tests that
  /// count work.
  std::int64_t renderedPixels() const { return renderedPixels_; }

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 Q_SIGNALS:
  /// The image, its levels or its table changed.
  void sigImageChanged();
  void sigLevelsChanged(double low, double high);

 private:
  void render(const QRect& region);
  void renderAll();
  nd::Array image_;
  std::optional<Levels> levels_;
  std::vector<QRgb> lut_;
  ColorMapPtr cmap_;
  QImage qimage_;
  std::optional<QRectF> rect_;
  bool rowMajor_ = true;  // axis order in force when the image was set
  std::int64_t renderedPixels_ = 0;
};

/// Converts `image` (see ImageItem for the accepted shapes and rules) into an ARGB32
/// premultiplied picture, rendering only `region` (null = everything) into `out`, which must
/// already have the image's size. Exposed for benchmarks and tests.
void renderImage(const nd::Array& image, Levels levels, const std::vector<QRgb>& lut, QImage& out,
                 const QRect& region = QRect(), bool rowMajor = true);

}  // namespace plotkit
