#pragma once
// PanelHost: what the labeling panels (StackCanvas, SliceCanvas) read of and call on the
// workbench window that owns them. The panels hold the window only through this interface, so
// their headers never include the window's, and tests drive the panels with a small fake.
//
// The window derives from it next to QMainWindow (it is deliberately not a QObject). Every
// member is read afresh on each use; nothing is cached by the panels. The window answers the
// host_* getters from its session (the image volume, its range, the OCTA volume and its range)
// and its image panel (`widget_labeler_a`).
//
// What the panels do NOT read here: label maps, slab and boundaries reach the canvases through
// the window's calls on `voxmark_plot` / `pixmark_plot` (setLabelBuffer with the session's own
// map buffer, setSlab, setBoundaries, setLabelImageData, ...), and the theme comes with the
// panel's constructor arguments.
//
// This interface only grows: new members are added, existing ones keep their meaning.

#include <optional>
#include <vector>

#include "nd/array.h"

class QWidget;

namespace voxmark {

class StackCanvas;

class PanelHost {
 public:
  virtual ~PanelHost() = default;

  /// The window as a widget: the Qt parent of every panel and the palette the panels take
  /// over at construction. Never null for a live window.
  virtual QWidget* host_widget() = 0;

  /// The OCT volume (frames, depth, width), any element type; an invalid nd::Array while no
  /// volume is loaded. Returned by value: the buffer is shared, never copied.
  virtual nd::Array host_volume_data() const = 0;
  /// The stored [minimum, maximum] of the OCT volume ([0.0, 1.0] while nothing is loaded);
  /// std::nullopt when the window keeps none, in which case a panel uses its own fallback
  /// range. Passed unchanged to the contrast-window rule, which ignores unusable ranges.
  virtual std::optional<std::vector<double>> host_volume_data_range() const = 0;

  /// The OCTA (second) volume, co-registered with the OCT volume; invalid while none is loaded.
  virtual nd::Array host_octa_data() const = 0;
  /// The stored [minimum, maximum] of the OCTA volume, as for host_volume_data_range.
  virtual std::optional<std::vector<double>> host_octa_data_range() const = 0;

  /// The image volume panel (role "oct", the window's `widget_labeler_a`), or nullptr before it
  /// exists. The OCTA panel reads its two contrast spin boxes for the OCT underlay.
  virtual StackCanvas* host_image_panel() const = 0;

  /// Called by the image volume panel after its contrast spin boxes changed, with its current
  /// low and up fractions. The window redraws the OCTA volume panel (its `_updateDisplay`),
  /// whose underlay then reads the image panel's spin boxes again; the two values are a
  /// notification only. It may throw; the panel lets the error reach its own caller.
  virtual void onOctContrastChanged(double spin_low, double spin_high) = 0;

 protected:
  PanelHost() = default;
  PanelHost(const PanelHost&) = default;
  PanelHost& operator=(const PanelHost&) = default;
};

}  // namespace voxmark
