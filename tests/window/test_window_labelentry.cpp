// Label maps entering the workbench window: every road (label-map file, dropped file,
// companion file, custom label loader, workspace variable) makes an 8-bit map that later edits
// reach, or refuses the map by name and value range; files that hold no maps, or only arrays
// at their top level; and the selected-row marker after a workspace import.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_labelentry {

namespace {

constexpr std::int64_t F = 2, D = 4, W = 3;
constexpr std::int64_t kVoxel = 5;  // frame 0, row 1, column 2

/// Points the window at the volume "scan.tif" of `dir` with the companion `mask` (may be empty).
void setVolumeFiles(WorkbenchWindowClass& w, const QTemporaryDir& dir, const QString& mask) {
  const QString path = dir.filePath("scan.tif");
  if (!QFile::exists(path)) FileIO::write_volume_data(path, nd::Array::full<std::uint8_t>({F, D, W}, 7));
  setFileSet(w, {path}, {mask});
}

/// A (F, D, W) map of element type T, zero except `value` at kVoxel.
template <class T> nd::Array mapWith(T value) {
  nd::Array a = nd::Array::zeros(nd::dtype_v<T>, {F, D, W});
  a.data<T>()[kVoxel] = value;
  return a;
}

const char kLoaderScript[] =
    "import numpy as np\n"
    "def good(path):\n"
    "    a = np.zeros((2, 4, 3))\n"
    "    a[0, 1, 2] = 2\n"
    "    return a\n"
    "def bad(path):\n"
    "    a = np.zeros((2, 4, 3))\n"
    "    a[0, 1, 2] = np.nan\n"
    "    a[1, 0, 0] = 2\n"
    "    return a\n";

/// An application context with a workspace.
struct WorkspaceHost {
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  WorkspaceHost() { ctx.register_component("workspace_manager", &manager); }
};

/// One road into the map set. `enter` brings a good map (value 2 at kVoxel) or a bad one into
/// a window whose volume is loaded (the volume-load roads load the volume themselves).
struct Road {
  const char* name;
  bool with_volume_load;
  std::function<void(WorkbenchWindowClass&, QTemporaryDir&, bool bad)> enter;
  QString stored_name;  // the map's name in the set after a good entry
  QString refusal;      // the message for the bad map
};

QString refusal(const char* map, const char* type, const char* range) {
  return QStringLiteral("Label map '%1' (%2) cannot be used: %3. A label map holds whole numbers from 0 to 255.")
      .arg(map, type, range);
}

std::vector<Road> roads() {
  auto openFile = [](WorkbenchWindowClass& w, const QString& file) {
    w.dialogs().getOpenFileNames = [file](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
    w.onLoadLabelMap();
  };
  return {
      {"Load Label Map with a float64 record", false,
       [openFile](WorkbenchWindowClass& w, QTemporaryDir& dir, bool bad) {
         const QString file = dir.filePath("maps.kvd");
         const nd::Array map = mapWith<double>(bad ? 2.5 : 2.0);
         FileIO::write_kvd_file(file, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Float", map}}}}}});
         openFile(w, file);
       },
       "Float", refusal("Float", "float64", "its values range from 0 to 2.5 and include the fraction 2.5")},
      {"Load Label Map with a 16-bit TIFF", false,
       [openFile](WorkbenchWindowClass& w, QTemporaryDir& dir, bool bad) {
         const QString file = writeVolumeFile(dir, "maps.tif", mapWith<std::uint16_t>(bad ? 300 : 2));
         openFile(w, file);
       },
       "Default_1", refusal("Default", "uint16", "its values range from 0 to 300")},
      {"dropped .mat file with int32 maps", false,
       [](WorkbenchWindowClass& w, QTemporaryDir& dir, bool bad) {
         const QString file = dir.filePath("dropped.mat");
         FileIO::write_mat_file(file, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Ints", mapWith<std::int32_t>(bad ? -1 : 2)}}}}}});
         w._load_dropped_files({file});
       },
       "Ints", refusal("Ints", "int32", "its values range from -1 to 0")},
      {"companion file with int64 maps", true,
       [](WorkbenchWindowClass& w, QTemporaryDir& dir, bool bad) {
         const QString file = dir.filePath("scan_lmp.kvd");
         FileIO::write_kvd_file(file, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Companion", mapWith<std::int64_t>(bad ? 256 : 2)}}}}}});
         setVolumeFiles(w, dir, file);
         w.loadVolumeData(0);
       },
       "Companion", refusal("Companion", "int64", "its values range from 0 to 256")},
      {"custom label loader returning numpy's default type", true,
       [](WorkbenchWindowClass& w, QTemporaryDir& dir, bool bad) {
         const QString script = dir.filePath("labelloaders.py");
         if (!QFile::exists(script)) {
           EXPECT_TRUE(writeFile(script, kLoaderScript));
         }
         voxmark::LoaderSettings settings = loaderSettings(dir.path());
         settings.label_loader = {"labelloaders", bad ? "bad" : "good"};
         w.session().setLoaderSettings(settings);
         setVolumeFiles(w, dir, QString());
         w.loadVolumeData(0);
       },
       "Default", refusal("Default", "float64", "its values range from 0 to 2 and include NaN")},
      {"workspace int64 variable taken as label data", false,
       [host = std::make_shared<WorkspaceHost>()](WorkbenchWindowClass& w, QTemporaryDir&, bool bad) {
         host->manager.get_workspace_data().set("seg", mapWith<std::int64_t>(bad ? -5 : 2));
         w.app_context = &host->ctx;
         w._load_workspace_variable("seg");  // int64: asked, answered "Label data"
       },
       "seg", refusal("seg", "int64", "its values range from -5 to 0")},
  };
}

}  // namespace

namespace {

/// Brings a good map in by `road`, then checks that the map is 8-bit and that a B-scan stroke
/// and an en-face edit both reach it.
void expectEditsReachTheMapEnteredBy(const Road& road) {
  QTemporaryDir dir;
  Shell shell;
  auto w = built(shell);
  DialogRecorder boxes;
  boxes.answer = "Label data";
  w->dialogs().runDialog = boxes.runner();
  if (!road.with_volume_load) {
    setVolumeFiles(*w, dir, QString());
    ASSERT_TRUE(w->loadVolumeData(0));
  }
  road.enter(*w, dir, false);
  ASSERT_TRUE(w->session().images().volume.valid());
  ASSERT_EQ(w->_current_map_name(), road.stored_name);
  ASSERT_EQ(currentMap(*w).dtype(), nd::DType::u8);
  EXPECT_EQ(currentMap(*w).shape(), (nd::Shape{F, D, W}));
  EXPECT_EQ(currentMap(*w).get_i64(kVoxel), 2);

  // a B-scan stroke on frame 1 reaches the map
  nd::Array stroke = currentMap(*w).copy();
  stroke.data<std::uint8_t>()[(1 * D + 2) * W + 1] = 5;
  EXPECT_NO_THROW(w->onLabelVolumeChanged(stroke, QList<int>{1}));
  EXPECT_EQ(currentMap(*w).get_i64((1 * D + 2) * W + 1), 5);

  // an en-face edit of frame 0, column 0 is written back over every row
  w->session().boundary().slab.reset();
  w->session().boundary().useSlab = false;
  w->session().boundary().top = 0;
  w->session().boundary().bottom = D;
  editEnface(*w, 0, 0, 7, 7);
  EXPECT_EVENTUALLY(currentMap(*w).get_i64(3 * W) == 7, 10000);
  for (std::int64_t r = 0; r < D; ++r) EXPECT_EQ(currentMap(*w).get_i64(r * W), 7) << "row " << r;
  EXPECT_EQ(currentMap(*w).get_i64(kVoxel), 2);
  EXPECT_TRUE(boxes.titles.isEmpty() || boxes.titles == QStringList{"Select Data Type"})
      << boxes.titles.join("|").toStdString();
}

}  // namespace

TEST(WindowLabelEntry, MapsOfAnyElementTypeEnterAs8BitAndEditsReachThem) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    expectEditsReachTheMapEnteredBy(road);
  }
}

TEST(WindowLabelEntry, MapsWhoseValuesCannotBeLabelsAreRefusedByNameAndRange) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    QTemporaryDir dir;
    Shell shell;
    auto w = built(shell);
    DialogRecorder boxes;
    boxes.answer = "Label data";
    w->dialogs().runDialog = boxes.runner();
    if (!road.with_volume_load) {
      setVolumeFiles(*w, dir, QString());
      ASSERT_TRUE(w->loadVolumeData(0));
      (*w->session().labelMaps().maps)["Default"].as_array().data<std::uint8_t>()[0] = 9;
    }
    road.enter(*w, dir, true);
    if (road.with_volume_load) {
      // The map comes with the volume: the volume opens without it, with its empty "Default"
      // map, and one box says why.
      ASSERT_TRUE(w->session().images().volume.valid());
      EXPECT_EQ(mapNames(*w), QStringList{"Default"});
      EXPECT_EQ(currentMap(*w).get_i64(kVoxel), 0);
      ASSERT_EQ(boxes.titles, QStringList{"Label Map Not Loaded"});
      EXPECT_TRUE(boxes.texts[0].contains(road.refusal)) << boxes.texts[0].toStdString();
    } else {
      // A file's refusal also names the file: the reason is part of the box's text.
      EXPECT_TRUE(std::any_of(boxes.texts.begin(), boxes.texts.end(),
                              [&](const QString& t) { return t.contains(road.refusal); }))
          << boxes.texts.join("|").toStdString();
      EXPECT_EQ(mapNames(*w), QStringList{"Default"});
      EXPECT_EQ(w->_current_map_name(), "Default");
      EXPECT_EQ(currentMap(*w).get_i64(0), 9);
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// A file whose record holds no maps loads nothing: the user is told so, naming the file, and
// the maps, the current map, the notes and the unsaved flag stay; no "Loaded" report follows.
TEST(WindowLabelEntry, FileWhoseRecordHoldsNoMapsKeepsTheCurrentMap) {
  QTemporaryDir dir;
  Shell shell;
  auto w = built(shell);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  setVolumeFiles(*w, dir, QString());
  ASSERT_TRUE(w->loadVolumeData(0));
  w->dialogs().getTextInput = [](QWidget*, const QString&, const QString&, const QString&) {
    return std::optional<QString>("Vessels");
  };
  w->onAddLabelMap();
  ASSERT_EQ(w->_current_map_name(), "Vessels");  // the last row

  w->session().setDirty(false);  // as after a save
  w->session().labelMaps().notes = "as before";
  w->statusbar->showMessage("before");

  auto* tree = w->label_panel_form->treeWidget_maps;
  const struct {
    const char* name;
    nd::Dict content;
  } files[] = {
      {"empty.kvd", nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{}}, {"notes", "reviewed"}}}}},
      {"empty.mat", nd::Dict{{"voxmark", nd::Dict{{"maps", nd::Dict{}}, {"notes", "reviewed"}}}}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    boxes.clear();
    const QString file = dir.filePath(f.name);
    if (file.endsWith(".mat"))
      FileIO::write_mat_file(file, f.content);
    else
      FileIO::write_kvd_file(file, f.content);
    w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
    w->onLoadLabelMap();

    EXPECT_EQ(boxes.titles, QStringList{"Warning"});
    EXPECT_EQ(boxes.texts, QStringList{"The selected file holds no label maps; nothing was loaded.\n\nFile: " + file});
    EXPECT_EQ(mapNames(*w), (QStringList{"Default", "Vessels"}));
    EXPECT_EQ(tree->selectedMapName(), QString("Vessels"));
    EXPECT_EQ(tree->topLevelItem(1)->icon(0).cacheKey(), tree->selected_icon.cacheKey());
    EXPECT_EQ(w->session().labelMaps().notes, "as before");
    EXPECT_FALSE(w->session().isDirty());
    EXPECT_EQ(w->statusbar->currentMessage(), "before");
  }
  boxes.clear();
  // strokes still reach the current map
  nd::Array stroke = nd::Array::zeros(nd::DType::u8, {F, D, W});
  stroke.data<std::uint8_t>()[kVoxel] = 4;
  EXPECT_NO_THROW(w->onLabelVolumeChanged(stroke, QList<int>{0}));
  EXPECT_EQ(w->session().labelMaps().maps->at("Vessels").as_array().get_i64(kVoxel), 4);
  EXPECT_EQ(w->session().labelMaps().maps->at("Default").as_array().get_i64(kVoxel), 0);
  EXPECT_TRUE(boxes.titles.isEmpty());
}

TEST(WindowLabelEntry, ArraysAtTheTopLevelOfAFileAreNoLabelMaps) {
  nd::Array oct = nd::Array::zeros(nd::DType::u16, {F, D, W});
  for (std::int64_t i = 0; i < oct.size(); ++i) oct.data<std::uint16_t>()[i] = std::uint16_t(100 + 17 * i);
  const struct {
    const char* file;
    nd::Dict content;
  } cases[] = {
      {"volume.mat", nd::Dict{{"oct", oct}}},
      {"volume.kvd", nd::Dict{{"volume", oct}, {"other", nd::Array::zeros(nd::DType::u8, {F, D, W})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QTemporaryDir dir;
    Shell shell;
    auto w = built(shell);
    DialogRecorder boxes;
    w->dialogs().runDialog = boxes.runner();
    setVolumeFiles(*w, dir, QString());
    ASSERT_TRUE(w->loadVolumeData(0));
    const QString file = dir.filePath(c.file);
    if (QString(c.file).endsWith(".mat"))
      FileIO::write_mat_file(file, c.content);
    else
      FileIO::write_kvd_file(file, c.content);
    w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
    w->onLoadLabelMap();
    EXPECT_EQ(boxes.texts, QStringList{"No valid label map data found in the selected file.\n\nFile: " + file});
    EXPECT_EQ(mapNames(*w), QStringList{"Default"});
  }
}

TEST(WindowLabelEntry, WorkspaceImportMarksTheSelectedRow) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  w->_load_volume_from_array("scan", nd::Array::full<float>({F, D, W}, 1.5f));
  ASSERT_TRUE(w->session().images().volume.valid());
  w->_load_label_from_array("seg", mapWith<std::uint8_t>(3));
  w->_load_label_from_array("seg", mapWith<std::uint8_t>(4));

  auto* tree = w->label_panel_form->treeWidget_maps;
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  EXPECT_EQ(tree->selectedMapName(), QString("seg_1"));
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    const QIcon& marker = row == 2 ? tree->selected_icon : tree->default_icon;
    EXPECT_EQ(tree->topLevelItem(row)->icon(0).cacheKey(), marker.cacheKey());
  }
  EXPECT_EQ(w->_current_map_name(), "seg_1");
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->labelVolumeData().get_i64(kVoxel), 4);
  EXPECT_TRUE(boxes.titles.isEmpty());
}

}  // namespace test_window_labelentry
