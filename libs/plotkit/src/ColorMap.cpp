/*
 * Turns a position along a scale into a colour by linear interpolation between ordered stops.
 * Single colours, byte tables, QRgb tables and gradient pictures all pass through interpolate and
 * then toByte, so they agree for the same position. The constructor checks the stops, and the
 * lookups rely on them being non-empty and ascending.
 */
#include "plotkit/ColorMap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "colormap_tables.h"

namespace plotkit {
namespace {

std::uint8_t toByte(double v) {
  // Round to nearest (half to even), clipped to 0..255.
  const double s = std::nearbyint(std::clamp(v, 0.0, 1.0) * 255.0);
  return static_cast<std::uint8_t>(s);
}

}  // namespace

ColorMap::ColorMap(QString name, std::vector<Stop> stops) : name_(std::move(name)), stops_(std::move(stops)) {
  if (stops_.empty()) throw std::invalid_argument("ColorMap: at least one colour stop is needed");
  // The test is a negated >= so that a NaN position among several stops is refused too. Equal
  // neighbours are allowed and make a hard colour edge.
  for (std::size_t i = 1; i < stops_.size(); ++i)
    if (!(stops_[i].pos >= stops_[i - 1].pos))
      throw std::invalid_argument("ColorMap: stop positions must ascend");
}

QStringList ColorMap::builtinNames() {
  QStringList names;
  for (int i = 0; i < detail::kEmbeddedColorMapCount; ++i)
    names << QString::fromLatin1(detail::kEmbeddedColorMaps[i].name);
  return names;
}

// Builds a new map on each call, so two calls with the same name return different pointers. The
// match is exact and case-sensitive, and an unknown name gives null. Entry k sits at k / 255,
// which puts the first and last table rows on 0 and 1.
ColorMapPtr ColorMap::get(const QString& name) {
  for (int i = 0; i < detail::kEmbeddedColorMapCount; ++i) {
    const auto& m = detail::kEmbeddedColorMaps[i];
    if (name != QLatin1String(m.name)) continue;
    std::vector<Stop> stops(256);
    for (int k = 0; k < 256; ++k) stops[k] = Stop{k / 255.0, m.rgb[k][0], m.rgb[k][1], m.rgb[k][2], 1.0};
    return std::make_shared<const ColorMap>(name, std::move(stops));
  }
  return nullptr;
}

namespace {
// Positions beyond the ends take the end colour, and NaN counts as 0. With stops at 0, 0.5 (red),
// 0.5 (blue) and 1, x = 0.5 finds the stop at 1 as b and blue as a; t is 0, so blue is returned.
// Of two equal inner stops the later one wins.
ColorMap::Stop interpolate(const std::vector<ColorMap::Stop>& stops, double x) {
  if (std::isnan(x)) x = 0.0;
  if (x <= stops.front().pos) return stops.front();
  if (x >= stops.back().pos) return stops.back();
  // First stop with pos > x; x lies between it and its predecessor.
  auto it = std::upper_bound(stops.begin(), stops.end(), x,
                             [](double v, const ColorMap::Stop& s) { return v < s.pos; });
  const ColorMap::Stop& b = *it;
  const ColorMap::Stop& a = *(it - 1);
  const double span = b.pos - a.pos;
  if (span <= 0) return b;
  const double t = (x - a.pos) / span;
  if (t == 0.0) return a;
  return ColorMap::Stop{x, a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
                        a.a + (b.a - a.a) * t};
}
}  // namespace

QColor ColorMap::map(double x) const {
  const Stop s = interpolate(stops_, x);
  return QColor(toByte(s.r), toByte(s.g), toByte(s.b), toByte(s.a));
}

nd::Array ColorMap::getLookupTable(int nPts, bool alpha, double start, double stop) const {
  if (nPts < 1) throw std::invalid_argument("getLookupTable: nPts must be at least 1");
  const int ch = alpha ? 4 : 3;
  nd::Array out(nd::DType::u8, {nPts, ch});
  std::uint8_t* p = out.data<std::uint8_t>();
  for (int k = 0; k < nPts; ++k) {
    // Both ends are included: 5 points over 0..1 sample 0, 0.25, 0.5, 0.75 and 1. A single point
    // would divide by zero, so it samples start. A start above stop gives a reversed table.
    const double x = nPts == 1 ? start : start + (stop - start) * k / (nPts - 1);
    const Stop s = interpolate(stops_, x);
    p[k * ch + 0] = toByte(s.r);
    p[k * ch + 1] = toByte(s.g);
    p[k * ch + 2] = toByte(s.b);
    if (alpha) p[k * ch + 3] = toByte(s.a);
  }
  return out;
}

// Entries hold straight, not premultiplied, alpha. Building the byte table first means a count
// below 1 throws before it is cast to an unsigned size.
std::vector<QRgb> ColorMap::lookupTable(int nPts) const {
  const nd::Array t = getLookupTable(nPts, true);
  const std::uint8_t* p = t.data<std::uint8_t>();
  std::vector<QRgb> out(static_cast<std::size_t>(nPts));
  for (int k = 0; k < nPts; ++k) out[k] = qRgba(p[4 * k], p[4 * k + 1], p[4 * k + 2], p[4 * k + 3]);
  return out;
}

QImage ColorMap::gradientImage(int width, int height) const {
  width = std::max(1, width);
  height = std::max(1, height);
  QImage img(width, height, QImage::Format_ARGB32);
  for (int x = 0; x < width; ++x) {
    // Each column has one colour; the first is position 0 and the last position 1, while a
    // one-pixel width would divide by zero and so uses 0.
    const QRgb c = map(width == 1 ? 0.0 : double(x) / (width - 1)).rgba();
    for (int y = 0; y < height; ++y) reinterpret_cast<QRgb*>(img.scanLine(y))[x] = c;
  }
  return img;
}

}  // namespace plotkit
