// Drag and drop onto the workbench window: which drags are accepted and their hints, the turning
// of dropped URLs and folders into files, the sorting of dropped files by kind with its messages,
// the loading of dropped volumes (replace, overlay, cancel), curve and OCTA files, and the import of
// workspace variables.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "zolvix/app/workspaceProvider.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/core/square.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::FileIO;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_dragdrop {

namespace {

// ASSERT_TRUE needs a function returning void. A failure here leaves only this helper, and the
// calling test runs on. Callers also pass paths in folders they have not made, so writeFile has to
// create them.
void touch(const QString& path) { ASSERT_TRUE(writeFile(path, "x")); }

/// Collects every log line while it lives.
QStringList* g_logLines = nullptr;
// Qt takes a plain function pointer as its message handler, which cannot carry an object. The list
// therefore has to be reached through the global pointer.
void collectLogLine(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (g_logLines) *g_logLines << text;
}
// Lines go to the list and not to the previous handler while this object lives. There is one
// global pointer, so two captures must not overlap: the inner one would clear the pointer the
// outer one still needs.
struct LogCapture {
  QStringList lines;
  QtMessageHandler previous;
  LogCapture() {
    // Set before the handler is installed, so that the first message already finds its list.
    g_logLines = &lines;
    previous = qInstallMessageHandler(collectLogLine);
  }
  ~LogCapture() {
    // The previous handler comes back before the pointer is cleared, and both happen before
    // `lines` is destroyed.
    qInstallMessageHandler(previous);
    g_logLines = nullptr;
  }
};

/// A host main window that holds the workspace itself.
class WorkspaceHostWindow : public QWidget, public zolvix::WorkspaceProvider {
  Q_OBJECT
  Q_INTERFACES(zolvix::WorkspaceProvider)
 public:
  zolvix::DataDict workspace;
  // Returns the member itself by reference, so variables a test puts in `workspace` are what a
  // reader of the provider sees.
  zolvix::DataDict& get_workspace_data() override { return workspace; }
};

// size() counts elements while the comparison walks bytes, so it covers the whole array only for
// one-byte types such as the u8 label maps. Shape and type are compared first, which keeps the
// walk inside both buffers.
bool sameBytes(const nd::Array& a, const nd::Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() &&
         std::equal(a.data<std::uint8_t>(), a.data<std::uint8_t>() + a.size(), b.data<std::uint8_t>());
}

// The caller owns the result, because a drag or drop event only points to its mime data. The tests
// hold it in a unique_ptr that outlives the events.
QMimeData* urlMime(const QStringList& paths) {
  auto* m = new QMimeData;
  QList<QUrl> urls;
  // fromLocalFile does not look at the disk, so paths that do not exist can be dropped too.
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  m->setUrls(urls);
  return m;
}

// Sets text and no URLs, which is the form a workspace variable ("ws.name") or a pasted path
// arrives in. The caller owns the result.
QMimeData* textMime(const QString& text) {
  auto* m = new QMimeData;
  m->setText(text);
  return m;
}

/// Sends enter and then drop to `target` (the dock area or the window); returns whether the
/// enter was accepted and whether the drop was.
std::pair<bool, bool> dragAndDrop(QObject* target, const QMimeData* mime) {
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so that an accepted event afterwards can only be the receiver's doing.
  enter.setAccepted(false);
  QCoreApplication::sendEvent(target, &enter);
  // The drop is sent even when the enter was refused. The two results are therefore independent,
  // and a caller can see an accepted enter followed by a refused drop.
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

}  // namespace

// Sends enter, leave and drop by hand to each of the two receivers, and checks the accepted flag,
// the drag state and the status bar after each step.
TEST(WindowDragDrop, EnterAcceptsUrlsAndWorkspaceTextWithTheirHints) {
  Shell shell;
  auto w = built(shell);
  struct Case {
    const char* name;
    // A factory and not an object, since each case runs once per receiver and gets fresh mime data
    // each time.
    std::function<QMimeData*()> mime;
    bool accepted;
    QString hint;
  };
  // The enter looks at the form of the data only: a missing file and a bare "ws." are accepted,
  // while one blank before "ws." is enough to be refused.
  const Case cases[] = {
      {"urls", [] { return urlMime({"/no/such/file.tif"}); }, true, "Drop files here to load them"},
      {"ws text", [] { return textMime("ws.abc"); }, true, "Drop variable here to load it"},
      {"bare ws.", [] { return textMime("ws."); }, true, "Drop variable here to load it"},
      {"ws text after a blank", [] { return textMime(" ws.abc"); }, false, ""},
      {"plain path text", [] { return textMime("/tmp/scan.tif"); }, false, ""},
  };
  // The dock area is what the user drops on, and the window object handles the same events, so
  // both must behave alike.
  for (QObject* target : {static_cast<QObject*>(w->dock_area.data()), static_cast<QObject*>(w.get())}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Removes a message left by the case before, so an empty hint really means that the refused
      // enter wrote nothing.
      w->statusbar->clearMessage();
      std::unique_ptr<QMimeData> mime(c.mime());
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
      enter.setAccepted(false);
      QCoreApplication::sendEvent(target, &enter);
      EXPECT_EQ(enter.isAccepted(), c.accepted);
      EXPECT_EQ(w->_drag_active, c.accepted);
      EXPECT_EQ(w->statusbar->currentMessage(), c.hint);
      // leaving clears the hint and the drag; a drop after the leave does nothing
      QDragLeaveEvent leave;
      // The leave is sent after refused enters as well, and must end in the same cleared state.
      QCoreApplication::sendEvent(target, &leave);
      EXPECT_FALSE(w->_drag_active);
      EXPECT_EQ(w->statusbar->currentMessage(), QString());
      // Uses the same mime data the enter accepted, so the refusal comes from the ended drag and
      // not from the content.
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
      drop.setAccepted(false);
      QCoreApplication::sendEvent(target, &drop);
      EXPECT_FALSE(drop.isAccepted());
    }
  }
}

// Checks the two steps from a drop to a file list: the folder scan, which filters by extension,
// and the reading of paths from mime data, which does not.
TEST(WindowDragDrop, UrlsAndFoldersBecomeSupportedFilesInOrderWithoutDuplicates) {
  QTemporaryDir dir;
  const QString root = dir.filePath("drop");
  // A.TIF needs an extension test that ignores case. The file called just ".tif" has no name
  // before the dot and is left out, as is notes.txt.
  for (const char* name : {"A.TIF", "b.mat", "notes.txt", ".tif", "sub/c.dcm"}) touch(root + "/" + name);
  Shell shell;
  auto w = built(shell);
  // the folder scan: own files sorted by code point, then the sub-folder; others left out
  EXPECT_EQ(w->_scan_directory_for_files(root),
            (QStringList{root + "/A.TIF", root + "/b.mat", root + "/sub/c.dcm"}));
  // a file twice and a missing file: first occurrences, missing paths kept
  std::unique_ptr<QMimeData> mime(urlMime({root + "/b.mat", root + "/missing.tif", root + "/b.mat"}));
  // Order and missing files are kept here on purpose: b.mat, missing.tif, b.mat becomes b.mat,
  // missing.tif. Whether a path can be loaded is decided later.
  EXPECT_EQ(WorkbenchWindowClass::_urls_to_local_paths(mime.get()),
            (QStringList{root + "/b.mat", root + "/missing.tif"}));
  // without URLs a text path is used, lexically normalised; a "ws." text is not a path
  std::unique_ptr<QMimeData> text(textMime(" " + root + "/./sub//c.dcm\n"));
  // The blank in front and the line break behind are trimmed, and "/./sub//c.dcm" is reduced to
  // "/sub/c.dcm".
  EXPECT_EQ(WorkbenchWindowClass::_urls_to_local_paths(text.get()), QStringList{root + "/sub/c.dcm"});
  std::unique_ptr<QMimeData> ws(textMime("ws.abc"));
  EXPECT_TRUE(WorkbenchWindowClass::_urls_to_local_paths(ws.get()).isEmpty());
}

// A folder dropped together with files it holds (in either order, or named through another
// spelling of the same path) loads each of its files once, in the order first met.
TEST(WindowDragDrop, AFolderDroppedWithItsOwnFilesLoadsEachFileOnce) {
  // Each case uses a new window on the same three files and goes through the real drop events.
  QTemporaryDir dir;
  const QString root = dir.filePath("scans");
  QDir().mkpath(root + "/sub");
  const QString a = root + "/a.tif", b = root + "/b.tif", c = root + "/sub/c.tif";
  // Real volumes of one shape, because the drop ends in a load that reads them.
  for (const QString& path : {a, b, c}) FileIO::write_volume_data(path, countingVolume<std::uint16_t>(2, 4, 3, 50));
  struct Case {
    const char* what;
    QStringList dropped;
    QStringList volumes;
  };
  // For {b, root} the list starts with b; the scan of root then yields a, b and c, of which b is
  // already there, so the result is b, a, c. A spelling with "./" or a trailing slash must count
  // as the same path.
  const Case cases[] = {
      {"folder then its file", {root, b}, {a, b, c}},
      {"file then its folder", {b, root}, {b, a, c}},
      {"file of a sub-folder, spelled with ./", {root, root + "/./sub/c.tif"}, {a, b, c}},
      {"the folder twice, once with a trailing slash", {root, root + "/"}, {a, b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    std::unique_ptr<QMimeData> mime(urlMime(k.dropped));
    EXPECT_EQ(dragAndDrop(w->dock_area, mime.get()), std::make_pair(true, true));
    // The load runs on a later turn of the event loop, so the test has to spin the loop until a
    // volume is there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().images().volume.valid(); }));
    EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
    EXPECT_EQ(*w->session().volumeSet().volumes, k.volumes);
    // The combo box of the side panel must list the same number of files, so a duplicate cannot
    // hide in the panel either.
    EXPECT_EQ(w->label_panel_form->comboBox_current_fn->count(), k.volumes.size());
  }
}

// The enter sees only that there are URLs and accepts. The drop scans the folder, finds nothing it
// can load and refuses, with a status message and no box.
TEST(WindowDragDrop, FolderWithoutSupportedFilesIsRefusedWithAHint) {
  QTemporaryDir dir;
  touch(dir.filePath("only/notes.txt"));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  std::unique_ptr<QMimeData> mime(urlMime({dir.filePath("only")}));
  const auto [entered, dropped] = dragAndDrop(w->dock_area, mime.get());
  EXPECT_TRUE(entered);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(w->statusbar->currentMessage(), "No supported files found in dropped items");
  // A load would be queued for a later turn. Handling the pending events gives it the chance to
  // run, so the checks below show that none was queued.
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialogs.titles.isEmpty());
  // The list is an optional that a load sets; it is still unset here, which differs from an empty
  // list.
  EXPECT_FALSE(w->session().volumeSet().volumes.has_value());
}

// Two volumes from sibling folders, so that the save folder chosen for them can be told from the
// folder of either one.
TEST(WindowDragDrop, DroppedVolumeLoadsOnALaterTurnWithItsSaveFolder) {
  QTemporaryDir dir;
  const QString left = dir.filePath("x/left.tif");
  const QString right = dir.filePath("y/right.tif");
  QDir().mkpath(dir.filePath("x"));
  QDir().mkpath(dir.filePath("y"));
  FileIO::write_volume_data(left, countingVolume<std::uint16_t>(2, 4, 3, 50));
  FileIO::write_volume_data(right, countingVolume<std::uint16_t>(2, 4, 3, 50));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  std::unique_ptr<QMimeData> mime(urlMime({left, right}));
  const auto [entered, dropped] = dragAndDrop(w->dock_area, mime.get());
  EXPECT_TRUE(entered);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(w->session().images().volume.valid());  // not inside the drop event
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().images().volume.valid(); }));
  EXPECT_EQ(*w->session().volumeSet().volumes, (QStringList{left, right}));
  // One empty entry per volume without a companion, which keeps these lists parallel to the volume
  // list: index i belongs to volume i.
  EXPECT_EQ(*w->session().volumeSet().labelMaps, (QStringList{QString(), QString()}));
  EXPECT_EQ(*w->session().volumeSet().curves, (QStringList{QString(), QString()}));
  // The volumes lie in x/ and y/, and the save folder is the folder that holds both.
  EXPECT_EQ(*w->session().volumeSet().saveFolder, QDir(dir.path()).absolutePath());
  EXPECT_EQ(w->label_panel_form->lineEdit_savefolder->text(), *w->session().volumeSet().saveFolder);
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Loaded volume: "));
  EXPECT_TRUE(dialogs.titles.isEmpty());
  // A null override cursor shows that the wait cursor set for the load was taken back; the tests
  // here repeat this check after failed loads as well.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Drops two files on a loaded volume. Cancel keeps everything, Overlay takes the first file as
// OCTA, and Replace makes both files the new volume list.
TEST(WindowDragDrop, VolumeDroppedOnALoadedVolumeAsksReplaceOverlayOrCancel) {
  QTemporaryDir dir;
  const QString first = dir.filePath("first.tif");
  const QString second = dir.filePath("second.tif");
  const QString third = dir.filePath("third.tif");
  for (const QString& p : {first, second, third}) FileIO::write_volume_data(p, countingVolume<std::uint16_t>(2, 4, 3, 50));
  struct Case {
    QString answer;
    QStringList volumes, octa;
    // Whether OCTA data is in memory afterwards, which is checked apart from the list of OCTA
    // paths.
    bool octaLoaded;
  };
  const Case cases[] = {
      {"Cancel", {first}, {}, false},
      {"Overlay", {first}, {second}, true},
      {"Replace", {second, third}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.toStdString());
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    w->load_dropped_volume_files({first});
    ASSERT_TRUE(w->session().images().volume.valid());
    // Gives the optional list a value, so that it can be read below in the cases that load no OCTA
    // data.
    w->session().volumeSet().octa = QStringList{};
    dialogs.answer = c.answer;
    w->load_dropped_volume_files({second, third});
    // One question for the whole drop, not one for each of the two files.
    EXPECT_EQ(dialogs.titles, QStringList{"Volume Already Loaded"});
    EXPECT_EQ(*w->session().volumeSet().volumes, c.volumes);
    EXPECT_EQ(*w->session().volumeSet().octa, c.octa);
    EXPECT_EQ(w->session().images().octa.valid(), c.octaLoaded);
    EXPECT_TRUE(w->session().images().volume.valid());
  }
}

// Calls the dispatcher directly, without events or waiting, and reads the boxes it opens in their
// order.
TEST(WindowDragDrop, DispatchReportsUnsupportedUndeterminedAndMisplacedFiles) {
  QTemporaryDir dir;
  const QString text = dir.filePath("notes.txt");
  const QString pdf = dir.filePath("paper.pdf");
  const QString noExt = dir.filePath("README");
  // Never written to disk. Its .tif extension is supported, but its content cannot be looked at,
  // so its kind stays undetermined and the user is asked.
  const QString missing = dir.filePath("missing.tif");
  for (const QString& p : {text, pdf, noExt}) touch(p);
  struct Case {
    const char* name;
    QStringList files;
    QString answer;
    QStringList titles;
    // The whole text expected in the first box, not just its start. An empty string skips the
    // check.
    QString firstTextStart;
  };
  // Unsupported files are reported before the question about undetermined ones. Cancelling that
  // question ends in "Drop Failed" only when nothing was reported before, so the case with the PDF
  // stops after two boxes.
  const Case cases[] = {
      {"only unsupported", {text, pdf}, "", {"Unsupported Files"},
       "The dropped file type is not supported.\n\nFile: " + text},
      {"no extension", {noExt}, "", {"Unsupported Files"}, "The dropped file type is not supported.\n\nFile: " + noExt},
      {"undetermined, cancelled", {missing}, "Cancel", {"Select Data Type", "Drop Failed"}, ""},
      {"undetermined and unsupported, cancelled", {pdf, missing}, "Cancel", {"Unsupported Files", "Select Data Type"},
       "The dropped file type is not supported.\n\nFile: " + pdf},
      {"declared a label map without a volume", {missing}, "Label Data", {"Select Data Type", "Warning"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    dialogs.answer = c.answer;
    w->dialogs().runDialog = dialogs.runner();
    w->_load_dropped_files(c.files);
    EXPECT_EQ(dialogs.titles, c.titles);
    if (!c.firstTextStart.isEmpty()) { EXPECT_EQ(dialogs.texts.value(0), c.firstTextStart); }
    if (dialogs.titles.contains("Drop Failed")) {
      EXPECT_EQ(dialogs.texts.last(), "No loadable files were found in the dropped item.\n\nPath: " + c.files.first());
    }
    if (dialogs.titles.contains("Warning")) {
      // Naming the missing file a label map leads on to the label loader, which stops at the
      // missing volume before it looks at the file.
      EXPECT_EQ(dialogs.texts.last(),
                "No volume data loaded. Please load volume data first before loading label maps.");
    }
    EXPECT_FALSE(w->session().images().volume.valid());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  // an empty list does nothing at all
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // A separate window with an empty list: no box may open, not even the one that reports that
  // nothing was loadable.
  w->_load_dropped_files({});
  EXPECT_TRUE(dialogs.titles.isEmpty());
}

// The warning about one file must not stop the rest of the drop. The upper-case extension must be
// recognised as a volume too.
TEST(WindowDragDrop, UnsupportedFileBesideAVolumeWarnsThenLoadsTheVolume) {
  QTemporaryDir dir;
  const QString pdf = dir.filePath("paper.pdf");
  const QString vol = dir.filePath("scan.TIF");
  touch(pdf);
  FileIO::write_volume_data(vol, countingVolume<std::uint16_t>(2, 4, 3, 50));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // Called directly and not through a drop event, so the load is finished when the call returns
  // and no waiting is needed.
  w->_load_dropped_files({pdf, vol});
  EXPECT_EQ(dialogs.titles, QStringList{"Unsupported Files"});
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{vol});
}

// Pins the rules by which a workspace value is taken for a volume, a label map, OCTA or curves,
// with cases on both sides of each limit.
TEST(WindowDragDrop, WorkspaceValuesAreClassifiedByShapeTypeAndDistinctValues) {
  // Builds 2 x 10 x 11 = 220 voxels that repeat 0..n-1. The number of distinct values is exactly n
  // as long as n is at most 220, which leaves room above the limit of 100.
  auto u8WithDistinct = [](int n) {
    nd::Array a = nd::Array::zeros(nd::DType::u8, {2, 10, 11});
    auto* p = a.data<std::uint8_t>();
    for (int i = 0; i < 220; ++i) p[i] = std::uint8_t(i % n);
    return a;
  };
  nd::Array f32 = nd::Array::zeros(nd::DType::f32, {2, 3, 4});
  // Gives the array just the two values 0 and 1.5. It still counts as a volume, because a float
  // array is not judged by its few values.
  f32.data<float>()[1] = 1.5f;
  nd::Array u16 = nd::Array::zeros(nd::DType::u16, {2, 3, 5});
  for (int i = 0; i < 30; ++i) u16.data<std::uint16_t>()[i] = std::uint16_t(i);
  // Integer arrays of other widths with n distinct values (0..n-1, then repeated).
  auto withDistinct = [](auto zero, int n) {
    using T = decltype(zero);
    // The same 220 voxels for an element type taken from the argument; its value is not used.
    nd::Array a = nd::Array::zeros(nd::dtype_v<T>, {2, 10, 11});
    for (int i = 0; i < 220; ++i) a.data<T>()[i] = T(i % n);
    return a;
  };
  nd::Array f64 = nd::Array::zeros(nd::DType::f64, {2, 10, 11});
  for (int i = 0; i < 220; ++i) f64.data<double>()[i] = i * 0.25;
  // NaN differs from itself in comparisons, so the case makes sure that one NaN does not upset the
  // classification.
  f64.data<double>()[7] = std::nan("");
  struct Case {
    const char* name;
    nd::Value value;
    QString kind;
  };
  // For u8, up to 49 distinct values mean a label map, 50 to 100 are undecided and 101 or more
  // mean a volume. The wider integers tested are undecided up to 100 and are not taken for label
  // maps by themselves, even with 30 values.
  const Case cases[] = {
      {"float with few values", f32, "volume"},
      {"u8 with 12 values", u8WithDistinct(12), "label"},
      {"u8 with 49 values", u8WithDistinct(49), "label"},
      {"u8 with 50 values", u8WithDistinct(50), "unknown"},
      {"u8 with 100 values", u8WithDistinct(100), "unknown"},
      {"u8 with 101 values", u8WithDistinct(101), "volume"},
      {"u16 with 30 values", u16, "unknown"},
      {"u16 with 101 values", withDistinct(std::uint16_t{}, 101), "volume"},
      {"i32 with 100 values", withDistinct(std::int32_t{}, 100), "unknown"},
      {"i64 with 101 values", withDistinct(std::int64_t{}, 101), "volume"},
      {"i16 with 220 values", withDistinct(std::int16_t{}, 220), "volume"},
      {"float64 with many values and NaN", f64, "volume"},
      {"one axis", nd::Array::zeros(nd::DType::f32, {7}), "unknown"},
      {"two axes", nd::Array::zeros(nd::DType::f32, {3, 4}), "volume"},
      {"bool", nd::Array::zeros(nd::DType::boolean, {2, 3, 4}), "unknown"},
      {"octa mapping", nd::Dict{{"octa", f32}, {"oct", f32}}, "octa"},
      {"curves mapping", nd::Dict{{"curves", nd::Dict{}}}, "curve"},
      {"other mapping", nd::Dict{{"x", f32}}, "unknown"},
      {"text", nd::Value(std::string("abc")), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Static, so the rules are tested without a window.
    EXPECT_EQ(WorkbenchWindowClass::_detect_variable_type(c.value), c.kind);
  }
}

// Follows one workspace through a session: a label map refused without a volume, the volume
// dropped, the label map added twice, then one that does not fit.
TEST(WindowDragDrop, WorkspaceVariableDropLoadsAVolumeThenALabelMap) {
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  // The context gets a pointer to the manager on the stack, so both are declared before the window
  // that uses them and outlive it.
  ctx.register_component("workspace_manager", &manager);
  nd::Array vol = nd::Array::zeros(nd::DType::f32, {2, 6, 5});
  for (int i = 0; i < 60; ++i) vol.data<float>()[i] = float(i);
  nd::Array lab = nd::Array::zeros(nd::DType::u8, {2, 6, 5});
  // A single marked voxel, used below to see that the values and not just the name arrive.
  lab.data<std::uint8_t>()[3] = 2;
  manager.get_workspace_data().set("scan", vol);
  manager.get_workspace_data().set("seg", lab);
  // Three frames where the volume has two; depth and width agree.
  manager.get_workspace_data().set("bad", nd::Array::zeros(nd::DType::u8, {3, 6, 5}));
  Shell shell;
  auto w = built(shell);
  // Set after the window is built; the import looks the workspace up when it is called.
  w->app_context = &ctx;
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();

  // a label map before any volume is refused
  w->_load_workspace_variable("seg");
  EXPECT_EQ(dialogs.titles, QStringList{"Warning"});
  EXPECT_EQ(dialogs.texts.last(), "No volume data loaded. Please load volume first.");

  // the volume arrives through a "ws." drop on the dock area, one turn later
  std::unique_ptr<QMimeData> mime(textMime("ws.scan"));
  const auto [entered, dropped] = dragAndDrop(w->dock_area, mime.get());
  EXPECT_TRUE(entered);
  EXPECT_TRUE(dropped);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().images().volume.valid(); }));
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 6, 5}));
  EXPECT_EQ(w->session().images().volume.dtype(), nd::DType::f32);
  // A workspace volume has no path, so the file list holds a made-up entry with the variable's
  // name in angle brackets.
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{"<workspace:scan>"});
  // Loading a volume starts the label maps anew with one map called "Default".
  EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded volume from workspace: scan");

  // the label map joins under its name, twice with a counter; a misfit is refused
  w->_load_workspace_variable("seg");
  w->_load_workspace_variable("seg");
  EXPECT_EQ(w->session().labelMaps().maps->keys(), (std::vector<std::string>{"Default", "seg", "seg_1"}));
  EXPECT_EQ(w->session().labelMaps().maps->at("seg").as_array().data<std::uint8_t>()[3], 2);
  // The second import is stored as seg_1, but the message names the variable the user chose, which
  // is seg.
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded label from workspace: seg");
  w->_load_workspace_variable("bad");
  EXPECT_EQ(dialogs.titles.last(), "Shape Mismatch");
  // "Default", "seg" and "seg_1": the refused array added nothing.
  EXPECT_EQ(w->session().labelMaps().maps->size(), 3u);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Goes from no context, to a context without a manager, to a full workspace, using one window, so
// each step differs from the one before in a single thing.
TEST(WindowDragDrop, WorkspaceImportReportsMissingWorkspaceVariablesAndAsksAboutAmbiguousOnes) {
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  // A 16-bit array with few distinct values is neither clearly an image nor clearly a label map,
  // which makes it the ambiguous case.
  nd::Array u16 = nd::Array::zeros(nd::DType::u16, {2, 3, 5});
  manager.get_workspace_data().set("amb", u16);
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // no context, and a context without a workspace manager
  w->_load_workspace_variable("amb");
  // A context without the component must give the same message as no context at all.
  w->app_context = &ctx;
  w->_load_workspace_variable("amb");
  EXPECT_EQ(dialogs.titles, (QStringList{"Workspace Not Available", "Workspace Not Available"}));
  ctx.register_component("workspace_manager", &manager);
  // Drops the two messages recorded so far, so the next comparison sees only the new box.
  dialogs.clear();
  w->_load_workspace_variable("nothing");
  EXPECT_EQ(dialogs.titles, QStringList{"Variable Not Found"});
  EXPECT_EQ(dialogs.texts.last(), "Workspace variable 'nothing' not found.");
  dialogs.answer = "Cancel";
  w->_load_workspace_variable("amb");
  EXPECT_EQ(dialogs.titles.last(), "Select Data Type");
  // The question shows type and shape written as in Python, so that the user can decide without
  // opening the variable.
  EXPECT_EQ(dialogs.texts.last(), "Variable 'amb' has an ambiguous type.\nType: ndarray\nShape: (2, 3, 5)\n\nLoad as:");
  EXPECT_FALSE(w->session().images().volume.valid());
  // The same variable again: a cancelled question leaves nothing behind that would stop a second
  // try.
  dialogs.answer = "Volume data";
  w->_load_workspace_variable("amb");
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{"<workspace:amb>"});
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Volume, maps and curves come both from companions beside the volume and from the drop. Maps from
// both sources are kept, while for the curves the dropped file wins.
TEST(WindowDragDrop, VolumeLabelMapAndCurvesDroppedTogetherApplyToTheNewVolume) {
  QTemporaryDir dir;
  const QString vol = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint16_t>(2, 6, 4, 50));
  // companions beside the volume are found and used
  nd::Array a = nd::Array::zeros(nd::DType::u8, {2, 6, 4});
  a.data<std::uint8_t>()[5] = 3;
  FileIO::write_kvd_file(dir.filePath("scan_lmp.kvd"),
                         nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"first", a}}}, {"notes", ""}}}});
  // The ILM row tells which file the curves came from: 1 in the companion, 2 in the dropped file.
  // RPEBM stays at row 4 in both, below either ILM row.
  auto curveSet = [](std::int16_t top) {
    return nd::Dict{{"volume_size", nd::List{2, 6, 4}},
                    {"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({2, 4}, top)},
                                        {"RPEBM", nd::Array::full<std::int16_t>({2, 4}, 4)}}}};
  };
  FileIO::write_curve_adat_file(dir.filePath("scan.adat"), nd::Value(curveSet(1)));
  // a second label-map file and a second curve file dropped with the volume
  const QString other = dir.filePath("other_maps.kvd");
  // An empty map is enough here, since the test looks only for its name beside "first".
  nd::Array b = nd::Array::zeros(nd::DType::u8, {2, 6, 4});
  FileIO::write_kvd_file(other, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"second", b}}}, {"notes", ""}}}});
  const QString curves = dir.filePath("later.adat");
  FileIO::write_curve_adat_file(curves, nd::Value(curveSet(2)));

  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // The volume is named last on purpose. It still has to be loaded first, because its load sets up
  // maps and curves from the companions and would wipe out what the drop had added before.
  w->_load_dropped_files({curves, other, vol});
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{vol});
  // The volume set records the companion belonging to the volume; the map file dropped with it
  // adds maps but does not take this entry.
  EXPECT_EQ(*w->session().volumeSet().labelMaps, QStringList{dir.filePath("scan_lmp.kvd")});
  EXPECT_EQ(*w->session().volumeSet().curves, QStringList{dir.filePath("scan.adat")});
  ASSERT_TRUE(w->session().labelMaps().maps);
  EXPECT_TRUE(w->session().labelMaps().maps->contains("first"));
  EXPECT_TRUE(w->session().labelMaps().maps->contains("second"));
  ASSERT_TRUE(w->session().boundary().curves);
  // Converted to double so that the check does not depend on the integer type the curves are
  // stored in.
  const nd::Array ilm = w->session().boundary().curves->at("curves").as_dict().at("ILM").as_array().astype(nd::DType::f64);
  EXPECT_EQ(ilm.data<double>()[0], 2.0);  // the dropped curves, not the companion's
  // The last message is that of the curves, which shows that they are applied after the volume.
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded boundary curve: " + curves);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Tries three unreadable files on a window that already has good curves. The box must give the
// reader's reason, and the curves must stay as they were.
TEST(WindowDragDrop, DroppedCurveFileTheReaderRefusesShowsWhyAndKeepsTheCurves) {
  QTemporaryDir dir;
  const QString vol = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint16_t>(2, 6, 4, 50));
  const QString good = dir.filePath("good.adat");
  FileIO::write_curve_adat_file(
      good, nd::Value(nd::Dict{{"volume_size", nd::List{2, 6, 4}},
                               {"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({2, 4}, 2)},
                                                   {"RPEBM", nd::Array::full<std::int16_t>({2, 4}, 4)}}}}));
  // The good file is read back as raw bytes, so that half of it can serve as a file that starts
  // correctly and ends too early.
  QFile whole(good);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray bytes = whole.readAll();
  const struct {
    const char* name;
    QByteArray content;
  } cases[] = {{"garbled.adat", "curves: ILM 2 2 2"},
               {"cut.adat", bytes.left(bytes.size() / 2)},
               {"garbled.kvd", "not an HDF5 file at all"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString broken = dir.filePath(c.name);
    ASSERT_TRUE(writeFile(broken, c.content));
    // Filled by the reader when it returns none. The test asks the reader directly and then looks
    // for the same words in the box, so it does not fix their wording.
    QString reason;
    EXPECT_TRUE(WorkbenchWindowClass::_read_curve_file(broken, reason).is_none());
    // An empty reason would make the text comparison below pass for a box that explains nothing.
    ASSERT_FALSE(reason.isEmpty());
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    ASSERT_TRUE(loadVolumeFile(*w, vol));
    w->load_dropped_curve_files({good});
    ASSERT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
    ASSERT_TRUE(w->session().boundary().curves);
    // Taken before the broken file is dropped, to compare the keys afterwards.
    const nd::Dict curves = *w->session().boundary().curves;

    w->load_dropped_curve_files({broken});
    ASSERT_EQ(dialogs.titles, QStringList{"Load Failed"});
    // The box names the file without its folder, followed by the reader's reason and what became
    // of the data.
    EXPECT_EQ(dialogs.texts[0], "The segmentation data in '" + QString(c.name) + "' could not be read.\n\n" +
                                    reason + "\n\nThe segmentation was not loaded.");
    // the curves of the good file stay
    ASSERT_TRUE(w->session().boundary().curves);
    EXPECT_EQ(w->session().boundary().curves->keys(), curves.keys());
    const nd::Array ilm = w->session().boundary().curves->at("curves").as_dict().at("ILM").as_array().astype(nd::DType::f64);
    // The ILM curve still lies at row 2, as the good file had it, so the values are kept along
    // with the keys.
    EXPECT_EQ(ilm.data<double>()[0], 2.0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// Calls the array loaders directly. First come refusals without a volume, then arrays that are cut
// down or given an axis, checked against the volume loaded from the first of them.
TEST(WindowDragDrop, WorkspaceArraysOfTheWrongShapeAreRefusedWithTheirMessages) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // The cases share one window, so nothing a refused call does may leak into the next. The boxes
  // pile up in the recorder, hence the reads through last().
  struct Case {
    const char* name;
    std::function<void()> call;
    QString title, text;
  };
  // Shapes are written like Python tuples, including the comma after a single axis: (5,).
  const Case cases[] = {
      {"volume of one axis", [&] { w->_load_volume_from_array("v", nd::Array::zeros(nd::DType::f32, {5})); },
       "Unsupported Shape", "Array must be 3D, got shape (5,)."},
      {"volume of four axes and two channels",
       [&] { w->_load_volume_from_array("v", nd::Array::zeros(nd::DType::f32, {2, 3, 4, 2})); }, "Unsupported Shape",
       "Array must be 3D, got shape (2, 3, 4, 2)."},
      {"OCTA that is no array", [&] { w->_load_octa_from_array("o", nd::Dict{{"octa", nd::List{1, 2}}}); },
       "Invalid OCTA Data", "Variable 'o' is not a nd array."},
      {"OCTA of five axes", [&] { w->_load_octa_from_array("o", nd::Array::zeros(nd::DType::f32, {1, 2, 3, 4, 5})); },
       "Unsupported Shape", "OCTA array must be 3D, got shape (1, 2, 3, 4, 5)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(dialogs.titles.last(), c.title);
    EXPECT_EQ(dialogs.texts.last(), c.text);
    EXPECT_FALSE(w->session().images().volume.valid());
    EXPECT_FALSE(w->session().images().octa.valid());
  }
  // a four-axis volume with three channels keeps channel 0; a four-axis label map is refused
  nd::Array rgb = nd::Array::zeros(nd::DType::f32, {2, 3, 4, 3});
  // With the channel as the last axis, elements 0 and 1 are channels 0 and 1 of the first voxel.
  // The 7 read below shows that channel 0 was kept; channel 1 would give 9.
  rgb.data<float>()[0] = 7.f;
  rgb.data<float>()[1] = 9.f;
  w->_load_volume_from_array("rgb", rgb);
  ASSERT_TRUE(w->session().images().volume.valid());
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{2, 3, 4}));
  EXPECT_EQ(w->session().images().volume.data<float>()[0], 7.f);
  // A last axis of length 1 is not dropped for a label map, unlike the channel axis of a volume.
  w->_load_label_from_array("lab", nd::Array::zeros(nd::DType::u8, {2, 3, 4, 1}));
  EXPECT_EQ(dialogs.texts.last(), "Label must be 3D, got (2, 3, 4, 1).\n\nVariable: lab");
  // Two axes are read as one frame, so (3, 4) becomes (1, 3, 4) and fails on the number of frames.
  // The message shows the shape after that step.
  w->_load_label_from_array("lab", nd::Array::zeros(nd::DType::u8, {3, 4}));
  EXPECT_EQ(dialogs.titles.last(), "Shape Mismatch");
  EXPECT_EQ(dialogs.texts.last(), "Label shape (1, 3, 4) doesn't match volume (2, 3, 4).\n\nVariable: lab");
  // an OCTA mapping of the volume's size becomes the OCTA volume under the pseudo-path
  w->_load_octa_from_array("o", nd::Dict{{"octa", nd::Array::zeros(nd::DType::f32, {2, 3, 4})}});
  EXPECT_TRUE(w->session().images().octa.valid());
  EXPECT_EQ(*w->session().volumeSet().octa, QStringList{"<workspace:o>"});
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded OCTA: <workspace:o>");
}

// Without a volume there is no size to compare with, so curves of any size are stored. Once a
// volume is loaded, curves of another size are refused and the stored ones stay.
TEST(WindowDragDrop, WorkspaceCurvesAreStoredWithoutAVolumeAndCheckedWithOne) {
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  // Here f is the number of frames and w the number of A-scans per frame. The depth is 6
  // throughout, so a misfit comes from these two.
  auto curveSet = [](std::int64_t f, std::int64_t w) {
    return nd::Dict{{"volume_size", nd::List{f, 6, w}},
                    {"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({f, w}, 1)},
                                        {"RPEBM", nd::Array::full<std::int16_t>({f, w}, 4)}}}};
  };
  manager.get_workspace_data().set("fits", nd::Dict{{"curve", curveSet(2, 4)}});  // a wrapped record
  manager.get_workspace_data().set("misfit", curveSet(3, 5));
  // Has the key "curve" of a wrapped record, but an array in place of the mapping expected inside
  // it, which gives its own message.
  manager.get_workspace_data().set("broken", nd::Dict{{"curve", nd::Array::zeros(nd::DType::f32, {2, 4})}});
  Shell shell;
  auto w = built(shell);
  w->app_context = &ctx;
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  w->_load_workspace_variable("misfit");  // no volume: stored without a check
  EXPECT_TRUE(dialogs.titles.isEmpty());
  ASSERT_TRUE(w->session().boundary().curves);
  // The stored curves have 3 frames and 5 A-scans, a size that the volume loaded next does not
  // have.
  EXPECT_EQ(w->session().boundary().curves->at("curves").as_dict().at("ILM").as_array().shape(), (nd::Shape{3, 5}));

  QTemporaryDir dir;
  const QString vol = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint16_t>(2, 6, 4, 50));
  w->load_dropped_volume_files({vol});
  ASSERT_TRUE(w->session().images().volume.valid());
  w->_load_workspace_variable("fits");
  EXPECT_TRUE(dialogs.titles.isEmpty());
  EXPECT_EQ(w->session().boundary().curves->at("curves").as_dict().at("ILM").as_array().shape(), (nd::Shape{2, 4}));
  w->_load_workspace_variable("misfit");
  EXPECT_EQ(dialogs.titles.last(), "Segmentation Size Mismatch");
  EXPECT_TRUE(dialogs.texts.last().startsWith("Variable 'misfit' does not match the loaded volume size.\n\n"));
  // Still the 2 x 4 curves of "fits": the check comes before anything is replaced.
  EXPECT_EQ(w->session().boundary().curves->at("curves").as_dict().at("ILM").as_array().shape(), (nd::Shape{2, 4}));
  w->_load_workspace_variable("broken");
  EXPECT_EQ(dialogs.titles.last(), "Invalid Segmentation Data");
  EXPECT_EQ(dialogs.texts.last(), "Variable 'broken' does not contain valid curve data.");
}

// Curves dropped from the workspace onto a loaded volume take over at once: the layer
// selectors, the boundary lines on both B-scan canvases, then the slab and the en-face image
// over it.
TEST(WindowDragDrop, WorkspaceCurvesOnALoadedVolumeMoveTheBoundariesTheSlabAndTheEnface) {
  // Twelve rows leave space above and below the bright band in rows 3 to 8, so the slab between
  // the curves at 4 and 7 lies wholly inside it.
  constexpr std::int64_t F = 2, D = 12, W = 4;
  // Rows 3..8 brighten to the right, the rows around them darken to the right: over the whole
  // depth column 0 is the brightest, over a slab inside rows 3..8 column 3 is.
  nd::Array volume = nd::Array::zeros(nd::DType::u8, {F, D, W});
  // Inside the band the columns hold 100, 130, 160, 190, and outside it 250, 190, 130, 70. Over
  // all 12 rows the mean is 175 for column 0 and 130 for column 3; over rows 4 to 7 it is 100
  // against 190. All values fit in 8 bits.
  for (std::int64_t f = 0; f < F; ++f)
    for (std::int64_t z = 0; z < D; ++z)
      for (std::int64_t x = 0; x < W; ++x)
        volume.data<std::uint8_t>()[(f * D + z) * W + x] = std::uint8_t(z >= 3 && z <= 8 ? 100 + 30 * x : 250 - 60 * x);
  QTemporaryDir dir;
  const QString file = writeVolumeFile(dir, "scan.tif", volume);
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  manager.get_workspace_data().set(
      "layers", nd::Dict{{"volume_size", nd::List{F, D, W}},
                         {"curves", nd::Dict{{"ILM", nd::Array::full<std::int16_t>({F, W}, 4)},
                                             {"RPEBM", nd::Array::full<std::int16_t>({F, W}, 7)}}}});
  Shell shell;
  auto w = built(shell);
  w->app_context = &ctx;
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, file));
  // A reference into the session, so the reads after the drop see the new state without fetching
  // it again.
  const voxmark::session::BoundarySurface& surface = w->session().boundary();
  const std::vector<zolvix::VoxmarkPlot*> bscans{w->widget_labeler_a->voxmark_plot, w->widget_labeler_octa->voxmark_plot};
  // The row a canvas draws a boundary line at, on its shown frame.
  auto lineRow = [](const QGraphicsPathItem* line) {
    // Lines are drawn through pixel centres, half a row below the row number: a line at y = 4.5 is
    // row 4. The result -1 cannot be mistaken for a row.
    return line->isVisible() && line->path().elementCount() > 0 ? line->path().elementAt(0).y - 0.5 : -1.0;
  };
  // The en-face image has one row per frame and one column per A-scan. A tie goes to the leftmost
  // column, because only a greater value replaces the best one.
  auto brightestColumn = [](const nd::Array& enface, std::int64_t frame) {
    std::int64_t best = 0;
    for (std::int64_t x = 1; x < enface.dim(1); ++x)
      if (enface.get_f64(frame * enface.dim(1) + x) > enface.get_f64(frame * enface.dim(1) + best)) best = x;
    return best;
  };
  // Without curves the boundaries are the top and bottom rows, the slab the whole depth.
  for (zolvix::VoxmarkPlot* p : bscans) {
    ASSERT_EQ(lineRow(p->upperBoundaryItem), 0.0);
    ASSERT_EQ(lineRow(p->lowerBoundaryItem), double(D - 1));
  }
  // The starting point: with column 0 brightest before the drop, column 3 afterwards can only come
  // from the new slab.
  ASSERT_EQ(brightestColumn(surface.displayEnface, 0), 0);
  // Holding on to the old slab keeps its memory in use, so a new slab cannot get the same address
  // and pass for the old one in the comparison below.
  const auto slabBefore = surface.slab;

  std::unique_ptr<QMimeData> mime(textMime("ws.layers"));
  ASSERT_EQ(dragAndDrop(w->dock_area, mime.get()), std::make_pair(true, true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().boundary().curvesDict() &&
                                           w->session().boundary().curvesDict()->contains("ILM"); }));
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
  // The selectors show a number before the layer name, so the texts are compared with it.
  EXPECT_EQ(w->boundary_form->comboBox_upper_layer->currentText(), "1.ILM");
  EXPECT_EQ(w->boundary_form->comboBox_lower_layer->currentText(), "11.RPEBM");
  // the lines on the B-scans at once
  for (zolvix::VoxmarkPlot* p : bscans) {
    // Checked before any further waiting: the lines follow the curves at once, whereas the slab is
    // rebuilt after a delay.
    EXPECT_EQ(lineRow(p->upperBoundaryItem), 4.0);
    EXPECT_EQ(lineRow(p->lowerBoundaryItem), 7.0);
  }
  // the slab and the en-face after the debounce
  EXPECT_EVENTUALLY(surface.slab != slabBefore && !surface.rebuildPending(), 5000);
  ASSERT_TRUE(surface.top && surface.bottom);
  EXPECT_EQ(*surface.top, 4);
  EXPECT_EQ(*surface.bottom, 7);
  for (zolvix::VoxmarkPlot* p : bscans) {
    // Compares addresses: both canvases must show the session's own slab and not a stale or
    // separate copy.
    EXPECT_EQ(p->slabMask().get(), static_cast<const void*>(surface.slab.get()));
    EXPECT_EQ(p->slabUpperMin().as_int(), 4);
  }
  // The brightest column moves from 0 to the last one in each frame, so the en-face image was
  // really projected over the new slab.
  for (std::int64_t f = 0; f < F; ++f) EXPECT_EQ(brightestColumn(surface.displayEnface, f), W - 1) << f;
  const nd::Array shown = w->_enface_plot()->imageItem->image();
  // The canvas shows the en-face image enlarged by the core function, so the test applies the same
  // function before it compares pixel by pixel.
  const nd::Array expected = voxmark::core::_nearest_square_upsample(surface.displayEnface);
  ASSERT_EQ(shown.shape(), expected.shape());
  for (std::int64_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown.get_f64(i), expected.get_f64(i)) << i;
}

// Loads two workspace volumes and then a file in one window, and checks what each kind of load
// does to offsets, file list, log and label en-face.
TEST(WindowDragDrop, WorkspaceVolumeKeepsTheOffsetsAndNamesTheVariableWhileAFileLoadResetsThem) {
  QTemporaryDir dir;
  const QString file = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint16_t>(2, 10, 4, 50));
  nd::Array vol = nd::Array::zeros(nd::DType::f32, {2, 10, 4});
  for (int i = 0; i < 80; ++i) vol.data<float>()[i] = float(i);
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  // The second and third load find a volume already there and ask; this answer lets both replace
  // it.
  dialogs.answer = "Replace";
  w->dialogs().runDialog = dialogs.runner();
  Ui_SurfacePanel& b = *w->boundary_form;
  // Taken after the window is built, so the list starts with the loads and leaves out start-up
  // messages.
  LogCapture log;

  w->_load_volume_from_array("first", vol);
  b.spinBox_upper_offset->setValue(2);
  b.spinBox_lower_offset->setValue(-3);
  w->_load_volume_from_array("second", vol);
  EXPECT_EQ(dialogs.titles, QStringList{"Volume Already Loaded"});
  // the offsets entered before the load apply to the new boundaries
  EXPECT_EQ(b.spinBox_upper_offset->value(), 2);
  EXPECT_EQ(b.spinBox_lower_offset->value(), -3);
  // Without curves the boundaries start at rows 0 and 9. The offsets 2 and -3 move them to 0 + 2 =
  // 2 and 9 - 3 = 6.
  EXPECT_EQ(w->session().boundary().upper.get_i64(0), 2);
  EXPECT_EQ(w->session().boundary().lower.get_i64(0), 6);
  EXPECT_EQ(*w->session().boundary().top, 2);
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->slabMask().get(), static_cast<const void*>(w->session().boundary().slab.get()));
  // the side panel names the variable; the file list holds the pseudo-path
  QComboBox* files = w->label_panel_form->comboBox_current_fn;
  // Replacing means that the first variable's entry is gone and not kept beside the second.
  EXPECT_EQ(files->count(), 1);
  EXPECT_EQ(files->currentText(), "second");
  EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{"<workspace:second>"});
  // the label en-face is built but not recorded as written back
  ASSERT_TRUE(w->session().labelMaps().enfaces->at("Default").is_array());
  EXPECT_FALSE(w->session().labelMaps().syncedEnfaces.contains("Default"));
  EXPECT_TRUE(log.lines.contains("Loaded volume from workspace variable: second"));
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded volume from workspace: second");

  // stepping the one-entry list stays on the workspace volume and loads nothing
  const nd::Array shown = w->session().images().volume;
  w->onNextImage();
  w->onPrevImage();
  // Equal data pointers show that no new volume was loaded. The array held in `shown` keeps the
  // old buffer in use, so a new one could not have the same address.
  EXPECT_EQ(w->session().images().volume.data<float>(), shown.data<float>());
  EXPECT_EQ(files->currentText(), "second");

  // a volume file replacing it starts from zero offsets and records its label en-face
  w->load_dropped_volume_files({file});
  // Asserted, because the zero offsets below mean nothing if the file did not replace the
  // workspace volume.
  ASSERT_EQ(*w->session().volumeSet().volumes, QStringList{file});
  EXPECT_EQ(b.spinBox_upper_offset->value(), 0);
  EXPECT_EQ(b.spinBox_lower_offset->value(), 0);
  EXPECT_EQ(w->session().boundary().upper.get_i64(0), 0);
  EXPECT_TRUE(w->session().labelMaps().syncedEnfaces.contains("Default"));
  // A file is shown by its name without the folder, a workspace volume by its variable name.
  EXPECT_EQ(files->currentText(), "scan.tif");
}

// An import must not leave the en-face state out of step with the maps, or the next write-back
// would change voxels nobody edited.
TEST(WindowDragDrop, AfterAWorkspaceLabelMapAnEnfaceUndoKeepsEveryMapAsItWas) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  LogCapture log;
  w->_load_volume_from_array("scan", nd::Array::full<float>({2, 4, 3}, 1.5f));
  ASSERT_TRUE(w->session().images().volume.valid());
  // an en-face edit of "Default" (frame 1, column 2 to 4) written back before the import
  editEnface(*w, 1, 2, 4, 4);
  // Forces the delayed write-back to happen now, so the edit is in the voxels before the import
  // starts.
  w->session().writeBack().flush();
  // Works out to (4 + 0) * 3 + 2 = 14 in the 2 x 4 x 3 map.
  const std::int64_t written = (1 * 4 + 0) * 3 + 2;  // frame 1, row 0, column 2
  ASSERT_EQ(w->session().labelMaps().maps->at("Default").as_array().data<std::uint8_t>()[written], 4);
  nd::Array lab = nd::Array::zeros(nd::DType::u8, {2, 4, 3});
  lab.data<std::uint8_t>()[7] = 2;
  w->_load_label_from_array("Default", lab);  // the name is taken: the map becomes Default_1

  EXPECT_EQ(w->session().labelMaps().maps->keys(), (std::vector<std::string>{"Default", "Default_1"}));
  // the stored map is the loader's own copy
  lab.data<std::uint8_t>()[7] = 9;
  // The source array was changed to 9 after the import, while the map still holds 2.
  EXPECT_EQ(w->session().labelMaps().maps->at("Default_1").as_array().data<std::uint8_t>()[7], 2);
  EXPECT_EQ(w->label_panel_form->treeWidget_maps->selectedMapName(), QString("Default_1"));
  // log line and status message name the variable, not the suffixed map
  EXPECT_TRUE(log.lines.contains("Loaded label from workspace variable: Default"));
  EXPECT_EQ(w->statusbar->currentMessage(), "Loaded label from workspace: Default");
  EXPECT_TRUE(dialogs.titles.isEmpty());
  // an en-face undo of either map right after the import leaves it as it was at the import
  for (int row : {1, 0}) {
    // Takes the two maps in turn, the imported Default_1 first and then the edited "Default".
    w->label_panel_form->treeWidget_maps->setSelectedItem(row);
    const QString name = w->_current_map_name();
    SCOPED_TRACE(name.toStdString());
    // A deep copy, since the write-back may change the map's own buffer in place and a shared one
    // would change with it.
    const nd::Array atImport = w->session().labelMaps().maps->at(name.toStdString()).as_array().copy();
    w->onLabelEnfaceChanged({}, {}, -1, {});
    // Without the flush the comparison would run before the write-back had a chance to do any
    // damage.
    w->session().writeBack().flush();
    EXPECT_TRUE(sameBytes(w->session().labelMaps().maps->at(name.toStdString()).as_array(), atImport));
  }
  // The edit made before the import is still there after both rounds.
  EXPECT_EQ(w->session().labelMaps().maps->at("Default").as_array().data<std::uint8_t>()[written], 4);
}

// Replaces the dialog hook with one that counts the boxes and notes the role of each button, then
// runs the question once per possible answer.
TEST(WindowDragDrop, FileTypeQuestionHasAnAcceptAndAnActionButtonAndIsSkippedForNoFiles) {
  Shell shell;
  auto w = built(shell);
  int shown = 0;
  // The hook captures this by reference, so the loop below sets what the next box is answered
  // with.
  QString answer;
  QMap<QString, QMessageBox::ButtonRole> roles;
  w->dialogs().runDialog = [&](QDialog& d) {
    ++shown;
    auto* box = qobject_cast<QMessageBox*>(&d);
    // Leaving early means that a dialog of another kind is counted but not answered.
    if (!box) return 0;
    // Roles are read in a loop of their own before anything is clicked, so the box is still
    // untouched when it is examined.
    for (QAbstractButton* b : box->buttons()) roles[b->text()] = box->buttonRole(b);
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) b->click();
    return 0;
  };
  // With no paths there is nothing to ask about: both lists come back empty and no box opens.
  const auto none = w->_prompt_dropped_file_type({});
  EXPECT_TRUE(none.first.isEmpty() && none.second.isEmpty());
  EXPECT_EQ(shown, 0);

  const QStringList paths{"/d/a.xyz", "/d/b.xyz"};
  struct Case {
    QString answer;
    QStringList volumes, labels;
  };
  // The answer puts all the paths in one of the two lists. The empty answer clicks no button,
  // which must count as Cancel.
  for (const Case& c : {Case{"Volume Data", paths, {}}, Case{"Label Data", {}, paths}, Case{"Cancel", {}, {}},
                        Case{"", {}, {}}}) {
    SCOPED_TRACE(c.answer.toStdString());
    answer = c.answer;
    const auto [volumes, labels] = w->_prompt_dropped_file_type(paths);
    EXPECT_EQ(volumes, c.volumes);
    EXPECT_EQ(labels, c.labels);
  }
  // One box for each of the four answers; the call without paths added none.
  EXPECT_EQ(shown, 4);
  EXPECT_EQ(roles.value("Volume Data"), QMessageBox::AcceptRole);
  EXPECT_EQ(roles.value("Label Data"), QMessageBox::ActionRole);
  EXPECT_EQ(roles.value("Cancel"), QMessageBox::RejectRole);
}

// The workspace is looked up in the context first. The parent window is asked only when there is
// no context at all.
TEST(WindowDragDrop, WorkspaceComesFromTheHostMainWindowOnlyWithoutAnApplicationContext) {
  WorkspaceHostWindow host;
  nd::Array vol = nd::Array::zeros(nd::DType::f32, {2, 5, 3});
  vol.data<float>()[1] = 3.f;
  host.workspace.set("scan", vol);
  // An ordinary widget that does not implement the workspace interface, so being a parent is not
  // enough.
  QWidget plain;
  zolvix::AppContext emptyContext;
  struct Case {
    const char* name;
    QWidget* parent;
    zolvix::AppContext* context;
    bool loads;
  };
  // The second case decides the order: the host does hold the variable, but a context without a
  // manager is still taken as the answer and the host is not asked.
  for (const Case& c : {Case{"host window, no context", &host, nullptr, true},
                        Case{"host window and a context without a workspace manager", &host, &emptyContext, false},
                        Case{"a parent that holds no workspace", &plain, nullptr, false},
                        Case{"no parent, no context", nullptr, nullptr, false}}) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto w = built(shell);
    // Set after building, like the context, because the lookup happens at import time.
    w->parentWindow = c.parent;
    w->app_context = c.context;
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    w->_load_workspace_variable("scan");
    EXPECT_EQ(w->session().images().volume.valid(), c.loads);
    if (c.loads) {
      EXPECT_TRUE(dialogs.titles.isEmpty());
      EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{"<workspace:scan>"});
    } else {
      EXPECT_EQ(dialogs.titles, QStringList{"Workspace Not Available"});
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// A single en-face image in a .mat file and a single-frame volume both have two axes. Each gets a
// leading frame axis, so their sizes agree.
TEST(WindowDragDrop, DroppedTwoAxisOctaFileGetsAFrameAxisAndFitsAOneFrameVolume) {
  QTemporaryDir dir;
  const QString mat = dir.filePath("angio.mat");
  nd::Array image = nd::Array::zeros(nd::DType::f32, {5, 3});
  // The one voxel that is not zero, which fixes the value range checked below at 0 to 8.
  image.data<float>()[4] = 8.f;
  FileIO::write_mat_file(mat, nd::Dict{{"angio", image}});
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  // Stands in for the dialog that asks which variable of a loaded file to use, and answers with
  // the one named "angio".
  w->dialogs().pickLoaderField = [](const nd::Value& data, QWidget*, const QString&) -> std::optional<nd::Value> {
    return data.as_dict().at("angio");
  };
  w->_load_volume_from_array("scan", nd::Array::zeros(nd::DType::f32, {5, 3}));
  ASSERT_EQ(w->session().images().volume.shape(), (nd::Shape{1, 5, 3}));
  // The second file does not exist, and no box complains about it: the first file is loaded and
  // the second is only added to the list.
  w->load_dropped_octa_files({mat, dir.filePath("second.octa")});
  // no size question, no error: the OCTA volume is one frame like the OCT volume
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
  ASSERT_TRUE(w->session().images().octa.valid());
  EXPECT_EQ(w->session().images().octa.shape(), (nd::Shape{1, 5, 3}));
  EXPECT_EQ(*w->session().images().octaRange, (std::vector<double>{0.0, 8.0}));
  EXPECT_EQ(*w->session().volumeSet().octa, (QStringList{mat, dir.filePath("second.octa")}));
  EXPECT_TRUE(w->status_data_shape->text().contains("OCTA: 1 x 5 x 3"));
}

// Arrays without voxels are refused by three routes while a volume and an OCTA volume are loaded.
// Neither the data nor the lists may change.
TEST(WindowDragDrop, RefusedWorkspaceArraysKeepTheLoadedVolumeAndTheOctaFileList) {
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  w->_load_volume_from_array("scan", nd::Array::full<float>({2, 3, 4}, 1.5f));
  w->_load_octa_from_array("o", nd::Array::zeros(nd::DType::f32, {2, 3, 4}));
  ASSERT_TRUE(w->session().images().octa.valid());
  ASSERT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
  // Kept for comparison: after each refusal the session must still use these very buffers and not
  // equal copies.
  const nd::Array volume = w->session().images().volume, octa = w->session().images().octa;
  const nd::Array noVoxels = nd::Array::zeros(nd::DType::f32, {0, 3, 4});
  struct Case {
    const char* name;
    std::function<void()> call;
    // The answer to the replace-or-overlay question. The first case goes straight to the OCTA
    // loader, so it needs none.
    const char* answer;
    QString title, text;
  };
  // An overlay ends in the OCTA loader, so the first two cases expect the same text. Replacing
  // goes through the volume loader, which reports the failure in its own words.
  const Case cases[] = {
      {"OCTA without frames", [&] { w->_load_octa_from_array("empty", noVoxels); }, "", "Load Failed",
       "Could not load OCTA data from:\n<workspace:empty>\n\nThe data has the shape (0, 3, 4); OCTA data needs two "
       "axes (one en-face image) or three (frames, depth, width)."},
      {"overlay without frames", [&] { w->_load_volume_from_array("empty", noVoxels); }, "Overlay", "Load Failed",
       "Could not load OCTA data from:\n<workspace:empty>\n\nThe data has the shape (0, 3, 4); OCTA data needs two "
       "axes (one en-face image) or three (frames, depth, width)."},
      {"volume without voxels", [&] { w->_load_volume_from_array("empty", noVoxels); }, "Replace", "Error",
       "Failed to load volume:\nthe volume holds no voxels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.clear();
    dialogs.answer = c.answer;
    c.call();
    // Read with last(), because the two cases that go through the volume loader open the question
    // first.
    EXPECT_EQ(dialogs.titles.last(), c.title);
    EXPECT_EQ(dialogs.texts.last(), c.text);
    // The refusal has to come before the old volume is let go; a load that cleared the session
    // first would fail here.
    EXPECT_TRUE(w->session().images().volume.shares_buffer(volume));
    EXPECT_EQ(*w->session().volumeSet().volumes, QStringList{"<workspace:scan>"});
    EXPECT_EQ(w->session().labelMaps().maps->keys(), std::vector<std::string>{"Default"});
    EXPECT_TRUE(w->session().images().octa.shares_buffer(octa));
    EXPECT_EQ(*w->session().volumeSet().octa, QStringList{"<workspace:o>"});
  }
}

// A dropped map belongs to the volume dropped with it. When that volume does not come in, the maps
// must not end up on the volume that was there before.
TEST(WindowDragDrop, LabelMapsDroppedWithAVolumeThatWasNotLoadedStayOut) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "new volume refused" : "replace question cancelled");
    QTemporaryDir dir;
    const QString first = writeVolumeFile(dir, "first.tif", countingVolume<std::uint16_t>(2, 6, 4, 50));
    // A volume file that cannot be read makes the second volume unloadable.
    const QString second = refused ? dir.filePath("second.oct")
                                   : writeVolumeFile(dir, "second.tif", countingVolume<std::uint16_t>(2, 6, 4, 40));
    if (refused) {
      ASSERT_TRUE(writeFile(second, "not a volume file"));
    }
    const QString maps = dir.filePath("second_maps.kvd");
    // The map has the same shape as the first volume, so a size check would let it through. Only
    // the failed or cancelled load can keep it out.
    FileIO::write_kvd_file(maps, nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"second", nd::Array::full<std::uint8_t>({2, 6, 4}, 5)}}},
                                                             {"notes", ""}}}});
    Shell shell;
    auto w = built(shell);
    ASSERT_TRUE(loadVolumeFile(*w, first));
    // The session has to start without changes, otherwise the same check at the end would prove
    // nothing.
    ASSERT_FALSE(w->session().isDirty());
    DialogRecorder dialogs;
    // "Replace" lets the load go ahead and fail at the unreadable file; "Cancel" stops it at the
    // question.
    dialogs.answer = refused ? "Replace" : "Cancel";
    w->dialogs().runDialog = dialogs.runner();
    w->_load_dropped_files({second, maps});
    ASSERT_EQ(*w->session().volumeSet().volumes, QStringList{first});
    EXPECT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
    // A map added and taken out again could still leave the session marked as changed.
    EXPECT_FALSE(w->session().isDirty());
  }
}

// A workspace array the count cannot classify gets the "Select Data Type" question; answered
// "Label data", it is taken whenever its values are whole numbers 0..255, however many there are
// and whatever its integer type. Values that cannot be labels and shapes that do not fit are
// refused with a box that names the variable and the reason.
TEST(WindowDragDrop, WorkspaceArraysAnsweredLabelDataAreTakenWhenTheirValuesAreLabels) {
  constexpr std::int64_t F = 2, D = 6, W = 5;  // 60 voxels
  // Fills an array with first, first + 1, ... over `distinct` values, repeated: 3 values from 254
  // give 254, 255, 256. It is built in double and converted at the end, so one helper serves all
  // the types.
  auto holding = [](nd::DType type, std::int64_t distinct, double first = 0) {
    nd::Array a = nd::Array::zeros(nd::DType::f64, {F, D, W});
    for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = first + double(i % distinct);
    return a.astype(type);
  };
  struct Case {
    const char* name;
    nd::Array value;
    QString title;  ///< of the box after the question; empty when the map is taken
    QString text;   ///< part of that box's text
  };
  // 50 values in 8 bits is the smallest count that is no longer taken for a label map without
  // asking. 200..206 in int64 fit in a byte and are taken, whereas 256 is one too many and -1 one
  // too few.
  const Case cases[] = {
      {"60 values in 8 bits", holding(nd::DType::u8, 60), "", ""},
      {"labels 1..49 and the background", holding(nd::DType::u8, 50), "", ""},
      {"30 values in 16 bits", holding(nd::DType::u16, 30), "", ""},
      {"int64 labels", holding(nd::DType::i64, 7, 200), "", ""},
      {"booleans", holding(nd::DType::boolean, 2), "", ""},
      {"the value 256", holding(nd::DType::u16, 3, 254), "Invalid Label Map",
       "Label map 'var' (uint16) cannot be used: its values range from 254 to 256."},
      {"a negative value", holding(nd::DType::i16, 4, -1), "Invalid Label Map",
       "Label map 'var' (int16) cannot be used: its values range from -1 to 2."},
      {"wrong shape", nd::Array::zeros(nd::DType::u16, {F, D, W + 1}), "Shape Mismatch",
       "Label shape (2, 6, 6) doesn't match volume (2, 6, 5).\n\nVariable: var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolvix::AppContext ctx;
    zolvix::WorkspaceManager manager;
    ctx.register_component("workspace_manager", &manager);
    // The volume is a float array, so it loads without a type question, and the one question in
    // each case belongs to "var".
    manager.get_workspace_data().set("scan", nd::Array::zeros(nd::DType::f32, {F, D, W}));
    manager.get_workspace_data().set("var", c.value);
    Shell shell;
    auto w = built(shell);
    w->app_context = &ctx;
    DialogRecorder dialogs;
    dialogs.answer = "Label data";
    w->dialogs().runDialog = dialogs.runner();
    w->_load_workspace_variable("scan");
    ASSERT_TRUE(w->session().images().volume.valid());
    // Forgets the boxes of the volume load but keeps the answer, which the next import needs.
    dialogs.clear();
    w->_load_workspace_variable("var");
    // Guards the first() below, which must not be called on an empty list.
    ASSERT_FALSE(dialogs.titles.isEmpty());
    EXPECT_EQ(dialogs.titles.first(), "Select Data Type");
    if (c.title.isEmpty()) {
      EXPECT_EQ(dialogs.titles, QStringList{"Select Data Type"}) << dialogs.texts.join(" | ").toStdString();
      ASSERT_EQ(w->session().labelMaps().names(), (QStringList{"Default", "var"}));
      const nd::Array& taken = *w->session().labelMaps().labels("var");
      EXPECT_EQ(taken.dtype(), nd::DType::u8);
      // The taken map is u8 and the source may be of another type, so both are converted to double
      // to compare the values alone.
      EXPECT_TRUE(taken.astype(nd::DType::f64).equals(c.value.astype(nd::DType::f64)));
      // The imported map becomes the current one, so the user goes on working on it.
      EXPECT_EQ(w->_current_map_name(), "var");
      EXPECT_EQ(w->statusbar->currentMessage(), "Loaded label from workspace: var");
    } else {
      EXPECT_EQ(dialogs.titles, (QStringList{"Select Data Type", c.title}));
      EXPECT_TRUE(dialogs.texts.last().contains(c.text)) << dialogs.texts.last().toStdString();
      // A refused array leaves no map behind, not even an empty one.
      EXPECT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// A workspace variable may be named like markup: every box that names it (the type question, a
// refusal of its values or of its shape) shows the name as it is, not as formatted text.
TEST(WindowDragDrop, BoxesShowAVariableNamedLikeMarkupAsWritten) {
  // Each of three names with tags or an ampersand is tried with both refusals. Qt message boxes
  // detect rich text by themselves unless told otherwise, and would swallow the tags.
  constexpr std::int64_t F = 2, D = 3, W = 4;
  struct Case {
    const char* name;
    nd::Array value;
    QString title;  ///< of the box after the question
  };
  nd::Array negative = nd::Array::zeros(nd::DType::i16, {F, D, W});
  // One negative voxel is enough to make the whole array unusable as a label map.
  negative.data<std::int16_t>()[5] = -1;
  const Case cases[] = {
      {"a value that cannot be a label", negative, "Invalid Label Map"},
      {"wrong shape", nd::Array::zeros(nd::DType::i16, {F, D, W + 1}), "Shape Mismatch"},
  };
  for (const QString& var : {QStringLiteral("<b>seg</b>"), QStringLiteral("a <i>b & c"), QStringLiteral("x<br>y")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + std::string(" / ") + var.toStdString());
      zolvix::AppContext ctx;
      zolvix::WorkspaceManager manager;
      ctx.register_component("workspace_manager", &manager);
      manager.get_workspace_data().set("scan", nd::Array::zeros(nd::DType::f32, {F, D, W}));
      manager.get_workspace_data().set(var.toStdString(), c.value);
      Shell shell;
      auto w = built(shell);
      w->app_context = &ctx;
      DialogRecorder dialogs;
      dialogs.answer = "Label data";
      w->dialogs().runDialog = dialogs.runner();
      w->_load_workspace_variable("scan");
      ASSERT_TRUE(w->session().images().volume.valid());
      dialogs.clear();
      w->_load_workspace_variable(var);
      ASSERT_EQ(dialogs.titles, (QStringList{"Select Data Type", c.title}));
      // The type question and the refusal must both hold the name unchanged, neither escaped nor
      // stripped.
      for (const QString& text : dialogs.texts) EXPECT_TRUE(text.contains(var)) << text.toStdString();
      // One flag per box, for the question and the refusal. It checks the text format apart from
      // the text, since the right string would still be shown wrongly as rich text.
      EXPECT_EQ(dialogs.plain, (QList<bool>{true, true}));
      EXPECT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
    }
  }
}

// A folder that holds a volume and its own label-map companion, dropped alone or with the files
// named as well: the volume load reads the companion, and the drop does not add its maps again.
TEST(WindowDragDrop, AVolumeDroppedWithItsOwnCompanionLoadsTheCompanionOnce) {
  // The companion can reach the window by two roads, as the volume's own file and as a dropped
  // label-map file. It must be read by the first alone.
  QTemporaryDir dir;
  const QString root = dir.filePath("scans");
  QDir().mkpath(root);
  const QString vol = writeVolumeFile(dir, "scans/scan.tif", countingVolume<std::uint16_t>(2, 6, 4, 50));
  // A palette image: a dropped file taken for label maps, read as the map "Default".
  const QString companion = root + "/scan_lmp.tiff";
  nd::Array map = nd::Array::zeros(nd::DType::u8, {2, 6, 4});
  // A marked voxel that tells the companion's map from the empty "Default" map a volume gets
  // without one.
  map.data<std::uint8_t>()[5] = 3;
  FileIO::write_stack_image_file(companion, map, nd::Value(nd::Array::zeros(nd::DType::u8, {256, 3})));
  // The folder alone, then the files in both orders: the result must not depend on whether the
  // companion is met before its volume.
  for (const QStringList& dropped : {QStringList{root}, QStringList{vol, companion}, QStringList{companion, vol}}) {
    SCOPED_TRACE(dropped.join(", ").toStdString());
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    std::unique_ptr<QMimeData> mime(urlMime(dropped));
    EXPECT_EQ(dragAndDrop(w->dock_area, mime.get()), std::make_pair(true, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().images().volume.valid(); }));
    EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
    EXPECT_EQ(*w->session().volumeSet().labelMaps, QStringList{companion});
    // A second reading would find the name taken and add the same map again as Default_1.
    EXPECT_EQ(w->session().labelMaps().names(), QStringList{"Default"});
    EXPECT_EQ(w->session().labelMaps().labels("Default")->get_i64(5), 3);
    // Maps read along with their volume match what is on disk, so the session has nothing to save.
    EXPECT_FALSE(w->session().isDirty());
  }
}

}  // namespace test_window_dragdrop

#include "test_window_dragdrop.moc"
