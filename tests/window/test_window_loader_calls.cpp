// The window's calls of the user's loader functions run off the GUI thread: a loader that loops
// or sleeps shows the busy dialog, its Cancel stops the script, no result of it is used, and the
// window goes on working with the next loader.
#include <gtest/gtest.h>

#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include "busy_dialog_canceller.h"
#include "pyloader/errors.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using testutil::BusyDialogCanceller;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_loader_calls {

namespace {

const char* const kLoaders =
    "import time\n"
    "import numpy as np\n"
    "def volume(path):\n"
    "    return np.arange(24, dtype=np.uint8).reshape(2, 3, 4)\n"
    "def labels(path, app_name='voxmark'):\n"
    "    return ({'Mine': np.full((2, 3, 4), 7, np.uint8)}, app_name)\n"
    "def spin(path, app_name='voxmark'):\n"
    "    while True:\n"
    "        pass\n"
    "def nap(path, app_name='voxmark'):\n"
    "    time.sleep(1000)\n"
    "    return np.zeros((2, 3, 4), np.uint8)\n";

}  // namespace

TEST(WindowLoaderCalls, CancelledLoadersLeaveNoResultAndTheNextLoadWorks) {
  QTemporaryDir dir;
  ASSERT_TRUE(writeFile(dir.filePath("myloaders.py"), kLoaders));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());

  Shell shell;
  auto w = built(shell);
  setFileSet(*w, {dir.filePath("scan.oct")}, {dir.filePath("scan_labels.bin")});

  struct Case {
    const char* data;
    const char* label;
    const char* busy;  // the function the dialog names
  };
  const Case cases[] = {{"spin", "default", "spin"},
                        {"nap", "default", "nap"},
                        {"volume", "spin", "spin"},
                        {"volume", "nap", "nap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " / " + c.label);
    settings.data_loader = {"myloaders", c.data};
    settings.label_loader = std::string(c.label) == "default" ? voxmark::LoaderRef{}
                                                              : voxmark::LoaderRef{"myloaders", c.label};
    w->session().setLoaderSettings(settings);
    // The window's own events go on while the script runs.
    bool window_event = false;
    QTimer::singleShot(0, w.get(), [&] { window_event = true; });
    BusyDialogCanceller canceller;
    EXPECT_FALSE(w->loadVolumeData(0));
    ASSERT_EQ(canceller.seen.size(), 1u);
    const auto& seen = canceller.seen.front();
    EXPECT_EQ(seen.title, "Loader Script");
    EXPECT_EQ(seen.label, QString("Running loader myloaders.%1...").arg(c.busy));
    EXPECT_EQ(seen.minimum, 0);
    EXPECT_EQ(seen.maximum, 0);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_TRUE(window_event);
    EXPECT_FALSE(w->session().images().volume.valid());
    EXPECT_FALSE(w->session().labelMaps().maps.has_value());
    EXPECT_TRUE(w->statusbar->currentMessage().contains("cancelled")) << w->statusbar->currentMessage().toStdString();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }

  // A file read through the custom loader for the OCTA panel: the cancel reaches the caller.
  settings.data_loader = {"myloaders", "nap"};
  settings.label_loader = {};
  w->session().setLoaderSettings(settings);
  {
    BusyDialogCanceller canceller;
    EXPECT_THROW(w->_load_volume_array_from_path(dir.filePath("scan.octa"), "Select OCTA Data Field"),
                 pyloader::Cancelled);
    EXPECT_EQ(canceller.seen.size(), 1u);
  }

  // The interpreter and the window go on: normal loaders return their data.
  settings.data_loader = {"myloaders", "volume"};
  settings.label_loader = {"myloaders", "labels"};
  w->session().setLoaderSettings(settings);
  ASSERT_TRUE(w->loadVolumeData(0));
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 3, 4}));
  EXPECT_EQ(w->session().images().volume.get_i64(23), 23);
  ASSERT_TRUE(w->session().labelMaps().maps.has_value());
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Mine"});
  EXPECT_EQ(w->session().labelMaps().maps->at("Mine").as_array().get_i64(0), 7);
  EXPECT_EQ(w->session().labelMaps().notes, "Voxmark");
}

// An entry without a label-map file asks the label loader with an empty path; a loader written
// for real files fails on it, and the volume loads all the same, without maps (it failed the
// whole load).
TEST(WindowLoaderCalls, AnEntryWithoutALabelMapFileDoesNotCallTheLabelLoader) {
  QTemporaryDir dir;
  ASSERT_TRUE(writeFile(dir.filePath("strict.py"),
                        "import numpy as np\n"
                        "def volume(path):\n"
                        "    return np.arange(24, dtype=np.uint8).reshape(2, 3, 4)\n"
                        "def labels(path, app_name='voxmark'):\n"
                        "    return ({'Read': np.load(path)}, '')\n"));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  settings.data_loader = {"strict", "volume"};
  settings.label_loader = {"strict", "labels"};
  Shell shell;
  auto w = built(shell);
  setFileSet(*w, {dir.filePath("scan.oct")}, {QString()});
  w->session().setLoaderSettings(settings);
  ASSERT_TRUE(w->loadVolumeData(0)) << w->statusbar->currentMessage().toStdString();
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 3, 4}));
  ASSERT_TRUE(w->session().labelMaps().maps.has_value());
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
}

// A label loader that fails on the volume's label-map file costs the maps, never the volume: the
// volume opens with its empty "Default" map, and one box names the map file and the loader's
// error instead of blaming the volume file.
TEST(WindowLoaderCalls, ALabelLoaderThatFailsOnTheMapFileLeavesTheMapsOutAndTheVolumeOpens) {
  QTemporaryDir dir;
  ASSERT_TRUE(writeFile(dir.filePath("strict.py"),
                        "import numpy as np\n"
                        "def volume(path):\n"
                        "    return np.arange(24, dtype=np.uint8).reshape(2, 3, 4)\n"
                        "def labels(path, app_name='voxmark'):\n"
                        "    return ({'Read': np.load(path)}, '')\n"));
  const QString companion = dir.filePath("scan_lmp.tiff");
  ASSERT_TRUE(writeFile(companion, "not a numpy file"));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  settings.data_loader = {"strict", "volume"};
  settings.label_loader = {"strict", "labels"};
  Shell shell;
  auto w = built(shell);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  setFileSet(*w, {dir.filePath("scan.npy")}, {companion});
  w->session().setLoaderSettings(settings);
  ASSERT_TRUE(w->loadVolumeData(0)) << w->statusbar->currentMessage().toStdString();
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 3, 4}));
  ASSERT_TRUE(w->session().labelMaps().maps.has_value());
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
  ASSERT_EQ(boxes.titles, QStringList{"Label Map Not Loaded"});
  const QString& text = boxes.texts[0];
  EXPECT_TRUE(text.startsWith("Could not load the label maps from:\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("scan_lmp.tiff")) << text.toStdString();
  EXPECT_FALSE(text.contains("scan.npy")) << text.toStdString();
  EXPECT_TRUE(text.contains("The label loader \"labels\" (script strict.py) failed: ValueError: Cannot load file containing pickled data")) << text.toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace test_window_loader_calls
