// No user action fails without the user being told, and a cancel is never told as a failure:
// every action the window connects is made to fail in its turn (its guard's hook throws) and
// must show its critical box (the volume load and the volume list: the status bar) while the
// volume, the maps and their unsaved edits stay; broken label-map files through "Load Label
// Map..." and a drop show their box; a volume the views cannot show is taken back; Cancel in a
// field picker reads as a cancel; a field that holds no label map is said; and discarded edits
// are logged only once they are really gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <stdexcept>

#include "plotkit/ColorBarItem.h"
#include "plotkit/ColorButton.h"
#include "plotkit/ColorMap.h"
#include "plotkit/ColorMapMenu.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/ImportStackPanel.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/StackImportDialog.h"
#include "zolvix_ext_voxmark/LabelListTree.h"
#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_failures_said {

namespace {

/// Collects every log line while it lives.
QStringList* g_lines = nullptr;
// Qt takes a plain function pointer as message handler, so this cannot capture the list and
// reaches it through g_lines. Text is appended without its type or context, and it is not passed
// on to the earlier handler, so captured lines do not reach the normal log output. With no list
// set, a message is dropped.
void collect(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (g_lines) *g_lines << text;
}
// One Log may live at a time. Both use the single g_lines pointer, so a second one inside the
// first would redirect the lines and, on leaving, set the pointer to null under the outer one. It
// must also stay where it was built, as g_lines holds the address of its own member.
struct Log {
  QStringList lines;
  QtMessageHandler previous;
  Log() {
    // Set before the handler is installed, so the first message that arrives already finds its
    // list.
    g_lines = &lines;
    previous = qInstallMessageHandler(collect);
  }
  ~Log() {
    // The reverse of the constructor: the earlier handler comes back first, then the pointer is
    // cleared, because `lines` is destroyed right after this body.
    qInstallMessageHandler(previous);
    g_lines = nullptr;
  }
  // A case-sensitive substring search over the lines collected so far. It answers for this moment,
  // so the work under test must have finished logging before it is asked.
  bool has(const QString& part) const {
    for (const QString& l : lines)
      if (l.contains(part)) return true;
    return false;
  }
};

/// Sends a drag enter and a drop of `paths` to the window's dock area, as the desktop does.
void dropFiles(WorkbenchWindowClass& w, const QStringList& paths) {
  // The events below hold a pointer to this object, not a copy. It can live on the stack because
  // sendEvent delivers before it returns; posting the events instead would leave them with a
  // dangling pointer.
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime.setUrls(urls);
  // The enter has to be sent first: QApplication remembers the widget that accepted it and hands
  // the later drop to that widget, so a drop without an accepted enter would reach nobody.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.dock_area, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w.dock_area, &drop);
}

/// What the user had before an action: the volume, the maps with their values and the unsaved
/// state.
struct Kept {
  // Kept as a handle on the same buffer, not as a deep copy, since the later check asks whether
  // the session still holds this very buffer.
  nd::Array volume;
  QStringList names;
  // Deep copies, the one at index i belonging to names[i]. Without copy() an edit made in place
  // would change the snapshot too, and the comparison could not notice it.
  std::vector<nd::Array> maps;
  bool dirty;
  // Build the snapshot after the setup is complete, above all after the stroke that makes the
  // unsaved edit. The body walks `names`, which the initialiser list has filled by then.
  explicit Kept(WorkbenchWindowClass& w)
      : volume(w.session().images().volume), names(mapNames(w)), dirty(w.session().isDirty()) {
    for (const QString& n : names) maps.push_back(mapOf(w, n.toStdString()).copy());
  }
  // An ASSERT in here ends this method, not the calling test, which goes on to its next check with
  // the failure recorded.
  void expectIn(WorkbenchWindowClass& w) const {
    // Stricter than equal values: a volume reloaded from the same file would hold the same numbers
    // in a new buffer and fail here.
    EXPECT_TRUE(w.session().images().volume.shares_buffer(volume));
    ASSERT_EQ(mapNames(w), names);
    // The names were compared first and the method left on a difference, so the lookup by name and
    // maps[i] are both valid in this loop. Order counts as well: the same maps listed in another
    // order already failed above.
    for (qsizetype i = 0; i < names.size(); ++i) {
      const nd::Array& now = mapOf(w, names[i].toStdString());
      // This form of std::equal takes its length from the current map and reads as many values
      // from the kept copy, so it relies on both having one size. The maps are read as 8-bit
      // values.
      EXPECT_TRUE(std::equal(now.data<std::uint8_t>(), now.data<std::uint8_t>() + now.size(),
                             maps[std::size_t(i)].data<std::uint8_t>()))
          << names[i].toStdString();
    }
    EXPECT_EQ(w.session().isDirty(), dirty);
  }
};

/// The error an injected fault throws: markup-like, as a file or map name can be, so a box
/// that read it as markup would show it otherwise than written.
const char* const kFault = "<b>injected</b> fault";

// The module the tests write out as myloaders.py. None of its functions touches its path argument,
// so a test may name a file that does not exist. `fields` returns a mapping and so needs a field
// picked, `volume` returns the array itself (24 values as 2 x 3 x 4), and the label functions
// return different things that are not a label map.
const char* const kLoaders = R"PY(
import numpy as np
def fields(path):
    return {'vol': np.arange(24, dtype=np.uint8).reshape(2, 3, 4), 'meta': 'text'}
def volume(path):
    return np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
def label_fields(path, app_name='voxmark'):
    return {'note': 'not a map', 'count': 3}
def label_none(path, app_name='voxmark'):
    return None
def label_text(path, app_name='voxmark'):
    return 'no maps here'
def label_empty_map(path, app_name='voxmark'):
    return {}
def label_empty_list(path, app_name='voxmark'):
    return []
def label_empty_map_in_list(path, app_name='voxmark'):
    return [{}, 'notes']
)PY";

}  // namespace

// One window serves all the cases in turn, so whatever a failed action left behind would be
// carried into the next one. That is why the kept state is compared after each case and not once
// at the end. To cover a newly connected action, add a row with the name its guard carries and the
// text it reports.
TEST(WindowFailuresSaid, EveryConnectedUserActionThatFailsIsToldAndLosesNothing) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 6));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  // Sends the window's dialogs to the recorder, which notes title, text and format. A real modal
  // box would stop the test, waiting for an answer.
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, path));
  // A second map besides the one that comes with the volume. The map deletion case names it, and
  // its loss would show in the compared names.
  ASSERT_TRUE(w->session().addEmptyMap("second"));
  strokeVoxel(*w, 7, 2);  // an unsaved edit
  ASSERT_TRUE(w->session().isDirty());
  const Kept kept(*w);

  Ui_FormLabelPanel& side = *w->label_panel_form;
  Ui_BrushPanel& tools = *w->toolbox_form;
  Ui_SurfacePanel& bounds = *w->boundary_form;
  zolvix::VoxmarkPlot* bscan = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  // Finds a shortcut by its keys, passing over pointers whose shortcut has been deleted. No match
  // gives null, and the caller emits on the result at once, so the keys asked for must be among
  // the window's shortcuts.
  const auto shortcut = [](const std::vector<QPointer<QShortcut>>& list, const QKeySequence& keys) {
    for (const QPointer<QShortcut>& s : list)
      if (s && s->key() == keys) return s.data();
    // The cast gives this return the same type as the one above. A lambda without a declared
    // return type needs that, and a bare nullptr would not compile.
    return static_cast<QShortcut*>(nullptr);
  };
  // Copied so the emitted en-face edit carries fixed arrays, whatever happens to the plot's own
  // image. The case pairs it with a zero image of the same shape.
  const nd::Array square = enface->labelImageData.copy();

  // `title` decides where the report is looked for. With a title, one box must hold `text`, a line
  // break and the fault, such as "Failed to add label:" followed by "<b>injected</b> fault" on the
  // next line. With null, the status bar must have shown `text`, a space and the fault.
  struct Case {
    const char* what;  // the action's name in its guard
    std::function<void()> act;
    const char* title;  // null: the status bar tells
    const char* text;
  };
  // Many rows emit the widget's signal directly instead of setting a value, because a widget that
  // already holds the value would stay silent and the slot would not run. One signal can feed two
  // guards: "volume list number" and "volume list position" both emit valueChanged(1), and the
  // hook then fails just the one that the row names. The lambdas capture the locals above by
  // reference, so the table must not outlive them.
  const Case cases[] = {
      // side panel buttons
      {"Voxmark: Load Data", [&] { side.pushButton_load->click(); }, nullptr, "Error Loading volume data:"},
      {"Voxmark: loader settings", [&] { side.pushButton_load_setting->click(); }, "Error",
       "Failed to change the loader settings:"},
      {"Voxmark: previous volume", [&] { side.pushButton_prev->click(); }, nullptr, "Error Loading volume data:"},
      {"Voxmark: next volume", [&] { side.pushButton_next->click(); }, nullptr, "Error Loading volume data:"},
      {"Voxmark: save folder", [&] { side.pushButton_savefolder->click(); }, "Error", "Failed to select the save folder:"},
      {"Voxmark: Save As", [&] { side.pushButton->click(); }, "Save Error", "Failed to save label map:"},
      {"Voxmark: Save to WS", [&] { side.pushButton_save_ws->click(); }, "Save Error", "Failed to save to workspace:"},
      {"Voxmark: Add Label Map", [&] { side.pushButton_add_map->click(); }, "Error", "Failed to add label map:"},
      {"Voxmark: Load Label Map", [&] { side.pushButton_load_map->click(); }, "Error", "Failed to load label map:"},
      {"Voxmark: add label", [&] { side.pushButton_add_label->click(); }, "Error", "Failed to add label:"},
      {"Voxmark: Load Curve", [&] { side.pushButton_load_curve->click(); }, "Error", "Failed to load curve files:"},
      // the volume list
      {"Voxmark: volume list file", [&] { Q_EMIT side.comboBox_current_fn->currentIndexChanged(0); }, nullptr,
       "Error Loading volume data:"},
      {"Voxmark: volume list number", [&] { Q_EMIT side.spinBox_current_idx->valueChanged(1); }, nullptr,
       "Error Loading volume data:"},
      {"Voxmark: volume list position", [&] { Q_EMIT side.spinBox_current_idx->valueChanged(1); }, nullptr,
       "Error Loading volume data:"},
      {"Voxmark: auto-save choice", [&] { Q_EMIT side.checkBox_autosave->toggled(true); }, "Error",
       "Failed to change the auto-save setting:"},
      {"Voxmark: save folder field", [&] { Q_EMIT side.lineEdit_savefolder->textEdited("elsewhere"); }, "Error",
       "Failed to set the save folder:"},
      // the lists
      {"Voxmark: map selection", [&] { Q_EMIT side.treeWidget_maps->itemSelectionChanged(); }, "Error",
       "Failed to show the label map:"},
      {"Voxmark: map deletion",
       [&] { Q_EMIT side.treeWidget_maps->SigItemDeleted(QList<voxmark::MapListTree::RowRecord>{}, "second"); },
       "Error", "Failed to delete label map:"},
      {"Voxmark: label selection", [&] { Q_EMIT side.treeWidget_labels->SigSelectionChanged(2); }, "Error",
       "Failed to select the label:"},
      {"Voxmark: label list edit",
       [&] { Q_EMIT side.treeWidget_labels->SigDataChanged(1, w->session().labels().list()); }, "Error",
       "Failed to change the label list:"},
      // the toolbox
      {"Voxmark: label notes", [&] { tools.plainTextEdit_notes->setPlainText("typed"); }, "Error",
       "Failed to update the label notes:"},
      {"Voxmark: tool choice", [&] { tools.toolButton_brush->click(); }, "Error", "Failed to change the tool:"},
      {"Voxmark: tool setting", [&] { Q_EMIT tools.spinBox_size->valueChanged(9); }, "Error",
       "Failed to change the tool settings:"},
      // the boundary controls and the frame
      {"Voxmark: boundary choice", [&] { Q_EMIT bounds.comboBox_upper_layer->currentTextChanged("x"); }, "Error",
       "Failed to change the boundary:"},
      {"Voxmark: frame box", [&] { Q_EMIT bounds.spinBox_current_frame_idx->valueChanged(2); }, "Error",
       "Failed to change the frame:"},
      // the canvases
      {"Voxmark: tool size", [&] { Q_EMIT bscan->sigToolSizeChanged(7); }, "Error", "Failed to change the tool size:"},
      {"Voxmark: tool angle", [&] { Q_EMIT enface->sigToolAngleChanged(7); }, "Error",
       "Failed to change the tool angle:"},
      {"Voxmark: label edit", [&] { Q_EMIT bscan->sigFramesEdited(QList<int>{0}); }, "Error",
       "Failed to apply the label edit:"},
      {"Voxmark: en-face label edit",
       [&] { Q_EMIT enface->sigLabelImageChanged(square, nd::Array::zeros(nd::DType::u8, square.shape()), 1, square); },
       "Error", "Failed to apply the en-face label edit:"},
      {"Voxmark: en-face frame line", [&] { Q_EMIT enface->sigIndicatorChanged(QList<double>{1.0, 1.0}); }, "Error",
       "Failed to change the frame:"},
      {"Voxmark: projection",
       [&] { Q_EMIT w->widget_labeler_c->ui->comboBox_projection->currentTextChanged("Max"); }, "Error",
       "Failed to change the projection:"},
      // keys
      {"Voxmark: frame step", [&] { Q_EMIT shortcut(w->_shortcuts, QKeySequence(Qt::Key_Down))->activated(); },
       "Error", "Failed to change the frame:"},
      {"Voxmark: undo",
       [&] { QTest::keyClick(w->statusbar.data(), Qt::Key_Z, Qt::ControlModifier); }, "Error",
       "Failed to undo the label edit:"},
      {"Voxmark: redo",
       [&] { QTest::keyClick(w->statusbar.data(), Qt::Key_Y, Qt::ControlModifier); }, "Error",
       "Failed to redo the label edit:"},
      // drops
      {"dropped files", [&] { dropFiles(*w, {path}); }, "Error", "Failed to load dropped files:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UnexpectedWindowWatch watch(c.what);
    dialogs.clear();
    // QStatusBar does not emit messageChanged for the text it already shows. The previous and next
    // volume rows expect the same words one after the other, so without a different text in
    // between the second report could go unheard. It is set before the listener is connected and
    // so stays out of `said`.
    w->statusbar->showMessage("before");
    bool reached = false;
    // The guard calls this with its action's name before the action's own work. One user action
    // may pass several guards, so the others are let through and the fault strikes at the named
    // one. Both strings are compared as text, since equal literals need not share an address.
    w->actionReporter().beforeAction = [&](const char* what) {
      if (QLatin1String(what) != QLatin1String(c.what)) return;
      reached = true;
      throw std::runtime_error(kFault);
    };
    QStringList said;  // every status-bar message, as later work may write its own after it
    // The connection has no receiver object that would end it, and its lambda writes to `said`,
    // which lives for one turn of the loop. It is therefore kept in a handle and cut at the end of
    // the turn.
    const QMetaObject::Connection listening = QObject::connect(
        w->statusbar, &QStatusBar::messageChanged, [&](const QString& text) { said << text; });
    c.act();
    // A drop is loaded on a later turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reached; }, 5000));
    // The hook refers to `reached` and `c`, which end with this turn, so it must be gone before
    // then. Until it is removed, a repeat of the named action would throw again.
    w->actionReporter().beforeAction = nullptr;
    if (c.title) {
      // Comparing whole lists checks the number as well: no box, or a second box for the same
      // fault, fails just like a wrong title.
      EXPECT_EQ(dialogs.titles, QStringList{c.title});
      EXPECT_EQ(dialogs.texts, QStringList{QString(c.text) + "\n" + kFault});
      EXPECT_EQ(dialogs.plain, QList<bool>{true}) << "the error is shown as written, not as markup";
    } else {
      // An action that reports in the status bar must not open a box in addition.
      EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.titles.join(", ").toStdString();
      EXPECT_TRUE(said.contains(QString(c.text) + " " + kFault)) << said.join(" | ").toStdString();
    }
    QObject::disconnect(listening);
    // Checked in both branches, so a report that reads correctly does not hide a lost volume, map
    // or unsaved mark.
    kept.expectIn(*w);
  }
}

// The lists, the panels' control strips, the 3-D view and the image-list dialog act on their own
// before the window hears of anything: each of their actions that fails shows its own critical
// box (through the widget's dialog hook) while the volume and the maps stay.
TEST(WindowFailuresSaid, EveryWidgetsOwnActionThatFailsIsToldAndLosesNothing) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 6));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, path));
  ASSERT_TRUE(w->session().addEmptyMap("second"));
  strokeVoxel(*w, 7, 2);
  // Taken after the stroke, so the snapshot holds an unsaved edit and its loss by a widget's
  // action would be seen.
  const Kept kept(*w);

  voxmark::LabelListTree& labels = *w->label_panel_form->treeWidget_labels;
  voxmark::MapListTree& maps = *w->label_panel_form->treeWidget_maps;
  voxmark::StackCanvas& image = *w->widget_labeler_a;
  voxmark::SliceCanvas& enface = *w->widget_labeler_c;
  ASSERT_TRUE(w->widget_label_3d);
  voxmark::VoxelSceneView& view3d = *w->widget_label_3d;
  // Declared after the window that is its parent, so it is destroyed first and takes itself off
  // the parent's list of children. In the opposite order the parent would delete an object on the
  // stack. The test works its controls directly and does not run it as a dialog.
  voxmark::LoadImageDlg images(w.get());
  // The runMessageBox hooks are handed a QMessageBox, while the label list's runDialog takes the
  // runner as it is. This passes the box on, so the reports of all these widgets end up in the
  // same recorder.
  const auto box = [&](QMessageBox& b) { return dialogs.runner()(b); };
  labels.runDialog = dialogs.runner();
  maps.runMessageBox = box;
  image.runMessageBox = box;
  enface.runMessageBox = box;
  view3d.runMessageBox = box;
  images.prompts.runMessageBox = box;
  // The rows of the table reach for label row 0 and map row 1 and use the widgets in them without
  // a null check, so the test stops here if those rows are not there.
  ASSERT_GE(labels.topLevelItemCount(), 1);
  ASSERT_EQ(maps.topLevelItemCount(), 2);
  // The colour-map menus exist once their bar was clicked.
  for (voxmark::LabelingPanel* panel : {static_cast<voxmark::LabelingPanel*>(&image),
                                        static_cast<voxmark::LabelingPanel*>(&enface)}) {
    panel->colorbar->mouseClickHandler()(nullptr);
    ASSERT_TRUE(panel->colorbar->colorMapMenu());
    // Hidden again so that no open popup is left in front of the cases that follow.
    panel->colorbar->colorMapMenu()->hide();
  }

  // These widgets have a reporter of their own, so a row names the one to put the hook on; a hook
  // on the window's reporter would not see these actions. There is no title field because the
  // expected title is "Error" for the whole table.
  struct Case {
    voxmark::ActionReporter* reporter;
    const char* what;
    std::function<void()> act;
    const char* text;
  };
  // Rows that set a value depend on it being a change: setValue(0.25) on a box that already shows
  // 0.25 emits nothing, and the action would not start. The `reached` check in the loop catches
  // such a row, so pick another value if a default is ever moved to one of these.
  const Case cases[] = {
      // the label list
      {&labels.actionReporter(), "label selection", [&] { Q_EMIT labels.itemSelectionChanged(); },
       "Failed to select the label:"},
      {&labels.actionReporter(), "label colour change",
       [&] {
         // Column 1 of a label row holds its colour button and column 2 its edit button. The
         // signal carries the button as its argument, so it is emitted with the very button of row
         // 0.
         auto* b = qobject_cast<plotkit::ColorButton*>(labels.itemWidget(labels.topLevelItem(0), 1));
         Q_EMIT b->sigColorChanged(b);
       },
       "Failed to change the label colour:"},
      {&labels.actionReporter(), "label edit",
       [&] { qobject_cast<QPushButton*>(labels.itemWidget(labels.topLevelItem(0), 2))->click(); },
       "Failed to edit the label:"},
      // the map list
      {&maps.actionReporter(), "map selection", [&] { Q_EMIT maps.itemSelectionChanged(); },
       "Failed to show the label map:"},
      {&maps.actionReporter(), "map deletion",
       [&] { qobject_cast<QPushButton*>(maps.itemWidget(maps.topLevelItem(1), 1))->click(); },
       "Failed to delete label map:"},
      // the panels' control strips
      {&image.actionReporter(), "low contrast change", [&] { image.ui->doubleSpinBox_low->setValue(0.25); },
       "Failed to change the contrast:"},
      {&enface.actionReporter(), "high contrast change", [&] { enface.ui->doubleSpinBox_up->setValue(0.75); },
       "Failed to change the contrast:"},
      {&image.actionReporter(), "label transparency change",
       [&] { image.ui->doubleSpinBox_transparency->setValue(0.3); }, "Failed to change the label transparency:"},
      {&enface.actionReporter(), "show/hide labels", [&] { enface.ui->pushButton_show_label->click(); },
       "Failed to show or hide the labels:"},
      {&image.actionReporter(), "colour map menu", [&] { image.colorbar->mouseClickHandler()(nullptr); },
       "Failed to open the colour map menu:"},
      {&image.actionReporter(), "colour map choice",
       [&] { Q_EMIT image.colorbar->colorMapMenu()->sigColorMapTriggered(plotkit::ColorMap::get("CET-L1")); },
       "Failed to change the colour map:"},
      // the 3-D view
      {&view3d.actionReporter(), "Changing the 3D lighting mode",
       [&] { view3d.combo_3d_mode->setCurrentText("Headlight"); }, "Failed to change the 3D lighting:"},
      {&view3d.actionReporter(), "Resetting the 3D camera", [&] { view3d.btn_reset->click(); },
       "Failed to reset the 3D camera:"},
      // the image-list dialog
      {&images.actionReporter(), "image source change", [&] { images.ui->radioButton_im_folder->click(); },
       "Failed to change the image source:"},
      {&images.actionReporter(), "image list file", [&] { images.ui->pushButton_im_list->click(); },
       "Failed to load the image list:"},
      {&images.actionReporter(), "image folder", [&] { images.ui->pushButton_folder->click(); },
       "Failed to list the image folder:"},
      {&images.actionReporter(), "image folder listing", [&] { images.ui->lineEdit_filter->setText("*.tif"); },
       "Failed to list the image folder:"},
      {&images.actionReporter(), "image file selection", [&] { images.ui->pushButton_explorer->click(); },
       "Failed to select the image files:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UnexpectedWindowWatch watch(c.what);
    dialogs.clear();
    bool reached = false;
    c.reporter->beforeAction = [&](const char* what) {
      if (QLatin1String(what) != QLatin1String(c.what)) return;
      reached = true;
      throw std::runtime_error(kFault);
    };
    // These actions run to their end inside this call, unlike a file drop on the window. The hook
    // can therefore be removed on the next line, and `reached` is read without waiting on the
    // event loop.
    c.act();
    c.reporter->beforeAction = nullptr;
    EXPECT_TRUE(reached);
    EXPECT_EQ(dialogs.titles, QStringList{"Error"});
    EXPECT_EQ(dialogs.texts, QStringList{QString(c.text) + "\n" + kFault});
    EXPECT_EQ(dialogs.plain, QList<bool>{true}) << "the error is shown as written, not as markup";
    // The widget failed before the window was told, so the session must be untouched too, not just
    // the widget's own rows.
    kept.expectIn(*w);
  }
}

// A list changes its rows before the window takes the change: when the window's part fails,
// the box is shown once and the list shows the session's maps and labels again.
TEST(WindowFailuresSaid, AListChangedBeforeTheWindowFailedShowsTheSessionAgain) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 6));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, path));
  ASSERT_TRUE(w->session().addEmptyMap("second"));
  const Kept kept(*w);
  voxmark::LabelListTree& labels = *w->label_panel_form->treeWidget_labels;
  voxmark::MapListTree& maps = *w->label_panel_form->treeWidget_maps;
  // Answers the list's question whether to delete with Yes. It bypasses the recorder, so what the
  // recorder holds afterwards is the window's failure box alone.
  maps.runMessageBox = [](QMessageBox&) { return int(QMessageBox::Yes); };
  // The label list before the change, held by value so that it can be compared with both the list
  // widget and the session afterwards.
  const voxmark::core::LabelList entries = w->session().labels().list();
  // Makes the named window action fail until another name replaces it or the hook is cleared. The
  // inner lambda copies the pointer `name`, as the parameter itself is gone once this returns; the
  // callers pass string literals, which stay valid.
  const auto failing = [&](const char* name) {
    w->actionReporter().beforeAction = [name](const char* what) {
      if (QLatin1String(what) == QLatin1String(name)) throw std::runtime_error("injected fault");
    };
  };
  // Reads the map names as the list shows them, from column 0, to set against the names the
  // session holds.
  const auto rows = [&] {
    QStringList out;
    for (int i = 0; i < maps.topLevelItemCount(); ++i) out << maps.topLevelItem(i)->text(0);
    return out;
  };

  failing("Voxmark: map deletion");
  // This goes the whole road: the button, the confirmed question, the list's own removal of the
  // row, then the window's guard, where the fault strikes. The session still has both maps, so the
  // comparison of rows below proves that the removed one is shown again.
  qobject_cast<QPushButton*>(maps.itemWidget(maps.topLevelItem(1), 1))->click();
  EXPECT_EQ(dialogs.texts, QStringList{"Failed to delete label map:\ninjected fault"});
  EXPECT_EQ(rows(), mapNames(*w));

  dialogs.clear();
  failing("Voxmark: label list edit");
  auto* colour = qobject_cast<plotkit::ColorButton*>(labels.itemWidget(labels.topLevelItem(0), 1));
  // The new colour has to differ from the one the row had; otherwise the list would equal
  // `entries` at the end without anything having been put back.
  colour->setColor(QColor(1, 2, 3), true);
  EXPECT_EQ(dialogs.texts, QStringList{"Failed to change the label list:\ninjected fault"});
  EXPECT_TRUE(labels.listData() == entries);  // the row shows its colour again
  EXPECT_TRUE(w->session().labels().list() == entries);
  // The hook is taken away before the final comparison, so nothing that follows can meet the
  // fault.
  w->actionReporter().beforeAction = nullptr;
  kept.expectIn(*w);
}

// Four runs, two broken files by two roads, each with a new window, so a box or a state left by
// one run cannot satisfy the next.
TEST(WindowFailuresSaid, BrokenLabelMapFilesThroughTheButtonAndADropShowTheirBox) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 6));
  // a label stack cut in half, and a text file named as a stack
  const QString whole = dir.filePath("whole_lmp.tiff");
  // The library's own writer makes a sound stack first. Half of its bytes then still start like an
  // image file but end too early, while the text file is wrong from its first byte, so the reader
  // is tested on two different kinds of damage.
  zolvix::FileIO::write_volume_data(whole, nd::Array::zeros(nd::DType::u8, {3, 8, 6}));
  QFile f(whole);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  f.close();
  const QString truncated = dir.filePath("cut_lmp.tiff");
  ASSERT_TRUE(writeFile(truncated, bytes.left(bytes.size() / 2)));
  const QString text = dir.filePath("notes.tiff");
  ASSERT_TRUE(writeFile(text, "these are notes, not an image\n"));

  for (const QString& broken : {truncated, text}) {
    for (const bool dropped : {false, true}) {
      SCOPED_TRACE((broken + (dropped ? " dropped" : " through the button")).toStdString());
      Shell shell;
      auto w = built(shell);
      DialogRecorder dialogs;
      dialogs.answer = "Label Data";  // should the drop ask what the file is
      w->dialogs().runDialog = dialogs.runner();
      // Stands for the file dialog of the button. `broken` is captured by reference, which holds
      // because the window ends within the same turn of the loop.
      w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) {
        return QStringList{broken};
      };
      ASSERT_TRUE(loadVolumeFile(*w, path));
      strokeVoxel(*w, 3, 1);
      const Kept kept(*w);
      if (dropped) {
        dropFiles(*w, {broken});
        // The drop is handled after the event has returned, so the test waits for the first box,
        // up to five seconds. The button's click has finished its work when it comes back and
        // needs no wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs.titles.isEmpty(); }, 5000));
      } else {
        w->label_panel_form->pushButton_load_map->click();
      }
      // one critical box names the action and the file with the reader's reason (a drop asks
      // first what the file is: it is no label stack the reader knows)
      ASSERT_FALSE(dialogs.titles.isEmpty());
      // The last box is the one examined because a drop may have put its question before it, in
      // which case the failure is the second entry.
      EXPECT_EQ(dialogs.titles.last(), "Error");
      const QString said = dialogs.texts.last();
      EXPECT_TRUE(said.startsWith(dropped ? "Failed to load label files:\n" : "Failed to load label map:\n"))
          << said.toStdString();
      // Just the file name is looked for, so the test does not depend on how the folder in front
      // of it is written.
      EXPECT_TRUE(said.contains(QFileInfo(broken).fileName())) << said.toStdString();
      kept.expectIn(*w);
    }
  }
}

TEST(WindowFailuresSaid, AVolumeTheViewsCannotShowIsTakenBackAndCountsAsFailed) {
  QTemporaryDir dir;
  const QString first = writeVolumeFile(dir, "first.tif", rampVolume(2, 4, 3));
  const QString second = writeVolumeFile(dir, "second.tif", rampVolume(3, 4, 3));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, first));
  // A view that cannot show the new volume (it fails while it follows the session).
  bool failing = true;
  // The receiver of the connection. It is declared after the window and the flag, so it goes first
  // and ends the connection while both still exist.
  QObject view;
  // The slot is wrapped because Qt does not support an exception travelling through a signal's
  // emission. The guard stops it at the slot, and the checks below show that the load still hears
  // of it.
  QObject::connect(&w->session(), &voxmark::session::Session::volumeChanged, &view,
                   voxmark::guard_slot("test view", [&] {
                     // Throws just while a valid volume is in place. The change back to no volume
                     // also reaches this slot, and it must pass so that taking the volume back is
                     // not itself a failure.
                     if (failing && w->session().images().volume.valid()) throw std::runtime_error("cannot draw");
                   }));
  EXPECT_FALSE(loadVolumeFile(*w, second));
  // After the failure there is no volume at all: neither the second one, nor the first one brought
  // back.
  EXPECT_FALSE(w->session().images().volume.valid());
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Error Loading volume data: "))
      << w->statusbar->currentMessage().toStdString();
  EXPECT_TRUE(w->statusbar->currentMessage().contains("cannot draw"));
  EXPECT_EQ(dialogs.titles, QStringList{"Load Failed"});
  // the views shown again can show it
  failing = false;
  // The same file again, now with a view that works. Success shows that the file was not at fault
  // and that the failed attempt left nothing that blocks a later load.
  EXPECT_TRUE(loadVolumeFile(*w, second));
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Volume data loaded successfully"));
}

// A view that fails while the load starts, before the session puts the new volume in place,
// failed to show nothing of that volume: the load stands, and no box blames it.
TEST(WindowFailuresSaid, AViewThatFailsBeforeTheNewVolumeIsInPlaceDoesNotFailTheLoad) {
  QTemporaryDir dir;
  const QString first = writeVolumeFile(dir, "first.tif", rampVolume(2, 4, 3));
  const QString second = writeVolumeFile(dir, "second.tif", rampVolume(3, 4, 3));
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, first));
  int failed = 0;
  QObject view;
  // Differs from the test before in the signal it listens to. This one comes before the new volume
  // is in the session, so the failure must not be counted against that volume, and the slot can
  // throw without a condition.
  QObject::connect(w->_volume_loading.get(), &voxmark::VolumeLoading::loadStarting, &view,
                   voxmark::guard_slot("test view", [&] {
                     ++failed;
                     throw std::runtime_error("cannot draw");
                   }));
  EXPECT_TRUE(loadVolumeFile(*w, second));
  // Proves that the view did fail, and once. Without this the test would also pass if the signal
  // had not been sent.
  EXPECT_EQ(failed, 1);
  // The 3 frames are those of second.tif; first.tif has 2. The parentheses around the shape are
  // needed, as the macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(w->session().images().volume.shape(), (nd::Shape{3, 4, 3}));
  EXPECT_TRUE(w->statusbar->currentMessage().startsWith("Volume data loaded successfully"))
      << w->statusbar->currentMessage().toStdString();
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.texts.join("|").toStdString();
}

TEST(WindowFailuresSaid, CancelInTheFieldPickerIsACancelOnEveryRoad) {
  QTemporaryDir dir;
  ASSERT_TRUE(writeFile(dir.filePath("myloaders.py"), kLoaders));
  // Loaded with the settings the window starts with, before the script loader is set, so the
  // picker is not involved and there is a volume for the cancelled loads to leave alone.
  const QString plain = writeVolumeFile(dir, "plain.tif", rampVolume(2, 3, 4));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, plain));
  const Kept kept(*w);
  int picked = 0;
  // nullopt is how the picker says Cancel. The counter proves on each road that the picker was
  // really opened; a load that failed earlier would also return false.
  w->dialogs().pickLoaderField = [&](const nd::Value&, QWidget*, const QString&) -> std::optional<nd::Value> {
    ++picked;
    return std::nullopt;
  };
  settings.data_loader = {"myloaders", "fields"};
  w->session().setLoaderSettings(settings);

  // the volume load
  w->statusbar->showMessage("Error Loading volume data: an earlier attempt");
  // The file does not exist, which does not matter: `fields` ignores its path and returns a
  // mapping, so the load gets as far as the picker.
  EXPECT_FALSE(loadVolumeFile(*w, dir.filePath("any.bin")));
  EXPECT_EQ(picked, 1);
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.texts.join("|").toStdString();
  EXPECT_EQ(w->statusbar->currentMessage(), "Loading volume data cancelled");
  // the overlay
  w->statusbar->showMessage("Error loading overlay volume: an earlier attempt");
  // The overlay has its own road with its own words for a cancel. The overlay slot must stay empty
  // as well.
  EXPECT_FALSE(w->_load_volume_file_as_overlay(dir.filePath("any.bin")));
  EXPECT_EQ(picked, 2);
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.texts.join("|").toStdString();
  EXPECT_EQ(w->statusbar->currentMessage(), "Loading overlay volume cancelled");
  EXPECT_FALSE(w->session().images().octa.valid());
  // "Load OCTA": nothing is said
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) {
    return dir.filePath("any.octa");
  };
  // Returns nothing that could be checked, so the count of picks, the absence of boxes and the
  // empty overlay slot show what it did.
  w->onLoadOCTA();
  EXPECT_EQ(picked, 3);
  EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.texts.join("|").toStdString();
  EXPECT_FALSE(w->session().images().octa.valid());
  // the loaded volume (set back on the plain file) and its maps stayed
  kept.expectIn(*w);
}

/// A road by which a volume with a label-map companion (scan.tif, scan_lmp.kvd in `dir`) is
/// loaded through the label loader: the fresh window, with the loader settings, loads it.
struct LabelRoad {
  const char* name;
  // Returns nothing, as an ASSERT inside it requires, and such an ASSERT leaves just the road. The
  // tests therefore check for a valid volume themselves once it has returned.
  std::function<void(WorkbenchWindowClass&, const QTemporaryDir&, const voxmark::LoaderSettings&)> load;
};

std::vector<LabelRoad> labelRoads() {
  return {
      {"Load Data...",
       [](WorkbenchWindowClass& w, const QTemporaryDir& dir, const voxmark::LoaderSettings& settings) {
         w.session().setLoaderSettings(settings);
         // The hook stays in the window after the road has returned and refers to the caller's
         // folder, so that folder has to outlive the window. In both tests it is declared outside
         // the loop that makes the windows.
         w.dialogs().getOpenFileName = [&dir](QWidget*, const QString&, const QString&, const QString&) {
           return dir.filePath("scan.tif");
         };
         w.onLoadVolume();
       }},
      {"stepping through the volume list",
       [](WorkbenchWindowClass& w, const QTemporaryDir& dir, const voxmark::LoaderSettings& settings) {
         // The second list gives the label file for the volume at the same position: none for
         // first.tif, an empty string in its place, and the companion for scan.tif.
         setFileSet(w, {dir.filePath("first.tif"), dir.filePath("scan.tif")}, {QString(), dir.filePath("scan_lmp.kvd")});
         ASSERT_TRUE(w.loadVolumeData(0));
         // Set after the first volume is loaded, so the label loader is not in play for it. The
         // step from position 0 to 1 is then the load that meets it.
         w.session().setLoaderSettings(settings);
         w.onNextImage();
         ASSERT_EQ(w.session().volumeSet().current, 1);
       }},
      {"a dropped volume",
       [](WorkbenchWindowClass& w, const QTemporaryDir& dir, const voxmark::LoaderSettings& settings) {
         w.session().setLoaderSettings(settings);
         // Calls the loading step itself instead of sending a drop event, so the load is over on
         // return and the tests need no wait.
         w._load_dropped_files({dir.filePath("scan.tif")});
       }},
  };
}

/// The folder of every label road: the loader script, scan.tif (3 frames) with its companion,
/// and first.tif (2 frames).
void writeLabelRoadFiles(const QTemporaryDir& dir) {
  // In a helper, ASSERT ends the helper and not the test. A file that could not be written is
  // reported here, and the test then goes on without it.
  ASSERT_TRUE(writeFile(dir.filePath("myloaders.py"), kLoaders));
  writeVolumeFile(dir, "scan.tif", rampVolume(3, 4, 5));
  writeVolumeFile(dir, "first.tif", rampVolume(2, 4, 5));
  // The content is plain text and is of no use to a reader. The label functions in the script do
  // not open the file, so it merely has to exist beside scan.tif to be found as its companion.
  ASSERT_TRUE(writeFile(dir.filePath("scan_lmp.kvd"), "read by the label loader only"));
}

TEST(WindowFailuresSaid, CancelInTheLabelPickerOpensTheVolumeAndIsSaidAsACancelOnEveryRoad) {
  QTemporaryDir dir;
  writeLabelRoadFiles(dir);
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  settings.label_loader = {"myloaders", "label_fields"};
  for (const LabelRoad& road : labelRoads()) {
    SCOPED_TRACE(road.name);
    Shell shell;
    auto w = built(shell);
    DialogRecorder dialogs;
    w->dialogs().runDialog = dialogs.runner();
    QStringList pickerTitles;
    // The title tells which picker was opened. Comparing the whole list afterwards shows that it
    // was the one for labels, and that it was opened once.
    w->dialogs().pickLoaderField = [&](const nd::Value&, QWidget*, const QString& title) -> std::optional<nd::Value> {
      pickerTitles << title;
      return std::nullopt;
    };
    // Every message the status bar shows: the background-work message may cover the note
    // later (as it covers any message while work is queued), but no load message may.
    QStringList shown;
    QObject::connect(w->statusbar, &QStatusBar::messageChanged, w.get(), [&](const QString& m) {
      // An empty text means the bar was cleared. That and the two background messages are left
      // out, so the last entry is the last thing said about the load.
      if (!m.isEmpty() && m != "Background processing\u2026" && m != "Ready") shown << m;
    });
    // Started just before the road, so lines logged while the window was built cannot answer the
    // checks below.
    Log log;
    road.load(*w, dir, settings);
    EXPECT_EQ(pickerTitles, QStringList{"Select Label Data Field"});
    // the volume opened with its empty map; no box blames the file
    ASSERT_TRUE(w->session().images().volume.valid());
    // 3 frames means scan.tif. On the stepping road first.tif, with 2, was loaded before, and a
    // step that did nothing would leave a valid volume as well.
    EXPECT_EQ(w->session().images().volume.dim(0), 3);
    EXPECT_EQ(mapNames(*w), QStringList{"Default"});
    EXPECT_TRUE(dialogs.titles.isEmpty()) << dialogs.texts.join("|").toStdString();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.last().startsWith("Loading label map cancelled: volume data ")) << shown.join("|").toStdString();
    EXPECT_TRUE(shown.last().endsWith(R"(opened with an empty "Default" map)")) << shown.join("|").toStdString();
    // The first line proves that the label load was begun. The second must be absent, because a
    // cancel says nothing about whether the file holds maps.
    EXPECT_TRUE(log.has("Loading label map for volume data at index")) << log.lines.join("\n").toStdString();
    EXPECT_FALSE(log.has("No valid label map data found")) << log.lines.join("\n").toStdString();
  }
}

TEST(WindowFailuresSaid, ALabelLoaderThatGivesNoMapIsSaidAsItsAnswerOnEveryRoad) {
  QTemporaryDir dir;
  writeLabelRoadFiles(dir);
  const struct {
    const char* function;
    // An empty optional and one holding nd::Value() are different answers: the first is a cancel,
    // the second a picked field whose value is None. The other rows leave it empty, and if the
    // picker did open for them, the load would be a cancel and the box expected below would be
    // missing.
    std::optional<nd::Value> picked;  // the field picked, when the picker opens
    // Looked for as a part of the box's text, so it may stop early. The last row ends after "[{},
    // " and leaves open how the rest of the list is written.
    QString said;
  } answers[] = {
      {"label_none", {}, R"(The label loader "label_none" (script myloaders.py) returned None, not label maps)"},
      {"label_text", {}, R"(The label loader "label_text" (script myloaders.py) returned the text 'no maps here')"},
      {"label_fields", nd::Value(), R"(The field picked from what the label loader "label_fields" (script myloaders.py) returned is None)"},
      // empty: nothing to pick from, and no map in the file to blame
      {"label_empty_map", {}, R"(The label loader "label_empty_map" (script myloaders.py) returned a mapping {})"},
      {"label_empty_list", {}, R"(The label loader "label_empty_list" (script myloaders.py) returned a list [])"},
      {"label_empty_map_in_list", {}, R"(The label loader "label_empty_map_in_list" (script myloaders.py) returned a list [{}, )"},
  };
  // Six answers by three roads make 18 runs, each with its own window and settings.
  for (const auto& a : answers) {
    for (const LabelRoad& road : labelRoads()) {
      SCOPED_TRACE(std::string(a.function) + ", " + road.name);
      voxmark::LoaderSettings settings = loaderSettings(dir.path());
      settings.label_loader = {"myloaders", a.function};
      Shell shell;
      auto w = built(shell);
      DialogRecorder dialogs;
      w->dialogs().runDialog = dialogs.runner();
      w->dialogs().pickLoaderField = [&](const nd::Value&, QWidget*, const QString&) { return a.picked; };
      road.load(*w, dir, settings);
      // A label loader without a usable answer must not cost the user the volume, which opens with
      // its empty "Default" map.
      ASSERT_TRUE(w->session().images().volume.valid());
      EXPECT_EQ(mapNames(*w), QStringList{"Default"});
      ASSERT_EQ(dialogs.titles, QStringList{"Label Map Not Loaded"});
      // Index 0 relies on the assertion just before, which stops the test unless one box was
      // recorded.
      const QString& text = dialogs.texts[0];
      EXPECT_TRUE(text.startsWith("The label loader gave no label maps for:\n")) << text.toStdString();
      EXPECT_TRUE(text.contains("scan_lmp.kvd")) << text.toStdString();
      // The box has to quote what the loader gave back. The check after it makes sure the file is
      // not blamed for an answer that came from the script.
      EXPECT_TRUE(text.contains(a.said)) << text.toStdString();
      EXPECT_FALSE(text.contains("No valid label map data found")) << text.toStdString();
    }
  }
}

TEST(WindowFailuresSaid, ALabelFieldThatHoldsNoMapIsSaid) {
  QTemporaryDir dir;
  ASSERT_TRUE(writeFile(dir.filePath("myloaders.py"), kLoaders));
  voxmark::LoaderSettings settings = loaderSettings(dir.path());
  // This function returns the array itself, so no field has to be picked for the volume. The
  // picker set below therefore gets the label loader's mapping, which does have a "note" entry.
  settings.data_loader = {"myloaders", "volume"};
  settings.label_loader = {"myloaders", "label_fields"};
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  w->dialogs().runDialog = dialogs.runner();
  w->dialogs().pickLoaderField = [](const nd::Value& data, QWidget*, const QString&) -> std::optional<nd::Value> {
    // Picks a text, the value 'not a map'. It is a real choice and not a cancel, so it must end in
    // a box, unlike nullopt.
    return data.as_dict().at("note");
  };
  w->session().setLoaderSettings(settings);
  ASSERT_TRUE(loadVolumeFile(*w, dir.filePath("scan.bin"), dir.filePath("scan_labels.bin")));
  EXPECT_EQ(mapNames(*w), QStringList{"Default"});
  ASSERT_EQ(dialogs.titles, QStringList{"Label Map Not Loaded"});
  // value(0) gives an empty string when there is no entry, where [0] would read past the end of
  // the list.
  EXPECT_TRUE(dialogs.texts.value(0).contains("The selected data field is not a label map"))
      << dialogs.texts.value(0).toStdString();
}

TEST(WindowFailuresSaid, DiscardedEditsAreLoggedOnlyWhenTheVolumeIsReplaced) {
  QTemporaryDir dir;
  const QString first = writeVolumeFile(dir, "first.tif", rampVolume(2, 4, 3));
  const QString second = writeVolumeFile(dir, "second.tif", rampVolume(3, 4, 3));
  const QString broken = dir.filePath("broken.tif");
  ASSERT_TRUE(writeFile(broken, "not a volume"));
  const QString line = "unsaved label changes discarded as the volume is replaced";
  Shell shell;
  auto w = built(shell);
  DialogRecorder dialogs;
  // Preset answers for the questions on the way. With Discard the user agrees to lose the edits,
  // and the test asks what is said when the load that follows does or does not replace the volume.
  dialogs.answer = "Replace";
  dialogs.button = QMessageBox::Discard;
  w->dialogs().runDialog = dialogs.runner();
  ASSERT_TRUE(loadVolumeFile(*w, first));
  QString chosen;
  // Reads `chosen` at the time of the call, so assigning to it before each load is enough to
  // choose the next file.
  w->dialogs().getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };

  // Discard, then a load that fails: the edits stay, and nothing says they were discarded.
  strokeVoxel(*w, 2, 1);
  const Kept kept(*w);
  {
    Log log;
    chosen = broken;
    w->onLoadVolume();
    // Shows that the question was asked and answered, so the missing log line below is due to the
    // failed load and not to a skipped question.
    EXPECT_TRUE(dialogs.titles.contains("Unsaved Label Changes"));
    EXPECT_FALSE(log.has(line));
  }
  kept.expectIn(*w);
  // Discard, then a load that replaces the volume: said once.
  {
    // A new Log in its own block: the one above has ended and given the handler back, which must
    // happen before another begins. No new stroke is needed, as the failed load left the first one
    // unsaved.
    Log log;
    chosen = second;
    w->onLoadVolume();
    EXPECT_EQ(w->session().images().volume.dim(0), 3);
    // filter keeps the lines containing the text, so a size of 1 rules out both silence and saying
    // it twice.
    EXPECT_EQ(log.lines.filter(line).size(), 1);
  }
}

}  // namespace test_window_failures_said
