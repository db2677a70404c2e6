/*
 * Gives the host its tab content in two stages. create_widget packs its arguments into a boot
 * callable and returns an empty shell; the shell's first show queues the boot, which builds the
 * window and stores it in `_voxmark`. From then on that pointer decides how a close event is
 * answered and what the shell's destructor deletes.
 */
#include "zolvix_ext_voxmark/PluginEntry.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix/app/appContext.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

VOXMARK_LOGGER(lcEntry, "zolvix_ext_voxmark.PluginEntry")

namespace voxmark {

bool _initialized_logged = false;

VoxmarkExtension::VoxmarkExtension()
    : zolvix::BaseExtension(QStringLiteral("Voxmark"), QStringLiteral("The Voxmark developers")) {}

QString VoxmarkExtension::get_version() const { return QStringLiteral("202608280250"); }

QString VoxmarkExtension::get_description() const {
  return QStringLiteral(
      "Comprehensive volume labeling tool with automated analysis and quantitative features");
}

QString VoxmarkExtension::get_category() const { return QStringLiteral("Medical Imaging"); }

QWidget* VoxmarkExtension::create_widget(QWidget* parent, const zolvix::KwArgs& kwargs) {
  if (!_initialized_logged) {
    _initialized_logged = true;
    qCInfo(lcEntry, "[Voxmark] Extension initialized with ID: %s", qPrintable(id()));
  }
  // make_boot takes the keywords by value, so the boot, which runs after this call has returned,
  // does not depend on the caller's `kwargs`.
  return new BootShell(make_boot(parent, app_context(), kwargs), parent);
}

BootShell::BootShell(BootFn boot_fn, QWidget* parent) : QWidget(parent), _boot_fn(std::move(boot_fn)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

// The QPointer reads null when the window was never built or went first, and deleting null does
// nothing.
BootShell::~BootShell() {
  // The window's own Qt parent is the host window; the shell decides when it goes.
  delete _voxmark.data();
}

void BootShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_booted) return;
  // Set before the boot is queued, so later shows queue no second one, even when the first boot
  // failed.
  _booted = true;
  // With `this` as the timer's context, the call is dropped if the shell is destroyed first.
  QTimer::singleShot(0, this, [this] { _boot_after_paint(); });
}

void BootShell::closeEvent(QCloseEvent* event) {
  bool may_close = true;
  // Before the boot has stored a window the cast gives null, and the close is accepted without a
  // question.
  if (auto* window = qobject_cast<WorkbenchWindowClass*>(_voxmark.data())) {
    // An error while asking keeps the tab: closing it would lose the label edits unasked.
    may_close = false;
    common::guarded(lcEntry(), "[Voxmark] Asking about unsaved label changes",
                    [&] { may_close = window->_maybe_save_before_close(); });
  }
  if (may_close)
    event->accept();
  else
    event->ignore();
}

void BootShell::_boot_after_paint() {
  QPointer<BootShell> self(this);
  common::guarded(lcEntry(), "[Voxmark] Building the workbench", [&] {
    // Paints the empty shell now, because constructing the window blocks the event loop. User
    // input stays queued until then.
    repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::ExcludeSocketNotifiers);
    if (self) _boot_fn(this);  // the tab may have closed while events were processed
  });
}

BootShell::BootFn make_boot(QWidget* parent, zolvix::AppContext* app_context, zolvix::KwArgs kwargs) {
  // The boot runs later, so either object may be gone by then; the window then receives a null
  // pointer instead of a dangling one.
  QPointer<QWidget> parentRef(parent);
  QPointer<zolvix::AppContext> contextRef(app_context);
  return [parentRef, contextRef, kwargs = std::move(kwargs)](BootShell* shell) {
    const WindowModule& module = load_window_module();
    zolvix::KwArgs args = {
        {QStringLiteral("parentWindow"), QVariant::fromValue<QObject*>(parentRef.data())},
        {QStringLiteral("app_context"), QVariant::fromValue<QObject*>(contextRef.data())},
        {QStringLiteral("embed_parent"), QVariant::fromValue<QObject*>(shell)}};
    // `args` grows as the loop runs, so a key repeated within `kwargs` is refused as well. The
    // throw happens during the boot, not in create_widget.
    for (const auto& [key, value] : kwargs) {
      for (const auto& existing : args)
        if (existing.first == key)
          throw zolvix::TypeError("WorkbenchWindowClass() got multiple values for keyword argument '" +
                                  key.toStdString() + "'");
      args.emplace_back(key, value);
    }
    QMainWindow* window = module.WorkbenchWindowClass(args);
    // Reached only when construction succeeded; after an exception `_voxmark` stays null.
    shell->_voxmark = window;
  };
}

}  // namespace voxmark
