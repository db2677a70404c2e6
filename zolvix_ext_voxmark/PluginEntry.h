#pragma once
// The extension the host loads: it answers the host's questions and hands it the tab's
// content at once, a light shell that builds the workbench window inside itself after its
// first paint.

#include <QMainWindow>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "zolvix_extension_sdk.h"

namespace voxmark {

/// Set by the first create_widget call of the process, never reset: the start line is
/// logged once per process.
extern bool _initialized_logged;

class VoxmarkExtension : public zolvix::BaseExtension {
  Q_OBJECT
 public:
  VoxmarkExtension();
  QString get_version() const override;
  QString get_description() const override;
  QString get_category() const override;
  /// Returns a new, empty boot shell at once; nothing heavy is loaded here.
  QWidget* create_widget(QWidget* parent = nullptr, const zolvix::KwArgs& kwargs = {}) override;
};

/// The tab's content: an empty widget with a margin-less vertical layout that runs its boot
/// callable once, on the event-loop turn after its first show. It owns the window it boots:
/// destroying the shell destroys the window (its timers stop before its widgets go). The host
/// sends it a close event before it closes the tab or quits: the event is ignored (the tab
/// stays) when the window has unsaved label changes and the user cancels or the save fails.
class BootShell : public QWidget {
  Q_OBJECT
 public:
  using BootFn = std::function<void(BootShell*)>;
  explicit BootShell(BootFn boot_fn, QWidget* parent = nullptr);
  ~BootShell() override;

  void _boot_after_paint();

  BootFn _boot_fn;
  bool _booted = false;
  /// The workbench window, set by the boot; null until then.
  QPointer<QMainWindow> _voxmark;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
};

/// The boot callable of one create_widget call: loads the window module and constructs the
/// window with parentWindow, app_context, embed_parent and then the extra keywords in order.
/// An extra keyword that repeats one of the three is a zolvix::TypeError naming it.
BootShell::BootFn make_boot(QWidget* parent, zolvix::AppContext* app_context, zolvix::KwArgs kwargs);

}  // namespace voxmark
