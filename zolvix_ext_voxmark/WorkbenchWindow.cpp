#include "zolvix_ext_voxmark/WorkbenchWindow.h"

#include <QBoxLayout>
#include <optional>

#include "common/guard.h"
#include "common/logging.h"

VOXMARK_LOGGER(lcWindow, "zolvix_ext_voxmark.WorkbenchWindow")

namespace voxmark {

WorkbenchWindowClass::WorkbenchWindowClass(const zolvix::KwArgs& kwargs) : QMainWindow(nullptr) {
  QWidget* parent = nullptr;
  for (const auto& [key, value] : kwargs) {
    if (key == QLatin1String("parentWindow")) {
      parent = zolvix::kwarg_object<QWidget>(value);
    } else if (key == QLatin1String("app_context")) {
      app_context = zolvix::kwarg_object<zolvix::AppContext>(value);
    } else if (key == QLatin1String("theme")) {
      if (value.metaType().id() != QMetaType::QString)
        throw zolvix::TypeError("theme must be a text");
      theme = value.toString();
    } else if (key == QLatin1String("embed_parent")) {
      QWidget* embed = zolvix::kwarg_object<QWidget>(value);
      if (embed && !qobject_cast<QBoxLayout*>(embed->layout()))
        throw zolvix::TypeError("embed_parent must be a widget with a box layout");
      _embed_parent = embed;
    }
  }
  parentWindow = parent;
  if (parent) {
    setParent(parent, windowFlags());
    setPalette(parent->palette());
  }
  setupUI();
  boundary_changed_timer = new QTimer(this);
  boundary_changed_timer->setSingleShot(true);
  _enface_sync_timer = new QTimer(this);
  _enface_sync_timer->setSingleShot(true);
  _measurement_timer = new QTimer(this);
  _measurement_timer->setSingleShot(true);
}

WorkbenchWindowClass::~WorkbenchWindowClass() {
  for (QTimer* t : {boundary_changed_timer, _enface_sync_timer, _measurement_timer})
    if (t) t->stop();
}

void WorkbenchWindowClass::setupUI() {
  if (setup_started_) return;
  setup_started_ = true;
  setupDockArea();
  QTimer::singleShot(0, this, [this] { run_setup_chain(0); });
}

void WorkbenchWindowClass::run_setup_chain(std::size_t step) {
  using Step = void (WorkbenchWindowClass::*)();
  static const Step steps[] = {&WorkbenchWindowClass::setupStatusBar,
                               &WorkbenchWindowClass::setupDocks,
                               &WorkbenchWindowClass::setupToolbox,
                               &WorkbenchWindowClass::setupBoundaryWidget,
                               &WorkbenchWindowClass::setupLabelPanel,
                               &WorkbenchWindowClass::setupLabelerWidgets,
                               &WorkbenchWindowClass::setupShortcuts};
  constexpr std::size_t n = sizeof(steps) / sizeof(steps[0]);
  if (step == n) {
    _setup_complete = true;
    Q_EMIT setupFinished();
    return;
  }
  const bool ok = common::guarded(lcWindow(), "Voxmark: window construction step",
                                  [&] { (this->*steps[step])(); });
  if (ok) QTimer::singleShot(0, this, [this, step] { run_setup_chain(step + 1); });
}

void WorkbenchWindowClass::setupDockArea() {
  dock_area = new QWidget;
  dock_area->setObjectName(QStringLiteral("dock_area"));
  if (_embed_parent) {
    static_cast<QBoxLayout*>(_embed_parent->layout())->addWidget(dock_area, 1);
  } else {
    setCentralWidget(dock_area);
  }
}

void WorkbenchWindowClass::setupStatusBar() {
  statusbar = new QStatusBar;
  if (_embed_parent) {
    static_cast<QBoxLayout*>(_embed_parent->layout())->addWidget(statusbar, 0);
  } else {
    setStatusBar(statusbar);
  }
}

// The panels, docks and forms are assembled by the steps below as the window grows; each
// runs on its own event-loop turn.
void WorkbenchWindowClass::setupDocks() {}
void WorkbenchWindowClass::setupToolbox() {}
void WorkbenchWindowClass::setupBoundaryWidget() {}
void WorkbenchWindowClass::setupLabelPanel() {}
void WorkbenchWindowClass::setupLabelerWidgets() {}

void WorkbenchWindowClass::setupShortcuts() {
  for (QShortcut* s : _shortcuts) {
    s->setEnabled(false);
    s->deleteLater();
  }
  _shortcuts.clear();
}

// ---- module loading ------------------------------------------------------------------------

namespace {
int g_load_count = 0;
std::optional<WindowModule> g_module;

WindowModule default_loader() {
  WindowModule m;
  m.WorkbenchWindowClass = [](const zolvix::KwArgs& kw) -> QMainWindow* {
    return new WorkbenchWindowClass(kw);
  };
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
