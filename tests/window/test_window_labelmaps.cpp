// Label maps of the workbench window: saving them to files and reading them back, the map set
// (new maps, deletion), loading label-map files, saving to the workspace and adding labels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <limits>

#include "plotkit/ImageItem.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreateDialog.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/core/label_catalogue.h"
#include "zolvix_ext_voxmark/core/label_values.h"
#include "zolvix_ext_voxmark/ui/bind/map_list_binding.h"
#include "zolvix_ext_voxmark/utils/fs_locations.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_labelmaps {

namespace {

/// A window with a (frames, 4, 3) volume "scan.tif" loaded from `dir`.
std::unique_ptr<WorkbenchWindowClass> loadedWindow(Shell& shell, QTemporaryDir& dir, std::int64_t frames = 2) {
  auto w = built(shell);
  EXPECT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", nd::Array::full<std::uint8_t>({frames, 4, 3}, 7))));
  return w;
}

nd::Array filledMap(std::int64_t frames, std::uint8_t value) {
  return nd::Array::full<std::uint8_t>({frames, 4, 3}, value);
}

/// Adds a map through the prompt, answering with `name`.
void addMap(WorkbenchWindowClass& w, const QString& name) {
  w.dialogs().getTextInput = [name](QWidget*, const QString&, const QString&, const QString&) {
    return std::optional<QString>(name);
  };
  w.onAddLabelMap();
}

}  // namespace

TEST(WindowLabelMaps, SaveAsWritesEveryFormatAndReadsBackInOrder) {
  struct Case {
    const char* typed;
    const char* filter;
    const char* written;
  };
  const Case cases[] = {
      {"out", "TIFF Files (*.tiff *.tif)", "out.tiff"},
      {"out.tif", "TIFF Files (*.tiff *.tif)", "out.tif"},
      {"out.MAT", "TIFF Files (*.tiff *.tif)", "out.MAT"},
      {"x.tiff", "MAT Files (*.mat)", "x.tiff.mat"},
      {"y.tiff", "KVD Files (*.kvd)", "y.tiff.kvd"},
      {"z.kvd", "All Files (*)", "z.kvd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    QTemporaryDir dir;
    Shell shell;
    auto w = loadedWindow(shell, dir);
    addMap(*w, "Vessels");
    w->session().labelMaps().maps->set("Default", nd::Value(filledMap(2, 3)));
    w->session().labelMaps().maps->set("Vessels", nd::Value(filledMap(2, 9)));
    w->session().labelMaps().notes = "checked";
    QString start;
    w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString& s, const QString&, QString* filter) {
      start = s;
      *filter = c.filter;
      return dir.filePath(c.typed);
    };
    DialogRecorder boxes;
    w->dialogs().runDialog = boxes.runner();
    w->onSaveAs();
    EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join("; ").toStdString();
    EXPECT_TRUE(start.endsWith("scan_lmp.tiff")) << start.toStdString();
    const QString written = dir.filePath(c.written);
    ASSERT_TRUE(QFile::exists(written));
    // Every format reads back with both maps in order and the notes.
    const zolvix::LabelMapFile back = FileIO::read_label_map(written, "Voxmark");
    ASSERT_TRUE(back.maps);
    EXPECT_EQ(back.maps->keys(), (std::vector<std::string>{"Default", "Vessels"}));
    EXPECT_EQ(back.maps->at("Default").as_array().get_i64(0), 3);
    EXPECT_EQ(back.maps->at("Vessels").as_array().shape(), (nd::Shape{2, 4, 3}));
    EXPECT_EQ(back.maps->at("Vessels").as_array().get_i64(5), 9);
    EXPECT_EQ(back.notes, "checked");
    const QString lower = written.toLower();
    if (lower.endsWith(".mat") || lower.endsWith(".kvd")) {
      const std::optional<nd::Dict> tagged =
          lower.endsWith(".mat") ? FileIO::read_mat_file(written) : FileIO::read_kvd_file(written);
      ASSERT_TRUE(tagged);
      const nd::Dict& record = tagged->at("label").as_dict();
      EXPECT_EQ(record.keys(), (std::vector<std::string>{"maps", "labels", "notes"}));
      EXPECT_FALSE(record.at("labels").as_list().empty());
    } else {
      const zolvix::StackImage stack = FileIO::read_stack_image_file(written);
      EXPECT_EQ(stack.stack.shape(), (nd::Shape{4, 4, 3}));
      const nd::Dict& d = stack.description.as_dict();
      EXPECT_EQ(d.keys(), (std::vector<std::string>{"notes", "map_names", "total_maps", "original_depth", "app_name"}));
      EXPECT_EQ(d.at("total_maps").as_int(), 2);
      EXPECT_EQ(d.at("original_depth").as_int(), 2);
      EXPECT_EQ(d.at("app_name").as_text(), "voxmark");
    }
  }
}

TEST(WindowLabelMaps, SaveAsRefusesWithoutDataAndAsksBeforeReplacingACompletedName) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  bool asked = false;
  w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString* filter) {
    asked = true;
    *filter = "TIFF Files (*.tiff *.tif)";
    return dir.filePath("kept");
  };
  // the completed name exists: the box is answered "No", the file stays
  const QString existing = dir.filePath("kept.tiff");
  ASSERT_TRUE(writeFile(existing, "old"));
  w->onSaveAs();
  EXPECT_TRUE(asked);
  ASSERT_EQ(boxes.titles.size(), 1);
  EXPECT_EQ(boxes.titles[0], "Confirm Overwrite");
  QFile f(existing);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("old"));

  // a writer failure (the folder does not exist) after a save that succeeded: the box reports
  // it, and the status bar no longer tells of the save before
  boxes.titles.clear();
  w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString* filter) {
    *filter = "MAT Files (*.mat)";
    return dir.filePath("saved.mat");
  };
  w->onSaveAs();
  ASSERT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join("; ").toStdString();
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Saved label map to "));
  const QString missing = dir.filePath("missing/sub/out.mat");
  w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString* filter) {
    asked = true;
    *filter = "MAT Files (*.mat)";
    return missing;
  };
  w->onSaveAs();
  EXPECT_EQ(boxes.titles, QStringList{"Save Error"});
  ASSERT_FALSE(boxes.texts.isEmpty());
  EXPECT_TRUE(boxes.texts.last().startsWith("Failed to save label map:\n"));
  EXPECT_EQ(w->statusbar->currentMessage(), "Failed to save label map to " + missing);

  // an empty map set and no volume are refused before the dialog
  asked = false;
  boxes.titles.clear();
  w->session().labelMaps().maps = nd::Dict{};
  w->onSaveAs();
  w->session().images().volume = nd::Array();
  w->onSaveAs();
  EXPECT_FALSE(asked);
  EXPECT_EQ(boxes.titles, (QStringList{"No Labels", "No Data"}));
}

TEST(WindowLabelMaps, QuickSaveWritesCompanionNamesIntoTheSaveFolder) {
  QTemporaryDir dir, out;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  w->session().volumeSet().saveFolder = out.path();
  w->onSaveCurrentMap(false);
  w->onSaveCurrentMap(true);
  for (const char* name : {"scan_lmp.tiff", "scan_lmp.kvd"}) {
    const zolvix::LabelMapFile back = FileIO::read_label_map(out.filePath(name), "Voxmark");
    ASSERT_TRUE(back.maps) << name;
    EXPECT_EQ(back.maps->keys(), std::vector<std::string>{"Default"});
  }
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Saved label map to "));
}

TEST(WindowLabelMaps, SavesIncludeAnEnfaceEditWhoseWriteBackIsStillPending) {
  QTemporaryDir dir, out;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  w->session().volumeSet().saveFolder = out.path();
  // paint (frame 1, column 2) with 7 on the en-face panel, as a stroke leaves it
  editEnface(*w, 1, 2, 7, 7);
  ASSERT_TRUE(w->session().writeBack().pending());
  w->onSaveCurrentMap(true);  // before the write-back timer fired
  EXPECT_FALSE(w->session().writeBack().pending());
  const zolvix::LabelMapFile back = FileIO::read_label_map(out.filePath("scan_lmp.kvd"), "Voxmark");
  ASSERT_TRUE(back.maps);
  const nd::Array& map = back.maps->at("Default").as_array();
  EXPECT_EQ(map.get_i64((1 * 4 + 0) * 3 + 2), 7);  // frame 1, row 0, column 2
  EXPECT_EQ(map.get_i64((0 * 4 + 0) * 3 + 2), 0);
  EXPECT_EQ(w->session().labelMaps().maps->at("Default").as_array().get_i64((1 * 4 + 0) * 3 + 2), 7);
}

// A save waits for the write-back but runs nothing else queued for the window: a dropped file
// whose load was queued just before loads after the save, never in its middle. A result that
// was finished but not yet delivered is stored exactly once.
TEST(WindowLabelMaps, ASaveWaitsForTheWriteBackWithoutRunningOtherQueuedCalls) {
  QTemporaryDir dir, out;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  w->session().volumeSet().saveFolder = out.path();
  editEnface(*w, 1, 2, 7, 7);
  w->session().writeBack().process();  // the worker starts now
  const QPointer<voxmark::EnfaceSyncWorker> worker = w->session().writeBack().worker;
  ASSERT_NE(worker, nullptr);
  worker->wait();  // finished, its result still queued
  int singleShots = 0, invoked = 0;
  QTimer::singleShot(0, w.get(), [&] { ++singleShots; });
  QMetaObject::invokeMethod(w.get(), [&] { ++invoked; }, Qt::QueuedConnection);
  QSignalSpy stored(&w->session().writeBack(), &voxmark::session::EnfaceWriteBack::applied);

  w->onSaveCurrentMap(true);
  EXPECT_EQ(singleShots, 0);
  EXPECT_EQ(invoked, 0);
  EXPECT_EQ(stored.count(), 1);
  const zolvix::LabelMapFile back = FileIO::read_label_map(out.filePath("scan_lmp.kvd"), "Voxmark");
  ASSERT_TRUE(back.maps);
  EXPECT_EQ(back.maps->at("Default").as_array().get_i64((1 * 4 + 0) * 3 + 2), 7);

  // The queued calls run once the event loop turns; the worker's own queued result (delivered
  // before the worker is deleted) is not stored a second time.
  EXPECT_EVENTUALLY(singleShots == 1 && invoked == 1 && worker.isNull(), 5000);
  EXPECT_EQ(stored.count(), 1);
  EXPECT_FALSE(w->session().writeBack().pending());
}

TEST(WindowLabelMaps, AddingAndDeletingMapsKeepsTheCompanionsInStep) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir, 3);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  addMap(*w, "A");
  addMap(*w, "B");
  addMap(*w, "Default");  // duplicate: refused
  EXPECT_EQ(boxes.texts, QStringList{"The label map name 'Default' already exists!"});
  EXPECT_EQ(mapNames(*w), (QStringList{"Default", "A", "B"}));
  EXPECT_EQ(w->_current_map_name(), "B");
  const nd::Array& b = w->session().labelMaps().maps->at("B").as_array();
  EXPECT_EQ(b.shape(), (nd::Shape{3, 4, 3}));
  EXPECT_EQ(w->session().labelMaps().enfaces->at("B").as_array().shape(), (nd::Shape{3, 3}));
  // an en-face undo right after adding it leaves the new map empty
  w->onLabelEnfaceChanged({}, {}, -1, {});
  w->session().writeBack().flush();
  for (std::int64_t i = 0; i < b.size(); ++i) ASSERT_EQ(b.data<std::uint8_t>()[i], 0) << i;

  // delete the selected middle map through the list: the next one becomes current
  auto* tree = w->label_panel_form->treeWidget_maps;
  tree->setSelectedItem(1);
  ASSERT_EQ(w->_current_map_name(), "A");
  tree->setListData({"Default", "B"});
  tree->setSelectedItem(1);
  w->onMapItemDeleted({}, "A");
  EXPECT_EQ(mapNames(*w), (QStringList{"Default", "B"}));
  EXPECT_EQ(w->_current_map_name(), "B");
  for (const nd::Dict* d : {&*w->session().labelMaps().enfaces, &w->session().labelMaps().syncedEnfaces})
    for (const std::string& k : d->keys()) EXPECT_TRUE(w->session().labelMaps().maps->contains(k)) << k;
  for (const auto& [name, undo] : w->session().labelMaps().undos)
    EXPECT_TRUE(w->session().labelMaps().maps->contains(name.toStdString())) << name.toStdString();

  // a map added again under a deleted name starts empty
  w->session().labelMaps().maps->set("B", nd::Value(nd::Array::full<std::uint8_t>({3, 4, 3}, 5)));
  tree->setSelectedItem(0);
  w->onMapItemDeleted({}, "B");
  tree->setListData({"Default"});
  addMap(*w, "B");
  EXPECT_EQ(w->session().labelMaps().maps->at("B").as_array().get_i64(0), 0);
}

TEST(WindowLabelMaps, TheSessionsCurrentMapIsTheListsSelectedRow) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir, 3);
  voxmark::session::LabelMapSet& maps = w->session().labelMaps();
  EXPECT_EQ(maps.current(), "Default");  // a load selects the first map
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  addMap(*w, "A");
  addMap(*w, "B");
  EXPECT_EQ(maps.current(), "B");
  auto* tree = w->label_panel_form->treeWidget_maps;
  tree->setSelectedItem(1);
  EXPECT_EQ(maps.current(), "A");
  // No row selected: no current map, although the list's notice names row 0.
  tree->clearSelection();
  EXPECT_EQ(maps.current(), "");
  EXPECT_THROW(w->_current_map_name(), std::runtime_error);
  tree->setSelectedItem(2);
  EXPECT_EQ(maps.current(), "B");
  // Refilled from the session, the list keeps the current map's row selected.
  w->_map_list_binding->showMaps(/*markRow=*/true);
  EXPECT_EQ(maps.current(), "B");
  EXPECT_EQ(tree->selectedMapName(), "B");
  // Deleting the selected map through the list makes its successor current.
  tree->setSelectedItem(1);
  tree->runMessageBox = [](QMessageBox&) { return int(QMessageBox::Yes); };
  tree->onLabelRemove(1);
  EXPECT_EQ(mapNames(*w), (QStringList{"Default", "B"}));
  EXPECT_EQ(maps.current(), "B");
  EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(" | ").toStdString();
}

TEST(WindowLabelMaps, AddingSwitchingAndLoadingNameTheCurrentMapOnceAndTheViewsFollow) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir, 3);
  const QString again = writeVolumeFile(dir, "again.tif", nd::Array::full<std::uint8_t>({3, 4, 3}, 5));
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  QStringList heard;
  int volumes = 0;
  QObject::connect(&w->session().labelMaps(), &voxmark::session::LabelMapSet::currentMapChanged,
                   [&](const QString& name) { heard << name; });
  QObject::connect(&w->session(), &voxmark::session::Session::volumeChanged, [&] { ++volumes; });
  auto* tree = w->label_panel_form->treeWidget_maps;
  const struct Case {
    const char* what;
    std::function<void()> act;
    QStringList heard;  // the current maps the views are told of, in order (never none)
    int volumes;
    QString current;
  } cases[] = {
      {"add a map", [&] { addMap(*w, "A"); }, {"A"}, 0, "A"},
      {"click another map", [&] { tree->setCurrentItem(tree->topLevelItem(0)); }, {"Default"}, 0, "Default"},
      {"click it back", [&] { tree->setCurrentItem(tree->topLevelItem(1)); }, {"A"}, 0, "A"},
      // A load settles its volume before the views hear of it, once.
      {"load a volume", [&] { ASSERT_TRUE(loadVolumeFile(*w, again)); }, {"Default"}, 1, "Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    volumes = 0;
    c.act();
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(volumes, c.volumes);
    ASSERT_EQ(w->session().labelMaps().current(), c.current);
    EXPECT_EQ(tree->selectedMapName(), c.current);
    // Every view shows the current map: the B-scan canvases edit its own buffer, the en-face
    // panel shows its label en-face.
    const nd::Array& map = mapOf(*w, c.current.toStdString());
    for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) {
      EXPECT_TRUE(plot->labelVolumeData().shares_buffer(map));
      EXPECT_EQ(plot->labelVolumeData().raw(), map.raw());
    }
    const nd::Array shown = w->_downsample_enface_label_from_plot(w->_enface_plot()->labelImageData);
    const nd::Array& enface = w->session().labelMaps().enfaces->at(c.current.toStdString()).as_array();
    ASSERT_EQ(shown.shape(), enface.shape());
    for (std::int64_t i = 0; i < enface.size(); ++i) ASSERT_EQ(shown.get_i64(i), enface.get_i64(i)) << i;
  }
  EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(" | ").toStdString();
}

TEST(WindowLabelMaps, LoadingAFileAppendsItsMapsUnderUniqueNames) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  // A record whose maps clash with the window's names, plus a 2-D map of (frames, width)
  nd::Dict maps{{"Default", nd::Value(filledMap(2, 4))},
                {"Default_1", nd::Value(filledMap(2, 5))},
                {"Flat", nd::Value(nd::Array::full<std::uint8_t>({2, 3}, 6))}};
  const QString file = dir.filePath("maps.kvd");
  FileIO::write_kvd_file(file, nd::Dict{{"label", nd::Value(nd::Dict{{"maps", nd::Value(maps)},
                                                                      {"notes", nd::Value("from file")}})}});
  w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) {
    return QStringList{file};
  };
  w->onLoadLabelMap();
  EXPECT_EQ(mapNames(*w), (QStringList{"Default", "Default_1", "Default_1_1", "Flat"}));
  EXPECT_EQ(w->_current_map_name(), "Default_1");
  EXPECT_EQ(w->session().labelMaps().maps->at("Default_1").as_array().get_i64(0), 4);
  const nd::Array& flat = w->session().labelMaps().maps->at("Flat").as_array();
  EXPECT_EQ(flat.shape(), (nd::Shape{2, 4, 3}));
  EXPECT_EQ(flat.get_i64(2 * 4 * 3 - 1), 6);
  EXPECT_EQ(w->session().labelMaps().notes, "from file");
  EXPECT_TRUE(boxes.titles.contains("Info"));

  // a map of another shape is refused and nothing changes
  boxes.titles.clear();
  FileIO::write_kvd_file(file, nd::Dict{{"label", nd::Value(nd::Array::zeros(nd::DType::u8, {5, 4, 3}))}});
  w->onLoadLabelMap();
  EXPECT_EQ(mapNames(*w).size(), 4);
  // The box names the file as well as the reason.
  EXPECT_EQ(boxes.texts.last(), "Label map shape (5, 4, 3) does not match image shape (2, 4, 3).\n\nFile: " +
                                    voxmark::fs_locations::format_path_for_display(file));
}

TEST(WindowLabelMaps, AMapLoadedFromAFileIsShownOnce) {
  // Showing a map hands it to every view (the 3-D view uploads it whole), so it happens once.
  // Each showing gives the en-face panel the map's label en-face: its label layer changes once.
  QTemporaryDir dir;
  Shell shell;
  auto w = built(shell);
  ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", nd::Array::full<std::uint8_t>({2, 4, 3}, 7))));
  const QString file = dir.filePath("maps.kvd");
  FileIO::write_kvd_file(file, nd::Dict{{"label", nd::Value(nd::Dict{{"Fluid", nd::Value(filledMap(2, 3))}})}});
  w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) {
    return QStringList{file};
  };
  QSignalSpy shown(w->widget_labeler_c->pixmark_plot->labelImageItem, &plotkit::ImageItem::sigImageChanged);
  w->onLoadLabelMap();
  EXPECT_EQ(mapNames(*w), (QStringList{"Default", "Fluid"}));
  EXPECT_EQ(w->_current_map_name(), "Fluid");
  EXPECT_EQ(shown.count(), 1);
  // what it was given is the loaded map's en-face (the map holds 3 everywhere)
  const nd::Array& label = w->widget_labeler_c->pixmark_plot->labelImageData;
  ASSERT_TRUE(label.valid());
  EXPECT_EQ(w->_downsample_enface_label_from_plot(label).get_i64(0), 3);
}

TEST(WindowLabelMaps, MergeBuildsNamesFromTheEntrysOwnKey) {
  const nd::Dict a{{"a", nd::Value(1)}, {"a_1", nd::Value(2)}};
  const nd::Dict b2{{"a", nd::Value(3)}, {"a_1", nd::Value(4)}, {"b", nd::Value(5)}};
  const nd::Dict merged = WorkbenchWindowClass::merge_dicts_unique_keys(a, b2);
  EXPECT_EQ(merged.keys(), (std::vector<std::string>{"a", "a_1", "a_2", "a_1_1", "b"}));
  EXPECT_EQ(merged.at("a_2").as_int(), 3);
}

TEST(WindowLabelMaps, SaveToWorkspacePublishesACopyOfEveryMap) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  DialogRecorder boxes;
  w->dialogs().runDialog = boxes.runner();
  addMap(*w, "Vessels");
  w->onSaveToWorkspace();
  EXPECT_EQ(boxes.texts, QStringList{"Workspace is not available in this context."});

  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  w->app_context = &ctx;
  struct NameCase {
    const char* name;
    bool accepted;
  };
  for (const NameCase& c : {NameCase{"2024_run", false}, NameCase{"___", false}, NameCase{" maps", false},
                            NameCase{"_maps", true}}) {
    SCOPED_TRACE(c.name);
    boxes.titles.clear();
    manager.get_workspace_data().clear();
    QString initial;
    w->dialogs().getTextInput = [&](QWidget*, const QString&, const QString&, const QString& text) {
      initial = text;
      return std::optional<QString>(c.name);
    };
    w->onSaveToWorkspace();
    EXPECT_EQ(initial, "scan_labels");
    EXPECT_EQ(manager.get_workspace_data().contains("Vessels"), c.accepted);
    EXPECT_EQ(boxes.titles.contains("Invalid Name"), !c.accepted);
  }
  EXPECT_EQ(manager.get_workspace_data().keys(), (std::vector<std::string>{"Default", "Vessels"}));
  EXPECT_EQ(w->statusbar->currentMessage(), "Saved label maps to workspace variables: ['Default', 'Vessels']");
  // later edits do not reach the published copy
  w->session().labelMaps().maps->at("Default").as_array().data<std::uint8_t>()[0] = 42;
  EXPECT_EQ(manager.get_workspace_data().at("Default").as_array().get_i64(0), 0);
}

TEST(WindowLabelMaps, SaveToWorkspaceRightAfterAnEnfaceEditPublishesTheEdit) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  w->app_context = &ctx;
  w->dialogs().getTextInput = [](QWidget*, const QString&, const QString&, const QString&) {
    return std::optional<QString>("maps");
  };
  editEnface(*w, 1, 2, 7, 7);
  ASSERT_TRUE(w->session().writeBack().timerActive());  // the write-back still waits
  w->onSaveToWorkspace();
  ASSERT_TRUE(manager.get_workspace_data().contains("Default"));
  EXPECT_EQ(manager.get_workspace_data().at("Default").as_array().get_i64((1 * 4 + 0) * 3 + 2), 7);
}

TEST(WindowLabelMaps, AddLabelAppendsRefusesDuplicatesAndValuesAbove255) {
  Shell shell;
  QTemporaryDir dir;
  auto w = loadedWindow(shell, dir);
  QString answer;
  QStringList warnings;
  w->dialogs().runDialog = [&](QDialog& d) {
    if (auto* create = qobject_cast<voxmark::LabelCreateDialog*>(&d)) {
      create->label_name = answer;
      create->label_color = {10, 20, 30, 255};
      create->label_description = "D";
      return int(QDialog::Accepted);
    }
    if (auto* box = qobject_cast<QMessageBox*>(&d)) warnings << box->text();
    return int(QDialog::Rejected);
  };
  w->_get_label_colors();
  const std::size_t before = w->session().labels().entries->size();
  answer = "X";
  w->onAddLabel();
  ASSERT_EQ(w->session().labels().entries->size(), before + 1);
  EXPECT_EQ(w->session().labels().entries->back().label, "X");
  EXPECT_EQ(w->label_panel_form->treeWidget_labels->topLevelItemCount(), int(before + 1));
  answer = "7";
  w->onAddLabel();
  EXPECT_EQ(warnings, QStringList{"The label name '7' already exists!"});
  // fill up to label value 255: one more is refused
  while (w->session().labels().entries->size() < 255) w->session().labels().entries->push_back({"L" + std::to_string(w->session().labels().entries->size()), {1, 2, 3}, ""});
  answer = "over";
  w->onAddLabel();
  EXPECT_EQ(w->session().labels().entries->size(), 255u);
  EXPECT_EQ(warnings.size(), 2);
}

namespace {

/// An OCT-like intensity cube of (frames, 4, 3): speckle over `levels` grey levels from `base`.
template <class T> nd::Array intensityCube(std::int64_t frames, std::int64_t levels, double base = 0, double step = 1) {
  nd::Array a = nd::Array::zeros(nd::dtype_v<T>, {frames, 4, 3});
  std::uint32_t seed = 12345;
  for (std::int64_t i = 0; i < a.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Every level appears once, the rest is speckle over the same levels.
    const std::int64_t level = i < levels ? i : std::int64_t((seed >> 8) % std::uint32_t(levels));
    a.data<T>()[i] = T(base + step * double(level));
  }
  return a;
}

/// The label-map files written for one case of the tests below.
struct MapFile {
  const char* name;
  std::function<QString(const QTemporaryDir&)> write;
};

}  // namespace

// A map whose values cannot be labels (above 255, negative, fractions, NaN), or of a shape that
// does not fit, is refused in every format the label-map loading reads, with a box that names
// the file and the reason; the maps, the current map, the notes and the unsaved flag stay as
// they were.
TEST(WindowLabelMaps, MapsWhoseValuesCannotBeLabelsAreRefusedInEveryFormat) {
  constexpr std::int64_t kFrames = 6;
  struct Case {
    MapFile file;
    bool dropped;
    QString title;
    QString reason;  // part of the box's text
  };
  const Case cases[] = {
      {{"fraction.tif", [](const QTemporaryDir& d) {
          return writeVolumeFile(d, "fraction.tif", intensityCube<float>(kFrames, 8, 0.0, 0.5));
        }},
       false, "Invalid Label Map", "Label map 'Default' (float32) cannot be used: its values range from 0 to 3.5 and "
                                   "include the fraction 0.5"},
      {{"256.tif", [](const QTemporaryDir& d) {
          return writeVolumeFile(d, "256.tif", intensityCube<std::uint16_t>(kFrames, 3, 0, 128));
        }},
       false, "Invalid Label Map", "Label map 'Default' (uint16) cannot be used: its values range from 0 to 256."},
      {{"negative.tif", [](const QTemporaryDir& d) {
          return writeVolumeFile(d, "negative.tif", intensityCube<std::int16_t>(kFrames, 4, -1));
        }},
       false, "Invalid Label Map", "Label map 'Default' (int16) cannot be used: its values range from -1 to 2."},
      {{"nan.tif", [](const QTemporaryDir& d) {
          nd::Array a = intensityCube<float>(kFrames, 3);
          a.data<float>()[10] = std::numeric_limits<float>::quiet_NaN();
          return writeVolumeFile(d, "nan.tif", a);
        }},
       false, "Invalid Label Map", "Label map 'Default' (float32) cannot be used: its values range from 0 to 2 and "
                                   "include NaN."},
      // A palette image is taken for a label image when dropped.
      {{"narrow.tif", [](const QTemporaryDir& d) {
          const QString f = d.filePath("narrow.tif");
          FileIO::write_stack_image_file(f, nd::Array::zeros(nd::DType::u8, {kFrames, 4, 2}),
                                         nd::Value(nd::Array::zeros(nd::DType::u8, {256, 3})));
          return f;
        }},
       true, "Warning", "Label map shape (6, 4, 2) does not match image shape (6, 4, 3)."},
      {{"cube16.tif", [](const QTemporaryDir& d) {
          return writeVolumeFile(d, "cube16.tif", intensityCube<std::uint16_t>(kFrames, 70, 100, 50));
        }},
       false, "Invalid Label Map", "Label map 'Default' (uint16) cannot be used: its values range from 100 to 3550"},
      {{"cube.mat", [](const QTemporaryDir& d) {
          const QString f = d.filePath("cube.mat");
          FileIO::write_mat_file(f, nd::Dict{{"label", intensityCube<float>(kFrames, 60, 0.0, 0.25)}});
          return f;
        }},
       false, "Invalid Label Map", "Label map 'Default' (float32) cannot be used: its values range from 0 to 14.75 and "
                                   "include the fraction"},
      {{"cube.kvd", [](const QTemporaryDir& d) {
          const QString f = d.filePath("cube.kvd");
          const nd::Dict maps{{"Scan", intensityCube<double>(kFrames, 60, 0.5, 1.0)}};
          FileIO::write_kvd_file(f, nd::Dict{{"label", nd::Dict{{"maps", maps}, {"notes", "from the cube"}}}});
          return f;
        }},
       false, "Invalid Label Map", "Label map 'Scan' (float64) cannot be used: its values range from 0.5 to 59.5"},
      // Files whose arrays are not offered as label maps at all keep their refusal, now naming the file.
      {{"volume.mat", [](const QTemporaryDir& d) {
          const QString f = d.filePath("volume.mat");
          FileIO::write_mat_file(f, nd::Dict{{"volume", intensityCube<std::uint16_t>(kFrames, 70, 100, 50)}});
          return f;
        }},
       false, "Warning", "No valid label map data found in the selected file."},
      {{"cube.dcm", [](const QTemporaryDir& d) {
          const QString f = d.filePath("cube.dcm");
          FileIO::write_volume_data(f, intensityCube<std::uint8_t>(kFrames, 60, 20, 3));
          return f;
        }},
       false, "Warning", "No valid label map data found in the selected file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.name);
    QTemporaryDir dir;
    Shell shell;
    auto w = loadedWindow(shell, dir, kFrames);
    addMap(*w, "Vessels");
    strokeVoxel(*w, 5, 3);  // an unsaved edit of the current map
    w->session().labelMaps().notes = "kept";
    voxmark::session::Session& session = *w->_session;
    ASSERT_TRUE(session.isDirty());
    w->statusbar->showMessage("before");
    DialogRecorder boxes;
    w->dialogs().runDialog = boxes.runner();
    const QString file = c.file.write(dir);
    if (c.dropped) {
      w->_load_dropped_files({file});
    } else {
      w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
      w->onLoadLabelMap();
    }
    ASSERT_EQ(boxes.titles, QStringList{c.title});
    EXPECT_TRUE(boxes.texts[0].contains("File: " + file)) << boxes.texts[0].toStdString();
    EXPECT_TRUE(boxes.texts[0].contains(c.reason)) << boxes.texts[0].toStdString();
    EXPECT_EQ(mapNames(*w), (QStringList{"Default", "Vessels"}));
    EXPECT_EQ(w->_current_map_name(), "Vessels");
    EXPECT_EQ(currentMap(*w).get_i64(5), 3);
    EXPECT_EQ(w->session().labelMaps().notes, "kept");
    EXPECT_TRUE(session.isDirty());
    EXPECT_EQ(w->statusbar->currentMessage(), "before");
  }
}

// Maps this program saved load back from every format Save As offers, however many labels
// they hold, and so do maps of whole values stored in other element types or as plain images.
TEST(WindowLabelMaps, SavedMapsAndWholeValueMapsOfEveryKindLoad) {
  constexpr std::int64_t kFrames = 6;
  // A map painted with many labels, with values past the catalogue (250).
  nd::Array painted = nd::Array::zeros(nd::DType::u8, {kFrames, 4, 3});
  for (std::int64_t i = 0; i < painted.size(); ++i)
    painted.data<std::uint8_t>()[i] = std::uint8_t(i + 1 < painted.size() ? (i * 3) % 256 : 250);
  ASSERT_GT(voxmark::core::count_distinct_values(painted, 1000), std::size_t(60));
  for (const char* filter : {"TIFF Files (*.tiff *.tif)", "MAT Files (*.mat)", "KVD Files (*.kvd)"}) {
    SCOPED_TRACE(filter);
    QTemporaryDir dir;
    Shell shell;
    auto w = loadedWindow(shell, dir, kFrames);
    DialogRecorder boxes;
    w->dialogs().runDialog = boxes.runner();
    w->session().labelMaps().maps->set("Default", nd::Value(painted.copy()));
    w->dialogs().getSaveFileName = [&](QWidget*, const QString&, const QString&, const QString&, QString* chosen) {
      *chosen = filter;
      return dir.filePath("saved");
    };
    w->onSaveAs();
    const QStringList written = QDir(dir.path()).entryList({"saved.*"});
    ASSERT_EQ(written.size(), 1);
    const QString file = dir.filePath(written.first());
    w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
    w->onLoadLabelMap();
    EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join(" | ").toStdString();
    ASSERT_EQ(mapNames(*w), (QStringList{"Default", "Default_1"}));
    const nd::Array& back = w->session().labelMaps().maps->at("Default_1").as_array();
    ASSERT_EQ(back.dtype(), nd::DType::u8);
    for (std::int64_t i = 0; i < back.size(); ++i) ASSERT_EQ(back.get_i64(i), painted.get_i64(i)) << i;
    EXPECT_EQ(w->statusbar->currentMessage(), "Loaded label map: " + file);
  }

  const MapFile fewLabels[] = {
      {"few16.tif", [](const QTemporaryDir& d) {
         return writeVolumeFile(d, "few16.tif", intensityCube<std::uint16_t>(kFrames, 49));
       }},
      // A plain 8-bit image of labels 1..49 and the background: 50 values.
      {"labels49.tif", [](const QTemporaryDir& d) {
         return writeVolumeFile(d, "labels49.tif", intensityCube<std::uint8_t>(kFrames, 50));
       }},
      // 60 grey levels of an 8-bit image are whole numbers 0..255 as well.
      {"cube8.tif", [](const QTemporaryDir& d) {
         return writeVolumeFile(d, "cube8.tif", intensityCube<std::uint8_t>(kFrames, 60, 20, 3));
       }},
      {"float32.tif", [](const QTemporaryDir& d) {
         return writeVolumeFile(d, "float32.tif", intensityCube<float>(kFrames, 4));
       }},
      {"float64.tif", [](const QTemporaryDir& d) {
         return writeVolumeFile(d, "float64.tif", intensityCube<double>(kFrames, 70, 0, 3));
       }},
      {"palette.tif", [](const QTemporaryDir& d) {
         const QString f = d.filePath("palette.tif");
         nd::Array palette = nd::Array::zeros(nd::DType::u8, {256, 3});
         for (std::int64_t i = 0; i < palette.size(); ++i) palette.data<std::uint8_t>()[i] = std::uint8_t(i / 3);
         FileIO::write_stack_image_file(f, intensityCube<std::uint8_t>(kFrames, 50), nd::Value(palette));
         return f;
       }},
      {"few.mat", [](const QTemporaryDir& d) {
         const QString f = d.filePath("few.mat");
         FileIO::write_mat_file(f, nd::Dict{{"label", intensityCube<double>(kFrames, 4, 0, 60)}});
         return f;
       }},
      {"few.kvd", [](const QTemporaryDir& d) {
         const QString f = d.filePath("few.kvd");
         FileIO::write_kvd_file(f, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Float", intensityCube<float>(kFrames, 3)}}}}}});
         return f;
       }},
  };
  for (const MapFile& m : fewLabels) {
    SCOPED_TRACE(m.name);
    QTemporaryDir dir;
    Shell shell;
    auto w = loadedWindow(shell, dir, kFrames);
    DialogRecorder boxes;
    w->dialogs().runDialog = boxes.runner();
    const QString file = m.write(dir);
    w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) { return QStringList{file}; };
    w->onLoadLabelMap();
    EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join(" | ").toStdString();
    ASSERT_EQ(mapNames(*w).size(), 2);
    EXPECT_EQ(currentMap(*w).dtype(), nd::DType::u8);
    // Every value as the file holds it.
    const std::optional<nd::Dict> read = FileIO::read_label_map(file).maps;
    ASSERT_TRUE(read && !read->empty());
    EXPECT_TRUE(currentMap(*w).astype(nd::DType::f64).equals(read->begin()->second.as_array().astype(nd::DType::f64)));
  }
}

// A label value without a catalogue entry (250; the catalogue has 152 labels) is drawn in a
// visible colour of its own on the B-scan, on the en-face panel and in the 3-D view's table.
TEST(WindowLabelMaps, ValuesWithoutACatalogueEntryAreDrawnVisibly) {
  QTemporaryDir dir;
  Shell shell;
  auto w = loadedWindow(shell, dir);
  ASSERT_LT(w->session().labels().entries->size(), 250u);
  strokeVoxel(*w, 1 * 3 + 2, 250);  // frame 0, row 1, column 2
  const auto fallback = voxmark::core::fallback_label_color(250);
  ASSERT_GT(std::max({fallback[0], fallback[1], fallback[2]}), 150);
  auto expectShown = [&](const char* where, QRgb lut, const QColor& drawn) {
    SCOPED_TRACE(where);
    EXPECT_EQ(qRed(lut), fallback[0]);
    EXPECT_EQ(qGreen(lut), fallback[1]);
    EXPECT_EQ(qBlue(lut), fallback[2]);
    EXPECT_GT(qAlpha(lut), 0);
    EXPECT_GT(drawn.alpha(), 0);
    EXPECT_GT(std::max({drawn.red(), drawn.green(), drawn.blue()}), 100) << "drawn, and not black";
  };
  zolvix::VoxmarkPlot* bscan = w->widget_labeler_a->voxmark_plot;
  bscan->setCurrentFrameIndex(0);
  expectShown("B-scan", bscan->labelLookupTable()[250], bscan->labelImageItemBFrame->pixelColor(2, 1));
  zolvix::PixmarkPlot* enface = w->_enface_plot();
  ASSERT_NE(enface, nullptr);
  // The en-face image is square: find a pixel of value 250 in it.
  std::int64_t at = -1;
  auto find250 = [&] {
    const nd::Array& square = enface->labelImageData;
    for (std::int64_t i = 0; square.valid() && i < square.size(); ++i)
      if (square.get_i64(i) == 250) return (at = i) >= 0;
    return false;
  };
  EXPECT_EVENTUALLY(find250(), 5000);
  ASSERT_GE(at, 0);
  const nd::Array& square = enface->labelImageData;
  expectShown("en-face", enface->labelLookupTable()[250],
              enface->labelImageItem->pixelColor(int(at % square.dim(1)), int(at / square.dim(1))));
  ASSERT_NE(w->widget_label_3d, nullptr);
  const nd::Array& table = w->widget_label_3d->scene().colormap();
  ASSERT_GE(table.dim(0), 256);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(table.get_f64(250 * table.dim(1) + k), fallback[k]);
}

}  // namespace test_window_labelmaps
