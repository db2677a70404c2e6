// A test-only zolvix extension that lets the end-to-end suite drive the real host window.
//
// The suite starts the zolvix executable with this plugin beside the Voxmark plugin and hands it
// two pipe descriptors (VOXMARK_E2E_IN, VOXMARK_E2E_OUT). Each line read is one JSON command; each
// answer is one JSON line {"id", "ok", ...}. Commands find widgets by class, object name and text
// anywhere in the application, press buttons, trigger actions, fill file dialogs, answer message
// boxes, read the status bar and the log, and move arrays in and out of the host's workspace.
// Anything that may open a modal dialog runs one event-loop turn after its answer is sent, so the
// channel keeps answering inside the dialog's own event loop. Waits poll their condition on a
// timer while the event loop runs: the suite waits for what happens, never for a fixed time.
#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QInputDialog>
#include <QJsonArray>
#include <QPaintEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <functional>
#include <memory>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <map>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/app/hostWindow.h"
#include "zolvix_extension_sdk.h"

namespace e2e {

namespace {

QString plainText(QString s) { return s.remove(QLatin1Char('&')); }

zolvix::HostWindow* hostWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* h = qobject_cast<zolvix::HostWindow*>(w)) return h;
  return nullptr;
}

QString widgetText(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return plainText(b->text());
  if (auto* m = qobject_cast<QMessageBox*>(w)) return m->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText();
  if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) return s->text();
  if (w->isWindow()) return w->windowTitle();
  return {};
}

/// Whether `w` is shown: visible itself and every parent (a page of a tab widget that is not
/// the current one is hidden).
bool onScreen(QWidget* w) { return w && w->isVisible(); }

/// The number of entries of a list, tree or combo box (-1 for other widgets).
int itemCount(QWidget* w) {
  if (auto* l = qobject_cast<QListWidget*>(w)) return l->count();
  if (auto* t = qobject_cast<QTreeWidget*>(w)) return t->topLevelItemCount();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->count();
  return -1;
}

/// The first widget on screen that matches the target {"class", "name", "text", "contains",
/// "title", "nonempty", "min_items", "min_frames", "index"}: class through inherits(), name as the object name, text as the widget's
/// text (or a part of it), nonempty for a list, tree or combo box with entries (min_items: at least that many), min_frames
/// for a widget whose "frames" property (pictures shown) has reached that count, title as the window title of its top-level window; "index" picks the n-th match.
QWidget* findWidget(const QJsonObject& t) {
  const QString cls = t.value(QStringLiteral("class")).toString(QStringLiteral("QWidget"));
  const QString name = t.value(QStringLiteral("name")).toString();
  const QString text = t.value(QStringLiteral("text")).toString();
  const QString title = t.value(QStringLiteral("title")).toString();
  const QString contains = t.value(QStringLiteral("contains")).toString();
  const bool nonEmpty = t.value(QStringLiteral("nonempty")).toBool(false);
  const int minItems = t.value(QStringLiteral("min_items")).toInt(0);
  const int minFrames = t.value(QStringLiteral("min_frames")).toInt(-1);
  int index = t.value(QStringLiteral("index")).toInt(0);
  const QByteArray clsName = cls.toLatin1();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (!title.isEmpty() && top->windowTitle() != title) continue;
    QList<QWidget*> all{top};
    all += top->findChildren<QWidget*>();
    for (QWidget* w : all) {
      if (!w->inherits(clsName.constData())) continue;
      if (!name.isEmpty() && w->objectName() != name) continue;
      if (!text.isEmpty() && widgetText(w) != text) continue;
      if (!contains.isEmpty() && !widgetText(w).contains(contains)) continue;
      if (nonEmpty && itemCount(w) == 0) continue;
      if (minItems > 0 && itemCount(w) < minItems) continue;
      if (minFrames >= 0 && w->property("frames").toInt() < minFrames) continue;
      if (!onScreen(w)) continue;
      if (index-- > 0) continue;
      return w;
    }
  }
  return nullptr;
}

QAction* findAction(const QString& text) {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QAction* a : top->findChildren<QAction*>())
      if (plainText(a->text()) == text && a->isEnabled()) return a;
  return nullptr;
}

QJsonObject describe(QWidget* w) {
  QJsonObject o;
  if (!w) return o;
  o[QStringLiteral("class")] = QString::fromLatin1(w->metaObject()->className());
  o[QStringLiteral("name")] = w->objectName();
  o[QStringLiteral("text")] = widgetText(w);
  o[QStringLiteral("title")] = w->window()->windowTitle();
  o[QStringLiteral("enabled")] = w->isEnabled();
  o[QStringLiteral("visible")] = w->isVisible();
  const QPoint g = w->mapToGlobal(QPoint(0, 0));
  o[QStringLiteral("x")] = g.x();
  o[QStringLiteral("y")] = g.y();
  o[QStringLiteral("w")] = w->width();
  o[QStringLiteral("h")] = w->height();
  // The native window of its top-level window (an X window id), for what the window system does.
  o[QStringLiteral("window_id")] = qint64(w->window()->internalWinId());
  if (const QVariant frames = w->property("frames"); frames.isValid()) o[QStringLiteral("frames")] = frames.toInt();
  if (const QVariant at = w->property("shown_at"); at.isValid()) o[QStringLiteral("shown_at")] = at.toDouble();
  if (auto* m = qobject_cast<QMessageBox*>(w)) {
    o[QStringLiteral("informative")] = m->informativeText();
    o[QStringLiteral("detailed")] = m->detailedText();
    QJsonArray buttons;
    for (QAbstractButton* b : m->buttons()) buttons.append(plainText(b->text()));
    o[QStringLiteral("buttons")] = buttons;
  }
  if (auto* l = qobject_cast<QListWidget*>(w)) {
    QJsonArray items;
    for (int i = 0; i < l->count(); ++i) items.append(l->item(i)->text());
    o[QStringLiteral("items")] = items;
    o[QStringLiteral("current")] = l->currentRow();
  }
  if (auto* c = qobject_cast<QComboBox*>(w)) {
    QJsonArray items;
    for (int i = 0; i < c->count(); ++i) items.append(c->itemText(i));
    o[QStringLiteral("items")] = items;
  }
  if (auto* t = qobject_cast<QTreeWidget*>(w)) {
    QJsonArray items, centres;
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
      items.append(t->topLevelItem(i)->text(0));
      // Where a hand would grab the row: the middle of its first cell, on screen.
      const QRect r = t->visualItemRect(t->topLevelItem(i));
      const QPoint c = t->viewport()->mapToGlobal(QPoint(r.left() + std::min(r.width() / 2, 30), r.center().y()));
      centres.append(QJsonArray{c.x(), c.y()});
    }
    o[QStringLiteral("items")] = items;
    o[QStringLiteral("row_centres")] = centres;
  }
  return o;
}

/// The visible message box, if any (a modal one first).
QMessageBox* messageBox(const QString& title) {
  if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
    if (title.isEmpty() || m->windowTitle() == title) return m;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* m = qobject_cast<QMessageBox*>(top))
      if (m->isVisible() && (title.isEmpty() || m->windowTitle() == title)) return m;
  return nullptr;
}

QFileDialog* fileDialog() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<QFileDialog*>(top))
      if (f->isVisible()) return f;
  return nullptr;
}

/// The workbench's status bar: it sits in the tab's page (the workbench builds its widgets
/// into the tab's shell).
QString statusText() {
  zolvix::HostWindow* host = hostWindow();
  if (!host) return {};
  for (QStatusBar* bar : host->tabs()->findChildren<QStatusBar*>())
    if (bar->isVisible()) return bar->currentMessage();
  return {};
}

QString logText() {
  zolvix::HostWindow* host = hostWindow();
  if (!host) return {};
  for (QDockWidget* d : host->findChildren<QDockWidget*>())
    if (d->objectName() == QLatin1String("dock_logging"))
      if (auto* p = qobject_cast<QPlainTextEdit*>(d->widget())) return p->toPlainText();
  return {};
}

zolvix::WorkspaceManager* workspace() {
  zolvix::HostWindow* host = hostWindow();
  if (!host) return nullptr;
  return host->app_context()->component<zolvix::WorkspaceManager>(QStringLiteral("workspace_manager"));
}

QJsonArray shapeJson(const nd::Shape& s) {
  QJsonArray a;
  for (auto n : s) a.append(qint64(n));
  return a;
}

/// One waiting command: its condition is polled until it holds or the deadline passes.
struct Pending {
  int id;
  QElapsedTimer clock;
  int timeout_ms;
  std::function<std::optional<QJsonObject>()> check;
  QString what;
};

/// Counts the mouse-button and key releases the application receives, so the suite can wait
/// until the input it sent through the X server has been handled.
class InputCounter : public QObject {
 public:
  int mouse = 0;
  int keys = 0;
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Each press/release is seen once per window it passes (the window, then the widget):
    // count it on the QWindow only.
    if (watched->isWindowType()) {
      if (e->type() == QEvent::MouseButtonRelease) ++mouse;
      if (e->type() == QEvent::KeyRelease) ++keys;
    }
    return false;
  }
};

/// How long each pass of the event loop takes: from the dispatcher waking up to it being about
/// to wait again (every event, timer and paint handled in between). A window that never holds
/// its hand has only short passes.
class LoopMeter : public QObject {
 public:
  explicit LoopMeter(QObject* parent) : QObject(parent) {
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    connect(d, &QAbstractEventDispatcher::awake, this, [this] {
      if (!inPass_) {
        inPass_ = true;
        pass_.start();
      }
    });
    connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
      if (!inPass_) return;
      inPass_ = false;
      const double ms = double(pass_.nsecsElapsed()) / 1e6;
      passes_.push_back(ms);
      if (ms > 16) long_.push_back({double(since_.elapsed()) / 1000.0 - ms / 1000.0, ms});
    });
    since_.start();
    qApp->installEventFilter(this);
  }
  void reset() {
    passes_.clear();
    long_.clear();
    paints_.clear();
    since_.restart();
  }

  /// Counts the paint events each widget class gets, with the area they repaint.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o->isWidgetType()) {
      const QRect r = static_cast<QPaintEvent*>(e)->rect();
      auto& [count, area] = paints_[QString::fromLatin1(o->metaObject()->className())];
      ++count;
      area += double(r.width()) * r.height();
      if (trace_) {
        auto* w = static_cast<QWidget*>(o);
        const QPoint at = w->mapTo(w->window(), r.topLeft());
        ++paints_[QStringLiteral("rect %1 %2;%3 %4x%5").arg(QLatin1String(o->metaObject()->className()))
                      .arg(at.x()).arg(at.y()).arg(r.width()).arg(r.height())].first;
      }
    } else if ((e->type() == QEvent::LayoutRequest || e->type() == QEvent::Resize || e->type() == QEvent::Move) &&
               o->isWidgetType() && trace_) {
      // What makes layouts move widgets (bench diagnostics).
      const char* kind = e->type() == QEvent::LayoutRequest ? "layout" : e->type() == QEvent::Resize ? "resize" : "move";
      QString extra = o->objectName();
      if (auto* l = qobject_cast<QLabel*>(o)) extra += QStringLiteral(" [%1] parent %2").arg(l->text().left(40), l->parent() ? QLatin1String(l->parent()->metaObject()->className()) : QString());
      auto& [count, area] = paints_[QStringLiteral("%1 %2 %3").arg(QLatin1String(kind),
          QLatin1String(o->metaObject()->className()), extra)];
      ++count;
    }
    return false;
  }
  /// {passes, max_ms, median_ms, p95_ms, over_16, over_50, seconds, long: [[start s, ms], ...] (over 16 ms)}.
  QJsonObject stats() const {
    std::vector<double> v = passes_;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
    const auto over = [&](double ms) { return int(v.end() - std::upper_bound(v.begin(), v.end(), ms)); };
    return {{QStringLiteral("passes"), int(v.size())},
            {QStringLiteral("max_ms"), v.empty() ? 0.0 : v.back()},
            {QStringLiteral("median_ms"), at(0.5)},
            {QStringLiteral("p95_ms"), at(0.95)},
            {QStringLiteral("over_16"), over(16)},
            {QStringLiteral("over_50"), over(50)},
            {QStringLiteral("seconds"), double(since_.elapsed()) / 1000.0},
            {QStringLiteral("paints"), [this] {
               QJsonObject o;
               for (const auto& [cls, counts] : paints_) o[cls] = QJsonArray{counts.first, counts.second};
               return o;
             }()},
            {QStringLiteral("long"), [this] {
               QJsonArray a;
               for (const auto& [start, ms] : long_) a.append(QJsonArray{start, ms});
               return a;
             }()}};
  }

 private:
  bool inPass_ = false;
  // VOXMARK_E2E_LAYOUT_TRACE set: paint rectangles, layout requests, moves and resizes too.
  const bool trace_ = qEnvironmentVariableIsSet("VOXMARK_E2E_LAYOUT_TRACE");
  QElapsedTimer pass_, since_;
  std::vector<double> passes_;
  std::vector<std::pair<double, double>> long_;  // passes over 16 ms: start (s), length (ms)
  std::map<QString, std::pair<int, double>> paints_;  // widget class: paint events, pixels
};

/// One moment of the GUI thread in the event trace (see Heartbeat::eventFilter).
struct Traced {
  enum Kind { Event, Awake, Block } kind;
  qint64 wall, cpu;
  int type;
  const char* cls;  // class names: static strings
  const char* parentCls;
  std::string name;
  QRect rect;
  bool self;  // the heartbeat's own beat
};

/// How long the GUI thread keeps a user waiting, whatever it is doing: a side thread posts a
/// beat (a queued call) to this object every 5 ms and each beat records how long it waited
/// until the GUI thread handled it. Unlike LoopMeter's passes this also sees work done in
/// timers, socket notifiers and window-system input, which the plain Unix dispatcher runs
/// outside awake/aboutToBlock. One beat is in flight at a time, so a long stall gives one long
/// sample rather than a queue of beats with falling waits.
/// Each wait also records the processor time the GUI thread used during it (its thread clock
/// when the beat was posted and when it was handled): the window's own work in that wait. The
/// rest of the wait the thread was not running: waiting for a CPU, or blocked.
/// A wait is timed from a stamp taken just before the post, so a side thread held between the
/// two (its CPU taken, or the host holding the virtual CPU) counts as the GUI thread's wait; the
/// stats give the longest time from a stamp to its post's return, which bounds that.
class Heartbeat : public QObject {
 public:
  /// Made on the GUI thread, whose processor clock it reads.
  explicit Heartbeat(QObject* parent) : QObject(parent) {
    if (pthread_getcpuclockid(pthread_self(), &guiClock_) != 0) guiClock_ = CLOCK_THREAD_CPUTIME_ID;
    clock_.start();
    since_ns_ = clock_.nsecsElapsed();
    side_ = std::thread([this] { beatLoop(); });
    if (!traceFile_.isEmpty()) {
      trace_.reserve(kTraceCap);
      qApp->installEventFilter(this);
      QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
      connect(d, &QAbstractEventDispatcher::awake, this, [this] { record(Traced::Awake); });
      connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { record(Traced::Block); });
    }
  }
  ~Heartbeat() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    side_.join();
  }

  /// A line in the event trace, if one is kept: where a measured span starts and ends.
  void mark(const QString& line) const {
    if (traceFile_.isEmpty()) return;
    if (FILE* f = std::fopen(traceFile_.constData(), "a")) {
      std::fprintf(f, "%s\n", qPrintable(line));
      std::fclose(f);
    }
  }

  void reset() {
    mark(QStringLiteral("reset"));
    waits_.clear();
    cpus_.clear();
    long_.clear();
    postGapMax_ = 0;
    // Locked first: a beat stamped after since_ns_ has its stamp-to-post time counted here.
    std::lock_guard lock(mutex_);
    since_ns_ = clock_.nsecsElapsed();
    postLateMaxNs_ = 0;
    postSpanStart_ = since_ns_;
  }

  /// True while a beat has been posted and the GUI thread has not handled it yet.
  bool beatPending() const { return handled_.load() < posted_.load(); }

  /// {beats, max_ms, median_ms, p95_ms, p99_ms, over_16, over_50, long: [[start s, ms], ...]
  /// (waits over 16 ms), post_gap_max_ms, post_late_max_ms, cpu_max_ms, cpu_of_max_ms}. A beat
  /// still waiting counts with its wait so far. cpu_max_ms is the most processor time the GUI
  /// thread used during any one wait; cpu_of_max_ms the processor time it used during the
  /// longest wait.
  /// post_gap_max_ms is the longest time from a beat being handled to the next one being posted
  /// (5 ms by design, more when the side thread itself did not get a CPU): the part of a stall
  /// the heartbeat can miss, so the figures are at least the stall less that.
  /// post_late_max_ms is the longest time, among the beats stamped since the last reset, from a
  /// beat's stamp to the return of its post (to now for a post not yet returned): every wait
  /// counted may hold up to that much of the side thread's own delay before the post.
  QJsonObject stats() const {
    std::vector<double> v = waits_, cpus = cpus_;
    std::vector<std::pair<double, double>> longs = long_;
    if (beatPending()) {
      const qint64 cpuNow = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
      const qint64 now = clock_.nsecsElapsed(), sent = pendingSince_.load();
      if (sent >= since_ns_) {
        v.push_back(double(now - sent) / 1e6);
        cpus.push_back(double(cpuNow - pendingCpu_.load()) / 1e6);
        if (v.back() > 16) longs.push_back({double(sent - since_ns_) / 1e9, v.back()});
      }
    }
    // Before v is sorted: cpus[i] belongs to v[i].
    const double cpuMax = cpus.empty() ? 0.0 : *std::max_element(cpus.begin(), cpus.end());
    const double cpuOfMax = v.empty() ? 0.0 : cpus[std::size_t(std::max_element(v.begin(), v.end()) - v.begin())];
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
    const auto over = [&](double ms) { return int(v.end() - std::upper_bound(v.begin(), v.end(), ms)); };
    QJsonArray l;
    for (const auto& [start, ms] : longs) l.append(QJsonArray{start, ms});
    return {{QStringLiteral("beats"), int(v.size())},
            {QStringLiteral("max_ms"), v.empty() ? 0.0 : v.back()},
            {QStringLiteral("median_ms"), at(0.5)},
            {QStringLiteral("p95_ms"), at(0.95)},
            {QStringLiteral("p99_ms"), at(0.99)},
            {QStringLiteral("over_16"), over(16)},
            {QStringLiteral("over_50"), over(50)},
            {QStringLiteral("long"), l},
            {QStringLiteral("post_gap_max_ms"), postGapMax_},
            {QStringLiteral("post_late_max_ms"), double(postLateNs()) / 1e6},
            {QStringLiteral("cpu_max_ms"), cpuMax},
            {QStringLiteral("cpu_of_max_ms"), cpuOfMax}};
  }

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(5);

  /// The side thread: once the last beat has been handled, waits a period and posts the next.
  void beatLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kPeriod, [this] { return stop_; });
      if (stop_ || beatPending()) continue;
      // Wall clock first here and last in beat(): the processor time counted lies within the
      // wait, so it never exceeds it.
      const qint64 sent = clock_.nsecsElapsed();
      const qint64 cpu = cpuNanos(guiClock_);
      pendingCpu_ = cpu;
      pendingSince_ = sent;
      ++posted_;
      inPostSince_ = sent;
      // Unlocked while posting: reset() and stats() never wait for a post.
      lock.unlock();
      QMetaObject::invokeMethod(this, [this, sent, cpu] { beat(sent, cpu); }, Qt::QueuedConnection);
      const qint64 late = clock_.nsecsElapsed() - sent;
      lock.lock();
      inPostSince_ = 0;
      if (sent >= postSpanStart_) postLateMaxNs_ = std::max(postLateMaxNs_, late);
    }
  }

  /// post_late_max_ms in ns: the returned posts' longest, or the one still posting if longer.
  qint64 postLateNs() const {
    std::lock_guard lock(mutex_);
    qint64 late = postLateMaxNs_;
    if (inPostSince_ != 0 && inPostSince_ >= postSpanStart_)
      late = std::max(late, clock_.nsecsElapsed() - inPostSince_);
    return late;
  }

  static qint64 cpuNanos(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0;
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  /// Bench diagnostics (VOXMARK_E2E_EVENT_TRACE=file): every event the GUI thread delivers,
  /// and the start of each dispatcher pass and its going to wait for events, with the wall and
  /// processor clocks at each. Each heartbeat wait over the threshold appends to the file the
  /// stretches during it, from one of these moments to the next; the first is cut at the post.
  /// The filter sees only when an event starts, so a stretch also holds what came after its
  /// event and before the next moment: the rest of an outer event after a nested one, the
  /// dispatcher's own work. The labels follow the plain Unix dispatcher (QT_NO_GLIB=1, as the
  /// benches run): a pass begins, delivers the posted events, goes to wait if none is left,
  /// then runs socket notifiers and timers and handles the display server's queued events
  /// before the next pass. A stretch from "the dispatcher's wait" is, after the post (which
  /// wakes it), the thread waiting for a CPU and that work before the next delivery.
  bool eventFilter(QObject* o, QEvent* e) override {
    record(Traced::Event, o, e);
    return false;
  }
  void record(Traced::Kind kind, QObject* o = nullptr, QEvent* e = nullptr) {
    if (trace_.size() >= kTraceCap) {
      traceFull_ = true;
      return;
    }
    Traced t{kind, clock_.nsecsElapsed(), cpuNanos(CLOCK_THREAD_CPUTIME_ID), 0, "", "", {}, {}, false};
    if (o && e) {
      t.type = int(e->type());
      t.cls = o->metaObject()->className();
      t.parentCls = o->parent() ? o->parent()->metaObject()->className() : "-";
      t.name = o->objectName().toStdString();
      if (o->isWidgetType() && e->type() == QEvent::Paint) t.rect = static_cast<QPaintEvent*>(e)->rect();
      t.self = o == this;
    }
    trace_.push_back(std::move(t));
  }
  void dumpTrace(qint64 sent, qint64 now, qint64 cpuSent, qint64 cpuNow) {
    // The post on the system's monotonic clock, to match other tools' timestamps.
    timespec mono{};
    const qint64 elapsed = clock_.nsecsElapsed();
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double postedMono = double(mono.tv_sec) + double(mono.tv_nsec - (elapsed - sent)) / 1e9;
    FILE* f = std::fopen(traceFile_.constData(), "a");
    if (!f) return;
    std::fprintf(f, "wait %.2f ms, cpu %.2f ms, posted at monotonic %.6f\n", double(now - sent) / 1e6,
                 double(cpuNow - cpuSent) / 1e6, postedMono);
    auto it = std::lower_bound(trace_.begin(), trace_.end(), sent, [](const Traced& t, qint64 v) { return t.wall < v; });
    if (it != trace_.begin()) --it;  // the stretch already running when the beat was posted
    int shortCount = 0;
    qint64 shortWall = 0, shortCpu = 0;
    for (; it != trace_.end(); ++it) {
      const auto next = it + 1;
      // The stretches add up to the wait: one that began before the post counts from it.
      const bool before = it->wall < sent;
      const qint64 startWall = before ? sent : it->wall, startCpu = before ? cpuSent : it->cpu;
      const qint64 endWall = next == trace_.end() ? now : next->wall;
      const qint64 endCpu = next == trace_.end() ? cpuNow : next->cpu;
      if (endWall - startWall < 300000) {  // under 0.3 ms: summed up below
        ++shortCount;
        shortWall += endWall - startWall;
        shortCpu += endCpu - startCpu;
        continue;
      }
      std::fprintf(f, "  %+.1f %.2f ms (cpu %.2f) ", double(startWall - sent) / 1e6, double(endWall - startWall) / 1e6,
                   double(endCpu - startCpu) / 1e6);
      if (it->kind == Traced::Awake)
        std::fputs("a dispatcher pass begins", f);
      else if (it->kind == Traced::Block)
        std::fputs("the dispatcher's wait", f);
      else
        std::fprintf(f, "type %d %s in %s '%s'", it->type, it->cls, it->parentCls, it->name.c_str());
      if (!it->rect.isNull()) std::fprintf(f, " %dx%d", it->rect.width(), it->rect.height());
      if (it->self) std::fputs(" (the beat)", f);
      if (before) std::fprintf(f, " (began %.1f ms before the post)", double(sent - it->wall) / 1e6);
      std::fputc('\n', f);
    }
    if (shortCount > 0)
      std::fprintf(f, "  %d stretches under 0.3 ms: %.2f ms (cpu %.2f)\n", shortCount, double(shortWall) / 1e6,
                   double(shortCpu) / 1e6);
    if (traceFull_) std::fputs("  the trace was full: the end of this wait is not itemised\n", f);
    std::fclose(f);
  }

  /// On the GUI thread.
  void beat(qint64 sent, qint64 cpuSent) {
    const qint64 cpuNow = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
    const qint64 now = clock_.nsecsElapsed();
    if (!traceFile_.isEmpty()) {
      if (now - sent > traceOverNs_ && sent >= since_ns_) dumpTrace(sent, now, cpuSent, cpuNow);
      // Keep only what a later wait can still reach: the stretch running now.
      if (trace_.size() > kTraceCap / 2) {
        Traced last = std::move(trace_.back());
        trace_.clear();
        trace_.push_back(std::move(last));
      }
      traceFull_ = false;
    }
    ++handled_;
    const qint64 lastHandled = std::exchange(lastHandled_, now);
    if (sent < since_ns_) return;  // posted before the last reset
    if (lastHandled > 0) postGapMax_ = std::max(postGapMax_, double(sent - lastHandled) / 1e6);
    const double ms = double(now - sent) / 1e6;
    waits_.push_back(ms);
    cpus_.push_back(double(cpuNow - cpuSent) / 1e6);
    if (ms > 16) long_.push_back({double(sent - since_ns_) / 1e9, ms});
  }

  static constexpr std::size_t kTraceCap = 200000;
  const QByteArray traceFile_ = qgetenv("VOXMARK_E2E_EVENT_TRACE");
  // The waits traced: those over VOXMARK_E2E_EVENT_TRACE_OVER_MS (16 unless set).
  const qint64 traceOverNs_ = [] {
    bool ok = false;
    const double ms = qEnvironmentVariable("VOXMARK_E2E_EVENT_TRACE_OVER_MS").toDouble(&ok);
    return qint64((ok && ms >= 0 ? ms : 16.0) * 1e6);
  }();
  std::vector<Traced> trace_;
  bool traceFull_ = false;  // an entry was dropped since the last beat
  QElapsedTimer clock_;  // started before the side thread; read-only after, from both threads
  qint64 since_ns_ = 0;  // GUI thread only, as are waits_, long_, lastHandled_ and postGapMax_
  qint64 lastHandled_ = 0;
  double postGapMax_ = 0;
  std::vector<double> waits_;
  std::vector<double> cpus_;  // the GUI thread's processor time during each wait, ms
  std::vector<std::pair<double, double>> long_;  // waits over 16 ms: when posted (s), length (ms)
  clockid_t guiClock_ = CLOCK_THREAD_CPUTIME_ID;  // the GUI thread's processor clock
  std::atomic<qint64> posted_{0}, handled_{0}, pendingSince_{0}, pendingCpu_{0};
  // Under mutex_: the longest stamp-to-return of the posts stamped since postSpanStart_ (the
  // last reset), and the stamp of a post under way (0 when none).
  qint64 postLateMaxNs_ = 0, postSpanStart_ = 0, inPostSince_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread side_;
};

class Channel : public QObject {
 public:
  Channel(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {
    meter_ = new LoopMeter(this);
    heartbeat_ = new Heartbeat(this);
    counter_ = new InputCounter;
    counter_->setParent(this);
    qApp->installEventFilter(counter_);
    notifier_ = new QSocketNotifier(in_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readInput(); });
    poll_ = new QTimer(this);
    poll_->setInterval(20);
    connect(poll_, &QTimer::timeout, this, [this] { pollPending(); });
  }

 private:
  void readInput() {
    char buf[65536];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n <= 0) {
      // The suite went away: nothing will drive this window any more.
      notifier_->setEnabled(false);
      if (n == 0) std::fprintf(stderr, "e2e driver: command channel closed\n");
      return;
    }
    buffer_.append(buf, int(n));
    int nl;
    while ((nl = buffer_.indexOf('\n')) >= 0) {
      const QByteArray line = buffer_.left(nl);
      buffer_.remove(0, nl + 1);
      if (!line.trimmed().isEmpty()) handle(line);
    }
  }

  void send(int id, bool ok, QJsonObject body, const QString& error = {}) {
    body[QStringLiteral("id")] = id;
    body[QStringLiteral("ok")] = ok;
    if (!ok) body[QStringLiteral("error")] = error;
    QByteArray line = QJsonDocument(body).toJson(QJsonDocument::Compact);
    line.append('\n');
    const char* p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
      const ssize_t w = ::write(out_, p, size_t(left));
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += w;
      left -= w;
    }
  }

  void wait(int id, const QJsonObject& cmd, const QString& what, std::function<std::optional<QJsonObject>()> check) {
    if (std::optional<QJsonObject> r = check()) {
      send(id, true, *r);
      return;
    }
    Pending p{id, {}, int(cmd.value(QStringLiteral("timeout")).toDouble(60) * 1000), std::move(check), what};
    p.clock.start();
    pending_.push_back(std::move(p));
    if (!poll_->isActive()) poll_->start();
  }

  void pollPending() {
    while (!deferred_.empty() && settled()) {
      const QByteArray line = deferred_.front();
      deferred_.pop_front();
      run(line);
    }
    for (std::size_t i = 0; i < pending_.size();) {
      Pending& p = pending_[i];
      if (std::optional<QJsonObject> r = p.check()) {
        const int id = p.id;
        pending_.erase(pending_.begin() + std::ptrdiff_t(i));
        send(id, true, *r);
        continue;
      }
      if (p.clock.elapsed() > p.timeout_ms) {
        const int id = p.id;
        const QString what = p.what;
        pending_.erase(pending_.begin() + std::ptrdiff_t(i));
        send(id, false, {}, QStringLiteral("timed out waiting for ") + what);
        continue;
      }
      ++i;
    }
    if (pending_.empty() && deferred_.empty()) poll_->stop();
  }

  /// Runs `f` one event-loop turn later (it may open a modal dialog).
  void later(std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); }

  /// Does `f` (a click, an accept) on widget `w`. When that closes the modal dialog `w` is in,
  /// the dialog's exec() has not returned yet, so the code after it (applying what the dialog
  /// chose) has not run: commands that arrive meanwhile wait until it has (settled()).
  void act(QWidget* w, const std::function<void()>& f) {
    QPointer<QWidget> dialog = w ? w->window() : nullptr;
    const bool modal = dialog && dialog->isModal() && dialog->isVisible();
    const int level = QThread::currentThread()->loopLevel();
    f();
    if (modal && dialog && !dialog->isVisible() && level > 1) {
      settling_ = Settling{dialog, level, {}};
      settling_->clock.start();
    }
  }

  /// True once the exec() of the modal dialog last closed by act() has returned: the event loop
  /// runs below the level it ran at, or the code after exec() opened another modal window (or
  /// showed the dialog again).
  bool settled() {
    if (!settling_) return true;
    bool done = QThread::currentThread()->loopLevel() < settling_->level;
    if (!done && settling_->dialog && settling_->dialog->isVisible()) done = true;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (!done && top != settling_->dialog && top->isVisible() && top->isModal()) done = true;
    if (!done && settling_->clock.elapsed() > 60000) {
      qWarning("e2e driver: a closed dialog's exec() has not returned within 60 s; going on");
      done = true;
    }
    if (done) settling_.reset();
    return done;
  }

  void handle(const QByteArray& line) {
    if (!deferred_.empty() || !settled()) {
      deferred_.push_back(line);
      if (!poll_->isActive()) poll_->start();
      return;
    }
    run(line);
  }

  void run(const QByteArray& line) {
    QJsonParseError err{};
    const QJsonObject cmd = QJsonDocument::fromJson(line, &err).object();
    const int id = cmd.value(QStringLiteral("id")).toInt();
    const QString name = cmd.value(QStringLiteral("cmd")).toString();
    const QJsonObject target = cmd.value(QStringLiteral("target")).toObject();
    if (err.error != QJsonParseError::NoError) {
      send(id, false, {}, QStringLiteral("bad command: ") + err.errorString());
      return;
    }
    try {
      if (name == QLatin1String("ping")) {
        send(id, true, {});
      } else if (name == QLatin1String("malloc_pages")) {
        // A 64 MiB block from malloc, written through, and the mapping that holds it: its resident
        // size, how much of that is in 2 MiB pages, and its flags (from /proc/self/smaps). The size
        // is above the C library's largest threshold for mapping a block by itself, so the block
        // has a mapping of its own unless a free chunk of the heap could hold it.
        const std::size_t bytes = std::size_t(64) << 20;
        std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::malloc(bytes)), &std::free);
        if (!block) throw std::bad_alloc();
        std::memset(block.get(), 1, bytes);
        const auto at = reinterpret_cast<quintptr>(block.get());
        QFile smaps(QStringLiteral("/proc/self/smaps"));
        if (!smaps.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read /proc/self/smaps");
        bool inside = false, found = false;
        qint64 rss = 0, huge = 0;
        QJsonArray flags;
        for (const QByteArray& row : smaps.readAll().split('\n')) {
          const int dash = row.indexOf('-'), space = row.indexOf(' ');
          bool lo_ok = false, hi_ok = false;
          const quintptr lo = dash > 0 ? row.left(dash).toULongLong(&lo_ok, 16) : 0;
          const quintptr hi = dash > 0 && space > dash ? row.mid(dash + 1, space - dash - 1).toULongLong(&hi_ok, 16) : 0;
          if (lo_ok && hi_ok) {
            if (found) break;
            inside = at >= lo && at < hi;
            found = inside;
          } else if (inside && row.startsWith("Rss:")) {
            rss = row.mid(4).trimmed().split(' ').value(0).toLongLong();
          } else if (inside && row.startsWith("AnonHugePages:")) {
            huge = row.mid(14).trimmed().split(' ').value(0).toLongLong();
          } else if (inside && row.startsWith("VmFlags:")) {
            for (const QByteArray& f : row.mid(8).simplified().split(' ')) flags.append(QString::fromLatin1(f));
          }
        }
        if (!found) throw std::runtime_error("the block is in no mapping of /proc/self/smaps");
        QJsonObject o;
        o[QStringLiteral("rss_kib")] = rss;
        o[QStringLiteral("huge_kib")] = huge;
        o[QStringLiteral("flags")] = flags;
        send(id, true, o);
      } else if (name == QLatin1String("getenv")) {
        // The process's environment now (which /proc/PID/environ, fixed at exec, does not show).
        const QByteArray var = cmd.value(QStringLiteral("name")).toString().toLocal8Bit();
        QJsonObject o;
        o[QStringLiteral("set")] = qEnvironmentVariableIsSet(var.constData());
        o[QStringLiteral("value")] = QString::fromLocal8Bit(qgetenv(var.constData()));
        send(id, true, o);
      } else if (name == QLatin1String("loop_reset")) {
        meter_->reset();
        heartbeat_->reset();
        send(id, true, {});
      } else if (name == QLatin1String("loop_stats")) {
        // The loop passes at the top level (as before), the heartbeat's waits under "heartbeat".
        QJsonObject o = meter_->stats();
        o[QStringLiteral("heartbeat")] = heartbeat_->stats();
        heartbeat_->mark(QStringLiteral("stats: longest wait %1 ms").arg(o[QStringLiteral("heartbeat")].toObject()[QStringLiteral("max_ms")].toDouble(), 0, 'f', 1));
        send(id, true, o);
      } else if (name == QLatin1String("hold")) {
        // Keeps the GUI thread busy for `ms` milliseconds inside a 0 ms timer ("timer") or a
        // queued call ("queued"), and answers when done: a known stall for checking the meters.
        // The work starts once a heartbeat is waiting, as a user's input would be that meets it.
        // "clock": "cpu" counts the milliseconds on the thread's processor clock (work done,
        // however long the machine keeps the thread waiting), else on the wall clock.
        const int ms = cmd.value(QStringLiteral("ms")).toInt();
        const bool cpu = cmd.value(QStringLiteral("clock")).toString() == QLatin1String("cpu");
        const auto work = [this, id, ms, cpu] {
          QElapsedTimer ready;
          ready.start();
          while (!heartbeat_->beatPending() && ready.elapsed() < 1000) QThread::yieldCurrentThread();
          const auto now = [cpu] {
            timespec t{};
            clock_gettime(cpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
            return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
          };
          const qint64 start = now();
          while (now() - start < qint64(ms) * 1000000) {
          }
          send(id, true, {});
        };
        if (cmd.value(QStringLiteral("via")).toString() == QLatin1String("queued"))
          QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
        else
          QTimer::singleShot(0, this, work);
      } else if (name == QLatin1String("find")) {
        QWidget* w = findWidget(target);
        QJsonObject o = describe(w);
        o[QStringLiteral("found")] = w != nullptr;
        send(id, true, o);
      } else if (name == QLatin1String("wait")) {
        const bool gone = cmd.value(QStringLiteral("gone")).toBool(false);
        wait(id, cmd, QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)),
             [target, gone]() -> std::optional<QJsonObject> {
               QWidget* w = findWidget(target);
               if (gone ? w != nullptr : w == nullptr) return std::nullopt;
               return describe(w);
             });
      } else if (name == QLatin1String("click")) {
        wait(id, cmd, QStringLiteral("an enabled button to click"), [this, target]() -> std::optional<QJsonObject> {
          auto* b = qobject_cast<QAbstractButton*>(findWidget(target));
          if (!b || !b->isEnabled()) return std::nullopt;
          QPointer<QAbstractButton> guard(b);
          later([this, guard] {
            if (guard) act(guard, [guard] { guard->click(); });
          });
          return describe(b);
        });
      } else if (name == QLatin1String("trigger")) {
        const QString text = cmd.value(QStringLiteral("text")).toString();
        wait(id, cmd, QStringLiteral("action ") + text, [this, text]() -> std::optional<QJsonObject> {
          QAction* a = findAction(text);
          if (!a) return std::nullopt;
          QPointer<QAction> guard(a);
          later([guard] {
            if (guard) guard->trigger();
          });
          return QJsonObject{};
        });
      } else if (name == QLatin1String("message_box")) {
        const QString title = cmd.value(QStringLiteral("title")).toString();
        wait(id, cmd, QStringLiteral("a message box ") + title, [title]() -> std::optional<QJsonObject> {
          QMessageBox* m = messageBox(title);
          if (!m) return std::nullopt;
          return describe(m);
        });
      } else if (name == QLatin1String("answer")) {
        // Waits for a message box and presses its button with the given text.
        const QString title = cmd.value(QStringLiteral("title")).toString();
        const QString button = cmd.value(QStringLiteral("button")).toString();
        wait(id, cmd, QStringLiteral("a message box to answer ") + button,
             [this, title, button]() -> std::optional<QJsonObject> {
               QMessageBox* m = messageBox(title);
               if (!m) return std::nullopt;
               for (QAbstractButton* b : m->buttons()) {
                 if (plainText(b->text()) != button) continue;
                 QPointer<QAbstractButton> guard(b);
                 later([this, guard] {
                   if (guard) act(guard, [guard] { guard->click(); });
                 });
                 return describe(m);
               }
               QJsonObject o = describe(m);
               o[QStringLiteral("missing_button")] = button;
               return o;
             });
      } else if (name == QLatin1String("choose_file")) {
        const QString path = cmd.value(QStringLiteral("path")).toString();
        const QJsonArray paths = cmd.value(QStringLiteral("paths")).toArray();
        wait(id, cmd, QStringLiteral("a file dialog"), [this, path, paths]() -> std::optional<QJsonObject> {
          QFileDialog* f = fileDialog();
          if (!f) return std::nullopt;
          QJsonObject o;
          o[QStringLiteral("title")] = f->windowTitle();
          o[QStringLiteral("filters")] = f->nameFilters().join(QStringLiteral(";;"));
          QPointer<QFileDialog> guard(f);
          QString text = path;
          if (!paths.isEmpty()) {
            QStringList quoted;
            for (const auto& p : paths) quoted << QLatin1Char('"') + p.toString() + QLatin1Char('"');
            text = quoted.join(QLatin1Char(' '));
          }
          later([this, guard, text] {
            if (!guard) return;
            if (auto* edit = guard->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) edit->setText(text);
            else guard->selectFile(text);
            act(guard, [guard] { static_cast<QDialog*>(guard.data())->accept(); });
          });
          return o;
        });
      } else if (name == QLatin1String("input_mark")) {
        send(id, true, {{QStringLiteral("mouse"), counter_->mouse}, {QStringLiteral("keys"), counter_->keys}});
      } else if (name == QLatin1String("wait_input")) {
        // Waits until the mouse and key releases counted reach the given numbers; the answer
        // goes out one poll later, after the release has been handled.
        const int mouse = cmd.value(QStringLiteral("mouse")).toInt();
        const int keys = cmd.value(QStringLiteral("keys")).toInt();
        auto seen = std::make_shared<bool>(false);
        wait(id, cmd, QStringLiteral("input to arrive"), [this, mouse, keys, seen]() -> std::optional<QJsonObject> {
          if (counter_->mouse < mouse || counter_->keys < keys) return std::nullopt;
          if (!*seen) {
            *seen = true;
            return std::nullopt;
          }
          return QJsonObject{};
        });
      } else if (name == QLatin1String("input")) {
        // Waits for an input dialog, types `text` (when given) and presses OK.
        const QJsonValue text = cmd.value(QStringLiteral("text"));
        wait(id, cmd, QStringLiteral("an input dialog"), [this, text]() -> std::optional<QJsonObject> {
          QInputDialog* d = nullptr;
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* i = qobject_cast<QInputDialog*>(top); i && i->isVisible()) d = i;
          if (!d) return std::nullopt;
          QJsonObject o{{QStringLiteral("label"), d->labelText()}, {QStringLiteral("value"), d->textValue()},
                        {QStringLiteral("title"), d->windowTitle()}};
          QPointer<QInputDialog> guard(d);
          later([this, guard, text] {
            if (!guard) return;
            if (text.isString()) guard->setTextValue(text.toString());
            act(guard, [guard] { guard->accept(); });
          });
          return o;
        });
      } else if (name == QLatin1String("close_dialog")) {
        // Rejects the visible file dialog (the user's Cancel).
        wait(id, cmd, QStringLiteral("a file dialog"), [this]() -> std::optional<QJsonObject> {
          QFileDialog* f = fileDialog();
          if (!f) return std::nullopt;
          QPointer<QFileDialog> guard(f);
          later([this, guard] {
            if (guard) act(guard, [guard] { guard->reject(); });
          });
          return QJsonObject{};
        });
      } else if (name == QLatin1String("status")) {
        send(id, true, {{QStringLiteral("text"), statusText()}});
      } else if (name == QLatin1String("wait_status")) {
        const QString needle = cmd.value(QStringLiteral("contains")).toString();
        wait(id, cmd, QStringLiteral("status text ") + needle, [needle]() -> std::optional<QJsonObject> {
          const QString s = statusText();
          if (!s.contains(needle)) return std::nullopt;
          return QJsonObject{{QStringLiteral("text"), s}};
        });
      } else if (name == QLatin1String("log")) {
        send(id, true, {{QStringLiteral("text"), logText()}});
      } else if (name == QLatin1String("logging_rules")) {
        // Replaces the rules set this way (QLoggingCategory::setFilterRules: one rule per line;
        // QT_LOGGING_RULES and a QT_LOGGING_CONF file still come after them and win) and
        // answers whether `category` now logs debug lines: a bench turns a category's lines on
        // while it waits for them and off before it measures, and checks that both took. The
        // probe has the window's categories' default level (info), so that a name no rule
        // matches reads as off, as the window's category would.
        QLoggingCategory::setFilterRules(cmd.value(QStringLiteral("rules")).toString());
        const QByteArray category = cmd.value(QStringLiteral("category")).toString().toUtf8();
        const QLoggingCategory probe(category.constData(), QtInfoMsg);
        send(id, true, {{QStringLiteral("debug"), probe.isDebugEnabled()}});
      } else if (name == QLatin1String("wait_log")) {
        // Waits until the log holds `contains` at least `count` times (default once).
        const QString needle = cmd.value(QStringLiteral("contains")).toString();
        const int count = cmd.value(QStringLiteral("count")).toInt(1);
        wait(id, cmd, QStringLiteral("log text ") + needle, [needle, count]() -> std::optional<QJsonObject> {
          const QString s = logText();
          if (s.count(needle) < count) return std::nullopt;
          return QJsonObject{{QStringLiteral("text"), s}};
        });
      } else if (name == QLatin1String("focus")) {
        // Where a key press goes: the widget that has the keyboard focus or, while no window of
        // the application is active (a dialog closed and nobody activated the host window
        // again), the host window's focus widget, which the keys reach then. With the classes
        // and names of its ancestors, nearest first; "active" says which case it is.
        QWidget* w = QApplication::focusWidget();
        const bool active = QApplication::activeWindow() != nullptr;
        if (!w && !active)
          if (zolvix::HostWindow* host = hostWindow()) w = host->focusWidget();
        QJsonObject o = describe(w);
        o[QStringLiteral("found")] = w != nullptr;
        o[QStringLiteral("active")] = active;
        QJsonArray chain;
        for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
          chain.append(QString::fromLatin1(p->metaObject()->className()) + QLatin1Char(' ') + p->objectName());
        o[QStringLiteral("ancestors")] = chain;
        send(id, true, o);
      } else if (name == QLatin1String("activate")) {
        zolvix::HostWindow* host = hostWindow();
        if (host) {
          host->raise();
          host->activateWindow();
        }
        wait(id, cmd, QStringLiteral("the host window to be active"), [host]() -> std::optional<QJsonObject> {
          if (!host || !host->isActiveWindow()) return std::nullopt;
          return QJsonObject{};
        });
      } else if (name == QLatin1String("set_current")) {
        // Selects a row of a list widget, an entry of a combo box or a tab, as a click on it would.
        const QString text = cmd.value(QStringLiteral("text")).toString();
        QWidget* w = findWidget(target);
        bool done = false;
        if (auto* l = qobject_cast<QListWidget*>(w)) {
          const auto items = l->findItems(text, Qt::MatchExactly);
          if (!items.isEmpty()) {
            l->setCurrentItem(items.front());
            done = true;
          }
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
          const int i = c->findText(text);
          if (i >= 0) {
            c->setCurrentIndex(i);
            done = true;
          }
        } else if (qobject_cast<QTabWidget*>(w)) {
          // The tab widget that has a tab of that text, wherever it is.
          for (QWidget* any : QApplication::allWidgets()) {
            auto* t = qobject_cast<QTabWidget*>(any);
            for (int i = 0; t && i < t->count() && !done; ++i)
              if (t->tabText(i) == text) {
                t->setCurrentIndex(i);
                w = t;
                done = true;
              }
            if (done) break;
          }
        }
        if (done) send(id, true, describe(w));
        else send(id, false, {}, QStringLiteral("no entry ") + text);
      } else if (name == QLatin1String("widgets")) {
        // The classes and names of every shown widget that inherits `class` (for writing tests).
        const QByteArray cls = cmd.value(QStringLiteral("class")).toString(QStringLiteral("QWidget")).toLatin1();
        QJsonArray found;
        for (QWidget* w : QApplication::allWidgets())
          if (w->inherits(cls.constData()) && onScreen(w)) found.append(describe(w));
        send(id, true, {{QStringLiteral("widgets"), found}});
      } else if (name == QLatin1String("items")) {
        // The graphics items on screen that inherit `class`, with the screen rectangle each
        // covers and the class of the nearest ancestor item (the canvas an image belongs to).
        const QByteArray cls = cmd.value(QStringLiteral("class")).toString().toLatin1();
        QJsonArray found;
        for (QWidget* w : QApplication::allWidgets()) {
          auto* view = qobject_cast<QGraphicsView*>(w);
          if (!view || !onScreen(view) || !view->scene()) continue;
          for (QGraphicsItem* item : view->scene()->items()) {
            QGraphicsObject* obj = item->toGraphicsObject();
            if (!obj || !obj->inherits(cls.constData()) || !obj->isVisible()) continue;
            const QRect r = view->mapFromScene(obj->sceneBoundingRect()).boundingRect();
            const QRect visible = r.intersected(view->viewport()->rect());
            const QPoint g = view->viewport()->mapToGlobal(visible.topLeft());
            QJsonObject o{{QStringLiteral("class"), QString::fromLatin1(obj->metaObject()->className())},
                          {QStringLiteral("x"), g.x()}, {QStringLiteral("y"), g.y()},
                          {QStringLiteral("w"), visible.width()}, {QStringLiteral("h"), visible.height()}};
            QString owners;
            for (QGraphicsItem* p = item->parentItem(); p; p = p->parentItem())
              if (QGraphicsObject* po = p->toGraphicsObject())
                owners += QString::fromLatin1(po->metaObject()->className()) + QLatin1Char(' ');
            o[QStringLiteral("owners")] = owners.trimmed();
            o[QStringLiteral("view")] = view->objectName();
            found.append(o);
          }
        }
        send(id, true, {{QStringLiteral("items"), found}});
      } else if (name == QLatin1String("grab_rgb")) {
        // The screen's pixels in {x, y, w, h} as raw RGB bytes (row by row) into `out`.
        const QString out = cmd.value(QStringLiteral("out")).toString();
        const int x = cmd.value(QStringLiteral("x")).toInt(), y = cmd.value(QStringLiteral("y")).toInt();
        const int w = cmd.value(QStringLiteral("w")).toInt(), h = cmd.value(QStringLiteral("h")).toInt();
        QScreen* screen = QGuiApplication::primaryScreen();
        const QImage image = screen ? screen->grabWindow(0, x, y, w, h).toImage().convertToFormat(QImage::Format_RGB888)
                                    : QImage();
        QFile f(out);
        if (image.isNull() || image.width() != w || image.height() != h || !f.open(QIODevice::WriteOnly)) {
          send(id, false, {}, QStringLiteral("cannot grab the screen into ") + out);
          return;
        }
        bool written = true;
        for (int row = 0; row < h; ++row)
          written &= f.write(reinterpret_cast<const char*>(image.constScanLine(row)), qint64(w) * 3) == qint64(w) * 3;
        // Closed (flushed) before the answer: the test reads the file as soon as it has it.
        f.close();
        if (written) send(id, true, {});
        else send(id, false, {}, QStringLiteral("cannot write ") + out);
      } else if (name == QLatin1String("screenshot")) {
        // The whole screen as the X server shows it (dialogs included), into `out` (PNG).
        const QString out = cmd.value(QStringLiteral("out")).toString();
        QScreen* screen = QGuiApplication::primaryScreen();
        const bool ok = screen && screen->grabWindow(0).save(out, "PNG");
        if (ok) send(id, true, {});
        else send(id, false, {}, QStringLiteral("cannot grab the screen into ") + out);
      } else if (name == QLatin1String("close_host")) {
        zolvix::HostWindow* host = hostWindow();
        QPointer<zolvix::HostWindow> guard(host);
        later([guard] {
          if (guard) guard->close();
        });
        send(id, true, {});
      } else if (name == QLatin1String("ws_names")) {
        QJsonArray names;
        if (zolvix::WorkspaceManager* ws = workspace())
          for (const auto& [key, value] : ws->workspace()) names.append(QString::fromStdString(key));
        send(id, true, {{QStringLiteral("names"), names}});
      } else if (name == QLatin1String("ws_get")) {
        // Writes the raw bytes of a workspace array (row-major) to `out`.
        zolvix::WorkspaceManager* ws = workspace();
        const std::string key = cmd.value(QStringLiteral("name")).toString().toStdString();
        const nd::Value* v = ws ? ws->workspace().find(key) : nullptr;
        if (!v || !v->is_array()) {
          send(id, false, {}, QStringLiteral("no array named ") + QString::fromStdString(key));
          return;
        }
        const nd::Array& a = v->as_array();
        QFile f(cmd.value(QStringLiteral("out")).toString());
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(static_cast<const char*>(a.raw()), qint64(a.nbytes())) != qint64(a.nbytes())) {
          send(id, false, {}, QStringLiteral("cannot write ") + f.fileName());
          return;
        }
        send(id, true, {{QStringLiteral("shape"), shapeJson(a.shape())},
                        {QStringLiteral("dtype"), QString::fromStdString(std::string(nd::dtype_name(a.dtype())))}});
      } else if (name == QLatin1String("ws_set")) {
        // Puts the raw array file `raw` (row-major, `dtype`, `shape`) into the workspace as `name`.
        zolvix::WorkspaceManager* ws = workspace();
        nd::Shape shape;
        for (const auto& n : cmd.value(QStringLiteral("shape")).toArray()) shape.push_back(n.toInteger());
        nd::Array a(nd::dtype_from_name(cmd.value(QStringLiteral("dtype")).toString().toStdString()), shape);
        QFile f(cmd.value(QStringLiteral("raw")).toString());
        if (!ws || !f.open(QIODevice::ReadOnly) ||
            f.read(static_cast<char*>(a.raw()), qint64(a.nbytes())) != qint64(a.nbytes())) {
          send(id, false, {}, QStringLiteral("cannot read ") + f.fileName());
          return;
        }
        zolvix::DataDict data = ws->workspace();
        data.set(cmd.value(QStringLiteral("name")).toString().toStdString(), nd::Value(std::move(a)));
        ws->update_workspace_data(data, QStringLiteral("e2e"));
        send(id, true, {});
      } else if (name == QLatin1String("drop_files")) {
        // Drops the files `paths` on the widget `target` as the desktop's drag and drop delivers
        // them (enter, move, drop), one turn later: the drop may open modal boxes.
        QList<QUrl> urls;
        for (const auto& p : cmd.value(QStringLiteral("paths")).toArray()) urls << QUrl::fromLocalFile(p.toString());
        wait(id, cmd, QStringLiteral("a widget to drop on"), [this, target, urls]() -> std::optional<QJsonObject> {
          QWidget* w = findWidget(target);
          if (!w) return std::nullopt;
          QPointer<QWidget> guard(w);
          later([guard, urls] {
            if (!guard) return;
            QMimeData mime;
            mime.setUrls(urls);
            const QPoint at = guard->rect().center();
            QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(guard, &enter);
            if (!guard || !enter.isAccepted()) return;
            QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(guard, &move);
            if (!guard) return;
            QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(guard, &drop);
          });
          return describe(w);
        });
      } else {
        send(id, false, {}, QStringLiteral("unknown command ") + name);
      }
    } catch (const std::exception& e) {
      send(id, false, {}, QString::fromUtf8(e.what()));
    }
  }

  int in_;
  int out_;
  InputCounter* counter_ = nullptr;
  LoopMeter* meter_ = nullptr;
  Heartbeat* heartbeat_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* poll_ = nullptr;
  QByteArray buffer_;
  std::vector<Pending> pending_;
  struct Settling {
    QPointer<QWidget> dialog;
    int level = 0;
    QElapsedTimer clock;
  };
  std::optional<Settling> settling_;
  /// Commands that arrived while a closed dialog's exec() had not returned, in order.
  std::deque<QByteArray> deferred_;
};

class DriverExtension : public zolvix::BaseExtension {
 public:
  DriverExtension() : BaseExtension(QStringLiteral("E2E Driver"), QStringLiteral("tests")) {}
  QString get_version() const override { return QStringLiteral("1.0"); }
  QString get_description() const override { return QStringLiteral("Drives the host for the end-to-end suite."); }
  QString get_category() const override { return QStringLiteral("Tests"); }
  QWidget* create_widget(QWidget* parent, const zolvix::KwArgs&) override {
    static Channel* channel = nullptr;
    if (!channel) {
      const int in = qEnvironmentVariableIntValue("VOXMARK_E2E_IN");
      const int out = qEnvironmentVariableIntValue("VOXMARK_E2E_OUT");
      if (in > 2 && out > 2) channel = new Channel(in, out);
      else std::fprintf(stderr, "e2e driver: VOXMARK_E2E_IN/OUT not set, not driving\n");
      if (channel) channel->setParent(QCoreApplication::instance());
    }
    return new QLabel(QStringLiteral("End-to-end driver"), parent);
  }
};

}  // namespace

class DriverPlugin : public QObject, public zolvix::ExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID ZolvixExtensionPlugin_iid FILE "e2e_driver.json")
  Q_INTERFACES(zolvix::ExtensionPlugin)
 public:
  zolvix::BaseExtension* create_extension() override { return new DriverExtension; }
};

}  // namespace e2e

#include "e2e_driver.moc"
