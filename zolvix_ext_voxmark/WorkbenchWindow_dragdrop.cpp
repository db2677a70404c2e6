// Drag and drop onto the workbench: the intake (which drags are accepted, the status hints, the
// turning of URLs and folders into file paths) and the drop import (ui/actions/drop_import.h) that
// sorts the dropped files by kind and loads them, or imports a workspace variable. The loading
// always runs one event-loop turn after the drop.
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <set>

#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"

namespace voxmark {

namespace {

const QString kWsPrefix = QStringLiteral("ws.");

QStringList firstOccurrences(const QStringList& paths) {
  QStringList out;
  std::set<QString> seen;
  for (const QString& p : paths)
    if (seen.insert(p).second) out << p;
  return out;
}

/// Lexical normalisation: no file-system access.
QString lexicallyNormal(const QString& path) {
  QString p = QDir::cleanPath(path);
  return p;
}

}  // namespace

// ---- intake ----------------------------------------------------------------------------------------

namespace {

bool carriesFiles(const QMimeData* mime) { return mime && mime->hasUrls(); }

/// A text that names a workspace variable: "ws." and the name, the prefix not preceded by blanks.
bool carriesVariable(const QMimeData* mime) {
  return mime && mime->hasText() && mime->text().startsWith(kWsPrefix);
}

/// Hands the drag events of the workbench's widgets to the window (_relay_drag_event). It
/// filters the whole application: Qt gives a drag to the innermost widget under the cursor that
/// accepts drops, and widgets are made (and take drops) at any time.
class DragRelay : public QObject {
 public:
  explicit DragRelay(WorkbenchWindowClass* window) : QObject(window), window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  bool eventFilter(QObject* obj, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
      case QEvent::DragLeave:
        return window_->_relay_drag_event(obj, event);
      default:
        return false;
    }
  }

 private:
  WorkbenchWindowClass* window_;
};

}  // namespace

bool WorkbenchWindowClass::_takes_drag(const QMimeData* mime_data) {
  return carriesFiles(mime_data) || carriesVariable(mime_data);
}

bool WorkbenchWindowClass::_is_workbench_widget(const QWidget* widget) const {
  if (!widget) return false;
  // In the tool tab the dock area and the status bar's holder live in the embed parent, not in
  // the window.
  const QWidget* bar = statusbar.data();
  const QWidget* barHolder = bar ? bar->parentWidget() : nullptr;
  if (barHolder == _embed_parent.data()) barHolder = bar;
  for (const QWidget* root : {static_cast<const QWidget*>(this), static_cast<const QWidget*>(dock_area.data()), barHolder})
    if (root && (root == widget || root->isAncestorOf(widget))) return true;
  return false;
}

void WorkbenchWindowClass::_make_drag_relay() {
  if (!_drag_relay) _drag_relay = new DragRelay(this);
}

bool WorkbenchWindowClass::_relay_drag_event(QObject* obj, QEvent* event) {
  if (!obj->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(obj);
  // The window and the dock area get the drags through their own handlers and filter.
  if (widget == this || widget == dock_area.data()) return false;
  if (event->type() == QEvent::DragEnter) {
    if (!_is_workbench_widget(widget)) return false;
    auto* enter = static_cast<QDragEnterEvent*>(event);
    _relayed_drag_target = nullptr;
    // A drag that starts in the workbench (text moved from one of its fields) is the widget's.
    if (auto* source = qobject_cast<QWidget*>(enter->source()); source && _is_workbench_widget(source)) return false;
    if (!_takes_drag(enter->mimeData())) return false;
    _relayed_drag_target = widget;
    dragEnterEvent(enter);
    return true;
  }
  // Moves, the drop and the leave of a drag the widget kept stay with the widget.
  if (!_relayed_drag_target || widget != _relayed_drag_target.data()) return false;
  switch (event->type()) {
    case QEvent::DragMove:
      dragMoveEvent(static_cast<QDragMoveEvent*>(event));
      return true;
    case QEvent::Drop:
      _relayed_drag_target = nullptr;
      dropEvent(static_cast<QDropEvent*>(event));
      return true;
    case QEvent::DragLeave:
      _relayed_drag_target = nullptr;
      dragLeaveEvent(static_cast<QDragLeaveEvent*>(event));
      return true;
    default:
      return false;
  }
}

void WorkbenchWindowClass::dragEnterEvent(QDragEnterEvent* event) {
  // A drag that starts in the workbench (text moved out of one of its fields) brings nothing for
  // the window to load, wherever it goes: a widget that takes drops gets it for itself
  // (_relay_drag_event), the rest of the workbench (the dock area, the window) refuses it.
  if (auto* source = qobject_cast<QWidget*>(event->source()); source && _is_workbench_widget(source)) {
    event->ignore();
    _drag_active = false;
    return;
  }
  _drag_active = true;
  const QMimeData* mime = event->mimeData();
  if (carriesFiles(mime)) {
    event->acceptProposedAction();
    if (statusbar) statusbar->showMessage(QStringLiteral("Drop files here to load them"), 0);
    return;
  }
  if (carriesVariable(mime)) {
    event->acceptProposedAction();
    if (statusbar) statusbar->showMessage(QStringLiteral("Drop variable here to load it"), 0);
    return;
  }
  event->ignore();
  _drag_active = false;
}

void WorkbenchWindowClass::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void WorkbenchWindowClass::dragLeaveEvent(QDragLeaveEvent* event) {
  if (!_drag_active) return;
  _drag_active = false;
  if (statusbar) statusbar->clearMessage();
  event->accept();
}

void WorkbenchWindowClass::dropEvent(QDropEvent* event) {
  if (!_drag_active) return;
  _drag_active = false;
  if (statusbar) statusbar->clearMessage();
  try {
    const QStringList paths = _urls_to_local_paths(event->mimeData());
    if (!paths.isEmpty()) {
      QStringList files;
      for (const QString& p : paths) {
        if (const std::optional<QString> dir = fs_locations::normalize_existing_dir_path(p))
          files << _drop_import->scanDirectory(*dir);
        else
          files << p;
      }
      files = firstOccurrences(files);
      if (files.isEmpty()) {
        if (statusbar) statusbar->showMessage(QStringLiteral("No supported files found in dropped items"), 5000);
        event->ignore();
        return;
      }
      event->acceptProposedAction();
      QTimer::singleShot(0, this,
                         guard_action(_action_reporter, "dropped files", {"Error", "Failed to load dropped files:"},
                                      [this, files]() { _drop_import->loadDroppedFiles(files); }));
      return;
    }
    const QMimeData* mime = event->mimeData();
    if (mime && mime->hasText()) {
      const QString text = mime->text().trimmed();
      if (text.startsWith(kWsPrefix)) {
        const QString name = text.mid(kWsPrefix.size());
        event->acceptProposedAction();
        QTimer::singleShot(
            0, this,
            guard_action(_action_reporter, "workspace drop", {"Error", "Failed to load workspace variable:"},
                         [this, name]() { _drop_import->loadWorkspaceVariable(name); }));
        return;
      }
    }
    event->ignore();
  } catch (const std::exception& e) {
    qCCritical(lcWindow, "Error processing drop: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Failed to process dropped item:\n") + QString::fromUtf8(e.what()));
    event->ignore();
  }
}

QStringList WorkbenchWindowClass::_urls_to_local_paths(const QMimeData* mime_data) {
  QStringList raw;
  if (!mime_data) return {};
  if (mime_data->hasUrls())
    for (const QUrl& url : mime_data->urls()) {
      const QString p = fs_locations::url_to_local_path(url);
      if (!p.isEmpty()) raw << p;
    }
  if (raw.isEmpty() && mime_data->hasText()) {
    QString text = mime_data->text();
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text = text.trimmed();
    if (text.startsWith(QLatin1String("file://"))) {
      const QString local = QUrl(text).toLocalFile();
      if (!local.isEmpty()) text = local;
    }
    if (!text.isEmpty() && !text.startsWith(kWsPrefix)) raw << lexicallyNormal(text);
  }
  QStringList out;
  for (const QString& p : raw) {
    if (p.isEmpty()) continue;
    const std::optional<QString> file = fs_locations::normalize_existing_file_path(p);
    const std::optional<QString> dir = fs_locations::normalize_existing_dir_path(p);
    if (file)
      out << *file;
    else if (dir)
      out << *dir;
    else
      out << lexicallyNormal(p);
  }
  return firstOccurrences(out);
}

// ---- the drop import --------------------------------------------------------------------------

void WorkbenchWindowClass::_make_drop_import() {
  _drop_import = std::make_unique<DropImport>(*_session, _dialogs, *_volume_loading, *_open_volume, *_map_actions,
                                              _host_link, extension_name);
  DropImport* action = _drop_import.get();
  connect(action, &DropImport::status, this, [this](const QString& text, int timeout_ms) {
    if (statusbar) statusbar->showMessage(text, timeout_ms);
  });
  connect(action, &DropImport::saveFolderChanged, this, [this](const QString& folder) {
    if (label_panel_form) label_panel_form->lineEdit_savefolder->setText(folder);
  });
  connect(action, &DropImport::curvesLoaded, this, [this] { onBoundaryChanged(); });
  connect(action, &DropImport::workspaceVolumeImported, this, [this](const QString& var_name, const QString& pseudo) {
    if (label_panel_form) {
      // The pseudo-path is not a file: the side panel must not try to load it again. The file
      // combo box shows the variable's name; only its index is ever read back.
      Ui_FormLabelPanel& f = *label_panel_form;
      const QSignalBlocker b1(f.spinBox_total), b2(f.spinBox_current_idx), b3(f.comboBox_current_fn);
      f.spinBox_total->setValue(1);
      f.spinBox_current_idx->setRange(1, 1);
      f.comboBox_current_fn->clear();
      f.comboBox_current_fn->addItem(var_name);
      f.comboBox_current_fn->setCurrentIndex(0);
      f.comboBox_current_fn->setToolTip(pseudo);
      f.spinBox_current_idx->setValue(1);
    }
    // The views show the new volume already (they follow the session); the image panel starts
    // at its full extent.
    if (widget_labeler_a) widget_labeler_a->voxmark_plot->vb->autoRange();
  });
  // A workspace label map is the session's current map: the map list and the views follow it.
}

QStringList WorkbenchWindowClass::_scan_directory_for_files(const QString& directory_path) {
  return _drop_import->scanDirectory(directory_path);
}
void WorkbenchWindowClass::_load_dropped_files(const QStringList& file_paths) {
  _drop_import->loadDroppedFiles(file_paths);
}
std::optional<QString> WorkbenchWindowClass::_detect_file_type(const QString& file_path, const QString& app_name) {
  return DropImport::detectFileType(file_path, app_name);
}
std::pair<QStringList, QStringList> WorkbenchWindowClass::_prompt_dropped_file_type(const QStringList& file_paths) {
  return _drop_import->promptDroppedFileType(file_paths);
}
bool WorkbenchWindowClass::load_dropped_volume_files(const QStringList& volume_files) {
  return _drop_import->loadVolumeFiles(volume_files);
}
void WorkbenchWindowClass::load_dropped_label_files(const QStringList& label_files) {
  _drop_import->loadLabelFiles(label_files);
}
void WorkbenchWindowClass::load_dropped_curve_files(const QStringList& curve_files) {
  _drop_import->loadCurveFiles(curve_files);
}
void WorkbenchWindowClass::load_dropped_octa_files(const QStringList& octa_files) {
  _drop_import->loadOctaFiles(octa_files);
}
void WorkbenchWindowClass::_load_workspace_variable(const QString& var_name) {
  _drop_import->loadWorkspaceVariable(var_name);
}
QString WorkbenchWindowClass::_detect_variable_type(const nd::Value& var_data) {
  return DropImport::detectVariableType(var_data);
}
void WorkbenchWindowClass::_load_volume_from_array(const QString& var_name, const nd::Value& var_data) {
  _drop_import->loadVolumeFromArray(var_name, var_data);
}
void WorkbenchWindowClass::_load_label_from_array(const QString& var_name, const nd::Value& var_data) {
  _drop_import->loadLabelFromArray(var_name, var_data);
}
void WorkbenchWindowClass::_load_octa_from_array(const QString& var_name, const nd::Value& var_data) {
  _drop_import->loadOctaFromArray(var_name, var_data);
}

}  // namespace voxmark
