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
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "common/logging.h"
#include "plotkit/ColorBarItem.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceOverlayPanel.h"

class QGraphicsSceneMouseEvent;

namespace zolvix {
class AppContext;
class PixmarkPlot;
}  // namespace zolvix

namespace voxmark {

VOXMARK_LOGGER_DECLARE(lcSliceCanvas)

class PanelHost;

class SliceCanvas : public QWidget {
  Q_OBJECT
 public:
  /// `parentWindow` is required (Qt parent, palette); std::invalid_argument otherwise. The theme
  /// comes from the application context's "theme_manager" when there is one, else `theme`.
  explicit SliceCanvas(PanelHost* parentWindow, zolvix::AppContext* app_context = nullptr,
                       const QString& theme = QStringLiteral("dark"));
  ~SliceCanvas() override;

  PanelHost* parentWindow = nullptr;
  QPointer<zolvix::AppContext> app_context;
  QString theme;
  std::unique_ptr<slice_overlay::Ui_FormLabler> ui;
  zolvix::PixmarkPlot* pixmark_plot = nullptr;
  plotkit::ColorBarItem* colorbar = nullptr;
  QString _color_map_menu_style;

  /// Builds the form, the canvas, the colour bar and the connections (once, from the constructor).
  void setupUI();
  void on_show_hide_label();
  /// Keep upper > lower (moving the other value 0.01 beyond) and re-level the image.
  void onLowChanged();
  void onUpChanged();
  /// Display levels of the en-face image: [lower x 255, upper x 255], not rounded.
  void _updateDisplay();
  /// "show", "hide", "link", "unlink" (exact case); any other name gives nothing.
  static std::optional<QIcon> getIcon(const QString& iconName);
  /// The colour bar's click handler: runs `orig` and styles a colour-map menu it created.
  void _themed_color_map_click(QGraphicsSceneMouseEvent* ev, const plotkit::ColorBarItem::ClickHandler& orig,
                               plotkit::ColorBarItem* bar, const QString& style);
};

}  // namespace voxmark
