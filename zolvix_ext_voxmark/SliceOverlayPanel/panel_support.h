#pragma once
// What the two labeling panels share besides the form: the view background option, the theme
// rule, the colour-map menu styles and the colour-bar construction.

#include <QString>

namespace plotkit {
class ColorBarItem;
class GraphicsLayoutWidget;
}  // namespace plotkit
namespace zolvix {
class AppContext;
}

namespace voxmark::panel_support {

/// "#151515" followed by the alpha 60 as two lower-case hexadecimal digits: "#1515153c".
QString viewBackground();
/// Sets the toolkit's global "background" option to viewBackground(); views created afterwards
/// take it.
void applyViewBackground();

/// The theme of a panel: the application context's "theme_manager" current theme when both
/// exist, otherwise `fallback`.
QString resolveTheme(const zolvix::AppContext* app_context, const QString& fallback);

/// The colour-map menu's style sheet: the dark style for exactly "dark", the light one otherwise.
QString colorMapMenuStyle(const QString& theme);

/// Hides the first entry ("Export...") of the view's scene context menu and removes the margins
/// of its central layout.
void prepareColorBarView(plotkit::GraphicsLayoutWidget* view);

/// A horizontal, non-interactive colour bar over 0..255 (limits 0..255, rounding 1) with the
/// colour map `cmap` and its menu enabled; size policy MinimumExpanding x Minimum, horizontal
/// stretch 1, size kept when hidden; bottom axis hidden.
plotkit::ColorBarItem* makeColorBar(const QString& cmap);

}  // namespace voxmark::panel_support
