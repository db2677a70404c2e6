#pragma once
// Bindings of the views that only show the session's state: the 3-D view, the measurement
// table and the status bar. Each connects itself to the session signals of what it shows.

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QStatusBar;
class QTimer;

namespace voxmark {

class VoxelSceneView;
class LabelMeasurementTableModel;
namespace session {
class Session;
}

/// Shows `text` in a status bar field. A QLabel whose text changes asks its layout to look
/// again, and from the status bar that request climbs to the top-level window, which is then
/// repainted whole at every mouse move over a canvas and every stroke (10-30 ms in software on
/// a large window). The field keeps a fixed size that only grows: a text that fits repaints
/// the field alone, and one that outgrows it lays out the status bar alone (its holder keeps
/// the bar at a fixed size).
void set_status_field(QLabel* field, const QString& text);

/// The 3-D view shows the current map of the loaded volume in the label colours and follows
/// its edits (frame by frame).
class View3dBinding : public QObject {
  Q_OBJECT
 public:
  View3dBinding(VoxelSceneView& view, session::Session& session, QObject* parent = nullptr);
  /// The current map anew (`resetCamera`: the camera starts over), or nothing without a volume
  /// or a current map.
  void refresh(bool resetCamera = false);

 private:
  VoxelSceneView& _view;
  session::Session& _session;
};

/// The measurement table shows the counts of the current map, refreshed `timer`'s delay after
/// the last change (the timer is the window's, single shot).
class MeasurementBinding : public QObject {
  Q_OBJECT
 public:
  MeasurementBinding(LabelMeasurementTableModel& model, QTimer& timer, session::Session& session,
                     QObject* parent = nullptr);
  /// Requests a refresh `delayMs` after the last request (nothing without a volume or maps).
  void schedule(int delayMs = 150);
  /// Reads the counts of the current map into the table (counting it first if it was never
  /// counted); an empty table without a volume, maps or a current map, or when the counts
  /// cannot be had.
  void refresh();

 Q_SIGNALS:
  /// A refresh is about to be requested, or one has run: the status bar's work field follows.
  void workChanged();

 private:
  LabelMeasurementTableModel& _model;
  QTimer& _timer;
  session::Session& _session;
  /// Set while the table reads the counts (counting a map anew is no new edit).
  bool _reading = false;
};

/// The status bar: the volume summary, the field of background work (the en-face write-back's
/// timer and worker, the measurement table's timer) and the standing hint of the tool that is on.
class StatusBarBinding : public QObject {
  Q_OBJECT
 public:
  StatusBarBinding(QStatusBar& bar, QLabel& summary, QLabel& work, QTimer& measurementTimer,
                   session::Session& session, QObject* parent = nullptr);
  /// Rewrites the volume summary ("No volume loaded" without one).
  void showVolumeSummary();
  /// Rewrites the background-work field (and the message of work that ended).
  void showBackgroundWork();
  /// The standing message while a tool is on: what it does, and that Shift propagates a stroke
  /// over the next frames (with the toolbox's count); empty for "off".
  QString toolHint() const;
  /// Shows toolHint(), or takes an earlier hint away when the tool is off.
  void showToolHint();
  /// The hint on show; empty when none is.
  const QString& toolHintShown() const { return _hintShown; }
  /// What a canvas tool does with the mouse ("off" and unknown names: nothing), for the status
  /// tip of its button; the threshold tools say how their reference value is taken.
  static QString toolStatusTip(const QString& canvasTool);
  /// A number as the volume summary writes it (%g with four significant digits, "nan", "inf").
  static QString formatRangeBound(double value);

 private:
  QStatusBar& _bar;
  QLabel& _summary;
  QLabel& _work;
  QTimer& _measurementTimer;
  session::Session& _session;
  QString _hintShown;
};

}  // namespace voxmark
