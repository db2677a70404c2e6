#pragma once
// The host's older main-window interface, answered from the component-based application
// context, for host tools written against that interface.

#include <QDockWidget>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <memory>
#include <optional>
#include <stdexcept>

#include "zolvix/app/appContext.h"
#include "zolvix/utils/dataDict.h"

namespace voxmark {

/// A dock as the older interface hands it out: either a host dock or a stand-in.
class DockWidgetLike {
 public:
  virtual ~DockWidgetLike() = default;
  virtual void setVisible(bool visible) = 0;
  virtual bool isVisible() const = 0;
  /// The host dock behind it, null for the stand-in.
  virtual QDockWidget* dockWidget() const { return nullptr; }
};

/// Stand-in for a host dock that does not exist: ignores setVisible, is never visible.
class DummyDockWidget : public DockWidgetLike {
 public:
  void setVisible(bool) override {}
  bool isVisible() const override { return false; }
};

/// Raised when an attribute is found neither on the wrapper, the host main window nor the
/// application context.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LegacyZolvixWrapper : public QWidget {
  Q_OBJECT
 public:
  /// The umbrella tool id after which the twelve tool ids of kBundledToolIds are listed.
  static const QString kUmbrellaToolId;
  static const QStringList kBundledToolIds;

  explicit LegacyZolvixWrapper(zolvix::AppContext* app_context);

  zolvix::AppContext* app_context() const { return app_context_; }

  /// Name of the host's current theme, "Dark" by default.
  QString globalTheme() const;
  /// The host workspace mapping: the manager's live mapping (not owned by the pointer), or,
  /// without a workspace manager, a new empty mapping on every read, owned by the pointer alone
  /// and stored nowhere, so what one caller does to it no other caller sees.
  std::shared_ptr<zolvix::DataDict> workspace();
  /// Replaces the contents of the host's workspace mapping (the same mapping object stays).
  void setWorkspace(const zolvix::DataDict& value);
  /// Lower-case names of the loaded host tools, computed on the first read and kept.
  QStringList& enabledToolboxes();

  std::shared_ptr<DockWidgetLike> dockWidgetExplorer() const;
  std::shared_ptr<DockWidgetLike> dockWidgetTerminal() const;
  std::shared_ptr<DockWidgetLike> dockWidgetVariables() const;
  std::shared_ptr<DockWidgetLike> dockWidgetExtensions() const;
  std::shared_ptr<DockWidgetLike> dockWidgetTLogging() const;

  void updateWorkspaceData(const zolvix::DataDict& workspace_data,
                           const QString& source = QStringLiteral("jupyter"));
  /// The manager's get_workspace_data(), or a new empty mapping as workspace() gives.
  std::shared_ptr<zolvix::DataDict> getWorkspaceData();
  QObject* get_component(const QString& name) const;
  /// Shows all four main docks when none is visible, else hides them.
  void toggleDockWidgetsByTabDoubleClick();

  /// Attribute lookup of the older interface: the wrapper's own properties first, then the
  /// host main window's, then the application context's; else AttributeError.
  QVariant getattr(const char* name) const;

 private:
  std::shared_ptr<DockWidgetLike> dock(const QString& id) const;
  zolvix::DockManager* dock_manager() const;

  QPointer<zolvix::AppContext> app_context_;
  std::optional<QStringList> _cached_enabled_toolboxes;
};

}  // namespace voxmark
