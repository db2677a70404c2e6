// Loader scripts as hostile as a user's own code can be, run as the window runs them: a script
// that Cancel cannot stop is abandoned from the busy dialog and the user goes on (and saves); a
// quit ends the wait; a thread a script leaves behind never stops the window; long, NUL-holding
// and oversized results end in one bounded "Load Failed" box.
//
// Every stuck script here ends once the test writes a non-zero byte into "<volume>.go" (the
// volume path is the loader's argument), so no script outlives its test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "busy_dialog_canceller.h"
#include "pyloader/job.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/utils/utils.h"
#include "window_fixture.h"

using testutil::BusyDialogCanceller;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_hostile_loaders {

namespace {

const char* const kHostile = R"PY(
import mmap, os, sys, threading, time
import numpy as np

def _volume():
    return np.zeros((2, 3, 4), np.uint8)

def _released(path):
    with open(path + '.go', 'rb') as f:
        return f.read(1) not in (b'', b'\0')

def _until(path):
    while not _released(path):
        time.sleep(0.01)

def swallow_interrupt(path):
    while True:
        try:
            _until(path)
            return _volume()
        except KeyboardInterrupt:
            pass

def swallow_everything(path):
    while True:
        try:
            while not _released(path):
                sum(range(1000))
            return _volume()
        except BaseException:
            pass

def wait_event(path):
    event = threading.Event()
    def watch():
        _until(path)
        event.set()
    threading.Thread(target=watch, daemon=True).start()
    event.wait()
    return _volume()

def join_thread(path):
    t = threading.Thread(target=_until, args=(path,), daemon=True)
    t.start()
    t.join()
    return _volume()

def second_acquire(path):
    lock = threading.Lock()
    lock.acquire()
    def watch():
        _until(path)
        lock.release()
    threading.Thread(target=watch, daemon=True).start()
    lock.acquire()
    return _volume()

def hold_the_lock(path):
    # No other thread gets the interpreter lock while this loop runs: the flag is read through a
    # memory map, which never lets the lock go.
    with open(path + '.go', 'r+b') as f:
        flag = mmap.mmap(f.fileno(), 1)
    before = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        while flag[0] == 0:
            pass
    finally:
        sys.setswitchinterval(before)
    return _volume()

def spin(path):
    while True:
        pass

def leave_a_hog(path):
    # Returns at once, leaving a thread that, once told to, holds the interpreter lock.
    def hog():
        while not os.path.exists(path + '.start'):
            time.sleep(0.01)
        with open(path + '.go', 'r+b') as f:
            flag = mmap.mmap(f.fileno(), 1)
        before = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        open(path + '.hogging', 'w').close()
        try:
            while flag[0] == 0:
                pass
        finally:
            sys.setswitchinterval(before)
            open(path + '.done', 'w').close()
    threading.Thread(target=hog, daemon=True).start()
    return _volume()

def long_error(path):
    raise ValueError('x' * 1000000)

def nul_error(path):
    raise ValueError('a\0b')

def huge_list(path):
    return list(range(10**7))

def volume(path):
    return _volume()
)PY";

/// Waits, handling events, until `done` holds; false when it never did within a generous ceiling.
template <class F> bool waitUntil(F done, int ceiling_ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ceiling_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

/// A window with a volume read from a TIFF file, one painted voxel and the hostile scripts as
/// its loader folder (still with the built-in readers chosen).
struct HostileFixture {
  QTemporaryDir dir;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  voxmark::LoaderSettings settings;
  QString volume;

  HostileFixture() {
    EXPECT_TRUE(writeFile(dir.filePath("loaders/hostile.py"), kHostile));
    volume = writeVolumeFile(dir, "scan.tif", rampVolume(2, 3, 4));
    w = built(shell);
    EXPECT_TRUE(loadVolumeFile(*w, volume));
    strokeVoxel(*w, 5, 3);
    settings = loaderSettings(dir.filePath("loaders"));
    rearm();
  }
  ~HostileFixture() {
    release();
    EXPECT_TRUE(waitUntil([] { return pyloader::abandoned_work_running() == 0; }))
        << "an abandoned script never ended";
  }
  /// The volume is read by `function` of the hostile scripts from now on.
  void useLoader(const char* function) {
    settings.data_loader = {"hostile", function};
    w->session().setLoaderSettings(settings);
  }
  /// Stuck scripts wait again.
  void rearm() { ASSERT_TRUE(writeFile(volume + ".go", QByteArray(1, '\0'))); }
  /// Lets every stuck script end.
  void release() {
    QFile f(volume + ".go");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write(QByteArray(1, '1'));
  }
};

}  // namespace

TEST(WindowHostileLoaders, AScriptThatCancelCannotStopIsAbandonedAndTheUserGoesOnAndSaves) {
  HostileFixture fx;
  WorkbenchWindowClass& w = *fx.w;
  const nd::Array before = w.session().images().volume;
  const char* const stuck[] = {"swallow_interrupt", "wait_event", "join_thread",
                               "second_acquire",    "hold_the_lock", "swallow_everything"};
  int saves = 0;
  for (const char* function : stuck) {
    SCOPED_TRACE(function);
    fx.rearm();
    fx.useLoader(function);
    {
      BusyDialogCanceller canceller;
      EXPECT_FALSE(w.loadVolumeData(0));
      ASSERT_EQ(canceller.seen.size(), 2u);
      EXPECT_EQ(canceller.seen[0].button, "Cancel");
      EXPECT_EQ(canceller.seen[1].button, "Abandon");
      EXPECT_EQ(canceller.seen[1].label, QString("Running loader hostile.%1...\n\n%2")
                                             .arg(function, QString::fromLatin1(voxmark::kNotStoppingText)));
      EXPECT_EQ(canceller.seen[1].modality, Qt::ApplicationModal);
    }
    EXPECT_EQ(pyloader::abandoned_work_running(), 1u);
    // Nothing of the session changed, and the labels can be saved while the script runs on.
    EXPECT_TRUE(w.session().images().volume.shares_buffer(before));
    EXPECT_EQ(currentMap(w).get_i64(5), 3);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const QString saved = fx.dir.filePath(QString("saved%1.kvd").arg(++saves));
    w.dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString* filter) {
      *filter = "KVD Files (*.kvd)";
      return saved;
    };
    DialogRecorder boxes;
    w.dialogs().runDialog = boxes.runner();
    w.onSaveAs();
    EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join("; ").toStdString();
    const zolvix::LabelMapFile back = zolvix::FileIO::read_label_map(saved, "Voxmark");
    ASSERT_TRUE(back.maps);
    EXPECT_EQ(back.maps->at("Default").as_array().get_i64(5), 3);
    // The script ends by itself later; nothing of it reaches the window.
    fx.release();
    ASSERT_TRUE(waitUntil([] { return pyloader::abandoned_work_running() == 0; }));
    EXPECT_TRUE(w.session().images().volume.shares_buffer(before));
  }
  // Loaders work again.
  fx.useLoader("volume");
  EXPECT_TRUE(w.loadVolumeData(0));
  EXPECT_EQ(w.session().images().volume.shape(), (nd::Shape{2, 3, 4}));
}

TEST(WindowHostileLoaders, LaterLoaderWorkWaitsBehindAnAbandonedScriptThatHoldsTheInterpreter) {
  HostileFixture fx;
  fx.useLoader("hold_the_lock");
  {
    BusyDialogCanceller canceller;
    EXPECT_FALSE(fx.w->loadVolumeData(0));
  }
  // The next load cannot take the interpreter: it shows its own busy dialog, which can be
  // abandoned in turn; once the first script ends, loads work again.
  fx.useLoader("volume");
  {
    BusyDialogCanceller canceller;
    EXPECT_FALSE(fx.w->loadVolumeData(0));
    ASSERT_EQ(canceller.seen.size(), 2u);
    EXPECT_EQ(canceller.seen[0].label, "Running loader hostile.volume...");
    EXPECT_EQ(canceller.seen[1].button, "Abandon");
  }
  fx.release();
  ASSERT_TRUE(waitUntil([] { return pyloader::abandoned_work_running() == 0; }));
  EXPECT_TRUE(fx.w->loadVolumeData(0));
}

TEST(WindowHostileLoaders, QuittingWhileALoaderRunsEndsTheWait) {
  // Told to quit, every event loop returns at once: the wait cancels the script, abandons it
  // when it does not end, and the load returns, so the application's own loop can end.
  struct Case {
    const char* function;
    bool dialogFirst;   // quit once the busy dialog shows, else at once
    bool leftRunning;   // the script ignores the cancel
  };
  const Case cases[] = {{"spin", false, false},
                        {"spin", true, false},
                        {"swallow_interrupt", true, true},
                        {"hold_the_lock", true, true}};
  HostileFixture fx;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.dialogFirst ? " after the dialog" : " at once"));
    fx.rearm();
    fx.useLoader(c.function);
    bool returned = false, loaded = true;
    QTimer::singleShot(0, fx.w.get(), [&] {
      loaded = fx.w->loadVolumeData(0);
      returned = true;
    });
    QTimer quitter;
    quitter.setInterval(5);
    QObject::connect(&quitter, &QTimer::timeout, [&] {
      if (c.dialogFirst && !qobject_cast<QProgressDialog*>(QApplication::activeModalWidget())) return;
      quitter.stop();
      QCoreApplication::exit(0);
    });
    quitter.start();
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(pyloader::abandoned_work_running(), c.leftRunning ? 1u : 0u);
    fx.release();
    ASSERT_TRUE(waitUntil([] { return pyloader::abandoned_work_running() == 0; }));
  }
}

TEST(WindowHostileLoaders, AThreadLeftHoldingTheInterpreterNeverStopsTheWindow) {
  HostileFixture fx;
  fx.useLoader("leave_a_hog");
  ASSERT_TRUE(fx.w->loadVolumeData(0));
  ASSERT_TRUE(writeFile(fx.volume + ".start", "1"));
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(fx.volume + ".hogging"); }));
  // Changing the loader settings gives up the loader functions on the GUI thread while the
  // thread holds the interpreter lock: it must not wait for it.
  fx.w->session().setLoaderSettings(std::nullopt);
  fx.settings.loaded_functions.reset();
  fx.release();
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(fx.volume + ".done"); }));
  fx.settings = loaderSettings(fx.dir.filePath("loaders"));
  fx.useLoader("volume");
  EXPECT_TRUE(fx.w->loadVolumeData(0));
}

TEST(WindowHostileLoaders, FailedResultsEndInOneBoundedLoadFailedBox) {
  // The whole text of a long error goes to the log only; these tests keep it off their output.
  QLoggingCategory::setFilterRules(QStringLiteral("zolvix_ext_voxmark.*=false"));
  HostileFixture fx;
  struct Case {
    const char* function;
    const char* reason;  // in the box, after the file
  };
  const Case cases[] = {
      {"long_error", "ValueError: xxxxxxxx"},
      {"nul_error", "ValueError: a\\x00b"},
      {"huge_list", "result: a list of 10000000 items is too large to hand back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    fx.useLoader(c.function);
    DialogRecorder boxes;
    fx.w->dialogs().runDialog = boxes.runner();
    EXPECT_FALSE(fx.w->loadVolumeData(0));
    ASSERT_EQ(boxes.titles, QStringList{"Load Failed"});
    const QString text = boxes.texts[0];
    EXPECT_TRUE(text.startsWith("Could not load volume data from:\n")) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains(c.reason)) << text.left(300).toStdString();
    EXPECT_LE(text.size(), voxmark::kShownCharacters + 200);
    const QString status = fx.w->statusbar->currentMessage();
    EXPECT_TRUE(status.startsWith("Error Loading volume data: ")) << status.left(200).toStdString();
    EXPECT_LE(status.size(), voxmark::kStatusCharacters + 40);
    if (std::string(c.function) == "long_error") {
      EXPECT_TRUE(text.contains("\n...\n\n(The message has ")) << text.right(200).toStdString();
      EXPECT_TRUE(text.endsWith(" characters; the whole text is in the log.)")) << text.right(200).toStdString();
    }
  }
  QLoggingCategory::setFilterRules(QString());
}

}  // namespace test_window_hostile_loaders
