/*
 * Keeps the library-wide display settings in one shared Options object. setConfigOption and
 * getConfigOption reach them by text name and throw std::invalid_argument for an unknown one,
 * while the typed accessors at the end read the same object directly. Colours given as text go
 * through parseColor, whose invalid result the setter turns into an exception.
 */
#include "plotkit/options.h"

#include <QMutex>
#include <stdexcept>

namespace plotkit {
namespace {

// The initialisers are the defaults in force until an option is set.
struct Options {
  ImageAxisOrder axisOrder = ImageAxisOrder::RowMajor;
  QColor background{Qt::black};
  QColor foreground{150, 150, 150};
  bool antialias = false;
};

// A function-local static is built on first use, so static initialisers in other files can read
// options too.
Options& opts() {
  static Options o;
  return o;
}

QColor toColor(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QColor>()) return v.value<QColor>();
  return parseColor(v.toString());
}

}  // namespace

// Reads #RRGGBB or #RRGGBBAA, with alpha last, whereas Qt's own eight-digit form puts it first:
// "#ff000080" is red with alpha 128 here. Returns an invalid colour on failure instead of
// throwing.
QColor parseColor(const QString& text) {
  const QString t = text.trimmed();
  if (t.startsWith('#') && (t.size() == 7 || t.size() == 9)) {
    bool ok = true;
    const int r = t.mid(1, 2).toInt(&ok, 16);
    if (!ok) return {};
    const int g = t.mid(3, 2).toInt(&ok, 16);
    if (!ok) return {};
    const int b = t.mid(5, 2).toInt(&ok, 16);
    if (!ok) return {};
    int a = 255;
    if (t.size() == 9) {
      a = t.mid(7, 2).toInt(&ok, 16);
      if (!ok) return {};
    }
    return QColor(r, g, b, a);
  }
  // Stops other lengths such as "#fff" from reaching Qt, which would accept them.
  if (t.startsWith('#')) return {};
  return QColor::fromString(t);
}

void setConfigOption(const QString& name, const QVariant& value) {
  Options& o = opts();
  if (name == QLatin1String("imageAxisOrder")) {
    const QString v = value.toString();
    if (v == QLatin1String("row-major"))
      o.axisOrder = ImageAxisOrder::RowMajor;
    else if (v == QLatin1String("col-major"))
      o.axisOrder = ImageAxisOrder::ColMajor;
    else
      throw std::invalid_argument("imageAxisOrder must be \"row-major\" or \"col-major\", not \"" +
                                  v.toStdString() + "\"");
  } else if (name == QLatin1String("background") || name == QLatin1String("foreground")) {
    // Checked before the assignment, so a bad value leaves the old colour in place.
    const QColor c = toColor(value);
    if (!c.isValid())
      throw std::invalid_argument("not a colour for " + name.toStdString() + ": \"" +
                                  value.toString().toStdString() + "\"");
    (name == QLatin1String("background") ? o.background : o.foreground) = c;
  } else if (name == QLatin1String("antialias")) {
    // By QVariant's rules the texts "false" and "0" and an empty one give false, other text true.
    o.antialias = value.toBool();
  } else {
    throw std::invalid_argument("unknown plotkit option \"" + name.toStdString() + "\"");
  }
}

// Returns values in a form that setConfigOption accepts, so a setting can be saved and restored.
QVariant getConfigOption(const QString& name) {
  const Options& o = opts();
  if (name == QLatin1String("imageAxisOrder"))
    return o.axisOrder == ImageAxisOrder::RowMajor ? QStringLiteral("row-major") : QStringLiteral("col-major");
  if (name == QLatin1String("background")) return o.background;
  if (name == QLatin1String("foreground")) return o.foreground;
  if (name == QLatin1String("antialias")) return o.antialias;
  throw std::invalid_argument("unknown plotkit option \"" + name.toStdString() + "\"");
}

ImageAxisOrder imageAxisOrder() { return opts().axisOrder; }
QColor backgroundColor() { return opts().background; }
QColor foregroundColor() { return opts().foreground; }
bool antialias() { return opts().antialias; }

}  // namespace plotkit
