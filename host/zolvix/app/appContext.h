#pragma once
// The host's application context and the components that extensions ask it for by name:
// "workspace_manager", "theme_manager", "toolbox_manager" and "ui_manager".

#include <QDockWidget>
#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zolvix/utils/dataDict.h"

namespace zolvix {

/// Asks the host to end without exit-time cleanup once its windows are gone: an extension calls
/// it when it leaves work running that it cannot stop (a user's script that ignores every
/// cancel), which the process's exit-time destructors must not run under.
void request_exit_without_cleanup();
/// Whether an extension asked for it.
bool exit_without_cleanup_requested();

/// Holds the workspace variables of the session.
class WorkspaceManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  /// The mutable workspace mapping itself.
  DataDict& workspace() { return workspace_; }
  DataDict& get_workspace_data() { return workspace_; }
  /// Publishes a changed mapping: its contents become the workspace (the mapping object the
  /// host holds stays the same) and listeners are told which source changed it.
  void update_workspace_data(const DataDict& data, const QString& source = QStringLiteral("jupyter"));

 Q_SIGNALS:
  void workspaceChanged(const QString& source);

 private:
  DataDict workspace_;
};

struct Theme {
  std::optional<QString> name;
};

class ThemeManager : public QObject {
  Q_OBJECT
 public:
  explicit ThemeManager(QString name = QStringLiteral("dark"), QObject* parent = nullptr)
      : QObject(parent) {
    theme_.name = std::move(name);
  }
  QString get_current_theme() const { return theme_.name.value_or(QString()); }
  const Theme& current_theme() const { return theme_; }
  void set_current_theme(Theme t) { theme_ = std::move(t); }

 private:
  Theme theme_;
};

/// A host tool (toolbox) as the toolbox manager lists it.
class ToolboxInstance {
 public:
  virtual ~ToolboxInstance() = default;
  virtual QString get_name() const = 0;
};

struct LoadedToolbox {
  std::shared_ptr<ToolboxInstance> instance;  // null when the tool failed to start
};

class ToolboxManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  using Loaded = std::vector<std::pair<QString, LoadedToolbox>>;
  Loaded get_loaded_toolboxes() const { return loaded_; }
  void add_toolbox(QString key, LoadedToolbox t) { loaded_.emplace_back(std::move(key), std::move(t)); }

 private:
  Loaded loaded_;
};

class DockManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  /// The host dock with this id ("explorer", "terminal", "variables", "extensions",
  /// "logging"), or null.
  QDockWidget* get_dock_widget(const QString& id) const { return docks_.value(id); }
  void register_dock(const QString& id, QDockWidget* dock) { docks_.insert(id, dock); }
  /// The dock manager's logger, when it has one.
  const QLoggingCategory* logger() const { return logger_; }
  void set_logger(const QLoggingCategory* cat) { logger_ = cat; }

 private:
  QHash<QString, QPointer<QDockWidget>> docks_;
  const QLoggingCategory* logger_ = nullptr;
};

class UiManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  DockManager* dock_manager() const { return dock_manager_; }
  void set_dock_manager(DockManager* m) { dock_manager_ = m; }

 private:
  QPointer<DockManager> dock_manager_;
};

/// What the host hands every extension: its components by name and its main window.
class AppContext : public QObject {
  Q_OBJECT
  Q_PROPERTY(QWidget* main_window READ main_window)
 public:
  using QObject::QObject;
  /// The component registered under `name`, or null.
  QObject* get_component(const QString& name) const { return components_.value(name); }
  template <class T> T* component(const QString& name) const {
    return qobject_cast<T*>(get_component(name));
  }
  void register_component(const QString& name, QObject* c) { components_.insert(name, c); }
  QWidget* main_window() const { return main_window_; }
  void set_main_window(QWidget* w) { main_window_ = w; }

 private:
  QHash<QString, QPointer<QObject>> components_;
  QPointer<QWidget> main_window_;
};

}  // namespace zolvix
