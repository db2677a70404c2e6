#pragma once
// StackCanvas: the volume labeling panel. One B-scan frame of a volume in a VoxmarkPlot canvas,
// under a strip of controls: low contrast, a horizontal colour bar, high contrast, the
// show/hide-label toggle and the label transparency.
//
// Two roles:
//  - "oct": the image volume panel. Its colour bar colours the frame image; its contrast spin
//    boxes set the OCT window of both volume panels (the window is told through
//    PanelHost::onOctContrastChanged and redraws the "octa" panel).
//  - "octa": the OCT frame as grey underlay with the OCTA (second) volume drawn over it in the
//    colours of the colour bar, the OCTA intensity as opacity. The colour bar is idle (drives
//    nothing, ignores clicks, spin boxes disabled) until the window arms it for a loaded OCTA
//    volume.
//
// The panel reads the window's volumes, ranges and the image panel's spin boxes afresh on every
// render, through PanelHost only. Its operations let errors reach their caller; the Qt signal
// connections it makes run guarded, so no error leaves a Qt slot.

#include <QIcon>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "nd/array.h"
#include "plotkit/ColorBarItem.h"
#include "plotkit/ColorMap.h"
#include "zolvix_ext_voxmark/ui/panels/panel_support.h"

class QGraphicsSceneMouseEvent;

namespace plotkit {
class ImageItem;
}
namespace zolvix {
class AppContext;
class VoxmarkPlot;
}  // namespace zolvix

namespace voxmark {

VOXMARK_LOGGER_DECLARE(lcStackCanvas)

class StackCanvas : public LabelingPanel {
  Q_OBJECT
 public:
  /// Colour map of every colour bar at construction, and of the "octa" bar whenever it is idle.
  static inline const QString DEFAULT_CMAP = QStringLiteral("CET-L1");
  /// Colour map the "octa" bar takes when it is armed with a reset.
  static inline const QString SECOND_VOLUME_CMAP = QStringLiteral("CET-L4");

  /// `parentWindow` is required (its widget becomes the panel's Qt parent and lends its
  /// palette); std::invalid_argument otherwise. The theme comes from the application
  /// context's "theme_manager" when there is one, otherwise from `theme`. A `role` other than
  /// exactly "oct" or "octa" gives "oct".
  explicit StackCanvas(PanelHost* parentWindow, zolvix::AppContext* app_context = nullptr,
                       const QString& theme = QStringLiteral("dark"),
                       const QString& role = QStringLiteral("oct"));
  ~StackCanvas() override;

  // ---- state (public: the window and the other panel read it; the window, theme, form, colour
  // bar and menu style are LabelingPanel's) ----
  /// "oct" or "octa".
  QString role;
  /// Fallback value range when the window keeps none; replaced by set_data_range.
  std::pair<double, double> _data_range{0.0, 255.0};
  /// The colour map whose 256-row table (`_cached_lut`, uint8 (256, 3)) the overlay uses;
  /// compared by object identity. Both empty until the first overlay render.
  plotkit::ColorMapPtr _cached_cmap;
  nd::Array _cached_lut;
  /// The OCTA overlay item inside the canvas ("octa" panels only, else nullptr).
  plotkit::ImageItem* img_item_octa = nullptr;
  /// Whether the "octa" colour bar drives the overlay.
  bool _overlay_colorbar_armed = false;
  zolvix::VoxmarkPlot* voxmark_plot = nullptr;

  /// Builds the form, the canvas, the colour bar and the connections (once, from the constructor).
  void setupUI();

  // ---- overlay colour bar and display reset ----
  /// Unbinds the colour bar from every image item.
  void _detach_colorbar_image();
  /// "octa": not armed, cache emptied, DEFAULT_CMAP, unbound, spin boxes disabled.
  void _set_overlay_colorbar_idle();
  /// "octa": armed, spin boxes enabled; with `reset_cmap` the cache is emptied and the map
  /// becomes SECOND_VOLUME_CMAP; bound to the overlay item.
  void arm_second_volume_colorbar(bool reset_cmap = true);
  /// "octa": arms (resetting the map only when coming from idle) or idles and clears the overlay.
  void sync_overlay_colorbar(bool second_volume_active);
  /// Blanks the panel: the canvas's volume and labels dropped, frame and overlay images cleared;
  /// every item stays in the canvas's view.
  void clear_display();
  /// Stores a range of exactly two values (as given, unordered) and re-renders in any case.
  void set_data_range(const std::optional<std::vector<double>>& data_range = std::nullopt);

  // ---- contrast ----
  void onLowChanged() override;
  void onUpChanged() override;
  void _notify_oct_contrast_changed();
  /// The OCT underlay's display window: the image panel's fractions on the OCT volume.
  std::pair<double, double> _oct_contrast_from_b_panel();
  bool _second_volume_active();

  // ---- rendering ----
  /// Draws the frame the canvas points at (and, armed "octa", the coloured overlay).
  void _updateDisplay();

  /// "show" and "hide" give their embedded icons; any other name a null icon.
  static QIcon getIcon(const QString& iconName);

  /// The colour bar's click handler: drops clicks on an idle "octa" bar; otherwise runs `orig`
  /// and styles and connects a colour-map menu that this click created.
  void _themed_color_map_click(QGraphicsSceneMouseEvent* ev,
                               const plotkit::ColorBarItem::ClickHandler& orig,
                               plotkit::ColorBarItem* bar, const QString& style) override;

 /// The table indices (uint8) of `frame` shown through the window [lo, hi]: what
  /// toolIntensities gives, in one pass. Frames of 8- or 16-bit integers go through a table of
  /// every value of their type when they hold at least as many pixels as it has entries.
  static nd::Array displayIndices(const nd::Array& frame, double lo, double hi);
  /// displayIndices written into `out` (frame.size() bytes).
  static void displayIndicesInto(const nd::Array& frame, double lo, double hi, std::uint8_t* out);
  /// displayIndices worked out pixel by pixel whatever the frame: the per-value code the table
  /// is made by.
  static nd::Array displayIndicesEach(const nd::Array& frame, double lo, double hi);

 private:
  /// mat2gray of frame `index` of `volume` with [lo, hi], times 255.0 (float64).
  static nd::Array scaledFrame(const nd::Array& volume, long index, double lo, double hi);
  void setFrameImage(const nd::Array& volume, long index, std::pair<double, double> window);
  /// What the canvas's tools read for frame `index`: the display intensities (uint8, through
  /// levels [0, 255]) of the frame image as _updateDisplay draws it, from the same volume and
  /// window, for rows [rowBegin, rowEnd), written where they lie in `out` (a `width` x
  /// `height` frame); false when there is no such volume or frame, or its frames have another
  /// size. Propagated strokes thus select on every frame with the contrast the user sees.
  bool toolIntensities(long index, int width, int height, int rowBegin, int rowEnd, std::uint8_t* out);
  void renderOverlay(const nd::Array& octa, long index);
  std::vector<double> fallbackRange() const { return {_data_range.first, _data_range.second}; }
};

}  // namespace voxmark
