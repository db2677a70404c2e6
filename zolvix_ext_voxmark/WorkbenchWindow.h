#pragma once
// The workbench window. Its module is loaded on first use (by the tab's boot shell), once per
// process; constructing the window places its dock area at once and builds the rest one step
// per event-loop turn.

#include <QMainWindow>
#include <QPointer>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <functional>
#include <vector>

#include "zolvix/app/appContext.h"
#include "zolvix_extension_sdk.h"

namespace voxmark {

class WorkbenchWindowClass : public QMainWindow {
  Q_OBJECT
 public:
  /// Keywords: parentWindow (widget), app_context, theme (text, default "dark"), embed_parent
  /// (widget with a box layout); other keywords are ignored. A theme that is not a text is a
  /// zolvix::TypeError naming `theme`.
  explicit WorkbenchWindowClass(const zolvix::KwArgs& kwargs);
  ~WorkbenchWindowClass() override;

  QPointer<QWidget> parentWindow;
  QPointer<zolvix::AppContext> app_context;
  QString theme = QStringLiteral("dark");
  QPointer<QWidget> _embed_parent;

  QPointer<QWidget> dock_area;
  QPointer<QStatusBar> statusbar;
  std::vector<QShortcut*> _shortcuts;
  bool _setup_complete = false;

  QTimer* boundary_changed_timer = nullptr;
  QTimer* _enface_sync_timer = nullptr;
  QTimer* _measurement_timer = nullptr;

  /// Runs once: the dock area now, the other steps one per event-loop turn, then
  /// setupFinished one turn after the last step. A step that throws ends the chain.
  void setupUI();
  void setupDockArea();
  void setupStatusBar();
  void setupDocks();
  void setupToolbox();
  void setupBoundaryWidget();
  void setupLabelPanel();
  void setupLabelerWidgets();
  void setupShortcuts();

 Q_SIGNALS:
  void setupFinished();

 private:
  void run_setup_chain(std::size_t step);
  bool setup_started_ = false;
};

/// The loaded window module: what the boot needs of it.
struct WindowModule {
  std::function<QMainWindow*(const zolvix::KwArgs&)> WorkbenchWindowClass;
};

/// Loads the window module once per process (a failed load is retried by the next caller)
/// and returns it; a module that cannot be loaded throws.
const WindowModule& load_window_module();
/// How often the module has been loaded in this process (0 or 1).
int window_module_load_count();
/// Replaces how the module is loaded (tests simulate a failing or counting load with it) and
/// forgets a module already loaded.
void set_window_module_loader(std::function<WindowModule()> loader);

}  // namespace voxmark
