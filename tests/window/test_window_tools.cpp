// The toolbox handlers and the canvas notifications of the workbench window: tool selection,
// parameter forwarding and its gating, the ordered range pair, size and angle changed on a
// canvas, and the failures of the mouse read-out. Then the workbench shown and driven with
// mouse and keys through its window, as the platform delivers them: painting, erasing, undo
// from anywhere, the read-out when the cursor leaves a canvas, the tool hints of the status
// bar; and closing the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QDragEnterEvent>
#include <QGraphicsView>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>
#include <QTreeWidgetItem>
#include <QUrl>
#include <QWheelEvent>
#include <cstring>
#include <functional>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/ui/view3d/voxel_scene.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::LabelTool;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_tools {

namespace {

/// Only the image panel's canvas holds a volume; the OCTA panel's canvas holds none.
void giveImageVolume(WorkbenchWindowClass& w) { placeVolume(w, {10, 8, 6}, /*octaCanvas=*/false); }

}  // namespace

TEST(WindowTools, ToolSelectionFollowsTheClickedButtonAndIgnoresUnknownNames) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  QToolButton* const buttons[] = {f.toolButton_brush, f.toolButton_change_label, f.toolButton_thres_low,
                                  f.toolButton_thres_up, f.toolButton_thres_range};
  struct Step {
    int click;         // index into buttons
    int checkedAfter;  // -1: none
    LabelTool tool;
  };
  const Step steps[] = {{0, 0, LabelTool::Brush},          {3, 3, LabelTool::ThresholdUpper},
                        {3, -1, LabelTool::Off},           {1, 1, LabelTool::ChangeLabel},
                        {2, 2, LabelTool::ThresholdLower}, {4, 4, LabelTool::ThresholdBetween}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.click);
    QTest::mouseClick(buttons[s.click], Qt::LeftButton);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buttons[i]->isChecked(), i == s.checkedAfter) << i;
    EXPECT_EQ(image->toolSettings().tool, s.tool);
    EXPECT_EQ(enface->toolSettings().tool, s.tool);
    EXPECT_EQ(octa->toolSettings().tool, LabelTool::Off);  // no volume: the selection is gated
  }
  // A name that is no toolbox name changes no button and calls no canvas.
  enface->setLabelTool("brush");
  for (const char* name : {"", "eraser", "thresholdrange", "Brush", "changelabel"}) {
    SCOPED_TRACE(name);
    w->toolChanged(QString::fromLatin1(name));
    EXPECT_TRUE(f.toolButton_thres_range->isChecked());
    EXPECT_EQ(image->toolSettings().tool, LabelTool::ThresholdBetween);
    EXPECT_EQ(enface->toolSettings().tool, LabelTool::Brush);
  }
}

TEST(WindowTools, RangeBoundsStayOrderedAndReachTheEnfaceAndTheVolumeCanvasesWithAVolume) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  enface->setLoDiff(99);
  enface->setUpDiff(98);
  octa->setLoDiff(97);
  octa->setUpDiff(96);
  struct Case {
    int low, up;          // the pair before
    const char* name;     // handler argument
    int value;            // the new value of the named spin box
    int lowAfter, upAfter;
  };
  const Case cases[] = {{25, 25, "low", 40, 25, 25},  {25, 25, "up", -10, 25, 25},
                        {10, 30, "low", 30, 30, 30},  {10, 30, "up", 20, 10, 20},
                        {10, 30, "other", 5, 10, 10}, {10, 30, "other", 40, 10, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.name).arg(c.value).toStdString());
    {
      const QSignalBlocker bl(f.spinBox_rg_low), bu(f.spinBox_rg_up);
      f.spinBox_rg_low->setValue(c.low);
      f.spinBox_rg_up->setValue(c.up);
    }
    QSpinBox* changed = QString::fromLatin1(c.name) == "low" ? f.spinBox_rg_low : f.spinBox_rg_up;
    {
      const QSignalBlocker b(changed);
      changed->setValue(c.value);
    }
    w->onThresholdChanged(QString::fromLatin1(c.name), c.value);
    EXPECT_EQ(f.spinBox_rg_low->value(), c.lowAfter);
    EXPECT_EQ(f.spinBox_rg_up->value(), c.upAfter);
    EXPECT_EQ(image->toolSettings().loDiff, c.lowAfter);
    EXPECT_EQ(image->toolSettings().upDiff, c.upAfter);
    EXPECT_EQ(octa->toolSettings().loDiff, 97);  // no volume
    EXPECT_EQ(octa->toolSettings().upDiff, 96);
    EXPECT_EQ(enface->toolSettings().loDiff, c.lowAfter);  // the en-face range tool follows too
    EXPECT_EQ(enface->toolSettings().upDiff, c.upAfter);
  }
}

// A load sends the toolbox's whole state to every canvas again, each value to its own setting:
// the canvases start from values of their own here, so only the load can bring the toolbox's.
TEST(WindowTools, AfterALoadEveryCanvasPaintsWithEachToolboxValueInItsOwnSetting) {
  QTemporaryDir dir;
  const QString path = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(3, 8, 6, 50));
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  auto& f = *w->toolbox_form;
  using S = zolvix::ToolSettings;
  using C = zolvix::LabelCanvasBase;
  struct Row {
    QSpinBox* box;
    int value;  // distinct from every other row's, so no two settings can be mistaken
    int S::*field;
    void (C::*set)(int);
  };
  // The range pair is set low first: each bound stays on its side of the other.
  const Row rows[] = {{f.spinBox_size, 40, &S::size, &C::setCursorSize},
                      {f.spinBox_angle, 33, &S::angle, &C::setToolAngle},
                      {f.spinBox_hole, 7, &S::fillHole, &C::setFillHole},
                      {f.spinBox_filt, 8, &S::removeRgn, &C::setRemoveRgn},
                      {f.spinBox_thres_low, -5, &S::offsetLower, &C::setOffset_lower},
                      {f.spinBox_thres_up, 6, &S::offsetUpper, &C::setOffset_upper},
                      {f.spinBox_rg_low, 10, &S::loDiff, &C::setLoDiff},
                      {f.spinBox_rg_up, 30, &S::upDiff, &C::setUpDiff}};
  for (const Row& r : rows) r.box->setValue(r.value);
  f.comboBox_shape->setCurrentText("rod");
  f.spinBox_propagation->setValue(9);
  const std::vector<C*> canvases{w->widget_labeler_octa->voxmark_plot, w->widget_labeler_a->voxmark_plot,
                                 w->widget_labeler_c->pixmark_plot};
  for (C* c : canvases) {
    for (const Row& r : rows) (c->*r.set)(2);
    c->setToolShape("square");
  }

  ASSERT_TRUE(loadVolumeFile(*w, path));
  const char* const names[] = {"OCTA", "image", "en-face"};
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    SCOPED_TRACE(names[i]);
    C* c = canvases[i];
    for (const Row& r : rows) EXPECT_EQ(c->toolSettings().*r.field, r.value) << r.box->objectName().toStdString();
    EXPECT_EQ(c->toolSettings().shape, zolvix::ToolShape::Rod);
  }
  for (zolvix::VoxmarkPlot* p : w->_volume_plots()) EXPECT_EQ(p->propagateStep(), 8);
}

TEST(WindowTools, ParametersGoToTheirCanvasesGatedOrNot) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  using S = zolvix::ToolSettings;
  struct Row {
    QSpinBox* box;
    int value;
    int S::*field;
    bool gated;
  };
  const Row rows[] = {{f.spinBox_size, 40, &S::size, false},         {f.spinBox_angle, 33, &S::angle, false},
                      {f.spinBox_hole, 41, &S::fillHole, true},      {f.spinBox_filt, 42, &S::removeRgn, true},
                      {f.spinBox_thres_low, -43, &S::offsetLower, true}, {f.spinBox_thres_up, 44, &S::offsetUpper, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.box->objectName().toStdString());
    const int octaBefore = octa->toolSettings().*r.field;
    r.box->setValue(r.value);
    EXPECT_EQ(image->toolSettings().*r.field, r.value);
    EXPECT_EQ(enface->toolSettings().*r.field, r.value);
    EXPECT_EQ(octa->toolSettings().*r.field, r.gated ? octaBefore : r.value);
  }
  const int enfaceStep = enface->toolSettings().propagateStep;
  for (const auto& [spin, step] : std::initializer_list<std::pair<int, int>>{{1, 0}, {5, 4}, {500, 499}}) {
    f.spinBox_propagation->setValue(spin);
    EXPECT_EQ(image->propagateStep(), step) << spin;
    EXPECT_EQ(enface->toolSettings().propagateStep, enfaceStep);
  }
}

TEST(WindowTools, SizeAndAngleFromACanvasReachTheOtherCanvasesAndTheSpinBoxOnly) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);  // no volume: these calls are not gated
  auto& f = *w->toolbox_form;
  zolvix::LabelCanvasBase* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::LabelCanvasBase* image = w->widget_labeler_a->voxmark_plot;
  zolvix::LabelCanvasBase* enface = w->widget_labeler_c->pixmark_plot;
  struct Case {
    const char* source;
    bool enface, octa, image;
  };
  const Case cases[] = {{"v", true, true, false},
                        {"octa", true, false, true},
                        {"i", false, true, true},
                        {"x", false, false, false}};
  // The spin boxes are set without their signals: the toolbox handlers, which would send the
  // value to every canvas, reporting one included, do not run.
  QSignalSpy sizeSignals(f.spinBox_size, &QSpinBox::valueChanged);
  QSignalSpy angleSignals(f.spinBox_angle, &QSpinBox::valueChanged);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    for (auto* p : {octa, image, enface}) {
      p->setCursorSize(2);
      p->setToolAngle(2);
    }
    w->onToolSizeChangedFromPlot(40, c.source);
    w->onToolAngleChangedFromPlot(50, c.source);
    EXPECT_EQ(f.spinBox_size->value(), 40);
    EXPECT_EQ(f.spinBox_angle->value(), 50);
    EXPECT_EQ(sizeSignals.count(), 0);
    EXPECT_EQ(angleSignals.count(), 0);
    EXPECT_EQ(enface->toolSettings().size, c.enface ? 40 : 2);
    EXPECT_EQ(octa->toolSettings().size, c.octa ? 40 : 2);
    EXPECT_EQ(image->toolSettings().size, c.image ? 40 : 2);
    EXPECT_EQ(enface->toolSettings().angle, c.enface ? 50 : 2);
    EXPECT_EQ(octa->toolSettings().angle, c.octa ? 50 : 2);
    EXPECT_EQ(image->toolSettings().angle, c.image ? 50 : 2);
  }
  w->onToolSizeChangedFromPlot(600, "v");
  EXPECT_EQ(f.spinBox_size->value(), 500);
  EXPECT_EQ(sizeSignals.count(), 0);
  EXPECT_EQ(image->toolSettings().size, 2);  // the reporting canvas is not sent the clamped 500
}

TEST(WindowTools, MouseReadOutFailuresAndKeptValues) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  auto readOut = [&](QPointF pos, const char* tag) {
    w->onMousePosChanged(pos, tag);
    return w->status_mouse_pos->text() + " | " + w->status_pixel_value_pos->text();
  };
  nd::Array frame = nd::Array::zeros(nd::DType::f32, {3, 4});
  frame.data<float>()[1 * 4 + 2] = 127.5f;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  image->imageItemBFrame->setImage(frame);
  EXPECT_EQ(readOut({-0.7, 1.0}, "v"), "0x, 1y | index: 0.0");
  EXPECT_EQ(readOut({2.0, 1.0}, "v"), "2x, 1y | index: 127.5");
  // en-face pixels that are not a single number cannot be written with two decimals
  w->_enface_frame_scale = 1.0;
  for (std::int64_t channels : {3, 4}) {
    SCOPED_TRACE(channels);
    w->widget_labeler_c->pixmark_plot->imageItem->setImage(
        nd::Array::zeros(nd::DType::u8, {4, 4, channels}));
    EXPECT_EQ(readOut({1.0, 1.0}, "i"), "Error | Error");
  }
  w->widget_labeler_c->pixmark_plot->imageItem->setImage(nd::Array::full<std::uint8_t>({4, 4}, 37));
  EXPECT_EQ(readOut({1.0, 1.0}, "i"), "1x, 1y | index: 37.00");
  // an unknown tag leaves both labels as they were
  EXPECT_EQ(readOut({0.0, 0.0}, "other"), "1x, 1y | index: 37.00");
}

// ---- the workbench in use ------------------------------------------------------------------------

namespace {

/// How long a test waits for the events it sent to take effect (the machine may be busy).
constexpr int kPatience = 10000;

/// A shown workbench with a 4 x 40 x 40 volume loaded from a file, as a user has it: an empty
/// map "Default", label 1 current, no tool. Mouse events go to the platform window, so the
/// widgets get them as from a real mouse (enter and leave, the context menu after a right press).
struct Workbench {
  static constexpr int F = 4, H = 40, W = 40;
  QTemporaryDir dir;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;

  Workbench() {
    const QString path = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(F, H, W, 97, 40));
    w = built<WorkbenchWindowClass>(shell);
    shell.widget.resize(1500, 950);
    shell.widget.show();
    QApplication::setActiveWindow(&shell.widget);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&shell.widget));
    EXPECT_TRUE(loadVolumeFile(*w, path));
    QApplication::processEvents();
    for (zolvix::LabelCanvasBase* c : canvases()) c->vb->autoRange();  // the whole image in view
  }
  zolvix::VoxmarkPlot* image() const { return w->widget_labeler_a->voxmark_plot; }
  zolvix::PixmarkPlot* enface() const { return w->widget_labeler_c->pixmark_plot; }
  std::vector<zolvix::LabelCanvasBase*> canvases() const {
    return {w->widget_labeler_octa->voxmark_plot, image(), enface()};
  }
  QWindow* window() { return shell.widget.windowHandle(); }
  /// Window position of the centre of image pixel (x, y) of a canvas.
  QPoint at(zolvix::LabelCanvasBase* canvas, double x, double y) {
    QGraphicsView* view = canvas->scene()->views().first();
    const QPoint inView = view->mapFromScene(canvas->vb->mapViewToScene(QPointF(x + 0.5, y + 0.5)));
    EXPECT_TRUE(view->viewport()->rect().contains(inView)) << "pixel (" << x << ", " << y << ") is not in view";
    return view->viewport()->mapTo(&shell.widget, inView);
  }
  /// Window position of the centre of a widget.
  QPoint centre(QWidget* widget) { return widget->mapTo(&shell.widget, widget->rect().center()); }
  /// A drag with `button` along image row y of a canvas, from column x0 to x1 in steps of 5.
  void drag(zolvix::LabelCanvasBase* canvas, Qt::MouseButton button, int y, int x0, int x1) {
    QTest::mouseMove(window(), at(canvas, x0, y));
    QTest::mousePress(window(), button, {}, at(canvas, x0, y));
    // A menu opened by the press would take every later event: close it and let the test fail.
    if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
      ADD_FAILURE() << "the press opened a menu";
    }
    for (int x = x0 + 5; x <= x1; x += 5) QTest::mouseMove(window(), at(canvas, x, y));
    QTest::mouseRelease(window(), button, {}, at(canvas, x1, y));
  }
  const nd::Array& map() { return w->session().labelMaps().maps->at("Default").as_array(); }
  /// Label of pixel (x, y) on frame 0 in the window's map and on the image canvas.
  std::pair<int, int> label(int x, int y) {
    const std::int64_t i = std::int64_t(y) * W + x;
    return {map().data<std::uint8_t>()[i], image()->labelVolumeData().data<std::uint8_t>()[i]};
  }
};

}  // namespace

// An en-face write-back changes the map under the B-scan canvases without taking their strokes
// away: the map stays in its buffer, the canvas shows the written voxels, and Ctrl+Z on the
// image canvas still undoes the stroke made before the write-back.
TEST(WindowInUse, AnEnfaceWriteBackKeepsTheBScanUndoHistory) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  ASSERT_EQ(b.image()->toolSettings().tool, LabelTool::Brush);
  using L = std::pair<int, int>;
  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);  // a stroke on frame 0
  ASSERT_EQ(b.label(20, 10), L(1, 1));
  const std::size_t depth = b.image()->undoHistory().undoDepth();
  ASSERT_GE(depth, 1u);
  const nd::Array held = b.map();  // held, so its address cannot be handed out again

  // an en-face edit of frame 0, column 37 (away from the stroke) to label 4, written back
  editEnface(*b.w, 0, 37, 4, 4);
  const auto written = [&] {
    for (int y = 0; y < Workbench::H; ++y)
      if (b.label(37, y) == L(4, 4)) return true;
    return false;
  };
  EXPECT_EVENTUALLY(written(), 5000);
  EXPECT_EQ(b.map().raw(), held.raw());  // the same buffer before and after
  EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);

  b.image()->undo();
  EXPECT_EQ(b.label(20, 10), L(0, 0));  // the stroke is taken back, on the canvas and in the map
  EXPECT_TRUE(written());               // the en-face edit stays
}

TEST(WindowInUse, RightDragErasesAndCtrlZFromTheLabelListUndoesStrokeByStroke) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  ASSERT_EQ(b.image()->toolSettings().tool, LabelTool::Brush);
  using L = std::pair<int, int>;

  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);  // stroke 1
  b.drag(b.image(), Qt::LeftButton, 25, 5, 30);  // stroke 2
  EXPECT_EQ(b.label(20, 10), L(1, 1));
  EXPECT_EQ(b.label(20, 25), L(1, 1));
  b.drag(b.image(), Qt::RightButton, 10, 0, 35);  // the right button erases along its path
  EXPECT_EQ(b.label(20, 10), L(0, 0));
  EXPECT_EQ(b.label(5, 10), L(0, 0));
  EXPECT_EQ(b.label(20, 25), L(1, 1));
  EXPECT_FALSE(b.image()->strokeActive());

  // Pick another label in the list: the list has the keys and the cursor is off the canvases.
  QTreeWidget* labels = b.w->label_panel_form->treeWidget_labels;
  const QRect name = labels->visualRect(labels->model()->index(1, 0));  // not the colour button
  const QPoint onList = labels->viewport()->mapTo(&b.shell.widget, name.center());
  QTest::mouseMove(b.window(), onList);
  QTest::mouseClick(b.window(), Qt::LeftButton, {}, onList);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QWidget* keys = QApplication::focusWidget();
        return keys == labels || labels->isAncestorOf(keys);
      },
      kPatience));
  EXPECT_EQ(b.image()->currentColorIndex(), 2);
  for (zolvix::LabelCanvasBase* c : b.canvases()) EXPECT_FALSE(c->hovered());

  // Ctrl+Z goes to the canvas painted last, many steps back; Ctrl+Shift+Z and Ctrl+Y redo.
  struct Step {
    Qt::KeyboardModifiers mods;
    Qt::Key key;
    L row10, row25;
  };
  const Step steps[] = {{Qt::ControlModifier, Qt::Key_Z, L(1, 1), L(1, 1)},  // the erase
                        {Qt::ControlModifier, Qt::Key_Z, L(1, 1), L(0, 0)},  // stroke 2
                        {Qt::ControlModifier, Qt::Key_Z, L(0, 0), L(0, 0)},  // stroke 1
                        {Qt::ControlModifier, Qt::Key_Z, L(0, 0), L(0, 0)},  // nothing left
                        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z, L(1, 1), L(0, 0)},
                        {Qt::ControlModifier, Qt::Key_Y, L(1, 1), L(1, 1)}};
  int k = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(k++);
    QTest::keyClick(QApplication::focusWidget(), s.key, s.mods);
    EXPECT_EQ(b.label(20, 10), s.row10);
    EXPECT_EQ(b.label(20, 25), s.row25);
  }

  // The canvas under the cursor takes the undo before the one painted last.
  const std::size_t depth = b.image()->undoHistory().undoDepth();
  QSignalSpy restores(b.enface(), &zolvix::PixmarkPlot::sigLabelImageChanged);
  QTest::mouseMove(b.window(), b.at(b.enface(), 5, 5));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.enface()->hovered(); }, kPatience));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_EQ(restores.count(), 1);
  EXPECT_EQ(restores.at(0).at(2).toInt(), -1) << "the en-face canvas asks for its restore";
  EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);
  // A text field keeps Ctrl+Z for its own text.
  QPlainTextEdit* notes = f.plainTextEdit_notes;
  QTest::mouseMove(b.window(), onList);
  notes->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == notes; }, kPatience));
  QTest::keyClicks(notes, "ab");
  QTest::keyClick(notes, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(notes->toPlainText(), "");
  EXPECT_EQ(restores.count(), 1);
  EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);
}

// Ctrl+Z undoes and Ctrl+Shift+Z and Ctrl+Y redo one label edit of the canvas under the cursor
// wherever in the workbench the keys are: in the frame box after a number was typed into it, on
// the Save... button after its dialog closed (the dialog took the window's activation with it,
// and nothing gives it back, as under a window system without a window manager), on a button
// of the side panel, on the label list. Fields that edit their own text keep the keys. Keys go
// to the shell's window as the platform delivers them: to the focus widget of that window.
TEST(WindowInUse, UndoKeysReachTheCanvasUnderTheCursorWhereverTheWorkbenchHasTheKeys) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  auto& panel = *b.w->label_panel_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  using L = std::pair<int, int>;
  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);  // one B-scan edit, on frame 0
  ASSERT_EQ(b.label(20, 10), L(1, 1));
  b.drag(b.enface(), Qt::LeftButton, 20, 5, 30);  // one en-face edit
  const std::size_t depth = b.image()->undoHistory().undoDepth();
  QSignalSpy enfaceRequests(b.enface(), &zolvix::PixmarkPlot::sigLabelImageChanged);
  const auto requests = [&] {
    QList<int> r;
    for (const QList<QVariant>& call : enfaceRequests) r << call.at(2).toInt();
    return r;
  };

  QTemporaryDir saves;
  int saved = 0;
  b.w->dialogs().getSaveFileName = [&](QWidget* parent, const QString&, const QString&, const QString&,
                                       QString* filter) {
    // A dialog of its own takes the activation, as the file dialog does, and closes.
    QDialog dialog(parent);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }, kPatience));
    dialog.close();
    *filter = "TIFF Files (*.tiff *.tif)";
    return saves.filePath(QString("maps%1.tif").arg(++saved));
  };
  DialogRecorder boxes;
  b.w->dialogs().runDialog = boxes.runner();

  const auto clickOn = [&](QWidget* widget) {
    const QPoint at = b.centre(widget);
    QTest::mouseMove(b.window(), at);
    QTest::mouseClick(b.window(), Qt::LeftButton, {}, at);
  };
  const auto key = [&](Qt::Key k, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(b.window(), k, mods); };
  QSpinBox* frameBox = b.w->boundary_form->spinBox_current_frame_idx;
  QTreeWidget* labels = panel.treeWidget_labels;
  struct Case {
    const char* where;
    std::function<void()> focus;  // leaves the keys where the case says
    QWidget* keys;                // the widget that has them then
  };
  const Case cases[] = {
      {"the frame box after a number was typed",
       [&] {
         clickOn(frameBox);
         key(Qt::Key_A, Qt::ControlModifier);
         key(Qt::Key_2);
         key(Qt::Key_Return);
         EXPECT_EQ(frameBox->value(), 2);
       },
       frameBox},
      {"the Save... button after its dialog closed",
       [&] {
         const int before = saved;
         clickOn(panel.pushButton);
         EXPECT_EQ(saved, before + 1);
         EXPECT_TRUE(QFileInfo::exists(saves.filePath(QString("maps%1.tif").arg(saved))));
       },
       panel.pushButton},
      {"a button of the side panel", [&] { panel.pushButton_load->setFocus(); }, panel.pushButton_load},
      {"the label list",
       [&] {
         const QRect row = labels->visualRect(labels->model()->index(0, 0));
         const QPoint at = labels->viewport()->mapTo(&b.shell.widget, row.center());
         QTest::mouseMove(b.window(), at);
         QTest::mouseClick(b.window(), Qt::LeftButton, {}, at);
       },
       labels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    QApplication::setActiveWindow(&b.shell.widget);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &b.shell.widget; }, kPatience));
    c.focus();
    const auto keysThere = [&] {
      QWidget* keys = b.shell.widget.focusWidget();
      return keys == c.keys || c.keys->isAncestorOf(keys);
    };
    ASSERT_TRUE(QTest::qWaitFor(keysThere, kPatience));

    // The B-scan under the cursor: one step back and forth per press.
    QTest::mouseMove(b.window(), b.at(b.image(), 35, 35));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.image()->hovered(); }, kPatience));
    struct Step {
      Qt::KeyboardModifiers mods;
      Qt::Key key;
      L row10;
      std::size_t depth;
    };
    const Step steps[] = {{Qt::ControlModifier, Qt::Key_Z, L(0, 0), depth - 1},
                          {Qt::ControlModifier, Qt::Key_Y, L(1, 1), depth},
                          {Qt::ControlModifier, Qt::Key_Z, L(0, 0), depth - 1},
                          {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z, L(1, 1), depth}};
    for (const Step& s : steps) {
      key(s.key, s.mods);
      EXPECT_EQ(b.label(20, 10), s.row10);
      EXPECT_EQ(b.image()->undoHistory().undoDepth(), s.depth);
    }
    EXPECT_TRUE(requests().isEmpty());

    // The en-face under the cursor: one request to the write-back per press.
    QTest::mouseMove(b.window(), b.at(b.enface(), 35, 35));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.enface()->hovered(); }, kPatience));
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Y, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    using P = zolvix::PixmarkPlot;
    EXPECT_EQ(requests(), QList<int>({P::kUndoRequest, P::kRedoRequest, P::kUndoRequest, P::kRedoRequest}));
    EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);
    EXPECT_TRUE(keysThere()) << "the keys stayed where they were";
    enfaceRequests.clear();
  }
  EXPECT_TRUE(boxes.titles.isEmpty()) << boxes.texts.join("; ").toStdString();

  // Fields that edit their own text keep the keys, with the cursor over a canvas.
  QApplication::setActiveWindow(&b.shell.widget);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &b.shell.widget; }, kPatience));
  QTest::mouseMove(b.window(), b.at(b.image(), 35, 35));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.image()->hovered(); }, kPatience));
  auto* line = new QLineEdit(b.w->widget_label_panel);  // a line edit in the side panel's dock
  line->setObjectName("line");
  line->show();
  QPlainTextEdit* notes = f.plainTextEdit_notes;
  const std::pair<QWidget*, std::function<QString()>> fields[] = {{line, [&] { return line->text(); }},
                                                                  {notes, [&] { return notes->toPlainText(); }}};
  for (const auto& [field, text] : fields) {
    SCOPED_TRACE(field->objectName().toStdString());
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }, kPatience));
    const QString before = text();
    QTest::keyClicks(field, "ab");
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(), before) << "the field's own undo";
    key(Qt::Key_Y, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(b.label(20, 10), L(1, 1));
    EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);
    EXPECT_TRUE(requests().isEmpty());
  }
}

// Boundary curves just loaded: the slab and its en-face wait for a short debounce. An en-face
// stroke made meanwhile paints on the slab's en-face and is written back between the
// boundaries, not over the whole depth the panel showed a moment before.
TEST(WindowInUse, AnEnfaceStrokeRightAfterCurvesAreLoadedLandsOnTheSlab) {
  Workbench b;
  constexpr int upper = 12, lower = 28;
  const QString curves = b.dir.filePath("scan.json");
  {
    const auto row = [](int v) { return QString("[%1]").arg(QStringList(Workbench::W, QString::number(v)).join(',')); };
    const auto layer = [&](int v) { return QString("[%1]").arg(QStringList(Workbench::F, row(v)).join(',')); };
    const QString json = QString(R"({"volume_size": [%1, %2, %3], "curves": {"ILM": %4, "RPE": %5}})")
                             .arg(Workbench::F)
                             .arg(Workbench::H)
                             .arg(Workbench::W)
                             .arg(layer(upper), layer(lower));
    ASSERT_TRUE(writeFile(curves, json.toUtf8()));
  }
  b.w->dialogs().getOpenFileNames = [&](QWidget*, const QString&, const QString&, const QString&) {
    return QStringList{curves};
  };
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  voxmark::session::BoundarySurface& surface = b.w->session().boundary();
  const std::uint64_t wholeDepth = surface.slabSerial();  // no curves loaded: the slab is the whole depth

  b.w->label_panel_form->pushButton_load_curve->click();
  ASSERT_TRUE(surface.rebuildPending()) << "the slab waits for its debounce";
  b.drag(b.enface(), Qt::LeftButton, 20, 5, 30);
  EXPECT_NE(surface.slabSerial(), wholeDepth) << "the press brought the curves' slab first";
  EXPECT_FALSE(surface.rebuildPending());

  // Written back: every voxel the stroke wrote lies between the boundaries.
  const auto labelled = [&] {
    std::vector<std::int64_t> rows;
    const std::uint8_t* m = b.map().data<std::uint8_t>();
    for (std::int64_t i = 0; i < b.map().size(); ++i)
      if (m[i]) rows.push_back(i / Workbench::W % Workbench::H);
    return rows;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !labelled().empty() && !b.w->session().writeBack().pending(); },
                              kPatience));
  for (const std::int64_t r : labelled()) {
    EXPECT_GE(r, upper);
    EXPECT_LE(r, lower);
  }
}

// A boundary change whose rebuild comes due while a stroke is being painted on the en-face
// waits for the stroke: the panel is not replaced under it, and the stroke is written back over
// the slab it was painted on before the new slab is built.
TEST(WindowInUse, ARebuildDueDuringAnEnfaceStrokeWaitsForItsEnd) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  voxmark::session::BoundarySurface& surface = b.w->session().boundary();
  const std::uint64_t before = surface.slabSerial();
  zolvix::PixmarkPlot* enface = b.enface();

  QTest::mouseMove(b.window(), b.at(enface, 5, 20));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(enface, 5, 20));
  ASSERT_TRUE(enface->strokeActive());
  const nd::Array painted = enface->labelImageData;  // held: its address is not reused
  QSignalSpy due(&surface, &voxmark::session::BoundarySurface::rebuildDue);
  b.w->boundary_form->spinBox_upper_offset->setValue(5);  // the slab's top moves down 5 rows
  ASSERT_TRUE(surface.rebuildPending());
  ASSERT_TRUE(due.wait(kPatience));
  EXPECT_EQ(surface.slabSerial(), before) << "no new slab under the stroke";
  EXPECT_EQ(enface->labelImageData.raw(), painted.raw()) << "the panel's labels not replaced under the stroke";
  EXPECT_TRUE(surface.rebuildPending()) << "the rebuild waits";
  for (int x = 10; x <= 30; x += 5) QTest::mouseMove(b.window(), b.at(enface, x, 20));
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(enface, 30, 20));

  // Then the new slab; the stroke was written over the old one, the whole depth.
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface.slabSerial() != before && !b.w->session().writeBack().pending(); },
                              kPatience));
  bool aboveTheNewTop = false;
  const std::uint8_t* m = b.map().data<std::uint8_t>();
  for (std::int64_t i = 0; i < b.map().size(); ++i)
    if (m[i] && i / Workbench::W % Workbench::H < 5) aboveTheNewTop = true;
  EXPECT_TRUE(aboveTheNewTop);
}

// A stroke on the en-face whose release never comes (the workbench was hidden, or a modal window
// took the mouse, while the button was held) does not hold a boundary rebuild back for good: the
// next press ends it as its release would have, the new slab is built before that press reaches
// the canvas, and the new stroke is a stroke of its own.
TEST(WindowInUse, AnEnfaceStrokeThatLostItsReleaseEndsAtTheNextPress) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  voxmark::session::BoundarySurface& surface = b.w->session().boundary();
  const std::uint64_t before = surface.slabSerial();
  zolvix::PixmarkPlot* enface = b.enface();
  struct Loss {
    const char* what;
    std::function<void()> lose;
  };
  const Loss losses[] = {{"the workbench hidden and shown again",
                          [&] {
                            b.shell.widget.hide();
                            QApplication::processEvents();
                            b.shell.widget.show();
                            ASSERT_TRUE(QTest::qWaitForWindowExposed(&b.shell.widget));
                          }},
                         {"a modal window opened and closed", [&] {
                            QDialog dialog(&b.shell.widget);
                            dialog.setModal(true);
                            dialog.show();
                            QApplication::processEvents();
                            dialog.close();
                          }}};
  int row = 6;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.what);
    QApplication::setActiveWindow(&b.shell.widget);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &b.shell.widget; }, kPatience));
    const std::uint64_t slab = surface.slabSerial();
    QTest::mouseMove(b.window(), b.at(enface, 5, row));
    QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(enface, 5, row));
    QTest::mouseMove(b.window(), b.at(enface, 15, row));
    loss.lose();
    ASSERT_TRUE(enface->strokeActive()) << "the release was lost";
    QSignalSpy due(&surface, &voxmark::session::BoundarySurface::rebuildDue);
    b.w->boundary_form->spinBox_upper_offset->setValue(b.w->boundary_form->spinBox_upper_offset->value() + 1);
    ASSERT_TRUE(due.wait(kPatience));
    ASSERT_TRUE(surface.rebuildPending()) << "held back by the stroke";

    QApplication::setActiveWindow(&b.shell.widget);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &b.shell.widget; }, kPatience));
    QTest::mouseMove(b.window(), b.at(enface, 5, row + 10));
    QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(enface, 5, row + 10));
    EXPECT_NE(surface.slabSerial(), slab) << "the new slab came before the press";
    EXPECT_FALSE(surface.rebuildPending());
    EXPECT_TRUE(enface->strokeActive());
    QTest::mouseMove(b.window(), b.at(enface, 15, row + 10));
    QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(enface, 15, row + 10));
    EXPECT_FALSE(enface->strokeActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.w->session().writeBack().pending(); }, kPatience));
    row += 2;
  }
  EXPECT_NE(surface.slabSerial(), before);
}

// Undo keys pressed outside the workbench are not the labels': on a widget of another tab in
// the host's window and on a dialog's button they neither undo nor redo, though the workbench's
// last painted canvas has both to give.
TEST(WindowInUse, UndoKeysPressedOutsideTheWorkbenchChangeNoLabel) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  using L = std::pair<int, int>;
  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);
  b.drag(b.image(), Qt::LeftButton, 20, 5, 30);
  b.image()->undo();  // one stroke to undo, one to redo
  ASSERT_EQ(b.label(20, 10), L(1, 1));
  ASSERT_EQ(b.label(20, 20), L(0, 0));
  const std::size_t depth = b.image()->undoHistory().undoDepth();

  QPushButton otherTab("another tab's button", &b.shell.widget);  // in the host's window, not the workbench's
  otherTab.show();
  QDialog dialog(&b.shell.widget);
  auto* ok = new QPushButton("OK", &dialog);
  struct Case {
    const char* where;
    QWidget* window;
    QPushButton* keys;
  };
  for (const Case& c : {Case{"another tab of the host", &b.shell.widget, &otherTab}, Case{"a dialog's button", &dialog, ok}}) {
    SCOPED_TRACE(c.where);
    c.window->show();
    QApplication::setActiveWindow(c.window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == c.window; }, kPatience));
    c.keys->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == c.keys; }, kPatience));
    QTest::keyClick(c.keys, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(c.keys, Qt::Key_Y, Qt::ControlModifier);
    QTest::keyClick(c.keys, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.w->_writes_held_for_strokes.empty(); }, kPatience));
    EXPECT_EQ(b.label(20, 10), L(1, 1));
    EXPECT_EQ(b.label(20, 20), L(0, 0));
    EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth);
  }
}

// Ctrl+Z while the button of a stroke is held is dropped, not kept for the release: the stroke
// is whole after its release and the stroke before it is still there.
TEST(WindowInUse, AnUndoKeyDuringAHeldStrokeIsDropped) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  using L = std::pair<int, int>;
  b.drag(b.image(), Qt::LeftButton, 20, 5, 30);  // an earlier stroke
  const std::size_t depth = b.image()->undoHistory().undoDepth();

  QTest::mouseMove(b.window(), b.at(b.image(), 5, 10));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 5, 10));
  QTest::mouseMove(b.window(), b.at(b.image(), 15, 10));
  ASSERT_TRUE(b.image()->strokeActive());
  QTest::keyClick(b.window(), Qt::Key_Z, Qt::ControlModifier);
  QTest::mouseMove(b.window(), b.at(b.image(), 25, 10));
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 25, 10));
  ASSERT_FALSE(b.image()->strokeActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.w->_writes_held_for_strokes.empty(); }, kPatience));
  EXPECT_EQ(b.label(10, 10), L(1, 1));
  EXPECT_EQ(b.label(25, 10), L(1, 1));
  EXPECT_EQ(b.label(20, 20), L(1, 1));
  EXPECT_EQ(b.image()->undoHistory().undoDepth(), depth + 1);
}

// A B-scan stroke cancelled with Escape puts the map's bytes back and reports nothing; the
// en-face write-back still learns that a stroke was painted into the map (a record its worker
// read meanwhile is then not used), as it does for a stroke that ends.
TEST(WindowInUse, TheEnfaceWriteBackLearnsOfEveryBScanStrokeEvenACancelledOne) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  const auto& begun = b.w->session().writeBack().hooks.strokesBegun;
  ASSERT_TRUE(begun);
  const std::uint64_t before = begun();
  QTest::mouseMove(b.window(), b.at(b.image(), 5, 10));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 5, 10));
  QTest::mouseMove(b.window(), b.at(b.image(), 15, 10));
  ASSERT_TRUE(b.image()->strokeActive());
  EXPECT_EQ(begun(), before + 1);
  QTest::keyClick(b.window(), Qt::Key_Escape);
  ASSERT_FALSE(b.image()->strokeActive());
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 15, 10));
  EXPECT_EQ(begun(), before + 1);
  b.drag(b.image(), Qt::LeftButton, 20, 5, 30);
  EXPECT_EQ(begun(), before + 2);
}

// A B-scan stroke on frame 0 is held while something else changes the map (or reads it), and
// is then dropped with Escape. Afterwards the map holds exactly what it holds when the same
// thing happens without the stroke, and the counts, the label en-face (the map's and the
// panel's), the B-scan canvases' pictures and the 3-D view follow the map. One row per road by
// which a change can come in under the held stroke; none of them waits for the stroke's end.
TEST(WindowInUse, EscapeOnAStrokeKeepsWhatLandedUnderItAndEveryViewFollowsTheMap) {
  using Step = std::function<void(Workbench&)>;
  struct Road {
    const char* what;
    Step before;  // before the stroke begins
    Step during;  // while its button is held
    Step after;   // after Escape (back on the stroked map)
  };
  const auto settle = [](Workbench& b) {
    voxmark::session::EnfaceWriteBack& wb = b.w->session().writeBack();
    return eventually([&] { return !wb.pending() && b.w->_writes_held_for_strokes.empty(); }, kPatience);
  };
  // An en-face edit of frame 0, column 12 (under the stroke) or 37 (beside it), to label 4.
  const auto enfaceEdit = [](int column) { return [column](Workbench& b) { editEnface(*b.w, 0, column, 4, 4); }; };
  const auto landed = [&](Step step) {
    return [=](Workbench& b) {
      step(b);
      ASSERT_TRUE(settle(b));
    };
  };
  // An en-face undo or redo asked for: run, or held while the stroke is painted.
  const auto asked = [](bool again) {
    return [again](Workbench& b) {
      voxmark::session::EnfaceWriteBack& wb = b.w->session().writeBack();
      again ? wb.requestRedo() : wb.requestUndo();
      ASSERT_TRUE(eventually([&] { return !wb.timerActive() && !wb.undoWaiting() && !wb.redoWaiting(); }, kPatience));
    };
  };
  using L = std::pair<int, int>;
  const Road roads[] = {
      {"a waiting en-face edit landed by a flush (a save, a map action)", {},
       [&](Workbench& b) {
         enfaceEdit(12)(b);
         b.w->session().writeBack().flush();
       },
       {}},
      {"an en-face undo", landed(enfaceEdit(37)), asked(false), {}},
      {"an en-face redo",
       [&](Workbench& b) {
         landed(enfaceEdit(37))(b);
         landed([](Workbench& b) { b.w->session().writeBack().requestUndo(); })(b);
       },
       asked(true), {}},
      // The undo and the redo of an edit under the stroke write only voxels that hold what the
      // step left there (or found there): the stroke's value must not decide which.
      {"an en-face undo of an edit under the stroke", landed(enfaceEdit(12)),
       asked(false), {}},
      {"an en-face redo of an edit under the stroke",
       [&](Workbench& b) {
         landed(enfaceEdit(12))(b);
         landed([](Workbench& b) { b.w->session().writeBack().requestUndo(); })(b);
       },
       asked(true), {}},
      {"an undo on the OCTA canvas, which shares the map",
       [&](Workbench& b) {
         b.drag(b.w->widget_labeler_octa->voxmark_plot, Qt::LeftButton, 30, 5, 30);
         ASSERT_TRUE(settle(b));
       },
       [](Workbench& b) { b.w->widget_labeler_octa->voxmark_plot->undo(); }, {}},
      // An en-face edit older than the stroke found the stroke's value in the map by chance (its
      // own label 1, painted before): the stroke's drop must not restate it. Column 12 holds 1
      // in rows 8..12, the OCTA canvas has a step to redo there (1 to 4), the en-face writes 4
      // over the column; the stroke paints 1 there again and the redo writes 4 over it.
      {"an OCTA-canvas redo over the stroke, where an older en-face edit found its value",
       [&](Workbench& b) {
         zolvix::VoxmarkPlot* octa = b.w->widget_labeler_octa->voxmark_plot;
         b.drag(b.image(), Qt::LeftButton, 10, 5, 30);
         octa->setCurrentColorIndex(4);
         b.drag(octa, Qt::LeftButton, 10, 10, 15);
         octa->setCurrentColorIndex(1);
         ASSERT_TRUE(settle(b));
         octa->undo();
         ASSERT_TRUE(settle(b));
         ASSERT_EQ(b.label(12, 10), L(1, 1));
         landed(enfaceEdit(12))(b);
         ASSERT_EQ(b.label(12, 10), L(4, 4));
       },
       [](Workbench& b) { b.w->widget_labeler_octa->voxmark_plot->redo(); }, {}},
      {"another map selected (the waiting edit lands first)",
       [&](Workbench& b) {
         ASSERT_TRUE(b.w->session().addEmptyMap("Other"));
         b.w->session().setCurrentMap("Default");
       },
       [&](Workbench& b) {
         enfaceEdit(12)(b);
         b.w->session().setCurrentMap("Other");
       },
       [](Workbench& b) { b.w->session().setCurrentMap("Default"); }},
      {"another projection chosen",
       {},
       [](Workbench& b) {
         QComboBox* box = b.w->widget_labeler_c->ui->comboBox_projection;
         box->setCurrentIndex((box->currentIndex() + 1) % box->count());
       },
       {}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    nd::Array expected, expectedUndone;
    for (const bool stroke : {false, true}) {
      SCOPED_TRACE(stroke ? "with the stroke" : "without it");
      Workbench b;
      voxmark::session::Session& s = b.w->session();
      auto& f = *b.w->toolbox_form;
      f.spinBox_size->setValue(5);
      QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
      zolvix::VoxmarkPlot* octa = b.w->widget_labeler_octa->voxmark_plot;
      ASSERT_EQ(octa->labelVolumeData().raw(), b.map().raw());
      if (road.before) road.before(b);
      if (::testing::Test::HasFatalFailure()) return;
      if (stroke) {
        // Row 10 from column 5 to 30: rows 8..12 of columns 3..32 take label 1.
        QTest::mouseMove(b.window(), b.at(b.image(), 5, 10));
        QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 5, 10));
        for (int x = 10; x <= 30; x += 5) QTest::mouseMove(b.window(), b.at(b.image(), x, 10));
        ASSERT_TRUE(b.image()->strokeActive());
        ASSERT_EQ(b.label(20, 10), L(1, 1));
      }
      road.during(b);
      if (::testing::Test::HasFatalFailure()) return;
      if (stroke) {
        if (b.image()->strokeActive()) QTest::keyClick(b.window(), Qt::Key_Escape);
        ASSERT_FALSE(b.image()->strokeActive());
        QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 30, 10));
      }
      ASSERT_TRUE(settle(b));
      if (road.after) road.after(b);
      ASSERT_TRUE(settle(b));
      ASSERT_EQ(s.labelMaps().current(), "Default");
      voxmark::VoxelSceneView* view = b.w->widget_label_3d;
      ASSERT_TRUE(eventually([&] { return !view->label_update_pending(); }, kPatience));

      const nd::Array& map = b.map();
      const auto enfaceUndo = [&] {
        s.writeBack().requestUndo();
        return settle(b);
      };
      if (!stroke) {
        expected = map.copy();
        ASSERT_TRUE(enfaceUndo());
        expectedUndone = map.copy();
        continue;
      }
      // The labels: what the road leaves without the stroke, byte for byte.
      std::int64_t differ = 0;
      for (std::int64_t i = 0; i < map.size(); ++i) differ += map.data<std::uint8_t>()[i] != expected.data<std::uint8_t>()[i];
      EXPECT_EQ(differ, 0) << "voxels that differ from the road without the stroke";
      // The stroked rows of frame 0, pixel by pixel.
      std::string stroked, wanted;
      for (int y = 6; y <= 14; ++y, stroked += '\n', wanted += '\n')
        for (int x = 0; x < Workbench::W; ++x) {
          stroked += char('0' + map.data<std::uint8_t>()[y * Workbench::W + x] % 10);
          wanted += char('0' + expected.data<std::uint8_t>()[y * Workbench::W + x] % 10);
        }
      EXPECT_EQ(stroked, wanted) << "rows 6..14 of frame 0";
      // The counts shown and the label en-face: those of the map.
      const voxmark::session::EnfaceSlab slab = s.enfaceSlab();
      const nd::Array enface = s.labelMaps().enfaces->at("Default").as_array();
      const nd::Array projected = voxmark::session::LabelMapSet::projectEnface(
          map, slab.top.value_or(0), slab.bottom.value_or(map.dim(1)), slab.mask, slab.useMask);
      ASSERT_EQ(enface.shape(), projected.shape());
      EXPECT_EQ(std::memcmp(enface.copy().raw(), projected.raw(), projected.nbytes()), 0) << "the map's label en-face";
      EXPECT_EQ(s.currentCounts(slab), voxmark::core::_compute_label_measurements(map, projected)) << "the counts";
      EXPECT_EQ(s.measurements().volumeHistogram("Default").value(), voxmark::core::label_histogram(map));
      const nd::Array panel = b.w->_downsample_enface_label_from_plot(b.enface()->labelImageData);
      ASSERT_EQ(panel.shape(), projected.shape());
      EXPECT_EQ(std::memcmp(panel.copy().raw(), projected.raw(), projected.nbytes()), 0) << "the en-face panel";
      // What the B-scan canvases show on frame 0: a label exactly where the map holds one.
      for (zolvix::VoxmarkPlot* plot : {b.image(), octa}) {
        ASSERT_EQ(plot->currentFrameIdx, 0);
        int wrong = 0;
        for (int y = 0; y < Workbench::H; ++y)
          for (int x = 0; x < Workbench::W; ++x)
            wrong += (plot->labelImageItemBFrame->pixelColor(x, y).alpha() > 0) !=
                     (map.data<std::uint8_t>()[y * Workbench::W + x] != 0);
        EXPECT_EQ(wrong, 0) << (plot == octa ? "the OCTA canvas" : "the image canvas");
      }
      // The 3-D view shows the map itself and has nothing left to take in.
      EXPECT_TRUE(view->scene().label_volume().shares_buffer(map));
      // An en-face undo then takes back what the en-face wrote, and brings back nothing of the
      // stroke.
      ASSERT_TRUE(enfaceUndo());
      differ = 0;
      for (std::int64_t i = 0; i < map.size(); ++i)
        differ += map.data<std::uint8_t>()[i] != expectedUndone.data<std::uint8_t>()[i];
      EXPECT_EQ(differ, 0) << "voxels that differ from the road without the stroke after an en-face undo";
    }
  }
}

// A second drawing button pressed and released during a stroke does not end it: on the B-scan
// and on the en-face, the stroke paints on under the first button until that one is released,
// and the second button erases nothing.
TEST(WindowInUse, ASecondButtonDuringAStrokeDoesNotEndIt) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(3);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  constexpr int row = 25;  // on the en-face: frame 2
  const auto inFrame = [&](int frame, int x) {  // whether column x of a frame holds label 1
    for (int z = 0; z < Workbench::H; ++z)
      if (b.map().data<std::uint8_t>()[(std::int64_t(frame) * Workbench::H + z) * Workbench::W + x] == 1) return true;
    return false;
  };
  struct Case {
    const char* canvas;
    zolvix::LabelCanvasBase* plot;
    std::function<bool(int)> painted;  // whether column x under the stroke holds the label
  };
  const Case cases[] = {{"the B-scan", b.image(), [&](int x) { return b.label(x, row) == std::make_pair(1, 1); }},
                        {"the en-face", b.enface(), [&](int x) { return inFrame(2, x); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canvas);
    const auto at = [&](int x) { return b.at(c.plot, x, row); };
    QTest::mouseMove(b.window(), at(5));
    QTest::mousePress(b.window(), Qt::LeftButton, {}, at(5));
    QTest::mouseMove(b.window(), at(10));
    QTest::mousePress(b.window(), Qt::RightButton, {}, at(10));
    if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
      ADD_FAILURE() << "the second button opened a menu";
    }
    EXPECT_TRUE(c.plot->strokeActive());
    QTest::mouseMove(b.window(), at(20));
    QTest::mouseRelease(b.window(), Qt::RightButton, {}, at(20));
    EXPECT_TRUE(c.plot->strokeActive());
    QTest::mouseMove(b.window(), at(30));
    QTest::mouseRelease(b.window(), Qt::LeftButton, {}, at(30));
    EXPECT_FALSE(c.plot->strokeActive());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return b.w->_writes_held_for_strokes.empty() && !b.w->session().writeBack().pending(); }, kPatience));
    for (const int x : {5, 15, 25, 30}) EXPECT_TRUE(c.painted(x)) << "column " << x;
  }
}

TEST(WindowInUse, AStrokeOnOneCanvasShowsOnTheOtherAndInTheCountsAndItsUndoToo) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  zolvix::VoxmarkPlot* octa = b.w->widget_labeler_octa->voxmark_plot;
  auto* table = b.w->measurement_table_model.data();
  // Voxels of label 1 in the map, and in the table's volume row.
  auto inMap = [&] {
    std::int64_t n = 0;
    const nd::Array& m = b.map();
    for (std::int64_t i = 0; i < m.size(); ++i) n += m.data<std::uint8_t>()[i] == 1;
    return n;
  };
  auto inTable = [&] {
    for (const auto& [label, n] : table->measurements().volume_data)
      if (label == 1) return n;
    return std::int64_t(0);
  };
  ASSERT_TRUE(eventually([&] { return table->measurements().total_volume == b.F * b.H * b.W; }));
  EXPECT_EQ(octa->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0);

  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);
  const std::int64_t painted = inMap();
  ASSERT_GT(painted, 0);
  EXPECT_EQ(b.label(20, 10), std::make_pair(1, 1));
  EXPECT_GT(octa->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0) << "the other canvas shows the stroke";
  EXPECT_TRUE(eventually([&] { return inTable() == painted; }));

  b.image()->undo();
  EXPECT_EQ(inMap(), 0);
  EXPECT_EQ(octa->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0) << "and its undo";
  EXPECT_TRUE(eventually([&] { return inTable() == 0; }));
}

TEST(WindowInUse, AStrokeOnOneCanvasIsDrawnOnTheOtherWhereItChangedPixelsOnly) {
  // The other canvas draws the part of the frame the stroke (or its undo) changed, not the
  // whole frame. Shown by a voxel written behind the window's back, which no report names:
  // the other canvas leaves it undrawn.
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  zolvix::VoxmarkPlot* octa = b.w->widget_labeler_octa->voxmark_plot;
  static_cast<std::uint8_t*>(nd::Array(b.map()).raw())[35 * b.W + 35] = 1;
  b.drag(b.image(), Qt::LeftButton, 10, 5, 30);
  EXPECT_GT(octa->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0) << "the other canvas shows the stroke";
  EXPECT_EQ(octa->labelImageItemBFrame->pixelColor(35, 35).alpha(), 0) << "the whole frame was drawn again";
  b.image()->undo();
  EXPECT_EQ(octa->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0) << "and its undo";
  EXPECT_EQ(octa->labelImageItemBFrame->pixelColor(35, 35).alpha(), 0) << "the whole frame was drawn again";
}

TEST(WindowInUse, AWriteFromElsewhereIntoTheFrameBeingPaintedWaitsForTheStrokesEnd) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  nd::Array elsewhere = b.map().copy();  // frame 0 as another party has it: one voxel of 9
  elsewhere.data<std::uint8_t>()[5 * b.W + 5] = 9;

  QTest::mouseMove(b.window(), b.at(b.image(), 20, 10));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 20, 10));
  QTest::mouseMove(b.window(), b.at(b.image(), 25, 10));
  ASSERT_TRUE(b.image()->strokeActive());
  b.w->onLabelVolumeChanged(elsewhere, QList<int>{0});
  EXPECT_EQ(b.label(5, 5), std::make_pair(0, 0)) << "held while the stroke paints that frame";
  EXPECT_EQ(b.label(20, 10), std::make_pair(1, 1));
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 25, 10));
  EXPECT_FALSE(b.image()->strokeActive());
  // Applied after the stroke: the frame is the one written, and the stroke's undo step does not
  // hold the write, so undoing the stroke keeps it.
  EXPECT_EQ(b.label(5, 5), std::make_pair(9, 9));
  EXPECT_EQ(b.label(20, 10), std::make_pair(0, 0));
  // Both canvases draw the written frame, the one that painted included.
  zolvix::VoxmarkPlot* octa = b.w->widget_labeler_octa->voxmark_plot;
  for (const auto& [x, y] : {std::pair{5, 5}, std::pair{20, 10}})
    EXPECT_EQ(b.image()->labelImageItemBFrame->pixelColor(x, y), octa->labelImageItemBFrame->pixelColor(x, y))
        << x << "," << y;
  EXPECT_GT(b.image()->labelImageItemBFrame->pixelColor(5, 5).alpha(), 0);
  EXPECT_EQ(b.image()->labelImageItemBFrame->pixelColor(20, 10).alpha(), 0);
  b.image()->undo();
  EXPECT_EQ(b.label(5, 5), std::make_pair(9, 9));
}

TEST(WindowInUse, AnEnfaceWriteBackThatArrivesDuringAStrokeIsWrittenWhenTheStrokeEnds) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  using L = std::pair<int, int>;
  const auto written = [&] {
    for (int y = 0; y < Workbench::H; ++y)
      if (b.label(37, y) == L(4, 4)) return true;
    return false;
  };
  QTest::mouseMove(b.window(), b.at(b.image(), 20, 10));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 20, 10));
  QTest::mouseMove(b.window(), b.at(b.image(), 25, 10));
  ASSERT_TRUE(b.image()->strokeActive());
  // an en-face edit of frame 0 (the frame being painted), column 37, to label 4
  editEnface(*b.w, 0, 37, 4, 4);
  EXPECT_EVENTUALLY(b.w->session().writeBack().holding(), 5000);
  EXPECT_FALSE(written()) << "held while the stroke paints";
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 25, 10));
  EXPECT_EVENTUALLY(written(), 5000);
  EXPECT_EQ(b.label(20, 10), L(1, 1));
  // The stroke's undo step does not hold the write-back: undoing the stroke keeps it.
  b.image()->undo();
  EXPECT_EQ(b.label(20, 10), L(0, 0));
  EXPECT_TRUE(written());
}

TEST(WindowInUse, AnEnfaceRebuildDueDuringAStrokeWaitsForTheStrokesEnd) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  f.spinBox_size->setValue(5);
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  using L = std::pair<int, int>;
  const auto written = [&] {
    for (int y = 0; y < Workbench::H; ++y)
      if (b.label(37, y) == L(4, 4)) return true;
    return false;
  };
  // An en-face edit of frame 0 waits for its write-back when a B-scan stroke starts on frame 0
  // and the boundary debounce runs out (the rebuild writes a waiting edit first).
  editEnface(*b.w, 0, 37, 4, 4);
  QTest::mouseMove(b.window(), b.at(b.image(), 20, 10));
  QTest::mousePress(b.window(), Qt::LeftButton, {}, b.at(b.image(), 20, 10));
  QTest::mouseMove(b.window(), b.at(b.image(), 25, 10));
  ASSERT_TRUE(b.image()->strokeActive());
  b.w->generateEnfaceImages();
  EXPECT_FALSE(written()) << "held while the stroke paints";
  QTest::mouseRelease(b.window(), Qt::LeftButton, {}, b.at(b.image(), 25, 10));
  EXPECT_EVENTUALLY(written(), 5000);
  EXPECT_EQ(b.label(20, 10), L(1, 1));
  // The stroke's undo step does not hold the write-back: undoing the stroke keeps it.
  b.image()->undo();
  EXPECT_EQ(b.label(20, 10), L(0, 0));
  EXPECT_TRUE(written());
}

// Ctrl+wheel on a canvas sets the brush size (with Shift the angle) for the whole workbench:
// the next volume load keeps it on every canvas and in the toolbox instead of going back to the
// value the toolbox had before.
TEST(WindowInUse, ASizeOrAngleSetWithCtrlWheelOnACanvasOutlivesTheNextLoad) {
  using S = zolvix::ToolSettings;
  struct Case {
    const char* what;
    Qt::KeyboardModifiers mods;
    int S::*field;
    int before, after;  // two steps up from the start: 25 -> 27 -> 29, 0 -> 5 -> 10
  };
  const Case cases[] = {{"size", Qt::ControlModifier, &S::size, 25, 29},
                        {"angle", Qt::ControlModifier | Qt::ShiftModifier, &S::angle, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workbench b;
    QSpinBox* box = c.field == &S::size ? b.w->toolbox_form->spinBox_size : b.w->toolbox_form->spinBox_angle;
    const QString next = writeVolumeFile(b.dir, "next.tif", countingVolume<std::uint8_t>(2, 30, 20, 61));
    for (zolvix::LabelCanvasBase* canvas : b.canvases()) {
      SCOPED_TRACE(canvas == b.enface() ? "en-face" : canvas == b.image() ? "image" : "OCTA");
      // back to the start, as the toolbox sets it
      box->setValue(c.before);
      ASSERT_TRUE(loadVolumeFile(*b.w, next));
      for (zolvix::LabelCanvasBase* other : b.canvases()) ASSERT_EQ(other->toolSettings().*c.field, c.before);
      QGraphicsView* view = canvas->scene()->views().first();
      const QPoint p = view->viewport()->rect().center();
      for (int step = 0; step < 2; ++step) {
        QWheelEvent wheel(p, view->viewport()->mapToGlobal(p), QPoint(), QPoint(0, 120), Qt::NoButton, c.mods,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
      }
      ASSERT_EQ(canvas->toolSettings().*c.field, c.after);
      EXPECT_EQ(box->value(), c.after);

      ASSERT_TRUE(loadVolumeFile(*b.w, next));
      for (zolvix::LabelCanvasBase* other : b.canvases()) EXPECT_EQ(other->toolSettings().*c.field, c.after);
      EXPECT_EQ(box->value(), c.after);
    }
  }
}

TEST(WindowInUse, ReadOutsThatFitTheirFieldsRepaintTheFieldsAlone) {
  // A layout request reaching the status bar climbs to the top-level window, which then
  // repaints whole at every mouse move over a canvas.
  struct LayoutRequests : QObject {
    int count = 0;  // layout requests the watched widget received
    bool eventFilter(QObject*, QEvent* e) override {
      count += e->type() == QEvent::LayoutRequest;
      return false;
    }
  } requests;
  Workbench b;
  QLabel* pos = b.w->status_mouse_pos;
  const auto hover = [&](int x) {
    QTest::mouseMove(b.window(), b.at(b.image(), x, 3));
    return QTest::qWaitFor([&] { return pos->text().startsWith(QString::number(x) + "x"); }, kPatience);
  };
  ASSERT_TRUE(hover(12));
  QCoreApplication::sendPostedEvents();
  const int width = pos->width();
  b.w->statusbar->installEventFilter(&requests);
  for (int x : {13, 8, 11}) EXPECT_TRUE(hover(x)) << x;
  QCoreApplication::sendPostedEvents();
  b.w->statusbar->removeEventFilter(&requests);
  EXPECT_EQ(requests.count, 0);
  EXPECT_EQ(pos->width(), width);

  // A read-out that outgrows its field lays out the status bar, and nothing around it: the
  // host's tab widget would repaint the whole tab.
  QLabel* value = b.w->status_pixel_value_pos;
  voxmark::set_status_field(value, QStringLiteral("index: 1.5"));
  // Each widget's layout posts its request to the next one up as it handles its own: whatever
  // the window still had under way settles first.
  for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents();
  LayoutRequests above;
  QWidget* shell = b.w->statusbar->parentWidget()->parentWidget();
  shell->installEventFilter(&above);
  voxmark::set_status_field(value, QStringLiteral("index: 64.45054945054945"));
  for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents();
  shell->removeEventFilter(&above);
  EXPECT_EQ(above.count, 0);
  EXPECT_GE(value->width(), value->sizeHint().width());
  EXPECT_LE(value->geometry().right(), b.w->statusbar->width());
}

TEST(WindowInUse, LeavingACanvasResetsTheReadOutAndTakesTheAScanLineAway) {
  Workbench b;
  QLabel* pos = b.w->status_mouse_pos;
  QLabel* value = b.w->status_pixel_value_pos;
  QWidget* away = b.w->label_panel_form->treeWidget_labels;
  struct Case {
    zolvix::LabelCanvasBase* canvas;
    bool aScanLine;
  };
  for (const Case& c : {Case{b.enface(), true}, Case{b.image(), false}}) {
    SCOPED_TRACE(c.aScanLine ? "en-face" : "image");
    QTest::mouseMove(b.window(), b.at(c.canvas, 12, 3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return pos->text().startsWith("12x"); }, kPatience));
    EXPECT_NE(value->text(), "index: ");
    EXPECT_EQ(b.image()->indicatorItem->isVisible(), c.aScanLine);
    QTest::mouseMove(b.window(), b.centre(away));  // straight from the image off the view
    EXPECT_TRUE(QTest::qWaitFor([&] { return pos->text() == QString("x , y "); }, kPatience));
    EXPECT_EQ(value->text(), "index: ");
    EXPECT_FALSE(b.image()->indicatorItem->isVisible());
    EXPECT_FALSE(c.canvas->cursorItem->isVisible());
  }
  // A canvas reporting no position at all reads out as outside the image too.
  b.w->onMousePosChanged(QPointF(12, 3), "i");
  ASSERT_TRUE(b.image()->indicatorItem->isVisible());
  b.w->onMousePosChanged(QPointF(std::nan(""), 3), "i");
  EXPECT_EQ(pos->text(), "x , y ");
  EXPECT_FALSE(b.image()->indicatorItem->isVisible());
}

TEST(WindowInUse, StatusBarTellsHowThresholdsReadTheCursorAndThatShiftPropagates) {
  Workbench b;
  auto& f = *b.w->toolbox_form;
  QStatusBar* bar = b.w->statusbar;
  QWidget* away = b.w->label_panel_form->treeWidget_labels;
  // Hovering a threshold tool says how its reference value is taken.
  for (QToolButton* button : {f.toolButton_thres_low, f.toolButton_thres_up, f.toolButton_thres_range}) {
    SCOPED_TRACE(button->text().toStdString());
    QTest::mouseMove(b.window(), b.centre(button));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().startsWith(button->text() + ": "); }, kPatience));
    EXPECT_TRUE(bar->currentMessage().contains("v = median of the 5 x 5 pixels at the stroke's start"));
    QTest::mouseMove(b.window(), b.centre(away));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().isEmpty(); }, kPatience));  // no tool on: no hint
  }
  // The propagation box says that Shift is needed.
  QTest::mouseMove(b.window(), b.centre(f.spinBox_propagation));
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().contains("Shift held"); }, kPatience));
  QTest::mouseMove(b.window(), b.centre(away));

  // While a tool is on, the status bar keeps saying it, with the toolbox's count.
  f.spinBox_propagation->setValue(3);
  QTest::mouseClick(f.toolButton_thres_range, Qt::LeftButton);
  QTest::mouseMove(b.window(), b.centre(away));  // the button's own tip goes
  const QString hint = "T-Range: Shift+stroke also paints the next 2 B-scans  |  v = median of the 5 x 5";
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().startsWith(hint); }, kPatience));
  f.spinBox_propagation->setValue(2);
  EXPECT_TRUE(bar->currentMessage().contains("Shift+stroke also paints the next 1 B-scan  |"));
  bar->showMessage("Saved", 50);  // another message comes and goes
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().startsWith("T-Range: "); }, kPatience));
  QTest::mouseClick(f.toolButton_thres_range, Qt::LeftButton);  // the tool off: the hint goes
  EXPECT_TRUE(bar->currentMessage().isEmpty());
  bar->showMessage("Loaded", 50);
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().isEmpty(); }, kPatience));
}

TEST(WindowInUse, ClosingTheWindowTakesTheDockAreaFilterAwayBeforeTheAreaGoes) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  // A child of the dock area sends it a file drag while the area is being destroyed: the window
  // must not filter it any more (the area is no dock area then, and the window is going).
  struct Probe : QObject {
    std::function<void()> onDestroy;
    ~Probe() override { onDestroy(); }
  };
  bool seen = true;
  QWidget* area = w->dock_area.data();
  auto* probe = new Probe;
  probe->setParent(area);
  probe->onDestroy = [&seen, area] {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp/scan.tif")});
    QDragEnterEvent drag(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(area, &drag);
    seen = drag.isAccepted();
  };
  w.reset();
  EXPECT_FALSE(seen);
}


}  // namespace test_window_tools
