#pragma once
// What the two labeling panels share: the view background option, the theme rule, the
// colour-map menu styles, the colour-bar construction, and LabelingPanel, their common base,
// which builds the control strip of the form (contrast spin boxes, colour bar, show/hide-label
// toggle, label transparency) the same way for both.

#include <QLoggingCategory>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "plotkit/ColorBarItem.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceOverlayPanel.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

class QGraphicsSceneMouseEvent;
class QMessageBox;

namespace plotkit {
class GraphicsLayoutWidget;
}  // namespace plotkit
namespace zolvix {
class AppContext;
class LabelCanvasBase;
}  // namespace zolvix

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

namespace voxmark {

class PanelHost;

/// Base of the labeling panels (StackCanvas, SliceCanvas): the window, the theme, the form and
/// the parts of its control strip that both panels build and wire alike. The panel itself
/// creates its canvas between the steps and decides what the contrast values do.
class LabelingPanel : public QWidget {
  Q_OBJECT
 public:
  ~LabelingPanel() override;

  PanelHost* parentWindow = nullptr;
  QPointer<zolvix::AppContext> app_context;
  QString theme;
  std::unique_ptr<slice_overlay::Ui_FormLabler> ui;
  plotkit::ColorBarItem* colorbar = nullptr;
  /// Style sheet given to the colour bar's colour-map menu when it is created.
  QString _color_map_menu_style;

  /// Runs a modal message box and returns the button pressed; QMessageBox::exec when null.
  /// Tests replace it to answer the box without an event loop of its own.
  std::function<int(QMessageBox&)> runMessageBox;
  /// Tells the user of a failed action of the control strip (a contrast box, the transparency,
  /// show/hide, the colour-map menu): a critical box run through runMessageBox. Tests make one
  /// fail through its beforeAction.
  ActionReporter& actionReporter() { return _action_reporter; }

  /// The show/hide button was clicked: "show" icon and the spin box's transparency, or "hide"
  /// and 0.0.
  void on_show_hide_label();
  /// The colour bar's click handler: runs `orig` and styles a colour-map menu it created.
  virtual void _themed_color_map_click(QGraphicsSceneMouseEvent* ev,
                                       const plotkit::ColorBarItem::ClickHandler& orig,
                                       plotkit::ColorBarItem* bar, const QString& style);

  /// What the contrast spin boxes do after a change of their value.
  virtual void onLowChanged() = 0;
  virtual void onUpChanged() = 0;

 protected:
  /// `parentWindow` is required (its widget becomes the panel's Qt parent and lends its
  /// palette); std::invalid_argument naming `panelName` otherwise. Sets the toolkit's view
  /// background (views take it when they are created, so before the form) and takes the theme
  /// from the application context's "theme_manager" when there is one, else `theme`. The
  /// strip's handlers run guarded and log their errors under `log_category`.
  LabelingPanel(PanelHost* parentWindow, zolvix::AppContext* app_context, const QString& theme,
                const char* panelName, const QLoggingCategory& log_category);

  /// Applies the form to the panel and prepares the colour bar's view.
  void setupForm();
  /// Values first (0 and 1), then ranges, decimals, steps and widths, and only then the
  /// handlers: nothing runs while the panel is being built.
  void setupContrastBoxes();
  /// A new colour bar with `cmap` and the themed colour-map menu, added to its view. The
  /// toolkit's own click handling is kept and runs inside _themed_color_map_click; bar and
  /// style are captured now, so later changes of the members do not reach the handler.
  void setupColorBar(const QString& cmap);
  /// Wires the transparency spin box and the show/hide toggle to `canvas` and gives the toggle
  /// its "show" icon.
  void setupLabelControls(zolvix::LabelCanvasBase* canvas);

 private:
  const QLoggingCategory& log_;
  ActionReporter _action_reporter;
  zolvix::LabelCanvasBase* label_canvas_ = nullptr;
};

}  // namespace voxmark
