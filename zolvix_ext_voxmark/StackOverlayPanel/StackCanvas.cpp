#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"

#include <QDoubleSpinBox>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/guard.h"
#include "nd/byte_table.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/ImageItem.h"
#include "zolvix/utils/utilsDataProcessing.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"
#include "zolvix_ext_voxmark/ui/panels/panel_host.h"
#include "zolvix_ext_voxmark/utils/contrast_limits.h"

namespace voxmark {

VOXMARK_LOGGER(lcStackCanvas, "zolvix_ext_voxmark.StackOverlayPanel.StackCanvas")

namespace {

using dp = zolvix::DataProcessing;

/// max(0, min(i, n - 1)).
long clampFrame(long i, std::int64_t n) { return std::max<long>(0, std::min<long>(i, static_cast<long>(n) - 1)); }

std::int64_t frameCount(const nd::Array& volume) {
  if (volume.ndim() != 3)
    throw nd::ArrayError("a volume (frames, depth, width) is needed, not " + nd::shape_str(volume.shape()));
  return volume.dim(0);
}

}  // namespace

StackCanvas::StackCanvas(PanelHost* parentWindow_, zolvix::AppContext* app_context_, const QString& theme_,
                         const QString& role_)
    : LabelingPanel(parentWindow_, app_context_, theme_, "StackCanvas", lcStackCanvas()) {
  role = (role_ == QLatin1String("oct") || role_ == QLatin1String("octa")) ? role_ : QStringLiteral("oct");
  _data_range = {0.0, 255.0};
  _cached_cmap.reset();
  _cached_lut = nd::Array();
  img_item_octa = nullptr;
  _overlay_colorbar_armed = false;
  setupUI();
}

StackCanvas::~StackCanvas() = default;

void StackCanvas::setupUI() {
  setupForm();

  voxmark_plot = new zolvix::VoxmarkPlot(this);
  voxmark_plot->setCursorSize(25);
  voxmark_plot->setOffset_lower(50);
  voxmark_plot->setOffset_upper(50);
  voxmark_plot->setLoDiff(-50);
  voxmark_plot->setUpDiff(50);
  voxmark_plot->setAspectLocked(true);
  voxmark_plot->invertY(true);
  voxmark_plot->hideAxis(QStringLiteral("left"));
  voxmark_plot->hideAxis(QStringLiteral("bottom"));

  if (role == QLatin1String("octa")) {
    img_item_octa = new plotkit::ImageItem();
    voxmark_plot->addItem(img_item_octa);
    // Frame image, OCTA overlay, labels, tool preview, cursor: bottom to top.
    voxmark_plot->imageItemBFrame->setZValue(0);
    img_item_octa->setZValue(1);
    voxmark_plot->labelImageItemBFrame->setZValue(2);
    voxmark_plot->labelImageItemBFrame_preview->setZValue(3);
    voxmark_plot->cursorItem->setZValue(4);
  }

  setupContrastBoxes();
  setupColorBar(DEFAULT_CMAP);

  if (role == QLatin1String("oct"))
    colorbar->setImageItem(voxmark_plot->imageItemBFrame);
  else
    _set_overlay_colorbar_idle();

  ui->widget->addItem(voxmark_plot);
  // The tools run inside mouse handlers and frame changes: an error here leaves the canvas
  // with no intensities for that frame (it then reads zeros) instead of breaking the stroke.
  voxmark_plot->setIntensityProvider([this](int frame, int width, int height, int rowBegin, int rowEnd,
                                            std::uint8_t* out) {
    bool served = false;
    common::guarded(lcStackCanvas(), "tool intensities",
                    [&] { served = toolIntensities(frame, width, height, rowBegin, rowEnd, out); });
    return served;
  });

  setupLabelControls(voxmark_plot);
  ui->comboBox_projection->hide();
}

void StackCanvas::_themed_color_map_click(QGraphicsSceneMouseEvent* ev, const plotkit::ColorBarItem::ClickHandler& orig,
                                          plotkit::ColorBarItem* bar, const QString& style) {
  if (role == QLatin1String("octa") && !_overlay_colorbar_armed) return;
  const bool hadMenu = bar->colorMapMenu() != nullptr;
  LabelingPanel::_themed_color_map_click(ev, orig, bar, style);
  plotkit::ColorMapMenu* menu = bar->colorMapMenu();
  if (!hadMenu && menu) {
    // The bar connected its own map change when it made the menu, so it has taken the chosen
    // map when this re-render runs.
    connect(menu, &plotkit::ColorMapMenu::sigColorMapTriggered, this,
            guard_action(actionReporter(), "colour map choice", {"Error", "Failed to change the colour map:"},
                         [this](plotkit::ColorMapPtr) { _updateDisplay(); }));
  }
}

// ---- overlay colour bar and display reset ----

void StackCanvas::_detach_colorbar_image() {
  // The toolkit unbinds on a null item and cannot fail doing so.
  colorbar->setImageItem(nullptr);
}

void StackCanvas::_set_overlay_colorbar_idle() {
  if (role != QLatin1String("octa")) return;
  _overlay_colorbar_armed = false;
  _cached_cmap.reset();
  _cached_lut = nd::Array();
  colorbar->setColorMap(DEFAULT_CMAP);
  _detach_colorbar_image();
  ui->doubleSpinBox_low->setEnabled(false);
  ui->doubleSpinBox_up->setEnabled(false);
}

void StackCanvas::arm_second_volume_colorbar(bool reset_cmap) {
  if (role != QLatin1String("octa")) return;
  _overlay_colorbar_armed = true;
  ui->doubleSpinBox_low->setEnabled(true);
  ui->doubleSpinBox_up->setEnabled(true);
  if (reset_cmap) {
    _cached_cmap.reset();
    _cached_lut = nd::Array();
    colorbar->setColorMap(SECOND_VOLUME_CMAP);
  }
  if (img_item_octa) colorbar->setImageItem(img_item_octa);
}

void StackCanvas::sync_overlay_colorbar(bool second_volume_active) {
  if (role != QLatin1String("octa")) return;
  if (second_volume_active) {
    arm_second_volume_colorbar(!_overlay_colorbar_armed);
  } else {
    _set_overlay_colorbar_idle();
    if (img_item_octa) img_item_octa->clear();
  }
}

void StackCanvas::clear_display() {
  // Never the plot item's full clear: it takes the frame and overlay items out of the view, and
  // the next load would paint into items that are no longer shown.
  if (voxmark_plot->volumeData.valid()) voxmark_plot->setLabelVolumeData(nd::Array());
  voxmark_plot->volumeData = nd::Array();
  voxmark_plot->imageItemBFrame->clear();
  if (img_item_octa) img_item_octa->clear();
}

void StackCanvas::set_data_range(const std::optional<std::vector<double>>& data_range) {
  if (data_range && data_range->size() == 2) _data_range = {(*data_range)[0], (*data_range)[1]};
  _updateDisplay();
}

// ---- contrast ----

void StackCanvas::onLowChanged() {
  if (role == QLatin1String("octa") && !_overlay_colorbar_armed) return;
  if (ui->doubleSpinBox_up->value() <= ui->doubleSpinBox_low->value()) {
    // Signals stay live: the up box's handler runs nested here, redraws and notifies.
    ui->doubleSpinBox_up->setValue(std::min(ui->doubleSpinBox_low->value() + 0.01, 1.0));
  }
  _updateDisplay();
  if (role == QLatin1String("oct")) _notify_oct_contrast_changed();
}

void StackCanvas::onUpChanged() {
  if (role == QLatin1String("octa") && !_overlay_colorbar_armed) return;
  if (ui->doubleSpinBox_up->value() <= ui->doubleSpinBox_low->value()) {
    ui->doubleSpinBox_low->setValue(std::max(ui->doubleSpinBox_up->value() - 0.01, 0.0));
  }
  _updateDisplay();
  if (role == QLatin1String("oct")) _notify_oct_contrast_changed();
}

void StackCanvas::_notify_oct_contrast_changed() {
  if (!parentWindow) return;
  parentWindow->onOctContrastChanged(ui->doubleSpinBox_low->value(), ui->doubleSpinBox_up->value());
}

std::pair<double, double> StackCanvas::_oct_contrast_from_b_panel() {
  PanelHost* w = parentWindow;
  const nd::Array volume = w ? w->host_volume_data() : nd::Array();
  std::optional<std::vector<double>> stored = w ? w->host_volume_data_range() : std::nullopt;
  if (!stored) stored = fallbackRange();
  if (!volume.valid()) return {0.0, 1.0};
  double low = 0.0, up = 1.0;
  if (w) {
    if (StackCanvas* a = w->host_image_panel(); a && a->ui) {
      low = a->ui->doubleSpinBox_low->value();
      up = a->ui->doubleSpinBox_up->value();
    }
  }
  return contrast_limits::contrast_window(volume, stored, low, up);
}

bool StackCanvas::_second_volume_active() {
  if (!parentWindow) return false;
  return parentWindow->host_octa_data().valid();
}

// ---- rendering ----

nd::Array StackCanvas::scaledFrame(const nd::Array& volume, long index, double lo, double hi) {
  nd::Array img = dp::mat2gray(volume.sub(index), lo, hi);
  if (img.dtype() != nd::DType::f64) img = img.astype(nd::DType::f64);
  double* p = img.data<double>();
  const std::int64_t n = img.size();
  for (std::int64_t i = 0; i < n; ++i) p[i] = p[i] * 255.0;
  return img;
}

void StackCanvas::setFrameImage(const nd::Array& volume, long index, std::pair<double, double> window) {
  voxmark_plot->imageItemBFrame->setImage(scaledFrame(volume, index, window.first, window.second),
                                          plotkit::Levels{0.0, 255.0});
}

bool StackCanvas::toolIntensities(long index, int width, int height, int rowBegin, int rowEnd, std::uint8_t* out) {
  // The same choice of volume and window as _updateDisplay makes for the frame image.
  PanelHost* w = parentWindow;
  nd::Array volume;
  std::pair<double, double> window{0.0, 1.0};
  if (role == QLatin1String("oct")) {
    volume = w ? w->host_volume_data() : nd::Array();
    if (!volume.valid()) volume = voxmark_plot->volumeData;
    if (!volume.valid()) return false;
    std::optional<std::vector<double>> stored = w ? w->host_volume_data_range() : std::nullopt;
    if (!stored) stored = fallbackRange();
    window = contrast_limits::contrast_window(volume, stored, ui->doubleSpinBox_low->value(),
                                              ui->doubleSpinBox_up->value());
  } else {
    const nd::Array oct = w ? w->host_volume_data() : nd::Array();
    const nd::Array octa = w ? w->host_octa_data() : nd::Array();
    if (oct.valid()) {
      volume = oct;
      window = _oct_contrast_from_b_panel();
    } else if (_second_volume_active() && octa.valid()) {
      std::optional<std::vector<double>> stored = w->host_octa_data_range();
      if (!stored) stored = fallbackRange();
      volume = octa;
      window = contrast_limits::contrast_window(octa, stored, 0.0, 1.0);
    } else if (voxmark_plot->volumeData.valid()) {
      volume = voxmark_plot->volumeData;
      if (w) window = contrast_limits::contrast_window(volume, fallbackRange(), 0.0, 1.0);
    } else {
      return false;
    }
  }
  if (index < 0 || index >= frameCount(volume)) return false;
  const nd::Array frame = volume.sub(index);
  if (frame.ndim() != 2 || frame.dim(0) != height || frame.dim(1) != width) return false;
  rowBegin = std::clamp(rowBegin, 0, height);
  rowEnd = std::clamp(rowEnd, rowBegin, height);
  // Straight into the canvas's buffer, whose pages are in memory already: a new frame-sized
  // array would pay a page fault for each of its pages and a second pass to copy it over.
  displayIndicesInto(frame.rows(rowBegin, rowEnd), window.first, window.second,
                     out + static_cast<std::size_t>(rowBegin) * static_cast<std::size_t>(width));
  return true;
}

namespace {
// The table index (zolvix::displayIndex at levels 0..255) of value v in the picture
// scaledFrame() makes through the window [lo, hi] (span = hi - lo).
inline std::uint8_t windowIndex(double v, double lo, double span) {
  double r;
  if (std::isnan(v))
    r = 0.0;
  else if (!(span > 0))
    r = v > lo ? 1.0 : 0.0;
  else
    r = std::clamp((v - lo) / span, 0.0, 1.0);
  const double t = (r * 255.0 - 0.0) * 256.0 / 255.0;
  return !(t > 0.0) ? 0 : t >= 255.0 ? 255 : static_cast<std::uint8_t>(t);
}

template <bool Table>
void windowIndices(const nd::Array& frame, double lo, double hi, std::uint8_t* d) {
  frame.require(-1, "displayIndices");
  const double span = hi - lo;
  nd::dispatch(frame.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* s = static_cast<const T*>(frame.raw());
    const auto f = [lo, span](T x) { return windowIndex(static_cast<double>(x), lo, span); };
    if constexpr (Table)
      nd::map_to_bytes(s, frame.size(), d, f);
    else
      nd::map_to_bytes_each(s, frame.size(), d, f);
  });
}

template <bool Table>
nd::Array windowIndices(const nd::Array& frame, double lo, double hi) {
  frame.require(-1, "displayIndices");
  nd::Array out = nd::Array::uninitialized(nd::DType::u8, frame.shape());
  windowIndices<Table>(frame, lo, hi, out.data<std::uint8_t>());
  return out;
}
}  // namespace

nd::Array StackCanvas::displayIndices(const nd::Array& frame, double lo, double hi) {
  // The index of the 256-entry table that the frame image item picks for each pixel: the
  // picture scaledFrame() makes, shown at levels 0..255 (zolvix::displayIndex), computed in
  // one pass straight into bytes. A stroke reads it when it starts: no picture-sized buffer
  // of doubles is made, zeroed and walked three times on the way. A frame of 8- or 16-bit
  // integers with at least as many pixels as its type has values is looked up in a table of
  // them, made by the same per-value code, so every byte is what the pixel-by-pixel pass gives.
  return windowIndices<true>(frame, lo, hi);
}

void StackCanvas::displayIndicesInto(const nd::Array& frame, double lo, double hi, std::uint8_t* out) {
  windowIndices<true>(frame, lo, hi, out);
}

nd::Array StackCanvas::displayIndicesEach(const nd::Array& frame, double lo, double hi) {
  return windowIndices<false>(frame, lo, hi);
}

void StackCanvas::_updateDisplay() {
  zolvix::VoxmarkPlot* plot = voxmark_plot;
  PanelHost* w = parentWindow;
  long idx = plot->currentFrameIdx;

  if (role == QLatin1String("oct")) {
    nd::Array volume = w ? w->host_volume_data() : nd::Array();
    if (!volume.valid()) volume = plot->volumeData;
    if (!volume.valid()) {
      plot->imageItemBFrame->clear();
      return;
    }
    std::optional<std::vector<double>> stored = w ? w->host_volume_data_range() : std::nullopt;
    if (!stored) stored = fallbackRange();
    idx = clampFrame(idx, frameCount(volume));
    const auto window = contrast_limits::contrast_window(volume, stored, ui->doubleSpinBox_low->value(),
                                                         ui->doubleSpinBox_up->value());
    setFrameImage(volume, idx, window);
    return;
  }

  // Role "octa": the underlay first.
  const nd::Array oct = w ? w->host_volume_data() : nd::Array();
  const nd::Array octa = w ? w->host_octa_data() : nd::Array();
  const bool active = _second_volume_active();
  if (oct.valid()) {
    idx = clampFrame(idx, frameCount(oct));
    setFrameImage(oct, idx, _oct_contrast_from_b_panel());
  } else if (active && octa.valid()) {
    std::optional<std::vector<double>> stored = w->host_octa_data_range();
    if (!stored) stored = fallbackRange();
    idx = clampFrame(idx, frameCount(octa));
    setFrameImage(octa, idx, contrast_limits::contrast_window(octa, stored, 0.0, 1.0));
  } else if (plot->volumeData.valid()) {
    const nd::Array& volume = plot->volumeData;
    idx = clampFrame(idx, frameCount(volume));
    const auto window =
        w ? contrast_limits::contrast_window(volume, fallbackRange(), 0.0, 1.0) : std::make_pair(0.0, 1.0);
    setFrameImage(volume, idx, window);
  } else {
    plot->imageItemBFrame->clear();
  }

  // Then the overlay.
  if (!img_item_octa) return;
  if (active && octa.valid() && _overlay_colorbar_armed) {
    renderOverlay(octa, clampFrame(idx, frameCount(octa)));
    return;
  }
  img_item_octa->clear();
  if (!_overlay_colorbar_armed) _detach_colorbar_image();
}

void StackCanvas::renderOverlay(const nd::Array& octa, long index) {
  std::optional<std::vector<double>> stored = parentWindow ? parentWindow->host_octa_data_range() : std::nullopt;
  if (!stored) stored = fallbackRange();
  const auto [lo, hi] = contrast_limits::contrast_window(octa, stored, ui->doubleSpinBox_low->value(),
                                                         ui->doubleSpinBox_up->value());
  const nd::Array intensity = scaledFrame(octa, index, lo, hi);

  // The table is rebuilt only for another colour map object (identity, not content). The
  // cache holds the shared pointer, so the address cannot be reused by a new map meanwhile.
  const plotkit::ColorMapPtr cmap = colorbar->colorMap();
  if (!cmap) throw std::runtime_error("the colour bar has no colour map");
  if (cmap != _cached_cmap || !_cached_lut.valid()) {
    _cached_lut = cmap->getLookupTable(256);
    _cached_cmap = cmap;
  }
  const std::uint8_t* lut = _cached_lut.data<std::uint8_t>();
  const int lutCols = static_cast<int>(_cached_lut.dim(1));

  const std::int64_t rows = intensity.dim(0), cols = intensity.dim(1);
  nd::Array rgba(nd::DType::f64, {rows, cols, 4});
  const double* in = intensity.data<double>();
  double* out = rgba.data<double>();
  const std::int64_t n = rows * cols;
  // One frame: a plain loop on the calling thread (threads pay off only for far larger pictures).
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = in[i];
    // Truncation toward zero; a value that is not a finite number in 0..255 (NaN from a float
    // volume, say) must not reach the integer conversion, so it takes row 0 and no opacity.
    const bool finite = std::isfinite(v);
    const double a = finite ? std::clamp(v, 0.0, 255.0) : 0.0;
    const auto k = static_cast<std::uint8_t>(a);
    const std::uint8_t* c = lut + static_cast<std::ptrdiff_t>(k) * lutCols;
    out[4 * i + 0] = c[0];
    out[4 * i + 1] = c[1];
    out[4 * i + 2] = c[2];
    out[4 * i + 3] = a;
  }
  img_item_octa->setImage(rgba, plotkit::Levels{0.0, 255.0});
  colorbar->setImageItem(img_item_octa);
}

// The same show/hide images as the en-face panel's, from icons/panels/.
QIcon StackCanvas::getIcon(const QString& iconName) {
  return icon_resources::lookup(QLatin1String("panels"), {QLatin1String("show"), QLatin1String("hide")},
                                iconName)
      .value_or(QIcon());
}

}  // namespace voxmark
