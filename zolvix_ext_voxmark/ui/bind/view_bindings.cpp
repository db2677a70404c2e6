/*
 * Connects the 3-D view, the measurement table and the status bar to the session's signals, so
 * each follows the loaded volume and its current label map. Each binding subscribes in its
 * constructor and rereads the session when a signal arrives, keeping hardly any state of its own.
 * The 3-D view takes edits as lists of changed frames, while the table waits on a restartable
 * timer before it reads counts. The status bar reads that same timer for its work field, and keeps
 * the last tool hint so it can put it back after other messages.
 */
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"

#include <QLabel>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zolvix/utils/labeltools.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/ui/panels/measurement_table_model.h"

namespace voxmark {

void set_status_field(QLabel* field, const QString& text) {
  field->setText(text);
  // Read after setText, since the hint has to measure the new text.
  const QSize hint = field->sizeHint();
  // Equal minimum and maximum sizes mean an earlier call has fixed the field; a fresh QLabel has a
  // wide-open maximum and fails this test.
  const bool fixed = field->minimumSize() == field->maximumSize();
  // The width only grows, but the height follows the hint both ways. A field fixed at 120 wide
  // stays untouched for a hint of 100 at the same height and becomes 140 for a hint of 140. If
  // only the height differs, the width stays 120.
  if (!fixed || hint.width() > field->maximumWidth() || hint.height() != field->maximumHeight())
    field->setFixedSize(std::max(hint.width(), fixed ? field->maximumWidth() : 0), hint.height());
}

namespace {

/// The current map's buffer, null when there is no current map or no such map.
const nd::Array* current_labels(const session::Session& s) {
  const session::LabelMapSet& maps = s.labelMaps();
  if (maps.current().isEmpty() || !maps.maps) return nullptr;
  // The lookup can miss, or find an entry that is not an array; both come back as null, so callers
  // must test the pointer before use.
  const nd::Value* v = maps.maps->find(maps.current().toStdString());
  return v && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

// ---- View3dBinding -------------------------------------------------------------------------------

View3dBinding::View3dBinding(VoxelSceneView& view, session::Session& session, QObject* parent)
    : QObject(parent), _view(view), _session(session) {
  session::Session& s = _session;
  _view.set_label_colormap(s.labels().colorTable());
  // The old volume leaves the view before the refresh, so nothing of it stays on show if the
  // refresh throws.
  connect(&s, &session::Session::volumeChanged, this, guard_slot("Voxmark: 3-D display", [this] {
            _view.clear();
            refresh(/*resetCamera=*/true);
          }));
  // While a volume is being put in place its map changes are skipped here; the volumeChanged
  // handler does a refresh of its own, with the camera reset.
  connect(&s.labelMaps(), &session::LabelMapSet::currentMapChanged, this, guard_slot("Voxmark: 3-D display", [this] {
            if (!_session.puttingVolumeInPlace()) refresh();
          }));
  // New colours: the 3-D view shows them at once.
  connect(&s.labels(), &session::LabelCatalogue::edited, this, guard_slot("Voxmark: 3-D colours", [this] {
            _view.set_label_colormap(_session.labels().colorTable());
            refresh();
          }));
  // An edit of the current map: the view copies just those frames, coalesced, on its own
  // schedule.
  connect(&s, &session::Session::framesChanged, this,
          guard_slot("Voxmark: 3-D frames", [this](const QString& name, const session::FramesEdit& edit) {
            // Edits of maps other than the current one change nothing on show. If the current map
            // has no array to copy frames from, the full refresh decides what happens.
            if (name != _session.labelMaps().current()) return;
            if (const nd::Array* map = current_labels(_session))
              _view.label_frames_changed(*map, edit.frames);
            else
              refresh();
          }));
  connect(&s.writeBack(), &session::EnfaceWriteBack::applied, this,
          guard_slot("Voxmark: 3-D frames", [this](const QString& name, bool, const QList<int>& frames) {
            // A write-back that touched no frames, or another map, leaves the picture as it is.
            if (frames.isEmpty() || name != _session.labelMaps().current()) return;
            if (const nd::Array* map = current_labels(_session))
              _view.label_frames_changed(*map, std::vector<std::int64_t>(frames.begin(), frames.end()));
          }));
}

void View3dBinding::refresh(bool resetCamera) {
  const session::Session& s = _session;
  // Having no volume, no maps or no current map is a normal state and empties the view. A current
  // name without an array behind it is an error and throws below.
  if (!s.labelMaps().maps || !s.images().volume.valid() || s.labelMaps().current().isEmpty()) {
    _view.clear();
    return;
  }
  const nd::Array* map = current_labels(s);
  if (!map)
    throw nd::ValueError("volume_mask has no entry '" + s.labelMaps().current().toStdString() + "'");
  _view.set_label_colormap(_session.labels().colorTable());
  _view.set_label_volume(*map, resetCamera);
}

// ---- MeasurementBinding --------------------------------------------------------------------------

MeasurementBinding::MeasurementBinding(LabelMeasurementTableModel& model, QTimer& timer, session::Session& session,
                                       QObject* parent)
    : QObject(parent), _model(model), _timer(timer), _session(session) {
  session::Session& s = _session;
  connect(&_timer, &QTimer::timeout, this, guard_slot("Voxmark: measurement refresh", [this] { refresh(); }));
  // New counts of the current map: the table reads them after its debounce.
  connect(&s.measurements(), &session::Measurements::countsChanged, this,
          guard_slot("Voxmark: measurement schedule", [this](const QString& name) {
            // Counting a map inside refresh() may itself report new counts; without the _reading
            // test that report would restart the timer, and the table would keep refreshing
            // itself.
            if (!_reading && !_session.puttingVolumeInPlace() && name == _session.labelMaps().current()) schedule();
          }));
  // A new volume: the table starts empty and shows the counts of its current map; the status
  // bar lists that refresh as queued work.
  connect(&s, &session::Session::volumeChanged, this, guard_slot("Voxmark: measurement schedule", [this] {
            // A refresh still pending for the previous volume is dropped first, so without a new
            // volume or maps the table stays empty and no timer runs.
            _timer.stop();
            _model.clear();
            if (!_session.images().volume.valid() || !_session.labelMaps().maps) return;
            _timer.start(150);
            // Emitted after the start, so a directly connected listener that asks the timer
            // already finds it active.
            Q_EMIT workChanged();
          }));
  connect(&s.labelMaps(), &session::LabelMapSet::currentMapChanged, this,
          guard_slot("Voxmark: measurement schedule", [this] {
            if (!_session.puttingVolumeInPlace()) schedule();
          }));
  connect(&s.writeBack(), &session::EnfaceWriteBack::applied, this,
          guard_slot("Voxmark: measurement schedule", [this](const QString& name, bool undo, const QList<int>& frames) {
            // An applied write-back schedules a refresh even with no frames changed, but an undo
            // does so only if it changed some.
            if (name == _session.labelMaps().current() && _session.labelMaps().labels(name) &&
                (!frames.isEmpty() || !undo))
              schedule();
          }));
}

void MeasurementBinding::schedule(int delayMs) {
  if (!_session.images().volume.valid() || !_session.labelMaps().maps) return;
  Q_EMIT workChanged();
  // Starting a running timer restarts it, so a burst of requests ends in one refresh: with 150 ms,
  // requests at 0 and 100 ms give a single one at 250 ms.
  _timer.start(delayMs);
}

// Runs when the timer fires and may also be called directly. The returns inside the lambda leave
// only the lambda, so workChanged goes out on every path.
void MeasurementBinding::refresh() {
  // The session keeps the counts of every map up to date as it is edited: the table only reads
  // those of the current map (counting it first if it was never counted).
  const bool ok = guarded(lcWindow(), "Voxmark: measurement refresh", [&] {
    try {
      if (!_session.images().volume.valid() || !_session.labelMaps().maps || _session.labelMaps().current().isEmpty()) {
        _model.clear();
        return;
      }
      // The rollback restores the flag even when the counting throws; a flag left set would block
      // every later refresh from countsChanged.
      const QScopedValueRollback reading(_reading, true);
      _model.applyPrecomputedMeasurements(_session.currentCounts(_session.enfaceSlab()));
    } catch (const std::exception& e) {
      qCCritical(lcWindow, "Error updating measurement table: %s", e.what());
      _model.clear();
    }
  });
  // Covers a failure that got past the inner handler, so the table does not keep counts that may
  // be out of date.
  if (!ok) _model.clear();
  Q_EMIT workChanged();
}

// ---- StatusBarBinding ----------------------------------------------------------------------------

namespace {
// What each canvas tool does, for its button's status tip and the status bar's standing hint.
// The texts are short: the status bar shares its width with the read-out.
struct ToolText {
  // The key, compared exactly and with case against the session's tool name.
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

const ToolText* tool_text(const QString& canvasTool) {
  // A linear search is enough for five entries. "off" and unknown names give null, which callers
  // turn into an empty text.
  for (const ToolText& t : kToolTexts)
    if (canvasTool == QLatin1String(t.canvasTool)) return &t;
  return nullptr;
}

// v, the "current pixel value", is not the single pixel under the cursor: on speckled OCT one
// pixel would make a threshold select the whole footprint or nothing.
QString reference_text() {
  // One arg() call fills both %1 markers: a window of 5 would read "5 x 5 pixels".
  return QStringLiteral("v = median of the %1 x %1 pixels at the stroke's start").arg(zolvix::kReferenceWindow);
}
}  // namespace

StatusBarBinding::StatusBarBinding(QStatusBar& bar, QLabel& summary, QLabel& work, QTimer& measurementTimer,
                                   session::Session& session, QObject* parent)
    : QObject(parent), _bar(bar), _summary(summary), _work(work), _measurementTimer(measurementTimer), _session(session) {
  session::Session& s = _session;
  const char* const what = "Voxmark: status bar";
  connect(&s, &session::Session::volumeChanged, this, guard_slot(what, [this] { showVolumeSummary(); }));
  connect(&s, &session::Session::octaChanged, this, guard_slot(what, [this] { showVolumeSummary(); }));
  connect(&s.writeBack(), &session::EnfaceWriteBack::busyChanged, this,
          guard_slot("Voxmark: background status", [this] { showBackgroundWork(); }));
  // The hint names the tool and the propagation count: it follows them.
  connect(&s, &session::Session::toolsChanged, this, guard_slot(what, [this](unsigned fields, const QObject*) {
            // A change of tool may show, replace or remove the hint. A change of propagation only
            // rewrites one that is already in use.
            if (fields & session::ToolSettings::Tool)
              showToolHint();
            else if ((fields & session::ToolSettings::Propagation) && !_hintShown.isEmpty())
              showToolHint();
          }));
  // A message that timed out or was taken away brings the hint back.
  connect(&_bar, &QStatusBar::messageChanged, this, guard_slot(what, [this](const QString& message) {
            if (message.isEmpty() && !_hintShown.isEmpty()) showToolHint();
          }));
  showVolumeSummary();
}

QString StatusBarBinding::formatRangeBound(double value) {
  // NaN and the infinities are spelled out here, so their text does not depend on the C library.
  if (std::isnan(value)) return QStringLiteral("nan");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  char buf[64];
  // Four significant digits switch to exponent form from 10000 on: 255 stays "255", while 65535
  // becomes "6.554e+04".
  std::snprintf(buf, sizeof buf, "%.4g", value);
  return QString::fromLatin1(buf);
}

void StatusBarBinding::showVolumeSummary() {
  const session::Session& s = _session;
  if (!s.images().volume.valid()) {
    _summary.setText(QStringLiteral("No volume loaded"));
    return;
  }
  // Throws for fewer than three axes. The label is set only at the very end, so the previous
  // summary then stays whole.
  auto shape3 = [](const nd::Array& a) {
    if (a.ndim() < 3) throw std::invalid_argument("a volume needs three axes");
    return QStringLiteral("%1 x %2 x %3").arg(a.dim(0)).arg(a.dim(1)).arg(a.dim(2));
  };
  QStringList parts;
  const std::optional<QStringList>& volumes = s.volumeSet().volumes;
  // Without a list of volumes the loaded one counts as the only one. The index is zero-based, so
  // index 0 of three shows "Vol 1/3".
  const int n = (volumes && !volumes->isEmpty()) ? int(volumes->size()) : 1;
  parts << QStringLiteral("Vol %1/%2").arg(s.volumeSet().current + 1).arg(n);
  parts << QStringLiteral("Shape: ") + shape3(s.images().volume);
  parts << QStringLiteral("dtype: ") + QString::fromLatin1(nd::dtype_name(s.images().volume.dtype()).data());
  const std::optional<std::vector<double>>& range = s.images().range;
  if (range && range->size() == 2)
    parts << QStringLiteral("range: [%1, %2]").arg(formatRangeBound((*range)[0]), formatRangeBound((*range)[1]));
  if (s.images().octa.valid())
    parts << QStringLiteral("OCTA: %1 (%2)")
                 .arg(shape3(s.images().octa), QString::fromLatin1(nd::dtype_name(s.images().octa.dtype()).data()));
  _summary.setText(parts.join(QStringLiteral("  |  ")));
}

void StatusBarBinding::showBackgroundWork() {
  session::Session& s = _session;
  BackgroundWork work;
  work.enface_timer_active = s.writeBack().timerActive();
  work.enface_worker_running = s.writeBack().workerRunning();
  work.measurement_timer_active = _measurementTimer.isActive();
  // The message on show is passed in along with the state of the work; the update carries a new
  // message only when there is one to show.
  const BackgroundStatusUpdate update = backgroundSyncStatus(work, _bar.currentMessage());
  set_status_field(&_work, update.field_text);
  if (update.message) _bar.showMessage(*update.message, update.message_timeout_ms);
}

QString StatusBarBinding::toolStatusTip(const QString& canvasTool) {
  const ToolText* t = tool_text(canvasTool);
  if (!t) return {};
  QString tip = QString::fromLatin1(t->title) + QStringLiteral(": ") + QString::fromLatin1(t->rule);
  if (t->threshold) tip += QStringLiteral(", ") + reference_text();
  return tip;
}

QString StatusBarBinding::toolHint() const {
  const ToolText* t = tool_text(_session.tools().tool);
  if (!t) return {};
  // Shift first: nothing else tells it, and the end of a long message may be cut off.
  const int further = _session.tools().propagation - 1;
  // The propagation count includes the frame being painted: 3 gives "the next 2 B-scans", 2 gives
  // "the next 1 B-scan", and 1 or less gives the text without propagation.
  const QString shift = further > 0 ? QStringLiteral("Shift+stroke also paints the next %1 B-scan%2")
                                          .arg(further)
                                          .arg(further == 1 ? QString() : QStringLiteral("s"))
                                    : QStringLiteral("Shift+stroke paints no further B-scan (Propagation 1)");
  return QString::fromLatin1(t->title) + QStringLiteral(": ") + shift + QStringLiteral("  |  ") +
         (t->threshold ? reference_text() : QStringLiteral("right button erases"));
}

void StatusBarBinding::showToolHint() {
  const QString hint = toolHint();
  if (!hint.isEmpty()) {
    _hintShown = hint;
    // Shown without a timeout, so it stays until another message replaces it; messageChanged with
    // an empty text then brings it back.
    _bar.showMessage(hint);
  } else if (!_hintShown.isEmpty()) {
    // Only the hint itself is removed, not another message showing in its place. clearMessage()
    // re-enters this method through messageChanged; the inner call finds the bar empty and just
    // forgets the hint, so the recursion ends there.
    if (_bar.currentMessage() == _hintShown) _bar.clearMessage();
    _hintShown.clear();
  }
}

}  // namespace voxmark
