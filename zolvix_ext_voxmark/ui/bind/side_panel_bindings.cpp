#include "zolvix_ext_voxmark/ui/bind/side_panel_bindings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include "zolvix_ext_voxmark/LabelListTree.h"
#include "zolvix_ext_voxmark/SidebarPanel.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark {

LabelListBinding::LabelListBinding(LabelListTree& list, session::Session& session, const ActionReporter& reporter,
                                   QObject* parent)
    : QObject(parent), _list(list), _session(session) {
  connect(&_list, &LabelListTree::SigSelectionChanged, this,
          guard_action(reporter, "Voxmark: label selection", {"Error", "Failed to select the label:"},
                       [this](int row) { _session.setSelectedLabel(row); }));
}

VolumeListBinding::VolumeListBinding(Ui_FormLabelPanel& form, session::Session& session,
                                     const ActionReporter& reporter, QObject* parent)
    : QObject(parent), _form(form), _session(session) {
  connect(&_session, &session::Session::volumeChanged, this, guard_slot("Voxmark: volume list", [this] { show(); }));
  // What the user sets here is the session's: the position in the list, auto-save and its
  // format, the save folder (also when typed into its field). The actions read them from the
  // session only, so every change of these widgets is written there as it happens, and the
  // widgets show what the session is set to, without their signals.
  const char* const what = "Voxmark: side panel";
  // The number box steps through the list: its failure is a volume load's, said in the status bar.
  connect(_form.spinBox_current_idx, &QSpinBox::valueChanged, this,
          guard_action(reporter, "Voxmark: volume list position", {nullptr, "Error Loading volume data:"},
                       [this](int position) { _session.setListPosition(position - 1); }));
  connect(&_session, &session::Session::listPositionChanged, this, guard_slot(what, [this](int index) {
            {
              const QSignalBlocker block(_form.spinBox_current_idx);
              _form.spinBox_current_idx->setValue(index + 1);
            }
            showPosition(index);
          }));
  const ActionText autoSaveFailed{"Error", "Failed to change the auto-save setting:"};
  const auto autoSave = guard_action(reporter, "Voxmark: auto-save choice", autoSaveFailed, [this](bool) {
    _session.setAutoSave(_form.checkBox_autosave->isChecked(),
                         _form.radioButton_kvd->isChecked() ? session::MapFileFormat::Kvd : session::MapFileFormat::Stack);
  });
  connect(_form.checkBox_autosave, &QCheckBox::toggled, this, autoSave);
  connect(_form.radioButton_kvd, &QRadioButton::toggled, this, autoSave);
  connect(&_session, &session::Session::autoSaveChanged, this, guard_slot(what, [this] {
            const session::Session::Navigation& nav = _session.navigation();
            const QSignalBlocker b1(_form.checkBox_autosave), b2(_form.radioButton_kvd), b3(_form.radioButton_tif);
            _form.checkBox_autosave->setChecked(nav.autoSave);
            // The two buttons are exclusive: checking one clears the other.
            (nav.autoSaveFormat == session::MapFileFormat::Kvd ? _form.radioButton_kvd : _form.radioButton_tif)
                ->setChecked(true);
          }));
  connect(_form.lineEdit_savefolder, &QLineEdit::textEdited, this,
          guard_action(reporter, "Voxmark: save folder field", {"Error", "Failed to set the save folder:"},
                       [this](const QString& folder) { _session.setSaveFolder(folder); }));
  connect(&_session, &session::Session::saveFolderChanged, this, guard_slot(what, [this](const QString& folder) {
            const QSignalBlocker block(_form.lineEdit_savefolder);
            _form.lineEdit_savefolder->setText(folder);
          }));
}

void VolumeListBinding::show() {
  Ui_FormLabelPanel& f = _form;
  const QSignalBlocker b1(f.spinBox_total), b2(f.spinBox_current_idx), b3(f.comboBox_current_fn);
  const session::VolumeSet& set = _session.volumeSet();
  if (!_session.images().volume.valid() || !set.volumes) {  // a load that failed
    f.spinBox_total->setValue(0);
    f.spinBox_current_idx->setRange(0, 0);
    f.comboBox_current_fn->clear();
    return;
  }
  const int n = int(set.volumes->size());
  const int current = set.current;
  f.spinBox_total->setValue(n);
  f.spinBox_current_idx->setRange(1, n);
  if (current == 0) {
    f.comboBox_current_fn->clear();
    for (const QString& p : *set.volumes) f.comboBox_current_fn->addItem(paths::baseName(p));
  }
  f.spinBox_current_idx->setValue(current + 1);
  showPosition(current);
}

void VolumeListBinding::showPosition(int idx) {
  const std::optional<QStringList>& volumes = _session.volumeSet().volumes;
  if (!volumes || idx < 0 || idx >= volumes->size()) return;
  {
    const QSignalBlocker block(_form.comboBox_current_fn);
    _form.comboBox_current_fn->setCurrentIndex(idx);
  }
  _form.comboBox_current_fn->setToolTip(volumes->at(idx));
}

}  // namespace voxmark
