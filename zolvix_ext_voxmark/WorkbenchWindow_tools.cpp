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
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"

namespace voxmark {

// ---- loading and saving --------------------------------------------------------------------------

void WorkbenchWindowClass::onLoadSetting() { _loader_settings_action->run(); }

void WorkbenchWindowClass::oncomboBox_changed(int idx) {
  if (label_panel_form) label_panel_form->spinBox_current_idx->setValue(idx + 1);
}

// ---- labels --------------------------------------------------------------------------------------

void WorkbenchWindowClass::onLabelSelectionChanged(int data_idx) { _session->setSelectedLabel(data_idx); }

void WorkbenchWindowClass::onLabelNotesChanged() {
  if (!toolbox_form) return;
  _session->labelMaps().setNotes(toolbox_form->plainTextEdit_notes->toPlainText());  // saved with the maps
  qCInfo(lcWindow, "Voxmark: Updated notes for current volume: %s", qPrintable(_session->labelMaps().notes));
}

// ---- tool parameters -----------------------------------------------------------------------------

void WorkbenchWindowClass::toolChanged(const QString& tool) {
  if (_toolbox_binding) _toolbox_binding->chooseTool(tool);
}

QString WorkbenchWindowClass::_tool_status_tip(const QString& canvasTool) {
  return StatusBarBinding::toolStatusTip(canvasTool);
}

QString WorkbenchWindowClass::_tool_hint() const { return _status_binding ? _status_binding->toolHint() : QString(); }

void WorkbenchWindowClass::_show_tool_hint() {
  if (_status_binding) _status_binding->showToolHint();
}

void WorkbenchWindowClass::_set_tool(int session::ToolSettings::*field, int value) {
  session::ToolSettings t = _session->tools();
  t.*field = value;
  _session->setTools(t, session::ToolSettings::bit(field));
}

void WorkbenchWindowClass::onToolSizeChanged(int size) { _set_tool(&session::ToolSettings::size, size); }

void WorkbenchWindowClass::onToolShapeChanged(const QString& shape) {
  session::ToolSettings t = _session->tools();
  t.shape = shape;
  _session->setTools(t, session::ToolSettings::Shape);
}

void WorkbenchWindowClass::onToolAngleChanged(int angle) { _set_tool(&session::ToolSettings::angle, angle); }

void WorkbenchWindowClass::onToolHoleChanged(int hole_size) { _set_tool(&session::ToolSettings::hole, hole_size); }

void WorkbenchWindowClass::onToolFilterChanged(int filter_size) {
  _set_tool(&session::ToolSettings::filter, filter_size);
}

void WorkbenchWindowClass::onThresholdLowChanged(int value) { _set_tool(&session::ToolSettings::thresholdLower, value); }

void WorkbenchWindowClass::onThresholdUpChanged(int value) { _set_tool(&session::ToolSettings::thresholdUpper, value); }

void WorkbenchWindowClass::onPropagationChanged(int value) { _set_tool(&session::ToolSettings::propagation, value); }

void WorkbenchWindowClass::onThresholdChanged(const QString& name, int value) {
  if (_toolbox_binding) _toolbox_binding->rangeChanged(name, value);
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

zolvix::LabelCanvasBase* WorkbenchWindowClass::_canvas_of(PlotSource source) const {
  if (source == PlotSource::Enface) return _enface_plot();
  StackCanvas* panel = source == PlotSource::Octa ? widget_labeler_octa.data()
                       : source == PlotSource::Volume ? widget_labeler_a.data()
                                                      : nullptr;
  return panel ? panel->voxmark_plot : nullptr;
}

void WorkbenchWindowClass::onToolSizeChangedFromPlot(int value, PlotSource plotSource) {
  // A source that is no canvas (the window stands for it) changes the toolbox and no canvas.
  zolvix::LabelCanvasBase* canvas = _canvas_of(plotSource);
  if (_toolbox_binding) _toolbox_binding->canvasChanged(false, value, canvas ? canvas : static_cast<QObject*>(this));
}

void WorkbenchWindowClass::onToolAngleChangedFromPlot(int value, PlotSource plotSource) {
  zolvix::LabelCanvasBase* canvas = _canvas_of(plotSource);
  if (_toolbox_binding) _toolbox_binding->canvasChanged(true, value, canvas ? canvas : static_cast<QObject*>(this));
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
