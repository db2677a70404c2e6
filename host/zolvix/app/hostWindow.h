#pragma once
// The zolvix main window: a tab area for extensions and the five host docks ("explorer",
// "terminal", "variables", "extensions", "logging"), with the application context that
// extensions receive.

#include <QMainWindow>
#include <QStringList>
#include <memory>
#include <vector>

#include "zolvix/app/appContext.h"
#include "zolvix/app/workspaceProvider.h"
#include "zolvix_extension_sdk.h"

class QTabWidget;
class QTreeWidget;
class QPlainTextEdit;
class QListWidget;
class QPluginLoader;

namespace zolvix {

/// How much of one log line the logging dock shows: laying out a line of megabytes (a script's
/// error text) would hold the window. Standard error keeps the whole line.
inline constexpr int kLogDockLineCharacters = 20000;
/// The text the logging dock shows for `line`.
QString log_dock_text(const QString& line);

class HostWindow : public QMainWindow, public WorkspaceProvider {
  Q_OBJECT
  Q_INTERFACES(zolvix::WorkspaceProvider)
 public:
  explicit HostWindow(QWidget* parent = nullptr);
  ~HostWindow() override;

  AppContext* app_context() const { return context_; }
  /// The workspace manager's mapping, for extensions that were given this window but no context.
  DataDict& get_workspace_data() override { return workspace_->get_workspace_data(); }
  QTabWidget* tabs() const { return tabs_; }
  /// The Variables dock's tree (one row per workspace variable; a drag carries
  /// workspace_drag_text of the row's name).
  QTreeWidget* variables_tree() const { return variables_; }
  /// The text a drag of the workspace variable `name` carries: "ws." + name.
  static QString workspace_drag_text(const QString& name);

  /// Loads every extension plugin of `folder` and opens one tab per extension.
  /// Returns the messages of plugins that could not be loaded.
  QStringList load_extensions(const QString& folder);
  /// Opens a tab with the widget of an extension object (owned by the window from now on).
  void open_extension(BaseExtension* ext, const QString& id);

  /// Appends one line to the logging dock (thread-safe through a queued call); a line longer
  /// than kLogDockLineCharacters shows its beginning (log_dock_text).
  void append_log_line(const QString& line);

  /// Closes the tab at `index` when its widget agrees: the widget gets a close event first
  /// and an ignored event keeps the tab (an extension asking about unsaved work). True when
  /// the tab was closed.
  bool close_tab(int index);

 protected:
  /// Quitting asks every tab in turn, as closing it would; the first tab that refuses keeps
  /// the application open and every tab as it is.
  void closeEvent(QCloseEvent* event) override;

 private:
  /// Whether the widget of a tab accepts a close event.
  static bool tab_agrees_to_close(QWidget* w);

  void refresh_variables();
  QDockWidget* add_dock(const QString& id, const QString& title, QWidget* content,
                        Qt::DockWidgetArea area);

  AppContext* context_ = nullptr;
  WorkspaceManager* workspace_ = nullptr;
  ThemeManager* theme_ = nullptr;
  ToolboxManager* toolboxes_ = nullptr;
  UiManager* ui_ = nullptr;
  DockManager* docks_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTreeWidget* variables_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QListWidget* extensions_ = nullptr;
  std::vector<std::unique_ptr<QPluginLoader>> loaders_;
  std::vector<BaseExtension*> extension_objects_;
};

}  // namespace zolvix
