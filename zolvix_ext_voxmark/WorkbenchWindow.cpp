// The window's state, its staged construction, the dock area, the status bar with its volume
// summary, the docks with their first column widths and the module's one-time set-up.
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

#include <QSignalBlocker>
#include <QScopedValueRollback>
#include <QBoxLayout>
#include <QEvent>
#include <QResizeEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>
#include <QToolTip>
#include <QSplitter>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/guard.h"
#include "plotkit/options.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/ui/actions/loader_settings_action.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_list_actions.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/ui/bind/view_bindings.h"

VOXMARK_LOGGER(lcWindow, "zolvix_ext_voxmark.WorkbenchWindow")

namespace voxmark {

// ---- module set-up ---------------------------------------------------------------------------

namespace {
int g_setup_count = 0;
std::once_flag g_setup_once;
}  // namespace

void workbench_module_setup() {
  std::call_once(g_setup_once, [] {
    // Every view of the workbench shows arrays as (row, column) and on the same dark,
    // slightly translucent background ("#151515" with alpha 60 as two hexadecimal digits).
    plotkit::setConfigOption(QStringLiteral("imageAxisOrder"), QStringLiteral("row-major"));
    plotkit::setConfigOption(QStringLiteral("background"),
                             QStringLiteral("#151515") + QStringLiteral("%1").arg(60, 2, 16, QLatin1Char('0')));
    ++g_setup_count;
  });
}

int workbench_module_setup_count() { return g_setup_count; }

// ---- construction ----------------------------------------------------------------------------

WorkbenchWindowClass::WorkbenchWindowClass(const zolvix::KwArgs& kwargs) : QMainWindow(nullptr) {
  workbench_module_setup();
  QWidget* parent = nullptr;
  QPointer<zolvix::AppContext> context;
  QString themeArg = QStringLiteral("dark");
  QWidget* embed = nullptr;
  for (const auto& [key, value] : kwargs) {
    if (key == QLatin1String("parentWindow")) {
      parent = zolvix::kwarg_object<QWidget>(value);
    } else if (key == QLatin1String("app_context")) {
      context = zolvix::kwarg_object<zolvix::AppContext>(value);
    } else if (key == QLatin1String("theme")) {
      if (value.metaType().id() != QMetaType::QString)
        throw zolvix::TypeError("theme must be a text");
      themeArg = value.toString();
    } else if (key == QLatin1String("embed_parent")) {
      embed = zolvix::kwarg_object<QWidget>(value);
      if (embed && !qobject_cast<QBoxLayout*>(embed->layout()))
        throw zolvix::TypeError("embed_parent must be a widget with a box layout");
    }
    // any other keyword is accepted and ignored
  }
  // The host window is the window's Qt parent; the window stays a top-level window of its own
  // (it is never shown in the tab).
  if (parent) setParent(parent, windowFlags() | Qt::Window);
  parentWindow = parent;
  app_context = context;
  theme = themeArg;
  _embed_parent = embed;
  if (parent) setPalette(parent->palette());

  // The user actions, each made after the actions it calls; the views that follow them reach
  // widgets that the set-up steps make later.
  _volume_loading = std::make_unique<VolumeLoading>(*_session, _dialogs, extension_name);
  _follow_volume_loading();
  _make_map_actions();
  _make_open_volume();
  _make_volume_list_actions();
  _make_drop_import();
  _loader_settings_action = std::make_unique<LoaderSettingsAction>(*_session, _dialogs);

  setupUI();

  // The measurement table's debounce; its binding (made with the table) refreshes the table
  // when it runs out.
  _measurement_timer = new QTimer(this);
  _measurement_timer->setSingleShot(true);
  _bind_enface_writeback();
  // The boundary surface's debounce ran out: the slab and the en-faces are rebuilt (after any
  // stroke being painted) and the views follow the rebuild.
  connect(&_session->boundary(), &session::BoundarySurface::rebuildDue, this,
          guard_slot("Voxmark: en-face regeneration", [this] { generateEnfaceImages(); }));
}

WorkbenchWindowClass::~WorkbenchWindowClass() {
  // The dock area's filter goes first: an area being destroyed is no dock area any more, and
  // the filter must neither see it nor call into this window that is going.
  if (dock_area) dock_area->removeEventFilter(this);
  // So do the application's drag and undo-key filters, which call into this window.
  delete _drag_relay.data();
  delete _undo_keys.data();
  // The tab is closing: no timer may fire into a half-destroyed window, and a worker still
  // running is waited for so it never reports to a window that is gone.
  session::EnfaceWriteBack& writeBack = _session->writeBack();
  for (QTimer* t : {_session->boundary().rebuildTimer, writeBack.timer, _measurement_timer})
    if (t) t->stop();
  if (QThread* worker = writeBack.worker.data()) {
    worker->disconnect(this);
    worker->wait();
  }
  // The shortcuts live in the embed parent, which outlives the window; they call into it.
  for (const QPointer<QShortcut>& s : _shortcuts) delete s.data();
  _shortcuts.clear();
  // The visible widgets live in the embed parent, and the panels among them keep a pointer to
  // this window: they go with it rather than outlive it.
  if (_embed_parent) {
    // The status bar goes with its holder.
    QWidget* bar = statusbar.data();
    QWidget* holder = bar ? bar->parentWidget() : nullptr;
    delete (holder && holder != _embed_parent.data() ? holder : bar);
    delete dock_area.data();
  }
}

QWidget* WorkbenchWindowClass::_get_dialog_parent() const {
  if (parentWindow) return parentWindow.data();
  return dock_area.data();
}

// ---- staged construction ---------------------------------------------------------------------

void WorkbenchWindowClass::setupUI() {
  if (_setup_started) return;
  _setup_started = true;
  setupDockArea();
  _deferred_setup_steps = {&WorkbenchWindowClass::setupStatusBar,      &WorkbenchWindowClass::setupDocks,
                           &WorkbenchWindowClass::setupToolbox,        &WorkbenchWindowClass::setupBoundaryWidget,
                           &WorkbenchWindowClass::setupLabelPanel,     &WorkbenchWindowClass::setupLabelerWidgets,
                           &WorkbenchWindowClass::setupShortcuts};
  _deferred_setup_index = 0;
  QTimer::singleShot(0, this, [this] { _run_deferred_setup(); });
}

void WorkbenchWindowClass::_run_deferred_setup() {
  if (_deferred_setup_index < _deferred_setup_steps.size()) {
    const SetupStep step = _deferred_setup_steps[_deferred_setup_index];
    // A failing step ends the construction here: it is logged, the steps already run keep
    // their effect, the position is not advanced and no further step is scheduled.
    const bool ok = common::guarded(lcWindow(), "Voxmark: window construction step",
                                    [&] { (this->*step)(); });
    if (!ok) return;
    ++_deferred_setup_index;
    QTimer::singleShot(0, this, [this] { _run_deferred_setup(); });
    return;
  }
  _setup_complete = true;
  Q_EMIT setupFinished();
}

void WorkbenchWindowClass::setupDockArea() {
  auto* area = new plotkit::DockArea;
  area->setObjectName(QStringLiteral("dock_area"));
  dock_area = area;
  if (_embed_parent) {
    static_cast<QBoxLayout*>(_embed_parent->layout())->addWidget(area, 1);
  } else {
    setCentralWidget(area);
  }
  area->setContextMenuPolicy(Qt::PreventContextMenu);
  setWindowTitle(QStringLiteral("Pixmark"));
  QTimer::singleShot(0, this, guard_slot("Voxmark: window icon", [this] {
                       if (auto icon = getIcon(QStringLiteral("windowIcon"))) setWindowIcon(*icon);
                     }));
  setAcceptDrops(true);
  area->setAcceptDrops(true);
  area->installEventFilter(this);
  // The widgets in the dock area that take drags for themselves hand them to the window too.
  _make_drag_relay();
}

// ---- status bar --------------------------------------------------------------------------------

namespace {

// Holds the status bar at a size it is given, so that a read-out that outgrows its field lays
// out the bar alone. A layout request of a widget of a size that can change climbs to the
// top-level window, and the host's tab widget answers it by repainting the whole tab (30-50 ms
// in software); the bar is kept at a fixed size (its holder's), which stops the climb there.
class StatusStrip : public QWidget {
 public:
  explicit StatusStrip(QStatusBar* bar) : bar_(bar) {
    bar->setParent(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);  // the window may be narrower
    // Drags over the strip are the workbench's, as over the bar (no parent takes them).
    setAcceptDrops(true);
    bar->installEventFilter(this);
    follow_bar_height();
  }
  QSize sizeHint() const override { return {bar_->sizeHint().width(), height()}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    bar_->setFixedSize(e->size());
    bar_->move(0, 0);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    // The bar's own contents asked for more height (a taller read-out): the strip follows.
    if (o == bar_ && e->type() == QEvent::LayoutRequest) follow_bar_height();
    return false;
  }

 private:
  void follow_bar_height() {
    const int h = bar_->sizeHint().height();
    if (h > 0 && h != maximumHeight()) setFixedHeight(h);
  }
  QStatusBar* bar_;
};

// A status bar whose transient message wraps onto a second line in the room left of the
// permanent fields, where a plain status bar cuts it off at the first field: a status tip or the
// standing tool hint is read whole beside a long volume summary. The bar is two lines tall
// whether a message is shown or not, so a message never changes the height of the workbench. A
// message that needs more than two lines there ends in an ellipsis, and hovering the bar shows
// it whole as a tooltip.
class MessageStatusBar : public QStatusBar {
 public:
  static constexpr int kMessageLines = 2;

  QSize sizeHint() const override { return tall(QStatusBar::sizeHint()); }
  QSize minimumSizeHint() const override { return tall(QStatusBar::minimumSizeHint()); }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip && !currentMessage().isEmpty() && !layOutMessage().whole) {
      QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), currentMessage(), this);
      return true;
    }
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) updateGeometry();
    return QStatusBar::event(e);
  }

  void paintEvent(QPaintEvent* e) override {
    if (currentMessage().isEmpty()) {
      QStatusBar::paintEvent(e);
      return;
    }
    // What QStatusBar draws with a message on show (the panel and the frames of the permanent
    // fields), with the message laid out on up to two lines instead of one.
    QPainter p(this);
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &opt, &p, this);
    for (QWidget* field : fields()) {
      if (qobject_cast<QSizeGrip*>(field)) continue;
      QStyleOption frame(0);
      frame.rect = field->geometry().adjusted(-2, -1, 2, 1);
      frame.palette = palette();
      frame.state = QStyle::State_None;
      style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &p, field);
    }
    p.setPen(palette().windowText().color());
    const Message m = layOutMessage();
    // centred on the bar's height, as the fields are: a one-line message reads level with them
    const int lineHeight = fontMetrics().lineSpacing();
    const int top = m.room.top() + (m.room.height() - int(m.lines.size()) * lineHeight) / 2;
    for (int i = 0; i < m.lines.size(); ++i)
      p.drawText(QRect(m.room.left(), top + i * lineHeight, m.room.width(), lineHeight),
                 Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, m.lines[i]);
  }

 private:
  struct Message {
    QRect room;          // where the message may be drawn
    QStringList lines;   // what is drawn, line by line
    bool whole = true;   // false when the last line had to be cut short
  };

  QSize tall(QSize s) const {
    s.setHeight(s.height() + (kMessageLines - 1) * fontMetrics().lineSpacing());
    return s;
  }

  /// The visible widgets of the bar: while a message is on show, its permanent fields (and the
  /// size grip, where it has one).
  QList<QWidget*> fields() const {
    QList<QWidget*> out;
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w->isVisible() && !w->isWindow()) out << w;
    return out;
  }

  /// The message's lines in the room from the bar's left edge to the first permanent field (with
  /// the margins QStatusBar keeps); the last line there is room for ends in an ellipsis when
  /// more is left.
  Message layOutMessage() const {
    Message m;
    int right = width() - 12;
    for (QWidget* field : fields()) right = std::min(right, field->x() - 2);
    m.room = QRect(6, 0, std::max(0, right - 6), height());
    const QString text = currentMessage();
    if (m.room.width() <= 0) {
      m.whole = text.isEmpty();
      return m;
    }
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(m.room.width());
      if (m.lines.size() == kMessageLines - 1 && line.textStart() + line.textLength() < text.size()) {
        // the last line there is room for, and more text after it
        m.lines << fontMetrics().elidedText(text.mid(line.textStart()), Qt::ElideRight, m.room.width());
        m.whole = false;
        break;
      }
      QString shown = text.mid(line.textStart(), line.textLength());
      while (!shown.isEmpty() && shown.back().isSpace()) shown.chop(1);  // the blank it wrapped at
      m.lines << shown;
    }
    layout.endLayout();
    return m;
  }
};

}  // namespace

void WorkbenchWindowClass::setupStatusBar() {
  auto* bar = new MessageStatusBar;
  statusbar = bar;
  bar->setObjectName(QStringLiteral("statusbar"));
  bar->setStyleSheet(QStringLiteral("background-color: #16825d;color: #ffffff;font-size: 9pt;"));
  bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // A drag over the status bar is the workbench's too: in the tool tab no parent of the bar
  // takes drops, so the bar takes them and the window's drag filter hands them on.
  bar->setAcceptDrops(true);
  bar->showMessage(QStringLiteral("Ready"), 3000);
  if (_embed_parent) {
    static_cast<QBoxLayout*>(_embed_parent->layout())->addWidget(new StatusStrip(bar), 0);
  } else {
    setStatusBar(bar);
  }
  status_data_shape = new QLabel(bar);
  status_mouse_pos = new QLabel(bar);
  status_pixel_value_pos = new QLabel(bar);
  status_background_task = new QLabel(bar);
  bar->addPermanentWidget(status_background_task);
  bar->addPermanentWidget(status_mouse_pos);
  bar->addPermanentWidget(status_pixel_value_pos);
  bar->addPermanentWidget(status_data_shape);
  // The bar shows the volume summary, the background work and the tool hint from the session.
  _status_binding = new StatusBarBinding(*bar, *status_data_shape, *status_background_task, *_measurement_timer,
                                         *_session, this);
}

QString WorkbenchWindowClass::_format_range_bound(double value) { return StatusBarBinding::formatRangeBound(value); }

void WorkbenchWindowClass::_update_volume_status_bar() {
  if (_status_binding) _status_binding->showVolumeSummary();
}

// ---- docks -------------------------------------------------------------------------------------

void WorkbenchWindowClass::setupDocks() {
  if (!dock_area) throw std::runtime_error("the dock area does not exist");
  using plotkit::Dock;
  // Title bars hidden (titles kept), automatic title orientation off.
  auto make = [](const char* title, QSize size, bool closable) {
    return new Dock(QString::fromUtf8(title), size, closable, /*autoOrientation=*/false, /*hideTitle=*/true);
  };
  dock_left = make("Label variables", QSize(250, 600), false);
  dock_left->setMaximumWidth(250);
  dock_left->setMinimumWidth(250);
  dock_top = make("Tools", QSize(600, 80), false);
  dock_top->setMaximumHeight(90);
  dock_top->setMinimumHeight(90);
  dock_a = make("Image", QSize(300, 300), false);
  dock_octa = make("OCTA", QSize(300, 300), false);
  dock_b = make("Reference 1", QSize(300, 300), false);
  dock_b->setMaximumHeight(95);
  dock_b->setMinimumHeight(95);
  dock_c = make("Reference 2", QSize(300, 300), false);
  dock_3d = make("3D Viewer", QSize(300, 300), false);

  dock_area->addDock(dock_left, QStringLiteral("left"));
  dock_area->addDock(dock_top, QStringLiteral("right"), dock_left);
  dock_area->addDock(dock_octa, QStringLiteral("bottom"), dock_top);
  dock_area->addDock(dock_a, QStringLiteral("right"), dock_octa);
  dock_area->addDock(dock_b, QStringLiteral("right"), dock_a);
  dock_area->addDock(dock_c, QStringLiteral("bottom"), dock_b);
  dock_area->addDock(dock_3d, QStringLiteral("bottom"), dock_c);

  dock_octa->setStretch(35, 50);
  dock_a->setStretch(35, 50);
  dock_c->setStretch(30, 50);
  dock_3d->setStretch(30, 50);

  dock_b->setVisible(true);
  dock_c->setVisible(true);
  dock_octa->setVisible(true);
  dock_3d->setVisible(true);

  QTimer::singleShot(150, this, guard_slot("Voxmark: initial dock widths",
                                           [this] { _apply_initial_dock_widths(); }));
}

std::array<int, 3> WorkbenchWindowClass::_initial_column_widths(int width) {
  const double w = width;
  const int left = std::max(1, static_cast<int>(std::trunc(w * 0.35)));
  const int mid = std::max(1, static_cast<int>(std::trunc(w * 0.35)));
  const int right = std::max(1, width - left - mid);
  return {left, mid, right};
}

void WorkbenchWindowClass::_apply_initial_dock_widths() {
  if (_initial_dock_widths_applied) return;
  if (!dock_area || !dock_octa || !dock_a) return;
  const int W = dock_area->width();
  if (W <= 1) return;
  const auto [left, mid, right] = _initial_column_widths(W);

  auto contains = [](QWidget* widget, QWidget* dock) {
    if (!widget || !dock) return false;
    return widget == dock || widget->isAncestorOf(dock);
  };
  auto holdsRight = [&](QWidget* child) {
    return contains(child, dock_c) || contains(child, dock_3d) || contains(child, dock_b);
  };

  bool applied = false;
  for (QSplitter* splitter : dock_area->findChildren<QSplitter*>()) {
    if (splitter->orientation() != Qt::Horizontal || splitter->count() < 2) continue;
    QList<QWidget*> children;
    for (int i = 0; i < splitter->count(); ++i) children << splitter->widget(i);
    bool has_octa = false, has_image = false, has_right = false;
    for (QWidget* c : children) {
      has_octa = has_octa || contains(c, dock_octa);
      has_image = has_image || contains(c, dock_a);
      has_right = has_right || holdsRight(c);
    }
    const int count = int(children.size());
    if (has_octa && has_image && has_right && count > 2) {
      splitter->setSizes({left, mid, right});
      applied = true;
    } else if (has_right && (has_octa || has_image) && count == 2) {
      if (holdsRight(children[0]))
        splitter->setSizes({right, left + mid});
      else
        splitter->setSizes({left + mid, right});
      applied = true;
    } else if (has_octa && has_image && !has_right && count == 2) {
      if (contains(children[0], dock_a))
        splitter->setSizes({mid, left});
      else
        splitter->setSizes({left, mid});
      applied = true;
    }
  }
  if (applied) _initial_dock_widths_applied = true;
}

// ---- module loading ----------------------------------------------------------------------------

namespace {
int g_load_count = 0;
std::optional<WindowModule> g_module;

WindowModule default_loader() {
  workbench_module_setup();
  WindowModule m;
  m.WorkbenchWindowClass = [](const zolvix::KwArgs& kw) -> QMainWindow* { return new WorkbenchWindowClass(kw); };
  return m;
}

std::function<WindowModule()>& loader() {
  static std::function<WindowModule()> l = default_loader;
  return l;
}
}  // namespace

const WindowModule& load_window_module() {
  if (!g_module) {
    g_module = loader()();
    ++g_load_count;
  }
  return *g_module;
}

int window_module_load_count() { return g_load_count; }

void set_window_module_loader(std::function<WindowModule()> l) {
  loader() = l ? std::move(l) : std::function<WindowModule()>(default_loader);
  g_module.reset();
  g_load_count = 0;
}

}  // namespace voxmark
