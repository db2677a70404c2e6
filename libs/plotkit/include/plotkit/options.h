#pragma once
// Global options of the toolkit, read by every view and image item when they are created or
// drawn.
//
//   plotkit::setConfigOption("imageAxisOrder", "row-major");  // array axis 0 = image rows (y)
//   plotkit::setConfigOption("background", "#1515153c");      // view background, #RRGGBB[AA]
//
// Colour texts are "#RRGGBB" or "#RRGGBBAA" (the alpha as the last two hexadecimal digits),
// any name QColor knows, or a QColor value.

#include <QColor>
#include <QString>
#include <QVariant>

namespace plotkit {

enum class ImageAxisOrder { RowMajor, ColMajor };

/// Sets one option; throws std::invalid_argument for an unknown name or an unusable value.
/// Names: "imageAxisOrder" ("row-major" | "col-major"), "background", "foreground" (colours),
/// "antialias" (bool).
void setConfigOption(const QString& name, const QVariant& value);
QVariant getConfigOption(const QString& name);

ImageAxisOrder imageAxisOrder();
QColor backgroundColor();
QColor foregroundColor();
bool antialias();

/// Parses "#RRGGBB", "#RRGGBBAA" or a colour name; an invalid QColor when it cannot.
QColor parseColor(const QString& text);

}  // namespace plotkit
