// The toolbox handlers (tool selection and tool parameters), the canvases' notifications (mouse
// read-out, tool size and angle), label selection and notes, the label-map selector, the loader
// settings dialog, the tool hints of the status bar and the dock area's event filter (drag and
// drop, status tips).
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QLocale>
#include <QStatusTipEvent>
#include <cmath>
#include <stdexcept>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/actions/loader_settings_action.h"

namespace voxmark {

// ---- loading and saving --------------------------------------------------------------------------

void WorkbenchWindowClass::onLoadSetting() { _loader_settings_action->run(); }

void WorkbenchWindowClass::oncomboBox_changed(int idx) {
  if (label_panel_form) label_panel_form->spinBox_current_idx->setValue(idx + 1);
}

// ---- labels --------------------------------------------------------------------------------------

void WorkbenchWindowClass::onLabelSelectionChanged(int data_idx) {
  const int value = data_idx + 1;
  _apply_to_volume_plots("setCurrentColorIndex", [&](zolvix::VoxmarkPlot& p) { p.setCurrentColorIndex(value); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setCurrentColorIndex(value);
}

void WorkbenchWindowClass::onLabelNotesChanged() {
  if (!toolbox_form) return;
  _session->labelMaps().setNotes(toolbox_form->plainTextEdit_notes->toPlainText());  // saved with the maps
  qCInfo(lcWindow, "Voxmark: Updated notes for current volume: %s", qPrintable(_session->labelMaps().notes));
}

// ---- tool parameters -----------------------------------------------------------------------------

void WorkbenchWindowClass::toolChanged(const QString& tool) {
  if (!toolbox_form) return;
  const Ui_BrushPanel& f = *toolbox_form;
  struct Tool {
    QToolButton* button;
    const char* toolboxName;
    const char* canvasName;
  };
  const Tool tools[] = {{f.toolButton_brush, "brush", "brush"},
                        {f.toolButton_change_label, "changeLabel", "changelabel"},
                        {f.toolButton_thres_low, "thresholdLow", "thresholdlower"},
                        {f.toolButton_thres_up, "thresholdUp", "thresholdupper"},
                        {f.toolButton_thres_range, "thresholdRange", "thresholdbetween"}};
  const Tool* chosen = nullptr;
  for (const Tool& t : tools)
    if (tool == QLatin1String(t.toolboxName)) chosen = &t;
  if (!chosen) return;  // not a toolbox name: no button changes, no canvas is called
  for (const Tool& t : tools)
    if (&t != chosen) t.button->setChecked(false);
  const QString canvasTool =
      chosen->button->isChecked() ? QString::fromLatin1(chosen->canvasName) : QStringLiteral("off");
  _session->tools().tool = canvasTool;
  _apply_to_volume_plots("setLabelTool", [&](zolvix::VoxmarkPlot& p) { p.setLabelTool(canvasTool); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setLabelTool(canvasTool);
  _show_tool_hint();
}

namespace {
// What each canvas tool does, for its button's status tip and the status bar's standing hint.
// The texts are short: the status bar shares its width with the read-out.
struct ToolText {
  const char* canvasTool;
  const char* title;  // the button's text
  const char* rule;
  bool threshold;
};
constexpr ToolText kToolTexts[] = {
    {"brush", "Brush", "left button paints, right button erases", false},
    {"changelabel", "ChangeLabel", "relabels labelled pixels, right button erases them", false},
    {"thresholdlower", "T-Min", "value < v + x", true},
    {"thresholdupper", "T-Max", "value > v + x", true},
    {"thresholdbetween", "T-Range", "value in [v - x1, v + x2]", true}};

const ToolText* toolText(const QString& canvasTool) {
  for (const ToolText& t : kToolTexts)
    if (canvasTool == QLatin1String(t.canvasTool)) return &t;
  return nullptr;
}

// v, the "current pixel value", is not the single pixel under the cursor: on speckled OCT one
// pixel would make a threshold select the whole footprint or nothing.
QString referenceText() {
  return QStringLiteral("v = median of the %1 x %1 pixels at the stroke's start").arg(zolvix::kReferenceWindow);
}
}  // namespace

QString WorkbenchWindowClass::_tool_status_tip(const QString& canvasTool) {
  const ToolText* t = toolText(canvasTool);
  if (!t) return {};
  QString tip = QString::fromLatin1(t->title) + QStringLiteral(": ") + QString::fromLatin1(t->rule);
  if (t->threshold) tip += QStringLiteral(", ") + referenceText();
  return tip;
}

QString WorkbenchWindowClass::_tool_hint() const {
  const ToolText* t = toolText(_current_tool_name());
  if (!t || !toolbox_form) return {};
  // Shift first: nothing else tells it, and the end of a long message may be cut off.
  const int further = _session->tools().propagation - 1;
  const QString shift = further > 0 ? QStringLiteral("Shift+stroke also paints the next %1 B-scan%2")
                                          .arg(further)
                                          .arg(further == 1 ? QString() : QStringLiteral("s"))
                                    : QStringLiteral("Shift+stroke paints no further B-scan (Propagation 1)");
  return QString::fromLatin1(t->title) + QStringLiteral(": ") + shift + QStringLiteral("  |  ") +
         (t->threshold ? referenceText() : QStringLiteral("right button erases"));
}

void WorkbenchWindowClass::_show_tool_hint() {
  if (!statusbar) return;
  const QString hint = _tool_hint();
  if (!hint.isEmpty()) {
    _tool_hint_shown = hint;
    statusbar->showMessage(hint);
  } else if (!_tool_hint_shown.isEmpty()) {
    if (statusbar->currentMessage() == _tool_hint_shown) statusbar->clearMessage();
    _tool_hint_shown.clear();
  }
}

void WorkbenchWindowClass::onToolSizeChanged(int size) {
  _apply_to_volume_plots("setCursorSize", [&](zolvix::VoxmarkPlot& p) { p.setCursorSize(size); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setCursorSize(size);
}

void WorkbenchWindowClass::onToolShapeChanged(const QString& shape) {
  _apply_to_volume_plots("setToolShape", [&](zolvix::VoxmarkPlot& p) { p.setToolShape(shape); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setToolShape(shape);
}

void WorkbenchWindowClass::onToolAngleChanged(int angle) {
  _apply_to_volume_plots("setToolAngle", [&](zolvix::VoxmarkPlot& p) { p.setToolAngle(angle); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setToolAngle(angle);
}

void WorkbenchWindowClass::onToolHoleChanged(int hole_size) {
  _apply_to_volume_plots("setFillHole", [&](zolvix::VoxmarkPlot& p) { p.setFillHole(hole_size); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setFillHole(hole_size);
}

void WorkbenchWindowClass::onToolFilterChanged(int filter_size) {
  _apply_to_volume_plots("setRemoveRgn", [&](zolvix::VoxmarkPlot& p) { p.setRemoveRgn(filter_size); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setRemoveRgn(filter_size);
}

void WorkbenchWindowClass::onThresholdLowChanged(int value) {
  _apply_to_volume_plots("setOffset_lower", [&](zolvix::VoxmarkPlot& p) { p.setOffset_lower(value); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setOffset_lower(value);
}

void WorkbenchWindowClass::onThresholdUpChanged(int value) {
  _apply_to_volume_plots("setOffset_upper", [&](zolvix::VoxmarkPlot& p) { p.setOffset_upper(value); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) plot->setOffset_upper(value);
}

void WorkbenchWindowClass::onPropagationChanged(int value) {
  _apply_to_volume_plots("setPropagateStep", [&](zolvix::VoxmarkPlot& p) { p.setPropagateStep(value - 1); });
  if (!_tool_hint_shown.isEmpty()) _show_tool_hint();  // the hint names the count
}

void WorkbenchWindowClass::onThresholdChanged(const QString& name, int value) {
  if (!toolbox_form) return;
  QSpinBox* low = toolbox_form->spinBox_rg_low;
  QSpinBox* up = toolbox_form->spinBox_rg_up;
  // Keeps low <= up; the corrected spin box re-enters here through its own connection.
  if (name == QLatin1String("low")) {
    if (value > up->value()) low->setValue(up->value());
  } else if (value < low->value()) {
    up->setValue(low->value());
  }
  // The pair reaches every canvas, as the other tool parameters do, so the en-face range tool
  // selects with the bounds the toolbox shows.
  const int lo = low->value(), hi = up->value();
  _apply_to_volume_plots("setLoDiff", [&](zolvix::VoxmarkPlot& p) { p.setLoDiff(lo); });
  _apply_to_volume_plots("setUpDiff", [&](zolvix::VoxmarkPlot& p) { p.setUpDiff(hi); });
  if (zolvix::PixmarkPlot* plot = _enface_plot()) {
    plot->setLoDiff(lo);
    plot->setUpDiff(hi);
  }
}

// ---- canvas notifications --------------------------------------------------------------------------

namespace {
/// An element as plain text: integers in decimal, floating-point values in the shortest form
/// that reads back the same, a whole value keeping one decimal (255.0).
QString plain_text(const nd::Array& a, std::int64_t flat) {
  const nd::DType t = a.dtype();
  if (t == nd::DType::f32 || t == nd::DType::f64) {
    const double v = a.get_f64(flat);
    if (std::isnan(v)) return QStringLiteral("nan");
    if (std::isinf(v)) return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    QString text = t == nd::DType::f32 ? QString::number(float(v), 'g', QLocale::FloatingPointShortest)
                                       : QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
  }
  if (t == nd::DType::u64) return QString::number(static_cast<unsigned long long>(a.get_i64(flat)));
  return QString::number(a.get_i64(flat));
}
}  // namespace

void WorkbenchWindowClass::onMousePosChanged(const QPointF& pos, PlotSource plotSource) {
  // A position that is not finite is a cursor over no pixel (it left the canvas): it reads out
  // as outside the image, so the labels reset and the A-scan line goes.
  const auto usable = [](double v) { return std::isfinite(v) && std::abs(v) < 1e15; };
  const bool finite = usable(pos.x()) && usable(pos.y());
  const long long x = finite ? static_cast<long long>(pos.x()) : -1;
  const long long y = finite ? static_cast<long long>(pos.y()) : -1;
  const bool volumeSource = plotSource.isVolumePanel();
  const bool enfaceSource = plotSource == PlotSource::Enface;
  if (!volumeSource && !enfaceSource) return;
  if (!status_mouse_pos || !status_pixel_value_pos) return;
  const bool ok = guarded(lcWindow(), "Voxmark: mouse position read-out", [&] {
    // A panel or canvas that is missing is an error of the read-out, not an empty image.
    nd::Array img;
    if (volumeSource) {
      StackCanvas* panel = plotSource == PlotSource::Octa ? widget_labeler_octa.data() : widget_labeler_a.data();
      if (!panel || !panel->voxmark_plot) throw std::runtime_error("volume panel without its canvas");
      img = panel->voxmark_plot->imageItemBFrame->image();
    } else {
      zolvix::PixmarkPlot* plot = _enface_plot();
      if (!plot) throw std::runtime_error("en-face panel without its canvas");
      img = plot->imageItem->image();
    }
    const bool inRange =
        finite && img.valid() && img.ndim() >= 2 && x >= 0 && y >= 0 && x < img.dim(1) && y < img.dim(0);
    if (!inRange) {
      set_status_field(status_mouse_pos, QStringLiteral("x , y "));
      set_status_field(status_pixel_value_pos, QStringLiteral("index: "));
      if (enfaceSource)
        _apply_to_volume_plots("plot_update_indicator_item",
                               [](zolvix::VoxmarkPlot& p) { p.plot_update_indicator_item(std::nullopt); });
      return;
    }
    if (volumeSource) {
      set_status_field(status_mouse_pos, QStringLiteral("%1x, %2y").arg(x).arg(y));
      const std::int64_t channels = img.ndim() == 3 ? img.dim(2) : 1;
      const std::int64_t base = (y * img.dim(1) + x) * channels;
      if (img.ndim() == 2 || (img.ndim() == 3 && channels == 1)) {
        set_status_field(status_pixel_value_pos, QStringLiteral("index: ") + plain_text(img, base));
      } else if (img.ndim() == 3 && channels > 1) {
        QStringList values;
        for (std::int64_t c = 0; c < channels; ++c) values << plain_text(img, base + c);
        set_status_field(status_pixel_value_pos, QStringLiteral("index: [") + values.join(QStringLiteral(", ")) + "]");
      }
      return;
    }
    // en-face: display pixels back to native (column, frame), halves to the even neighbour
    double nx = double(x), ny = double(y);
    if (_enface_ascan_scale != 0.0 && _enface_ascan_scale != 1.0) nx /= _enface_ascan_scale;
    if (_enface_frame_scale != 0.0 && _enface_frame_scale != 1.0) ny /= _enface_frame_scale;
    const long long inx = static_cast<long long>(std::nearbyint(nx));
    const long long iny = static_cast<long long>(std::nearbyint(ny));
    set_status_field(status_mouse_pos, QStringLiteral("%1x, %2y").arg(inx).arg(iny));
    // Only a single number can be written with two decimals; a pixel of channels cannot.
    if (img.ndim() != 2) throw std::runtime_error("en-face pixel is not a single value");
    set_status_field(status_pixel_value_pos, QStringLiteral("index: ") +
                                    QString::number(img.get_f64(y * img.dim(1) + x), 'f', 2));
    const std::vector<double> where{double(inx), double(iny)};
    _apply_to_volume_plots("plot_update_indicator_item",
                           [&](zolvix::VoxmarkPlot& p) { p.plot_update_indicator_item(where, QStringLiteral("vertical")); });
  });
  if (!ok) {
    set_status_field(status_mouse_pos, QStringLiteral("Error"));
    set_status_field(status_pixel_value_pos, QStringLiteral("Error"));
  }
}

void WorkbenchWindowClass::onToolSizeChangedFromPlot(int value, PlotSource plotSource) {
  if (toolbox_form) {
    const QSignalBlocker block(toolbox_form->spinBox_size);
    toolbox_form->spinBox_size->setValue(value);
    _session->tools().size = toolbox_form->spinBox_size->value();
  }
  zolvix::PixmarkPlot* enface = _enface_plot();
  zolvix::VoxmarkPlot* octa = widget_labeler_octa ? widget_labeler_octa->voxmark_plot : nullptr;
  zolvix::VoxmarkPlot* image = widget_labeler_a ? widget_labeler_a->voxmark_plot : nullptr;
  if (plotSource.isVolumePanel()) {
    if (enface) enface->setCursorSize(value);
    zolvix::VoxmarkPlot* other = plotSource == PlotSource::Volume ? octa : image;
    if (other) other->setCursorSize(value);
  } else if (plotSource == PlotSource::Enface) {
    _apply_to_volume_plots("setCursorSize", [&](zolvix::VoxmarkPlot& p) { p.setCursorSize(value); });
  }
}

void WorkbenchWindowClass::onToolAngleChangedFromPlot(int value, PlotSource plotSource) {
  if (toolbox_form) {
    const QSignalBlocker block(toolbox_form->spinBox_angle);
    toolbox_form->spinBox_angle->setValue(value);
    _session->tools().angle = toolbox_form->spinBox_angle->value();
  }
  zolvix::PixmarkPlot* enface = _enface_plot();
  zolvix::VoxmarkPlot* octa = widget_labeler_octa ? widget_labeler_octa->voxmark_plot : nullptr;
  zolvix::VoxmarkPlot* image = widget_labeler_a ? widget_labeler_a->voxmark_plot : nullptr;
  if (plotSource.isVolumePanel()) {
    if (enface) enface->setToolAngle(value);
    zolvix::VoxmarkPlot* other = plotSource == PlotSource::Volume ? octa : image;
    if (other) other->setToolAngle(value);
  } else if (plotSource == PlotSource::Enface) {
    _apply_to_volume_plots("setToolAngle", [&](zolvix::VoxmarkPlot& p) { p.setToolAngle(value); });
  }
}

// ---- drag and drop ------------------------------------------------------------------------------

bool WorkbenchWindowClass::eventFilter(QObject* obj, QEvent* event) {
  if (obj == dock_area.data()) {
    switch (event->type()) {
      case QEvent::StatusTip: {
        // A widget's status tip climbs its parents; in the tool tab the dock area's parent is
        // the tab's shell, not this window, so the window's status bar shows the tip here. A
        // tip taken away (the cursor left the widget) brings the tool hint back.
        if (!statusbar) return false;
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        if (tip.isEmpty() && !_tool_hint().isEmpty())
          _show_tool_hint();
        else
          statusbar->showMessage(tip);
        return true;
      }
      case QEvent::DragEnter:
        dragEnterEvent(static_cast<QDragEnterEvent*>(event));
        return true;
      case QEvent::DragMove:
        dragMoveEvent(static_cast<QDragMoveEvent*>(event));
        return true;
      case QEvent::Drop:
        dropEvent(static_cast<QDropEvent*>(event));
        return true;
      case QEvent::DragLeave:
        dragLeaveEvent(static_cast<QDragLeaveEvent*>(event));
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

}  // namespace voxmark
