// Closing the Voxmark tab and quitting the host while label edits are unsaved: the host asks the
// tab before it closes it, and the tab keeps itself open when the user cancels. Quitting while a
// loader script runs cancels the load first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <vector>

#include "pyloader/job.h"
#include "wait_for.h"
#include "zolvix/app/hostWindow.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/PluginEntry.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::BootShell;
using voxmark::VoxmarkExtension;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

namespace {

/// The host with `tabs` Voxmark tabs, each booted and holding the volume scan.tif; every tab's
/// message boxes are answered with the standard button of its entry of `dialogs` (Cancel at
/// first) and recorded there.
struct Host {
  QTemporaryDir dir;
  zolvix::HostWindow window;
  std::vector<DialogRecorder> dialogs;
  bool booted = true;

  explicit Host(int tabs) : dialogs(std::size_t(tabs)) {
    QApplication::setQuitOnLastWindowClosed(false);
    const QString scan = writeVolumeFile(dir, "scan.tif", nd::Array::zeros(nd::DType::u8, {2, 4, 3}));
    for (int i = 0; i < tabs; ++i) window.open_extension(new VoxmarkExtension, QStringLiteral("voxmark"));
    window.show();
    for (int i = 0; i < tabs; ++i) {
      window.tabs()->setCurrentIndex(i);  // a tab boots once it is shown
      booted = booted && eventually([&] { return tab(i) && tab(i)->_setup_complete; });
      WorkbenchWindowClass* w = tab(i);
      if (!w) continue;
      dialogs[std::size_t(i)].button = QMessageBox::Cancel;
      w->dialogs().runDialog = dialogs[std::size_t(i)].runner();
      EXPECT_TRUE(loadVolumeFile(*w, scan));
    }
  }
  WorkbenchWindowClass* tab(int i) const {
    auto* shell = qobject_cast<BootShell*>(window.tabs()->widget(i));
    return shell ? qobject_cast<WorkbenchWindowClass*>(shell->_voxmark.data()) : nullptr;
  }
  /// How many dialogs each tab has run.
  std::vector<int> asked() const {
    std::vector<int> counts;
    for (const DialogRecorder& d : dialogs) counts.push_back(int(d.titles.size()));
    return counts;
  }
  /// Answers the tabs' message boxes with `buttons`, one per tab.
  void answer(const std::vector<QMessageBox::StandardButton>& buttons) {
    for (std::size_t i = 0; i < buttons.size(); ++i) dialogs[i].button = buttons[i];
  }
  /// A B-scan stroke in tab `i` that no file has.
  void edit(int i) const { strokeVoxel(*tab(i), 5, 3); }
};

}  // namespace

TEST(ClosingTabs, TheShellAgreesToCloseOnlyWhenItsWindowMay) {
  Host host(1);
  ASSERT_TRUE(host.booted);
  auto* shell = qobject_cast<BootShell*>(host.window.tabs()->widget(0));
  auto closeShell = [&] {
    QCloseEvent event;
    QCoreApplication::sendEvent(shell, &event);
    return event.isAccepted();
  };
  EXPECT_TRUE(closeShell());  // nothing unsaved: no question
  EXPECT_EQ(host.asked()[0], 0);
  host.edit(0);
  EXPECT_FALSE(closeShell());
  EXPECT_EQ(host.asked()[0], 1);
  host.dialogs[0].button = QMessageBox::Discard;
  EXPECT_TRUE(closeShell());
  EXPECT_EQ(host.asked()[0], 2);
  // a shell whose window was never built has nothing to ask about
  std::unique_ptr<QWidget> unbooted(VoxmarkExtension().create_widget());
  QCloseEvent event;
  QCoreApplication::sendEvent(unbooted.get(), &event);
  EXPECT_TRUE(event.isAccepted());
}

TEST(ClosingTabs, ClosingATabWithUnsavedEditsAsksAndCancelKeepsIt) {
  Host host(1);
  ASSERT_TRUE(host.booted);
  host.edit(0);
  QPointer<QWidget> shell = host.window.tabs()->widget(0);
  Q_EMIT host.window.tabs()->tabCloseRequested(0);  // the tab's close button
  EXPECT_EQ(host.asked()[0], 1);
  ASSERT_EQ(host.window.tabs()->count(), 1);
  EXPECT_EQ(host.window.tabs()->widget(0), shell.data());
  EXPECT_TRUE(host.tab(0)->session().isDirty());
  EXPECT_EQ(host.tab(0)->session().labelMaps().maps->at("Default").as_array().get_i64(5), 3);

  host.dialogs[0].button = QMessageBox::Discard;
  Q_EMIT host.window.tabs()->tabCloseRequested(0);
  EXPECT_EQ(host.asked()[0], 2);
  EXPECT_EQ(host.window.tabs()->count(), 0);
  EXPECT_TRUE(shell.isNull());
}

TEST(ClosingTabs, QuittingAsksEveryTabAndTheFirstCancelKeepsEverything) {
  Host host(3);
  ASSERT_TRUE(host.booted);
  host.edit(0);
  host.edit(2);  // tab 1 has nothing unsaved
  host.answer({QMessageBox::Discard, QMessageBox::Cancel, QMessageBox::Cancel});
  EXPECT_FALSE(host.window.close());
  EXPECT_TRUE(host.window.isVisible());
  EXPECT_EQ(host.asked(), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(host.window.tabs()->count(), 3);
  EXPECT_TRUE(host.tab(2)->session().isDirty());

  host.answer({QMessageBox::Discard, QMessageBox::Cancel, QMessageBox::Discard});
  EXPECT_TRUE(host.window.close());
  EXPECT_EQ(host.asked(), (std::vector<int>{2, 0, 2}));
  EXPECT_FALSE(host.window.isVisible());
}

// ---- closing the host while a loader script runs ----------------------------------------------

namespace {

// Both wait until "<volume>.go" holds a non-zero byte (the volume path is their argument), so
// no script outlives its test; `sleepy` stops at Cancel, `stubborn` goes on.
const char* const kLoaders = R"PY(
import time
import numpy as np

def _released(path):
    with open(path + '.go', 'rb') as f:
        return f.read(1) not in (b'', b'\0')

def sleepy(path):
    while not _released(path):
        time.sleep(0.01)
    return np.zeros((5, 4, 3), np.uint8)

def stubborn(path):
    while True:
        try:
            while not _released(path):
                time.sleep(0.01)
            return np.zeros((5, 4, 3), np.uint8)
        except KeyboardInterrupt:
            pass

def quick(path):
    return np.zeros((6, 4, 3), np.uint8)
)PY";

/// Acts inside the event loops that the load runs (the test's own code waits until the load
/// returns): each poll runs the first step whose condition holds.
struct Actor {
  QTimer timer;
  std::vector<std::pair<std::function<bool()>, std::function<void()>>> steps;
  Actor() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (!steps.empty() && steps.front().first()) {
        auto step = steps.front().second;
        steps.erase(steps.begin());
        step();
      }
    });
    timer.start();
  }
};

/// The busy dialog on show, offering `button`.
bool busyDialogOffers(const QString& button) {
  auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
  if (!dialog || !dialog->isVisible() || dialog->windowTitle() != voxmark::kBusyDialogTitle) return false;
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->isVisible() && b->text() == button) return true;
  return false;
}

}  // namespace

TEST(ClosingTabs, ClosingTheHostWhileALoaderRunsCancelsTheLoadThenAsksAndCloses) {
  struct Case {
    const char* loader;
    bool ignoresCancel;                   // the busy dialog comes back offering Abandon
    QMessageBox::StandardButton answer;   // to the unsaved-labels question
    bool closes;
  };
  const Case cases[] = {{"sleepy", false, QMessageBox::Discard, true},
                        {"stubborn", true, QMessageBox::Discard, true},
                        {"sleepy", false, QMessageBox::Cancel, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loader) + (c.closes ? ", Discard" : ", Cancel"));
    Host host(1);
    ASSERT_TRUE(host.booted);
    WorkbenchWindowClass& w = *host.tab(0);
    ASSERT_TRUE(writeFile(host.dir.filePath("loaders/scripts.py"), kLoaders));
    const QString scan = host.dir.filePath("scan.tif");
    ASSERT_TRUE(writeFile(scan + ".go", QByteArray(1, '\0')));
    voxmark::LoaderSettings settings = loaderSettings(host.dir.filePath("loaders"));
    settings.data_loader = {"scripts", c.loader};
    w.session().setLoaderSettings(settings);
    host.edit(0);
    const nd::Array volume = w.session().images().volume;

    // The question must come once the load has given up: record what it was asked after.
    bool loadReturned = false, loaded = true, askedAfterTheLoad = false;
    QStringList titles;
    w.dialogs().runDialog = [&](QDialog& d) {
      titles << d.windowTitle();
      askedAfterTheLoad = loadReturned;
      if (auto* box = qobject_cast<QMessageBox*>(&d))
        if (QAbstractButton* b = box->button(c.answer)) b->click();
      return int(QDialog::Rejected);
    };
    bool closeAnswered = true, abandoned = false;
    Actor actor;
    actor.steps.push_back({[] { return busyDialogOffers("Cancel"); },
                           [&] { closeAnswered = host.window.close(); }});
    if (c.ignoresCancel)
      actor.steps.push_back({[] { return busyDialogOffers(voxmark::kAbandonButtonText); }, [&] {
                               auto* dialog = static_cast<QProgressDialog*>(QApplication::activeModalWidget());
                               for (QPushButton* b : dialog->findChildren<QPushButton*>())
                                 if (b->text() == voxmark::kAbandonButtonText) b->click();
                               abandoned = true;
                             }});
    // Should the close never end the load, the script is let go after a while, so the test
    // fails instead of waiting for ever.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { writeFile(scan + ".go", "1"); });
    watchdog.start(20000);
    QTimer::singleShot(0, &w, [&] {
      loaded = w.loadVolumeData(0);
      loadReturned = true;
    });
    EXPECT_TRUE(eventually([&] { return loadReturned && !titles.isEmpty(); }, 30000));
    // The close waited for the load: it was cancelled (abandoned when it went on), nothing of it
    // was loaded, and then the question came.
    EXPECT_FALSE(closeAnswered);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(abandoned, c.ignoresCancel);
    EXPECT_EQ(titles, QStringList{"Unsaved Label Changes"});
    EXPECT_TRUE(askedAfterTheLoad);
    EXPECT_TRUE(watchdog.isActive()) << "the load ended only when the script was let go";
    watchdog.stop();
    EXPECT_TRUE(w.session().images().volume.shares_buffer(volume));
    EXPECT_EQ(host.window.isVisible(), !c.closes);
    if (!c.closes) {
      // Cancel keeps the window, the tab and the edits; loads work again.
      EXPECT_EQ(host.window.tabs()->count(), 1);
      EXPECT_TRUE(w.session().isDirty());
      EXPECT_EQ(w.session().labelMaps().maps->at("Default").as_array().get_i64(5), 3);
      settings.data_loader = {"scripts", "quick"};
      w.session().setLoaderSettings(settings);
      EXPECT_TRUE(w.loadVolumeData(0));
      EXPECT_EQ(w.session().images().volume.shape(), (nd::Shape{6, 4, 3}));
    }
    ASSERT_TRUE(writeFile(scan + ".go", "1"));
    EXPECT_TRUE(eventually([] { return pyloader::abandoned_work_running() == 0; }, 30000));
  }
}

TEST(ClosingTabs, ADialogThatEndsWhileLoaderWorkRunsClosesAtOnceAndCancelsNothing) {
  // Accepting or rejecting a dialog closes it: only main windows wait for loader work.
  QApplication::setQuitOnLastWindowClosed(false);
  std::atomic<bool> release{false};
  QDialog accepted, rejected;
  accepted.show();
  rejected.show();
  bool bothClosedAtOnce = false;
  QTimer::singleShot(20, [&] {
    accepted.accept();
    rejected.reject();
    bothClosedAtOnce = !accepted.isVisible() && !rejected.isVisible();
    release = true;
  });
  bool cancelled = true;
  EXPECT_NO_THROW(cancelled = voxmark::run_loader_work(
                      [&release] {
                        while (!release) QThread::msleep(1);
                      },
                      nullptr, "Running loader test.wait..."));
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(bothClosedAtOnce);
  EXPECT_EQ(accepted.result(), QDialog::Accepted);
  EXPECT_EQ(rejected.result(), QDialog::Rejected);
}
