// Stepping through the volume list of the current set (number box, file combo box, "Previous" and
// "Next", auto-save of the volume being left), the save folder, and the side panel's loading of
// boundary-curve files for the loaded volume.
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <algorithm>
#include <exception>

#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark {

// ---- volume list ----------------------------------------------------------------------------------

bool WorkbenchWindowClass::_autosave_before_step() {
  if (!label_panel_form || !label_panel_form->checkBox_autosave->isChecked()) return true;
  const bool kvd = label_panel_form->radioButton_kvd->isChecked();
  try {
    onSaveCurrentMap(kvd);
    return true;
  } catch (const std::exception& e) {
    // The step is not taken: the labels of the volume being left were not saved.
    qCCritical(lcWindow, "Voxmark: Auto-save failed, the volume was not changed: %s", e.what());
    _dialogs.message(QMessageBox::Critical, QStringLiteral("Auto-save Failed"),
                     QStringLiteral("The label maps could not be saved, so the volume was not changed:\n\n") +
                         QString::fromUtf8(e.what()));
    return false;
  }
}

void WorkbenchWindowClass::_show_volume_list_position(int idx) {
  if (!label_panel_form || !_session->volumeSet().volumes || idx < 0 || idx >= _session->volumeSet().volumes->size()) return;
  Ui_FormLabelPanel& f = *label_panel_form;
  {
    const QSignalBlocker block(f.comboBox_current_fn);
    f.comboBox_current_fn->setCurrentIndex(idx);
  }
  f.comboBox_current_fn->setToolTip(_session->volumeSet().volumes->at(idx));
}

void WorkbenchWindowClass::onPrevImage() {
  if (!label_panel_form) return;
  const int v = label_panel_form->spinBox_current_idx->value();
  if (!_autosave_before_step()) return;
  // At position 1 the number box keeps its value and signals nothing. The step's own save is
  // done: the number box's handler does not save a second time.
  const QScopedValueRollback saved(_step_already_saved, true);
  if (v > 0) label_panel_form->spinBox_current_idx->setValue(v - 1);
}

void WorkbenchWindowClass::onNextImage() {
  if (!label_panel_form) return;
  const int v = label_panel_form->spinBox_current_idx->value();
  if (!_autosave_before_step()) return;
  const int n = _session->volumeSet().volumes ? int(_session->volumeSet().volumes->size()) : 0;
  const QScopedValueRollback saved(_step_already_saved, true);
  if (v < n) label_panel_form->spinBox_current_idx->setValue(v + 1);
}

void WorkbenchWindowClass::onSpinbox_changed(int idx) {
  if (!_session->volumeSet().volumes || _session->volumeSet().volumes->isEmpty()) return;
  const int n = int(_session->volumeSet().volumes->size());
  idx = std::clamp(idx, 1, n);
  _show_volume_list_position(idx - 1);
  if (_session->volumeSet().current != idx - 1) {
    // Stay on the loaded volume: the number box and the combo box show it again.
    auto stay = [&] {
      if (label_panel_form && _session->volumeSet().current >= 0 && _session->volumeSet().current < n) {
        const QSignalBlocker block(label_panel_form->spinBox_current_idx);
        label_panel_form->spinBox_current_idx->setValue(_session->volumeSet().current + 1);
        _show_volume_list_position(_session->volumeSet().current);
      }
    };
    if (_session->images().volume.valid() && !_step_already_saved && !_autosave_before_step()) {
      stay();
      return;
    }
    // An entry that cannot be read leaves the loaded volume in place (the load reported why).
    if (_load_volume_entry(idx - 1) == VolumeLoad::Refused) {
      if (_session->images().volume.valid()) stay();
      return;
    }
  } else {
    updateVolumeShow(idx - 1);
  }
  _scheduleMeasurementTableUpdate();
}

void WorkbenchWindowClass::onSelectSaveFolder() {
  const QString caption = QStringLiteral("Select the folder to save the labels");
  const QString start = _session->volumeSet().saveFolder ? *_session->volumeSet().saveFolder : QString();
  const QString folder = _dialogs.directory(caption, start);
  if (folder.isEmpty()) return;
  if (label_panel_form) label_panel_form->lineEdit_savefolder->setText(folder);
  _session->volumeSet().saveFolder = folder;
}

// ---- boundary curves ---------------------------------------------------------

void WorkbenchWindowClass::_report_unreadable_curve_file(const QString& filePath, const QString& reason) {
  qCWarning(lcWindow, "Voxmark: Could not read the boundary curve file %s: %s", qPrintable(filePath),
            qPrintable(reason));
  _dialogs.message(QMessageBox::Warning, QStringLiteral("Load Failed"),
                   QStringLiteral("The segmentation data in '") + paths::baseName(filePath) +
                       QStringLiteral("' could not be read.\n\n") + reason +
                       QStringLiteral("\n\nThe segmentation was not loaded."));
}

void WorkbenchWindowClass::onLoadCurve() {
  if (!_session->images().volume.valid()) {
    _dialogs.message(QMessageBox::Warning, QStringLiteral("Warning"),
                     QStringLiteral("No volume data loaded. Please load a volume data first."));
    qCWarning(lcWindow, "Voxmark: No volume data loaded. Please load a volume data first.");
    return;
  }
  const QString caption = QStringLiteral("Select Boundary Curve Files");
  const QString filter = QStringLiteral("Curve files (*.json *.mat *.kvd *.dcm *.adat);;All files (*)");
  const QStringList files = _dialogs.openFiles(caption, QString(), filter);
  if (files.isEmpty()) return;

  using Outcome = session::BoundarySurface::CurveOutcome;
  for (const QString& file_path : files) {
    // A file its reader refuses (a broken JSON file, say) is reported with the reader's reason,
    // in a box like the one for curves that do not fit; the remaining files are still read.
    QString readError;
    const nd::Value loaded = _read_curve_file(file_path, readError);
    if (!readError.isEmpty()) {
      _report_unreadable_curve_file(file_path, readError);
      continue;
    }
    const session::BoundarySurface::CurveResult result = _session->boundary().acceptCurves(
        loaded, _session->images().volume.shape(),
        QStringLiteral("The segmentation data in '") + paths::baseName(file_path) + QLatin1Char('\''));
    if (result.outcome == Outcome::NoCurves) {
      qCWarning(lcWindow, "Voxmark: No valid curve data found in the selected file: %s", qPrintable(file_path));
      continue;
    }
    if (result.outcome == Outcome::Mismatch) {
      _dialogs.message(QMessageBox::Warning, QStringLiteral("Segmentation Size Mismatch"), result.message);
      continue;
    }
    qCInfo(lcWindow, "Voxmark: Loaded boundary curve: %s", qPrintable(file_path));
    if (statusbar) statusbar->showMessage(QStringLiteral("Loaded boundary curve: ") + file_path, 3000);
  }
  onBoundaryChanged();
}

}  // namespace voxmark
