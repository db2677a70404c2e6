#pragma once
// Small fixtures shared by the 3D view suites: a labelled volume, a colour table and pixel
// counting on grabbed pictures.
#include <algorithm>
#include <cstdint>
#include <vector>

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

// Two label maps of 20 frames of 400 x 640, mapped from the system (frames nobody painted stay
// untouched, and are not read), whose frames end inside a page (62.5 pages of 4 KiB each): `a`
// is painted (label 1) in frames 0, 3, 4, 9 and 10, `b` (label 2) in frames 4, 5, 10, 11 and
// 19 over much the same box, in frame 11 in its last row alone and in frame 19 in its first
// row alone (each in the page the frame shares with its neighbour). Frames 0, 3 and 9 hold
// labels of `a` only: `b` never touched them. Make them under SmallPagesOnly (resident.h), or a
// huge page would touch every frame near a painted one.
struct PartlyPaintedMaps {
  nd::Array a, b;
  std::vector<std::int64_t> only_a{0, 3, 9};
};

inline PartlyPaintedMaps partly_painted_maps() {
  constexpr std::int64_t F = 20, R = 400, C = 640;
  PartlyPaintedMaps m{nd::Array(nd::DType::u8, {F, R, C}), nd::Array(nd::DType::u8, {F, R, C})};
  auto paint = [](nd::Array& v, std::int64_t f, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                  std::uint8_t label) {
    auto vw = v.view<std::uint8_t, 3>();
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t c = c0; c < c1; ++c) vw(f, r, c) = label;
  };
  for (std::int64_t f : {0, 3, 4, 9, 10}) paint(m.a, f, 100, 160, 200, 320, 1);
  for (std::int64_t f : {4, 5, 10}) paint(m.b, f, 120, 180, 240, 360, 2);
  paint(m.b, 11, R - 1, R, 240, 360, 2);
  paint(m.b, 19, 0, 1, 240, 360, 2);
  return m;
}

// The values of `v` (u8, frames x rows x columns) padded by a zero voxel on every side, in the
// order of the view's image and texture: columns fastest, then rows, then frames.
inline std::vector<std::uint8_t> padded_values(const nd::Array& v) {
  const std::int64_t F = v.dim(0), R = v.dim(1), C = v.dim(2);
  std::vector<std::uint8_t> out(std::size_t((F + 2) * (R + 2) * (C + 2)), 0);
  const auto vw = v.view<std::uint8_t, 3>();
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t r = 0; r < R; ++r)
      for (std::int64_t c = 0; c < C; ++c) out[std::size_t(((f + 1) * (R + 2) + r + 1) * (C + 2) + c + 1)] = vw(f, r, c);
  return out;
}

// The frames (0-based, unpadded) where two padded value lists differ.
inline std::vector<std::int64_t> differing_frames(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y,
                                                  std::int64_t rows, std::int64_t cols) {
  std::vector<std::int64_t> out;
  const std::size_t plane = std::size_t((rows + 2) * (cols + 2));
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    if (x[i] != y[i] && (out.empty() || out.back() != std::int64_t(i / plane) - 1)) out.push_back(std::int64_t(i / plane) - 1);
  if (x.size() != y.size()) out.push_back(-2);
  return out;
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
