#pragma once
// Bindings of the side panel's label list and volume list to the session: the label selected
// in the list is the session's label to paint with; the volume list (number box, total and
// file list) shows the loaded set and the entry on show, and the position the user picks, the
// auto-save choice and the save folder are written into the session's navigation state as they
// change, and shown again when the session changes them.

#include <QObject>

class Ui_FormLabelPanel;

namespace voxmark {

class ActionReporter;
class LabelListTree;
namespace session {
class Session;
}

class LabelListBinding : public QObject {
  Q_OBJECT
 public:
  /// A failed choice of the user is told through `reporter`, which must outlive the binding.
  LabelListBinding(LabelListTree& list, session::Session& session, const ActionReporter& reporter,
                   QObject* parent = nullptr);

 private:
  LabelListTree& _list;
  session::Session& _session;
};

class VolumeListBinding : public QObject {
  Q_OBJECT
 public:
  /// A failed change of the user is told through `reporter`, which must outlive the binding.
  VolumeListBinding(Ui_FormLabelPanel& form, session::Session& session, const ActionReporter& reporter,
                    QObject* parent = nullptr);
  /// The number box, the total and the file list show the loaded set with the entry on show
  /// (the files' names, refilled when the first entry is loaded), or an empty list after a load
  /// that failed. Without their signals: showing is no step through the list.
  void show();
  /// The file list selects entry `idx` (without its signal) and shows the entry's full path as
  /// its tool tip; nothing for a position outside the volume list.
  void showPosition(int idx);

 private:
  Ui_FormLabelPanel& _form;
  session::Session& _session;
};

}  // namespace voxmark
