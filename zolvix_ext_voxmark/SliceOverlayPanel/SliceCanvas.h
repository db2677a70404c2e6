#pragma once
// SliceCanvas: the en-face labeling panel. The square en-face image and its label image in a
// PixmarkPlot canvas, under the control strip: the projection selector (left visible; the
// window follows it), low contrast, a horizontal colour bar bound to the en-face image, high
// contrast, the show/hide-label toggle and the label transparency.
//
// The two contrast values are fractions of the 8-bit display range and become the display
// levels of the canvas's image item. Everything else (images, labels, colours, tools, the frame
// line) is put into `pixmark_plot` by the window.

#include <QIcon>
#include <QString>
#include <optional>

#include "common/logging.h"
#include "zolvix_ext_voxmark/ui/panels/panel_support.h"

namespace zolvix {
class AppContext;
class PixmarkPlot;
}  // namespace zolvix

namespace voxmark {

VOXMARK_LOGGER_DECLARE(lcSliceCanvas)

class SliceCanvas : public LabelingPanel {
  Q_OBJECT
 public:
  /// `parentWindow` is required (Qt parent, palette); std::invalid_argument otherwise. The theme
  /// comes from the application context's "theme_manager" when there is one, else `theme`.
  explicit SliceCanvas(PanelHost* parentWindow, zolvix::AppContext* app_context = nullptr,
                       const QString& theme = QStringLiteral("dark"));
  ~SliceCanvas() override;

  zolvix::PixmarkPlot* pixmark_plot = nullptr;

  /// Builds the form, the canvas, the colour bar and the connections (once, from the constructor).
  void setupUI();
  /// Keep upper > lower (moving the other value 0.01 beyond) and re-level the image.
  void onLowChanged() override;
  void onUpChanged() override;
  /// Display levels of the en-face image: [lower x 255, upper x 255], not rounded.
  void _updateDisplay();
  /// "show", "hide", "link", "unlink" (exact case); any other name gives nothing.
  static std::optional<QIcon> getIcon(const QString& iconName);
};

}  // namespace voxmark
