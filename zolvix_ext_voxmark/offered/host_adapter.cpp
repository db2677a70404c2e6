#include "zolvix_ext_voxmark/offered/host_adapter.h"

namespace voxmark {

namespace {
// Handle to a dock that the host owns. The QPointer turns null when the dock is destroyed, so a
// handle kept longer than its dock ignores setVisible and reports not visible instead of using a
// dangling pointer.
class HostDockWidget : public DockWidgetLike {
 public:
  explicit HostDockWidget(QDockWidget* d) : dock_(d) {}
  void setVisible(bool visible) override {
    if (dock_) dock_->setVisible(visible);
  }
  bool isVisible() const override { return dock_ && dock_->isVisible(); }
  QDockWidget* dockWidget() const override { return dock_; }

 private:
  QPointer<QDockWidget> dock_;
};

// The live mapping of the host, handed out without taking ownership: it stays the manager's.
std::shared_ptr<zolvix::DataDict> borrowed(zolvix::DataDict& live) {
  // The aliasing constructor with an empty owner gives a pointer that is non-null but has a use
  // count of 0. Releasing it deletes nothing, and holding it does not keep the mapping alive, so
  // it must not outlast the manager.
  return std::shared_ptr<zolvix::DataDict>(std::shared_ptr<void>(), &live);
}

// Checks both properties declared with Q_PROPERTY, inherited ones included, and those added at run
// time with setProperty. The test comes before the read because property() returns an invalid
// QVariant for an unknown name, which could not be told from a property holding no value.
bool has_property(const QObject* o, const char* name) {
  return o && (o->metaObject()->indexOfProperty(name) >= 0 ||
               o->dynamicPropertyNames().contains(QByteArray(name)));
}
}  // namespace

const QString LegacyZolvixWrapper::kUmbrellaToolId = QStringLiteral("octsuite");
// Kept in lower case to match the names in enabledToolboxes(), which are lowered before they are
// stored.
const QStringList LegacyZolvixWrapper::kBundledToolIds = {
    QStringLiteral("octviewer"),      QStringLiteral("layersegmenter"),
    QStringLiteral("enfacebuilder"),  QStringLiteral("angiography"),
    QStringLiteral("registration"),   QStringLiteral("denoising"),
    QStringLiteral("thicknessmap"),   QStringLiteral("annotation"),
    QStringLiteral("volumeexport"),   QStringLiteral("volumeimport"),
    QStringLiteral("batchprocessor"), QStringLiteral("reporting")};

// Created without a Qt parent, so whoever creates the wrapper must delete it. The context is held
// in a QPointer and reads as null once destroyed, which is why the methods test it on each use.
LegacyZolvixWrapper::LegacyZolvixWrapper(zolvix::AppContext* app_context)
    : QWidget(nullptr), app_context_(app_context) {}

QString LegacyZolvixWrapper::globalTheme() const {
  auto* tm = app_context_ ? app_context_->component<zolvix::ThemeManager>(
                                QStringLiteral("theme_manager"))
                          : nullptr;
  if (!tm) return QStringLiteral("Dark");
  const zolvix::Theme& theme = tm->current_theme();
  // The theme's name is optional, so an unnamed theme gives the same default as a missing manager.
  if (!theme.name) return QStringLiteral("Dark");
  return *theme.name;
}

std::shared_ptr<zolvix::DataDict> LegacyZolvixWrapper::workspace() {
  auto* wm = app_context_ ? app_context_->component<zolvix::WorkspaceManager>(
                                QStringLiteral("workspace_manager"))
                          : nullptr;
  if (wm) return borrowed(wm->workspace());
  return std::make_shared<zolvix::DataDict>();
}

void LegacyZolvixWrapper::setWorkspace(const zolvix::DataDict& value) {
  auto* wm = app_context_ ? app_context_->component<zolvix::WorkspaceManager>(
                                QStringLiteral("workspace_manager"))
                          : nullptr;
  if (!wm) return;
  zolvix::DataDict& ws = wm->workspace();
  if (&value == &ws) return;  // assigning the workspace to itself keeps it
  const zolvix::DataDict copy = value;  // `value` may live inside the workspace
  // Emptied and refilled in place, so pointers handed out earlier by workspace() still refer to
  // the current mapping.
  ws.clear();
  for (const auto& [k, v] : copy) ws.set(k, v);
}

QStringList& LegacyZolvixWrapper::enabledToolboxes() {
  // The reference points into the cache, so changes a caller makes to the list are seen by later
  // callers, and tools loaded after the first read do not appear.
  if (_cached_enabled_toolboxes) return *_cached_enabled_toolboxes;
  auto* tb = app_context_ ? app_context_->component<zolvix::ToolboxManager>(
                                QStringLiteral("toolbox_manager"))
                          : nullptr;
  if (!tb) {
    _cached_enabled_toolboxes = QStringList();
    return *_cached_enabled_toolboxes;
  }
  // Fetched before the cache is set: if this call throws, the cache stays unset and the next read
  // tries again.
  const auto loaded = tb->get_loaded_toolboxes();
  _cached_enabled_toolboxes = QStringList();
  QStringList& names = *_cached_enabled_toolboxes;
  for (const auto& entry : loaded) {
    if (!entry.second.instance) continue;
    const QString name = entry.second.instance->get_name().toLower();
    names << name;
    // The umbrella tool adds 13 entries, its own name and then the twelve bundled ids. Duplicates
    // are not removed, so a bundled tool that is also loaded by itself is listed twice.
    if (name == kUmbrellaToolId) names << kBundledToolIds;
  }
  return names;
}

zolvix::DockManager* LegacyZolvixWrapper::dock_manager() const {
  auto* ui = app_context_ ? app_context_->component<zolvix::UiManager>(QStringLiteral("ui_manager"))
                          : nullptr;
  return ui ? ui->dock_manager() : nullptr;
}

std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dock(const QString& id) const {
  if (auto* dm = dock_manager())
    if (QDockWidget* d = dm->get_dock_widget(id)) return std::make_shared<HostDockWidget>(d);
  return std::make_shared<DummyDockWidget>();
}

std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dockWidgetExplorer() const {
  return dock(QStringLiteral("explorer"));
}
std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dockWidgetTerminal() const {
  return dock(QStringLiteral("terminal"));
}
std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dockWidgetVariables() const {
  return dock(QStringLiteral("variables"));
}
std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dockWidgetExtensions() const {
  return dock(QStringLiteral("extensions"));
}
std::shared_ptr<DockWidgetLike> LegacyZolvixWrapper::dockWidgetTLogging() const {
  return dock(QStringLiteral("logging"));
}

void LegacyZolvixWrapper::updateWorkspaceData(const zolvix::DataDict& workspace_data,
                                              const QString& source) {
  auto* wm = app_context_ ? app_context_->component<zolvix::WorkspaceManager>(
                                QStringLiteral("workspace_manager"))
                          : nullptr;
  if (wm) wm->update_workspace_data(workspace_data, source);
}

std::shared_ptr<zolvix::DataDict> LegacyZolvixWrapper::getWorkspaceData() {
  auto* wm = app_context_ ? app_context_->component<zolvix::WorkspaceManager>(
                                QStringLiteral("workspace_manager"))
                          : nullptr;
  if (wm) return borrowed(wm->get_workspace_data());
  return std::make_shared<zolvix::DataDict>();
}

QObject* LegacyZolvixWrapper::get_component(const QString& name) const {
  return app_context_ ? app_context_->get_component(name) : nullptr;
}

void LegacyZolvixWrapper::toggleDockWidgetsByTabDoubleClick() {
  zolvix::DockManager* dm = dock_manager();
  if (!dm) return;
  const QStringList ids = {QStringLiteral("explorer"), QStringLiteral("terminal"),
                           QStringLiteral("logging"), QStringLiteral("variables")};
  bool anyVisible = false;
  for (const QString& id : ids) {
    QDockWidget* d = dm->get_dock_widget(id);
    if (d && d->isVisible()) {
      anyVisible = true;
      break;
    }
  }
  // One visible dock is enough to hide the whole group: with only the terminal open, this call
  // hides all four and the next one shows all four. Ids without a dock are skipped in both loops.
  const bool show = !anyVisible;
  for (const QString& id : ids)
    if (QDockWidget* d = dm->get_dock_widget(id)) d->setVisible(show);
  if (const QLoggingCategory* log = dm->logger())
    qCInfo(*log, "%s all dock widgets via tab double-click", show ? "Showed" : "Hidden");
}

QVariant LegacyZolvixWrapper::getattr(const char* name) const {
  // The wrapper is itself a QWidget, so standard widget properties such as "windowTitle" are
  // answered here and never reach the main window.
  if (has_property(this, name)) return property(name);
  QWidget* mw = app_context_ ? app_context_->main_window() : nullptr;
  if (mw && has_property(mw, name)) return mw->property(name);
  if (app_context_ && has_property(app_context_, name)) return app_context_->property(name);
  throw AttributeError(std::string("'LegacyZolvixWrapper' object has no attribute '") + name +
                       "'");
}

}  // namespace voxmark
