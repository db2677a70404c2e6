#pragma once
// Colour maps: a sequence of colour stops over [0, 1] and the lookup tables made from them.

#include <QColor>
#include <QImage>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "nd/array.h"

namespace plotkit {

class ColorMap;
using ColorMapPtr = std::shared_ptr<const ColorMap>;

/// An immutable colour map. Maps are handed around as `ColorMapPtr`; callers that cache a
/// table per map compare the pointers (a map picked again from a menu is a new object).
class ColorMap {
 public:
  /// Stops at `positions` (ascending, in [0, 1]) with RGBA colours as doubles in [0, 1].
  struct Stop {
    double pos;
    double r, g, b, a;
  };
  ColorMap(QString name, std::vector<Stop> stops);

  /// A new object of the built-in map `name` ("CET-L1", "CET-L4", ...); nullptr when unknown.
  static ColorMapPtr get(const QString& name);
  /// The names of the built-in maps, in menu order.
  static QStringList builtinNames();

  const QString& name() const { return name_; }
  const std::vector<Stop>& stops() const { return stops_; }

  /// The colour at x in [0, 1] (clamped), linearly interpolated between stops.
  QColor map(double x) const;

  /// `nPts` rows of 8-bit red, green, blue (and alpha when `alpha`), row k being the colour at
  /// start + (stop - start) * k / (nPts - 1); channels rounded to nearest. Shape (nPts, 3|4),
  /// dtype uint8.
  nd::Array getLookupTable(int nPts = 256, bool alpha = false, double start = 0.0, double stop = 1.0) const;
  /// The same table as QRgb values (alpha included).
  std::vector<QRgb> lookupTable(int nPts = 256) const;

  /// A horizontal gradient picture of the map (for menus and bars).
  QImage gradientImage(int width = 256, int height = 1) const;

 private:
  QString name_;
  std::vector<Stop> stops_;
};

}  // namespace plotkit
