#pragma once
// Small fixtures shared by the 3D view suites: a labelled volume, a colour table and pixel
// counting on grabbed pictures.
#include <cstdint>

#include <QColor>
#include <QImage>

#include "nd/array.h"

namespace view3d_test {

// Label 1 fills the first third of the columns, label 2 the last third; the middle third and
// a margin of rows stay empty (label 0).
inline nd::Array two_label_volume(std::int64_t frames = 40, std::int64_t rows = 30,
                                  std::int64_t cols = 60) {
  nd::Array v(nd::DType::u8, {frames, rows, cols});
  auto vw = v.view<std::uint8_t, 3>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 2; r < rows - 2; ++r)
      for (std::int64_t c = 0; c < cols; ++c) {
        if (c < cols / 3) vw(f, r, c) = 1;
        else if (c >= 2 * cols / 3) vw(f, r, c) = 2;
      }
  return v;
}

// 256 rows: label 1 red, label 2 green, label 3 blue, the rest grey.
inline nd::Array colour_table() {
  nd::Array t(nd::DType::i64, {256, 3});
  auto* p = t.data<std::int64_t>();
  for (int v = 1; v < 256; ++v) p[v * 3] = p[v * 3 + 1] = p[v * 3 + 2] = 128;
  const int rgb[4][3] = {{0, 0, 0}, {230, 30, 30}, {30, 210, 30}, {30, 30, 230}};
  for (int v = 0; v < 4; ++v)
    for (int k = 0; k < 3; ++k) p[v * 3 + k] = rgb[v][k];
  return t;
}

struct Counts {
  int red = 0, green = 0, blue = 0;
};

// Pixels of the label colours, outside the top-right corner where the camera-orientation
// gizmo draws its own red, green and blue axes.
inline Counts count_label_pixels(const QImage& image) {
  Counts c;
  const QImage img = image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      if (x > img.width() * 3 / 4 && y < img.height() * 3 / 10) continue;
      const QRgb px = img.pixel(x, y);
      const int r = qRed(px), g = qGreen(px), b = qBlue(px);
      if (r > 60 && r > 2 * g && r > 2 * b) ++c.red;
      if (g > 60 && g > 2 * r && g > 2 * b) ++c.green;
      if (b > 60 && b > 2 * r && b > 2 * g) ++c.blue;
    }
  return c;
}

// The view's background, 0.17 grey: 43 or 44 in 8 bits.
inline bool is_background(QRgb px) {
  auto near = [](int v) { return v >= 42 && v <= 45; };
  return near(qRed(px)) && near(qGreen(px)) && near(qBlue(px));
}

inline int differing_pixels(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  int n = 0;
  for (int r = 0; r < std::min(x.height(), y.height()); ++r)
    for (int c = 0; c < std::min(x.width(), y.width()); ++c) n += x.pixel(c, r) != y.pixel(c, r);
  return n;
}

}  // namespace view3d_test
