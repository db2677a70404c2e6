#pragma once
// A stand-in for the workbench window as the labeling panels see it: volumes, ranges, the image
// panel and a record of the contrast notifications.

#include <QGraphicsSceneMouseEvent>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "plotkit/ColorBarItem.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/ui/panels/panel_host.h"

namespace panels_test {

class FakeHost : public QWidget, public voxmark::PanelHost {
 public:
  nd::Array volume, octa;
  std::optional<std::vector<double>> volume_range = std::vector<double>{0.0, 1.0};
  std::optional<std::vector<double>> octa_range = std::vector<double>{0.0, 1.0};
  voxmark::StackCanvas* image_panel = nullptr;
  std::vector<std::pair<double, double>> notifications;
  std::function<void()> onContrast;  // what the window does on a notification

  QWidget* host_widget() override { return this; }
  nd::Array host_volume_data() const override { return volume; }
  std::optional<std::vector<double>> host_volume_data_range() const override { return volume_range; }
  nd::Array host_octa_data() const override { return octa; }
  std::optional<std::vector<double>> host_octa_data_range() const override { return octa_range; }
  voxmark::StackCanvas* host_image_panel() const override { return image_panel; }
  void onOctContrastChanged(double spin_low, double spin_high) override {
    notifications.emplace_back(spin_low, spin_high);
    if (onContrast) onContrast();
  }
};

/// A (frames, depth, width) uint8 volume whose value at (f, y, x) is base + 10 f + y + x.
inline nd::Array rampVolume(int frames, int depth, int width, int base = 0) {
  nd::Array v(nd::DType::u8, {frames, depth, width});
  auto* p = v.data<std::uint8_t>();
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < depth; ++y)
      for (int x = 0; x < width; ++x) p[(f * depth + y) * width + x] = std::uint8_t(base + 10 * f + y + x);
  return v;
}

/// A click on a colour bar as the toolkit delivers it to the click handler.
inline void clickBar(plotkit::ColorBarItem* bar) {
  QGraphicsSceneMouseEvent ev(QEvent::GraphicsSceneMouseRelease);
  ev.setButton(Qt::LeftButton);
  ev.setScreenPos(QPoint(20, 20));
  ev.setScenePos(QPointF(5, 5));
  bar->mouseClickHandler()(&ev);
}

}  // namespace panels_test
