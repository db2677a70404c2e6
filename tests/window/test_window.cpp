// The workbench window built in a stub tab shell under the offscreen platform: state model,
// staged construction, docks and column widths, status bar, icons, forms and their wiring,
// labeling panels, fan-out and colour table, shortcuts.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTreeWidgetItem>
#include <QMessageBox>

#include <vtkColorTransferFunction.h>
#include <array>
#include <cmath>
#include <functional>

#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"

#include "plotkit/ColorButton.h"
#include "plotkit/options.h"
#include "qt_printers.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"
#include "zolvix_ext_voxmark/LabelEditPanel/LabelEditPanel.h"
#include "zolvix_ext_voxmark/LabelListTree.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "wait_for.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using zolvix::LabelTool;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window {

namespace {

nd::Array volume(std::int64_t frames, std::int64_t depth = 8, std::int64_t width = 6) {
  return nd::Array::zeros(nd::DType::u8, {frames, depth, width});
}

/// Gives both volume canvases a (frames, 8, 6) volume and the frame controls its frames, as
/// loading does.
void giveVolume(WorkbenchWindowClass& w, std::int64_t frames) {
  placeVolume(w, {frames, 8, 6});
  QSpinBox* frame = w.boundary_form->spinBox_current_frame_idx;
  const QSignalBlocker block(frame);
  frame->setRange(1, int(frames));
  frame->setValue(1);
  w.boundary_form->spinBox_total->setValue(int(frames));
}

}  // namespace

// ---- state model and staged construction -------------------------------------------------------

TEST(WorkbenchWindow, InitialStateBeforeAnyConstructionStep) {
  Shell shell;
  WorkbenchWindowClass w(shell.kwargs({{"unknown", 42}}));
  EXPECT_EQ(w.extension_name, "Voxmark");
  EXPECT_EQ(w.theme, "dark");
  ASSERT_TRUE(w.session().images().range);
  EXPECT_EQ(*w.session().images().range, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(*w.session().images().octaRange, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(w.session().volumeSet().current, 0);
  EXPECT_EQ(w.label_map_list, QStringList{"Default"});
  EXPECT_TRUE(w.session().boundary().useSlab);
  EXPECT_FALSE(w.session().writeBack().pending());
  EXPECT_TRUE(w.session().labelMaps().syncedEnfaces.empty());
  EXPECT_EQ(w._enface_display_side, 1);
  EXPECT_EQ(voxmark::session::VolumeSet::curveSuffixes().size(), 8);
  EXPECT_EQ(voxmark::session::VolumeSet::curveSuffixes().last(), ".adat");
  EXPECT_FALSE(w.session().images().volume.valid());
  EXPECT_FALSE(w.session().labels().entries);
  EXPECT_FALSE(w.session().volumeSet().volumes);
  EXPECT_FALSE(w.session().labelMaps().maps);
  EXPECT_FALSE(w.session().volumeSet().saveFolder);
  EXPECT_FALSE(w.session().loaderSettings());
  EXPECT_EQ(w.dock_left, nullptr);
  EXPECT_EQ(w.statusbar, nullptr);
  EXPECT_EQ(w.toolbox_form, nullptr);
  EXPECT_EQ(w._deferred_setup_index, 0u);
  EXPECT_EQ(w._deferred_setup_steps.size(), 7u);
  EXPECT_TRUE(w._setup_started);
  EXPECT_FALSE(w._setup_complete);
  EXPECT_EQ(w.windowTitle(), "Pixmark");
  EXPECT_EQ(w.dock_area->contextMenuPolicy(), Qt::PreventContextMenu);
  EXPECT_TRUE(w.acceptDrops());
  EXPECT_TRUE(w.dock_area->acceptDrops());
  EXPECT_EQ(w.parentWidget(), nullptr);  // no host window: no Qt parent
  // the module options are set before any view exists
  EXPECT_EQ(voxmark::workbench_module_setup_count(), 1);
  EXPECT_EQ(plotkit::imageAxisOrder(), plotkit::ImageAxisOrder::RowMajor);
  EXPECT_EQ(plotkit::backgroundColor(), QColor(0x15, 0x15, 0x15, 60));
}

TEST(WorkbenchWindow, HostWindowIsParentAndLendsItsPalette) {
  QWidget host;
  QPalette pal = host.palette();
  pal.setColor(QPalette::Window, QColor(1, 2, 3));
  host.setPalette(pal);
  Shell shell;
  WorkbenchWindowClass w(shell.kwargs({{"parentWindow", QVariant::fromValue<QObject*>(&host)}}));
  EXPECT_EQ(w.parentWidget(), &host);
  EXPECT_EQ(w.palette().color(QPalette::Window), QColor(1, 2, 3));
  EXPECT_EQ(w._get_dialog_parent(), &host);
  WorkbenchWindowClass alone{zolvix::KwArgs{}};
  EXPECT_EQ(alone._get_dialog_parent(), alone.dock_area.data());
}

TEST(WorkbenchWindow, StagedConstructionFillsTheShellOnceAndSignalsOnce) {
  Shell shell;
  auto w = std::make_unique<WorkbenchWindowClass>(shell.kwargs());
  QSignalSpy finished(w.get(), &WorkbenchWindowClass::setupFinished);
  // Every dialog a handler could ask for is recorded: the construction steps run later.
  QStringList asked;
  auto& d = w->dialogs();
  d.runDialog = [&](QDialog& dialog) {
    asked << "dialog " + dialog.windowTitle();
    return int(QDialog::Rejected);
  };
  d.getOpenFileName = [&](QWidget*, const QString& caption, const QString&, const QString&) {
    asked << "open " + caption;
    return QString();
  };
  d.getOpenFileNames = [&](QWidget*, const QString& caption, const QString&, const QString&) {
    asked << "open " + caption;
    return QStringList();
  };
  d.getSaveFileName = [&](QWidget*, const QString& caption, const QString&, const QString&, QString*) {
    asked << "save " + caption;
    return QString();
  };
  d.getExistingDirectory = [&](QWidget*, const QString& caption, const QString&) {
    asked << "folder " + caption;
    return QString();
  };
  d.getTextInput = [&](QWidget*, const QString& title, const QString&, const QString&) {
    asked << "text " + title;
    return std::optional<QString>();
  };
  ASSERT_TRUE(waitFinished(*w));
  QTest::qWait(20);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(w->_deferred_setup_index, 7u);
  auto* layout = qobject_cast<QBoxLayout*>(shell.widget.layout());
  ASSERT_EQ(layout->count(), 2);
  EXPECT_EQ(layout->itemAt(0)->widget(), w->dock_area.data());
  EXPECT_EQ(layout->stretch(0), 1);
  // The status bar, in the holder that keeps its layout requests to itself.
  EXPECT_EQ(layout->itemAt(1)->widget(), w->statusbar->parentWidget());
  EXPECT_EQ(layout->stretch(1), 0);
  EXPECT_EQ(w->centralWidget(), nullptr);  // the window itself holds nothing visible
  ASSERT_TRUE(w->windowIcon().availableSizes().size() > 0);
  EXPECT_EQ(w->windowIcon().availableSizes().first(), QSize(128, 124));
  w->setupUI();  // a second call changes nothing
  QTest::qWait(20);
  EXPECT_EQ(layout->count(), 2);
  EXPECT_EQ(finished.count(), 1);
  // No handler ran while the window was built: none asked for a dialog, wrote the status bar,
  // the read-out or the notes, changed the session or started its timers, or moved a canvas.
  EXPECT_TRUE(asked.isEmpty()) << asked.join(", ").toStdString();
  EXPECT_EQ(w->statusbar->currentMessage(), "Ready");
  EXPECT_TRUE(w->status_mouse_pos->text().isEmpty());
  EXPECT_TRUE(w->status_pixel_value_pos->text().isEmpty());
  EXPECT_TRUE(w->session().labelMaps().notes.isEmpty());
  EXPECT_FALSE(w->session().isDirty());
  EXPECT_FALSE(w->session().boundary().rebuildPending());
  EXPECT_FALSE(w->session().writeBack().pending());
  EXPECT_FALSE(w->_measurement_timer->isActive());
  EXPECT_EQ(w->session().labelMaps().current(), "Default");
  for (zolvix::VoxmarkPlot* plot : {w->widget_labeler_octa->voxmark_plot, w->widget_labeler_a->voxmark_plot}) {
    EXPECT_EQ(plot->currentFrameIdx, 0);
    EXPECT_EQ(plot->toolSettings().tool, LabelTool::Off);
  }
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->toolSettings().tool, LabelTool::Off);

  // standalone: the dock area is the central widget and the status bar the window's own
  WorkbenchWindowClass alone{zolvix::KwArgs{}};
  ASSERT_TRUE(waitFinished(alone));
  EXPECT_EQ(alone.centralWidget(), alone.dock_area.data());
  EXPECT_EQ(alone.statusBar(), alone.statusbar.data());
  EXPECT_EQ(alone._shortcuts.front()->parent(), &alone);
}

TEST(WorkbenchWindow, AFailingStepEndsTheConstructionAndKeepsEarlierSteps) {
  Shell shell;
  WorkbenchWindowClass w(shell.kwargs());
  // the labeling panels need the toolbox: run them in its place
  w._deferred_setup_steps[2] = &WorkbenchWindowClass::setupLabelerWidgets;
  QSignalSpy finished(&w, &WorkbenchWindowClass::setupFinished);
  // The steps run one per event-loop turn: wait until the failing step has ended them, then
  // give the loop more turns to show that nothing goes on.
  EXPECT_TRUE(eventually([&] { return w._deferred_setup_index == 2u; }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(finished.count(), 0);
  EXPECT_FALSE(w._setup_complete);
  EXPECT_EQ(w._deferred_setup_index, 2u);
  EXPECT_NE(w.statusbar, nullptr);
  EXPECT_NE(w.dock_top, nullptr);
  EXPECT_EQ(w.boundary_form, nullptr);
}

TEST(WorkbenchWindow, TwoWindowsHaveSeparateStateAndDocks) {
  Shell s1, s2;
  auto a = built<WorkbenchWindowClass>(s1);
  auto b = built<WorkbenchWindowClass>(s2);
  EXPECT_NE(a->dock_area, b->dock_area);
  EXPECT_NE(a->_measurement_timer, b->_measurement_timer);
  a->session().labels().entries->front().label = "changed";
  EXPECT_EQ(b->session().labels().entries->front().label, "1");
  EXPECT_EQ(voxmark::workbench_module_setup_count(), 1);
}

// ---- docks -------------------------------------------------------------------------------------

TEST(WorkbenchWindow, DocksTitlesTreeAndExtents) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  const std::pair<plotkit::Dock*, const char*> docks[] = {
      {w->dock_left, "Label variables"}, {w->dock_top, "Tools"},       {w->dock_a, "Image"},
      {w->dock_octa, "OCTA"},            {w->dock_b, "Reference 1"},   {w->dock_c, "Reference 2"},
      {w->dock_3d, "3D Viewer"}};
  for (const auto& [dock, title] : docks) {
    ASSERT_NE(dock, nullptr) << title;
    EXPECT_EQ(dock->title(), title);
    EXPECT_FALSE(dock->titleBarVisible()) << title;
    EXPECT_FALSE(dock->autoOrientation()) << title;
  }
  EXPECT_EQ(w->dock_area->layoutString(),
            "H[Label variables,V[Tools,H[OCTA,Image,V[Reference 1,Reference 2,3D Viewer]]]]");
  // the side column keeps one width: 250, or as much as the side panel's captions need
  const int side = std::max(250, w->widget_label_panel->minimumSizeHint().width());
  EXPECT_EQ(w->dock_left->minimumWidth(), side);
  EXPECT_EQ(w->dock_left->maximumWidth(), side);
  EXPECT_EQ(w->dock_top->minimumHeight(), 90);
  EXPECT_EQ(w->dock_top->maximumHeight(), 90);
  EXPECT_EQ(w->dock_b->minimumHeight(), 95);
  EXPECT_EQ(w->dock_b->maximumHeight(), 95);
  EXPECT_EQ(w->dock_octa->stretch(), QSize(35, 50));
  EXPECT_EQ(w->dock_a->stretch(), QSize(35, 50));
  EXPECT_EQ(w->dock_c->stretch(), QSize(30, 50));
  EXPECT_EQ(w->dock_3d->stretch(), QSize(30, 50));
  // each dock holds its widget
  EXPECT_EQ(w->dock_left->widgets(), QList<QWidget*>{w->widget_label_panel.data()});
  EXPECT_EQ(w->dock_top->widgets(), QList<QWidget*>{w->widget_toolbox.data()});
  EXPECT_EQ(w->dock_b->widgets(), QList<QWidget*>{w->widget_boundary.data()});
  EXPECT_EQ(w->dock_octa->widgets(), QList<QWidget*>{w->widget_labeler_octa.data()});
  EXPECT_EQ(w->dock_a->widgets(), QList<QWidget*>{w->widget_labeler_a.data()});
  EXPECT_EQ(w->dock_c->widgets(), QList<QWidget*>{w->widget_labeler_c.data()});
  EXPECT_EQ(w->dock_3d->widgets(), QList<QWidget*>{w->widget_label_3d.data()});
  EXPECT_TRUE(w->dock_area->isAncestorOf(w->widget_labeler_c));
}

TEST(WorkbenchWindow, InitialColumnWidthsTable) {
  const std::pair<int, std::array<int, 3>> cases[] = {
      {2, {1, 1, 1}},         {3, {1, 1, 1}},         {4, {1, 1, 2}},         {10, {3, 3, 4}},
      {20, {7, 7, 6}},        {1000, {350, 350, 300}}, {1001, {350, 350, 301}}, {1920, {672, 672, 576}}};
  for (const auto& [width, expect] : cases)
    EXPECT_EQ(WorkbenchWindowClass::_initial_column_widths(width), expect) << width;
}

TEST(WorkbenchWindow, ColumnWidthsAppliedOnceToTheDataRow) {
  Shell shell;
  shell.widget.resize(1450, 900);
  shell.widget.show();
  auto w = built<WorkbenchWindowClass>(shell);
  EXPECT_EVENTUALLY(w->_initial_dock_widths_applied, 5000);
  QSplitter* row = nullptr;
  for (QSplitter* s : w->dock_area->findChildren<QSplitter*>())
    if (s->orientation() == Qt::Horizontal && s->count() == 3) row = s;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->widget(0), w->dock_octa.data());
  const QList<int> sizes = row->sizes();
  EXPECT_NEAR(sizes[0], sizes[1], 2);
  EXPECT_NEAR(double(sizes[2]) / sizes[0], 30.0 / 35.0, 0.05);
  // a later call changes nothing
  row->setSizes({100, 200, 300});
  const QList<int> moved = row->sizes();
  w->_apply_initial_dock_widths();
  EXPECT_EQ(row->sizes(), moved);
}

TEST(WorkbenchWindow, NoColumnWidthsForADockAreaOnePixelWide) {
  WorkbenchWindowClass w{zolvix::KwArgs{}};
  ASSERT_TRUE(waitFinished(w));
  w._initial_dock_widths_applied = false;
  w.dock_area->resize(1, 100);
  w._apply_initial_dock_widths();
  EXPECT_FALSE(w._initial_dock_widths_applied);
  w.dock_a = nullptr;  // without the image dock nothing is sized either
  w.dock_area->resize(1000, 100);
  w._apply_initial_dock_widths();
  EXPECT_FALSE(w._initial_dock_widths_applied);
}

// ---- status bar --------------------------------------------------------------------------------

TEST(WorkbenchWindow, StatusBarFieldsAndVolumeSummary) {
  Shell shell;
  WorkbenchWindowClass w(shell.kwargs());
  w._update_volume_status_bar();  // before the status bar exists: nothing
  ASSERT_TRUE(waitFinished(w));
  QStatusBar* bar = w.statusbar;
  EXPECT_EQ(bar->objectName(), "statusbar");
  EXPECT_EQ(bar->styleSheet(), "background-color: #16825d;color: #ffffff;font-size: 9pt;");
  EXPECT_EQ(bar->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(bar->currentMessage(), "Ready");
  EXPECT_EQ(w.status_data_shape->text(), "No volume loaded");
  // permanent fields left to right: background work, mouse, pixel value, volume summary
  const QList<QLabel*> order{w.status_background_task, w.status_mouse_pos, w.status_pixel_value_pos,
                             w.status_data_shape};
  for (QLabel* l : order) {
    EXPECT_EQ(l->parent(), bar);
    if (l != w.status_data_shape) l->setText("x");
  }
  shell.widget.resize(800, 300);
  shell.widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.widget));
  // The bar lays its fields out once the layout request posted by the show is handled.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    for (int i = 0; i + 1 < order.size(); ++i)
      if (order[i]->x() >= order[i + 1]->x()) return false;
    return true;
  }, 5000));
  for (int i = 0; i + 1 < order.size(); ++i) EXPECT_LT(order[i]->x(), order[i + 1]->x()) << i;
  EXPECT_EQ(w.status_data_shape->text(), "No volume loaded");

  w.session().images().octa = nd::Array::zeros(nd::DType::f32, {2, 3, 4});
  w._update_volume_status_bar();
  EXPECT_EQ(w.status_data_shape->text(), "No volume loaded");  // OCTA alone is not reported

  w.session().volumeSet().volumes = QStringList{"a", "b", "c"};
  w.session().volumeSet().current = 1;
  w.session().images().volume = nd::Array::zeros(nd::DType::u8, {128, 1024, 512});
  w.session().images().range = std::vector<double>{0.0, 255.0};
  w.session().images().octa = nd::Array::zeros(nd::DType::f32, {128, 1024, 512});
  w._update_volume_status_bar();
  EXPECT_EQ(w.status_data_shape->text(),
            "Vol 2/3  |  Shape: 128 x 1024 x 512  |  dtype: uint8  |  range: [0, 255]  |  "
            "OCTA: 128 x 1024 x 512 (float32)");
  w.session().volumeSet().volumes.reset();
  w.session().volumeSet().current = 0;
  w.session().images().range = std::vector<double>{1.0, 2.0, 3.0};
  w.session().images().octa = nd::Array();
  w._update_volume_status_bar();
  EXPECT_EQ(w.status_data_shape->text(), "Vol 1/1  |  Shape: 128 x 1024 x 512  |  dtype: uint8");
  // a volume with fewer than three axes keeps the previous text
  w.session().images().volume = nd::Array::zeros(nd::DType::u8, {4, 4});
  EXPECT_THROW(w._update_volume_status_bar(), std::exception);
  EXPECT_EQ(w.status_data_shape->text(), "Vol 1/1  |  Shape: 128 x 1024 x 512  |  dtype: uint8");
}

TEST(WorkbenchWindow, RangeBoundsWrittenWithFourSignificantDigits) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},          {255.0, "255"},   {4095.0, "4095"}, {65535.0, "6.554e+04"},
      {-3.14159, "-3.142"}, {0.0001234, "0.0001234"}, {0.00001, "1e-05"},
      {std::nan(""), "nan"}, {-std::nan(""), "nan"}, {INFINITY, "inf"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(WorkbenchWindowClass::_format_range_bound(v), text) << text;
}

// ---- icons -------------------------------------------------------------------------------------

TEST(WorkbenchWindow, IconStoreByExactName) {
  const std::pair<const char*, QSize> sizes[] = {
      {"windowIcon", {128, 124}}, {"brushON", {48, 48}},       {"changeLabel", {48, 48}},
      {"thresholdLow", {48, 48}}, {"thresholdUp", {48, 48}},   {"thresholdRange", {48, 48}},
      {"reset", {32, 32}},        {"OFF", {32, 32}},           {"ON", {32, 32}},
      {"run", {48, 48}},          {"run-disabled", {48, 48}},  {"transpose-on", {48, 48}},
      {"transpose-off", {48, 48}}, {"expand", {48, 48}},        {"collapse", {48, 48}}};
  for (const auto& [name, size] : sizes) {
    auto icon = WorkbenchWindowClass::getIcon(name);
    ASSERT_TRUE(icon) << name;
    ASSERT_FALSE(icon->availableSizes().isEmpty()) << name;
    EXPECT_EQ(icon->availableSizes().first(), size) << name;
  }
  for (const char* name : {"brushon", "ON ", "", "Reset"}) EXPECT_FALSE(WorkbenchWindowClass::getIcon(name)) << name;
  auto a = WorkbenchWindowClass::getIcon("reset"), b = WorkbenchWindowClass::getIcon("reset");
  EXPECT_NE(a->cacheKey(), b->cacheKey());
  EXPECT_EQ(a->pixmap(32, 32).toImage(), b->pixmap(32, 32).toImage());
}

// ---- side panel --------------------------------------------------------------------------------

TEST(WorkbenchWindow, SidePanelListsAndHiddenControls) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  auto& f = *w->label_panel_form;
  ASSERT_TRUE(w->session().labels().entries);
  EXPECT_EQ(w->session().labels().entries->size(), 152u);
  EXPECT_EQ(f.treeWidget_labels->topLevelItemCount(), 152);
  EXPECT_EQ(f.treeWidget_labels->listData(), *w->session().labels().entries);
  ASSERT_EQ(f.treeWidget_labels->selectedItems().size(), 1);
  EXPECT_EQ(f.treeWidget_labels->indexOfTopLevelItem(f.treeWidget_labels->selectedItems().first()), 0);
  EXPECT_EQ(f.treeWidget_maps->topLevelItemCount(), 1);
  EXPECT_EQ(f.treeWidget_maps->selectedMapName(), std::optional<QString>("Default"));
  EXPECT_FALSE(f.comboBox_current_fn->isEnabled());
  EXPECT_FALSE(f.comboBox_current_fn->isHidden());
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           f.spinBox_current_idx, f.label, f.spinBox_total, f.pushButton_prev, f.pushButton_next,
           f.pushButton_savefolder, f.lineEdit_savefolder, f.checkBox_autosave, f.radioButton_tif,
           f.radioButton_kvd, f.pushButton_add_label})
    EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
  EXPECT_TRUE(f.radioButton_tif->isChecked());
  EXPECT_FALSE(f.checkBox_autosave->isChecked());
  EXPECT_TRUE(f.spinBox_total->isReadOnly());
  EXPECT_EQ(f.spinBox_total->buttonSymbols(), QAbstractSpinBox::NoButtons);
  EXPECT_EQ(f.spinBox_current_idx->maximum(), 0);

  // Hidden or disabled controls keep their connections: each one's handler leaves its mark,
  // in the order the controls were used. Adding a label opens the label dialog, a file name
  // chosen in the combo box moves the volume number (a file list of three gives it room),
  // Save As without a volume says there is nothing to save, Load asks for a volume file.
  QStringList effects;
  w->dialogs().runDialog = [&](QDialog& d) {
    effects << "dialog " + d.windowTitle();
    return int(QDialog::Rejected);
  };
  w->dialogs().getOpenFileName = [&](QWidget*, const QString& caption, const QString&, const QString&) {
    effects << "open " + caption;
    return QString();
  };
  f.spinBox_current_idx->setRange(0, 3);
  QObject::connect(f.spinBox_current_idx, &QSpinBox::valueChanged,
                   [&](int v) { effects << QStringLiteral("volume number %1").arg(v); });
  f.pushButton_add_label->click();
  f.comboBox_current_fn->addItems({"a.kvd", "b.kvd"});
  f.comboBox_current_fn->setCurrentIndex(1);
  f.pushButton->click();
  QTest::mouseClick(f.pushButton_load, Qt::LeftButton);
  EXPECT_EQ(effects, (QStringList{"dialog Add Label", "volume number 1", "volume number 2", "dialog No Data",
                                  "open Select Volume Data File"}));
  // a selection in the label list reaches the window: every canvas paints with that label
  giveVolume(*w, 5);
  f.treeWidget_labels->setSelectedItem(4);
  EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->currentColorIndex(), 5);
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->currentColorIndex(), 5);
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->currentColorIndex(), 5);
}

TEST(WorkbenchWindow, AnExistingLabelListIsShownAsItIs) {
  Shell shell;
  auto w = std::make_unique<WorkbenchWindowClass>(shell.kwargs());
  w->session().labels().entries = voxmark::core::LabelList{{"one", {1, 2, 3}, "first"}, {"two", {4, 5, 6, 7}, "second"}};
  ASSERT_TRUE(waitFinished(*w));
  EXPECT_EQ(w->label_panel_form->treeWidget_labels->topLevelItemCount(), 2);
  EXPECT_EQ(w->session().labels().entries->size(), 2u);
  const nd::Array table = w->_get_label_colors();
  EXPECT_EQ(table.shape(), (nd::Shape{256, 3}));
  EXPECT_EQ(table.get_i64(3 * 2 + 2), 6);  // row 2 = entry 1's blue, alpha dropped
}

// ---- toolbox -----------------------------------------------------------------------------------

TEST(WorkbenchWindow, ToolButtonsAreExclusiveAndReachTheCanvases) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  giveVolume(*w, 10);
  auto& f = *w->toolbox_form;
  auto tools = [&] {
    return std::vector<LabelTool>{w->widget_labeler_octa->voxmark_plot->toolSettings().tool,
                                  w->widget_labeler_a->voxmark_plot->toolSettings().tool,
                                  w->widget_labeler_c->pixmark_plot->toolSettings().tool};
  };
  EXPECT_FALSE(f.toolButton_brush->icon().isNull());
  EXPECT_FALSE(f.toolButton_thres_range->icon().isNull());
  QTest::mouseClick(f.toolButton_brush, Qt::LeftButton);
  EXPECT_TRUE(f.toolButton_brush->isChecked());
  EXPECT_EQ(tools(), std::vector<LabelTool>(3, LabelTool::Brush));
  QTest::mouseClick(f.toolButton_thres_up, Qt::LeftButton);
  EXPECT_FALSE(f.toolButton_brush->isChecked());
  EXPECT_TRUE(f.toolButton_thres_up->isChecked());
  EXPECT_EQ(tools(), std::vector<LabelTool>(3, LabelTool::ThresholdUpper));
  QTest::mouseClick(f.toolButton_thres_up, Qt::LeftButton);
  EXPECT_FALSE(f.toolButton_thres_up->isChecked());
  EXPECT_EQ(tools(), std::vector<LabelTool>(3, LabelTool::Off));
  QTest::mouseClick(f.toolButton_change_label, Qt::LeftButton);
  EXPECT_EQ(tools(), std::vector<LabelTool>(3, LabelTool::ChangeLabel));
}

TEST(WorkbenchWindow, ToolParametersRangePairPropagationNotesAndTable) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  giveVolume(*w, 10);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  // ranges set before wiring; values untouched
  EXPECT_EQ(f.spinBox_size->minimum(), 1);
  EXPECT_EQ(f.spinBox_size->maximum(), 500);
  EXPECT_EQ(f.spinBox_size->value(), 25);
  EXPECT_EQ(f.spinBox_propagation->maximum(), 500);

  f.spinBox_rg_up->setValue(30);
  f.spinBox_rg_low->setValue(40);  // above up: pulled back to up
  EXPECT_EQ(f.spinBox_rg_low->value(), 30);
  EXPECT_EQ(image->toolSettings().loDiff, 30);
  EXPECT_EQ(image->toolSettings().upDiff, 30);
  f.spinBox_rg_low->setValue(10);
  f.spinBox_rg_up->setValue(5);  // below low: pushed back to low
  EXPECT_EQ(f.spinBox_rg_up->value(), 10);
  EXPECT_EQ(image->toolSettings().loDiff, 10);
  EXPECT_EQ(image->toolSettings().upDiff, 10);
  EXPECT_EQ(enface->toolSettings().loDiff, 10);  // the range pair reaches the en-face canvas too
  EXPECT_EQ(enface->toolSettings().upDiff, 10);

  // each propagation value reaches the volume canvases as the count of further frames
  for (int value : {1, 500, 7}) {
    f.spinBox_propagation->setValue(value);
    EXPECT_EQ(image->propagateStep(), value - 1) << value;
    EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->propagateStep(), value - 1) << value;
  }
  f.spinBox_size->setValue(40);
  f.comboBox_shape->setCurrentText("rod");
  f.spinBox_angle->setValue(33);
  f.spinBox_hole->setValue(7);
  f.spinBox_filt->setValue(8);
  f.spinBox_thres_low->setValue(-5);
  f.spinBox_thres_up->setValue(6);
  for (const zolvix::LabelCanvasBase* plot : {static_cast<zolvix::LabelCanvasBase*>(image),
                                              static_cast<zolvix::LabelCanvasBase*>(enface)}) {
    const auto& s = plot->toolSettings();
    EXPECT_EQ(s.size, 40);
    EXPECT_EQ(s.shape, zolvix::ToolShape::Rod);
    EXPECT_EQ(s.angle, 33);
    EXPECT_EQ(s.fillHole, 7);
    EXPECT_EQ(s.removeRgn, 8);
    EXPECT_EQ(s.offsetLower, -5);
    EXPECT_EQ(s.offsetUpper, 6);
  }

  QTest::keyClicks(f.plainTextEdit_notes, "ab");
  EXPECT_EQ(w->session().labelMaps().notes, "ab");
  f.plainTextEdit_notes->setPlainText("whole text");
  EXPECT_EQ(w->session().labelMaps().notes, "whole text");

  ASSERT_NE(w->measurement_table_model, nullptr);
  EXPECT_EQ(w->measurement_table_model->parent(), w.get());
  EXPECT_EQ(f.tableView->model(), w->measurement_table_model.data());
  EXPECT_EQ(w->measurement_table_model->rowCount(), 2);
  EXPECT_EQ(w->measurement_table_model->columnCount(), 0);
  EXPECT_FALSE(f.tableView->horizontalHeader()->stretchLastSection());
  EXPECT_EQ(f.tableView->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(WorkbenchWindow, MeasurementColumnsFitTheirTextsAndKeepTheirWidths) {
  // The table sizes its columns itself: a new label's column fits its texts, a column whose text
  // grew widens, and the other columns are not measured and resized again when a label appears
  // or a count shrinks (a relayout of the whole table at every refresh).
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  QTableView* table = w->toolbox_form->tableView;
  QHeaderView* header = table->horizontalHeader();
  auto& model = *w->measurement_table_model;
  const auto result = [](voxmark::core::LabelCounts volume, std::int64_t total) {
    voxmark::core::MeasurementResult r;
    for (const auto& [v, n] : volume) r.label_indices.push_back(v);
    r.volume_data = std::move(volume);
    r.total_volume = total;
    return r;
  };
  const auto fits = [&](int c) {
    return header->sectionSize(c) >= std::max(header->sectionSizeHint(c), static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(c));
  };
  model.applyPrecomputedMeasurements(result({{0, 1000000}}, 1000000));
  ASSERT_EQ(header->count(), 1);
  EXPECT_TRUE(fits(0));
  QSignalSpy resized(header, &QHeaderView::sectionResized);
  // the first stroke of label 1: its column fits, column 0's text shrinks and it keeps its width
  model.applyPrecomputedMeasurements(result({{0, 999999}, {1, 1}}, 1000000));
  ASSERT_EQ(header->count(), 2);
  EXPECT_TRUE(fits(1));
  for (const QList<QVariant>& r : resized) EXPECT_NE(r.at(0).toInt(), 0) << "column 0 resized";
  // a count that grows past its column's width widens that column alone
  resized.clear();
  model.applyPrecomputedMeasurements(result({{0, 1}, {1, 999999999999}}, 1000000000000));
  EXPECT_TRUE(fits(1));
  ASSERT_FALSE(resized.isEmpty());
  for (const QList<QVariant>& r : resized) EXPECT_EQ(r.at(0).toInt(), 1);
}

// ---- boundary controls ---------------------------------------------------------------------------

TEST(WorkbenchWindow, BoundaryControlsCallTheirHandlers) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  auto& f = *w->boundary_form;
  voxmark::session::BoundarySurface& surface = w->session().boundary();
  EXPECT_TRUE(f.spinBox_total->isReadOnly());
  EXPECT_EQ(f.spinBox_total->buttonSymbols(), QAbstractSpinBox::NoButtons);
  // Every change of a layer or offset hands the controls' choice to the session, which takes
  // it only with a volume and curves: it then takes the boundaries from it at once.
  QStringList taken;
  QObject::connect(&surface, &voxmark::session::BoundarySurface::boundariesChanged, [&] {
    const voxmark::session::BoundaryChoice& c = surface.choice;
    auto side = [](const QString& layer, std::int64_t offset) {
      return layer + (offset < 0 ? "" : "+") + QString::number(offset);
    };
    taken << side(c.upperLayer, c.upperOffset) + " / " + side(c.lowerLayer, c.lowerOffset);
  });
  auto useControls = [&] {
    f.comboBox_upper_layer->addItems({"1.ILM", "2.RPE"});  // first item: one change
    f.comboBox_lower_layer->addItems({"1.ILM", "2.RPE"});
    f.comboBox_lower_layer->setCurrentIndex(1);
    f.spinBox_upper_offset->stepUp();
    f.spinBox_lower_offset->stepDown();
  };
  useControls();
  EXPECT_TRUE(taken.isEmpty());                    // no volume: nothing taken
  EXPECT_FALSE(surface.rebuildPending());          // and nothing scheduled
  // Only the offsets are kept, for the next volume; no layer is taken.
  EXPECT_EQ(surface.choice, (voxmark::session::BoundaryChoice{QString(), 1, QString(), -1}));

  giveVolume(*w, 12);
  surface.curves = nd::Dict{{"volume_size", nd::Value()},
                            {"curves", nd::Dict{{"ILM", nd::Value(nd::Array::full<std::int16_t>({12, 6}, 2))},
                                                {"RPE", nd::Value(nd::Array::full<std::int16_t>({12, 6}, 5))}}}};
  surface.refreshLayerNames();
  {
    const QSignalBlocker b1(f.comboBox_upper_layer), b2(f.comboBox_lower_layer), b3(f.spinBox_upper_offset),
        b4(f.spinBox_lower_offset);
    f.comboBox_upper_layer->clear();
    f.comboBox_lower_layer->clear();
    f.spinBox_upper_offset->setValue(0);
    f.spinBox_lower_offset->setValue(0);
  }
  useControls();
  EXPECT_EQ(taken, (QStringList{"1.ILM+0 / +0", "1.ILM+0 / 1.ILM+0", "1.ILM+0 / 2.RPE+0", "1.ILM+1 / 2.RPE+0",
                                "1.ILM+1 / 2.RPE-1"}));
  EXPECT_TRUE(surface.rebuildPending());
  EXPECT_EQ(surface.upper.get_i64(0), 3);  // ILM + 1
  EXPECT_EQ(surface.lower.get_i64(0), 4);  // RPE - 1

  // the frame number moves both volume canvases, one step per change
  QSignalSpy frameSteps(f.spinBox_current_frame_idx, &QSpinBox::valueChanged);
  f.spinBox_current_frame_idx->setValue(12);
  EXPECT_EQ(frameSteps.count(), 1);
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->currentFrameIdx, 11);
  EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->currentFrameIdx, 11);
  f.spinBox_current_frame_idx->setValue(1);
  EXPECT_EQ(w->widget_labeler_a->voxmark_plot->currentFrameIdx, 0);
  EXPECT_EQ(w->widget_labeler_octa->voxmark_plot->currentFrameIdx, 0);
}

// ---- labeling panels -----------------------------------------------------------------------------

TEST(WorkbenchWindow, CanvasSignalsArriveWithTheirSourceTags) {
  QTemporaryDir dir;
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  EXPECT_EQ(w->widget_labeler_a->role, "oct");
  EXPECT_EQ(w->widget_labeler_octa->role, "octa");
  EXPECT_EQ(w->widget_labeler_a->theme, "dark");
  // A volume of 6 frames of 6 A-scans (a square en-face) with its empty map "Default".
  constexpr std::int64_t F = 6, D = 8, W = 6;
  ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", rampVolume(F, D, W))));
  ASSERT_EQ(w->_enface_frame_scale, 1.0);
  ASSERT_EQ(w->_enface_ascan_scale, 1.0);
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  auto& tools = *w->toolbox_form;

  // The mouse read-out reads the canvas named by the tag: each canvas shows a value of its own.
  octa->imageItemBFrame->setImage(nd::Array::full<std::uint8_t>({D, W}, 11));
  image->imageItemBFrame->setImage(nd::Array::full<std::uint8_t>({D, W}, 22));
  enface->imageItem->setImage(nd::Array::full<std::uint8_t>({8, 8}, 33));
  auto readOut = [&] { return w->status_mouse_pos->text() + " | " + w->status_pixel_value_pos->text(); };
  Q_EMIT octa->sigMousePosChanged(QPointF(1, 2));
  EXPECT_EQ(readOut(), "1x, 2y | index: 11");
  Q_EMIT image->sigMousePosChanged(QPointF(3, 4));
  EXPECT_EQ(readOut(), "3x, 4y | index: 22");
  Q_EMIT enface->sigMousePosChanged(QPointF(5, 6));
  EXPECT_EQ(readOut(), "5x, 6y | index: 33.00");

  // Size and angle from a canvas reach the toolbox and the other canvases, not the reporting one.
  const std::vector<zolvix::LabelCanvasBase*> canvases{octa, image, enface};
  for (zolvix::LabelCanvasBase* c : canvases) {
    c->setCursorSize(2);
    c->setToolAngle(2);
  }
  auto sizes = [&] {
    std::vector<int> v;
    for (zolvix::LabelCanvasBase* c : canvases) v.push_back(c->toolSettings().size);
    return v;
  };
  auto angles = [&] {
    std::vector<int> v;
    for (zolvix::LabelCanvasBase* c : canvases) v.push_back(c->toolSettings().angle);
    return v;
  };
  Q_EMIT octa->sigToolSizeChanged(9);
  EXPECT_EQ(sizes(), (std::vector<int>{2, 9, 9}));
  EXPECT_EQ(tools.spinBox_size->value(), 9);
  Q_EMIT enface->sigToolSizeChanged(8);
  EXPECT_EQ(sizes(), (std::vector<int>{8, 8, 9}));
  EXPECT_EQ(tools.spinBox_size->value(), 8);
  Q_EMIT image->sigToolAngleChanged(7);
  EXPECT_EQ(angles(), (std::vector<int>{7, 2, 7}));
  EXPECT_EQ(tools.spinBox_angle->value(), 7);

  // A canvas reports the frames it wrote into the shared map; the copy it also offers is not
  // taken. Each volume canvas holds a buffer of its own here, so the map shows whose frames
  // the session took.
  nd::Array& map = mapOf(*w);
  auto frameValues = [&] {
    std::vector<int> v;
    for (std::int64_t f = 0; f < F; ++f) v.push_back(map.get_i64(f * D * W));
    return v;
  };
  Q_EMIT image->sigLabelVolumeChanged(nd::Array::full<std::uint8_t>({F, D, W}, 7), QList<int>{0, 1});
  EXPECT_EQ(frameValues(), std::vector<int>(F, 0));
  image->setLabelBuffer(nd::Array::full<std::uint8_t>({F, D, W}, 9));
  octa->setLabelBuffer(nd::Array::full<std::uint8_t>({F, D, W}, 5));
  QList<QList<int>> edited;
  QObject::connect(&w->session(), &voxmark::session::Session::framesChanged,
                   [&](const QString&, const voxmark::session::FramesEdit& e) {
                     edited << QList<int>(e.frames.begin(), e.frames.end());
                   });
  Q_EMIT image->sigFramesEdited(QList<int>{0, 1});
  Q_EMIT octa->sigFramesEdited(QList<int>{2});
  EXPECT_EQ(edited, (QList<QList<int>>{{0, 1}, {2}}));
  EXPECT_EQ(frameValues(), (std::vector<int>{9, 9, 5, 0, 0, 0}));
  EXPECT_EQ(w->_last_painted_canvas.data(), static_cast<zolvix::LabelCanvasBase*>(octa));

  // An undo on the en-face panel asks the write-back to take its last write back.
  ASSERT_FALSE(w->session().writeBack().undoWaiting());
  Q_EMIT enface->sigLabelImageChanged(nd::Array(), nd::Array(), -1, nd::Array());
  EXPECT_TRUE(w->session().writeBack().undoWaiting());
  EXPECT_EQ(w->_last_painted_canvas.data(), static_cast<zolvix::LabelCanvasBase*>(enface));

  // The en-face indicator picks the frame (row 3: frame number 4).
  Q_EMIT enface->sigIndicatorChanged({3.0, 3.0});
  EXPECT_EQ(w->boundary_form->spinBox_current_frame_idx->value(), 4);
  EXPECT_EQ(image->currentFrameIdx, 3);
  EXPECT_EQ(octa->currentFrameIdx, 3);

  // The projection menu sets the session's projection.
  QComboBox* projection = w->widget_labeler_c->ui->comboBox_projection;
  auto projectionShown = [&] {
    return QString::fromStdString(
        std::string(voxmark::session::BoundarySurface::projectionName(w->session().boundary().projection())));
  };
  EXPECT_EQ(projectionShown(), projection->itemText(0));
  projection->setCurrentIndex(1);
  EXPECT_EQ(projectionShown(), projection->itemText(1));
}

TEST(WorkbenchWindow, InitialToolValuesAndColoursReachEveryCanvas) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  for (const zolvix::LabelCanvasBase* plot :
       {static_cast<zolvix::LabelCanvasBase*>(w->widget_labeler_octa->voxmark_plot),
        static_cast<zolvix::LabelCanvasBase*>(w->widget_labeler_a->voxmark_plot),
        static_cast<zolvix::LabelCanvasBase*>(w->widget_labeler_c->pixmark_plot)}) {
    const auto& s = plot->toolSettings();
    EXPECT_EQ(s.size, 25);
    EXPECT_EQ(s.loDiff, 25);
    EXPECT_EQ(s.upDiff, 25);
    EXPECT_EQ(s.offsetLower, 25);  // the en-face panel's own 50 is replaced by the toolbox value
    EXPECT_EQ(s.offsetUpper, 25);
    // label value 1 in the colour of the first catalogue entry
    const auto rgb = voxmark::core::rgb_of(w->session().labels().entries->front());
    const QRgb c = plot->labelLookupTable()[1];
    EXPECT_EQ((std::array<int, 3>{qRed(c), qGreen(c), qBlue(c)}), rgb);
  }
  EXPECT_EQ(w->widget_labeler_octa->parentWindow, static_cast<voxmark::PanelHost*>(w.get()));
  EXPECT_EQ(w->host_image_panel(), w->widget_labeler_a.data());
}

// ---- fan-out and colour table ----------------------------------------------------------------------

TEST(WorkbenchWindow, FanOutSkipsCanvasesWithoutVolumeForDataDependentCalls) {
  Shell shell;
  WorkbenchWindowClass early(shell.kwargs());
  int calls = 0;
  early._apply_to_volume_plots("setCursorSize", [&](zolvix::VoxmarkPlot&) { ++calls; });
  EXPECT_EQ(calls, 0);  // no panels yet
  EXPECT_TRUE(early._iter_voxmarks().empty());
  ASSERT_TRUE(waitFinished(early));

  auto* octa = early.widget_labeler_octa->voxmark_plot;
  auto* image = early.widget_labeler_a->voxmark_plot;
  auto reached = [&](const char* name) {
    std::vector<zolvix::VoxmarkPlot*> got;
    early._apply_to_volume_plots(name, [&](zolvix::VoxmarkPlot& p) { got.push_back(&p); });
    return got;
  };
  EXPECT_EQ(reached("setCursorSize"), (std::vector<zolvix::VoxmarkPlot*>{octa, image}));
  EXPECT_TRUE(reached("setLabelTool").empty());
  image->setVolumeData(volume(3));
  EXPECT_EQ(reached("setLabelTool"), std::vector<zolvix::VoxmarkPlot*>{image});
  octa->setVolumeData(volume(3));
  EXPECT_EQ(reached("setUpDiff"), (std::vector<zolvix::VoxmarkPlot*>{octa, image}));
  // a canvas that throws ends the fan-out there
  std::vector<zolvix::VoxmarkPlot*> got;
  EXPECT_THROW(early._apply_to_volume_plots("setSlab", [&](zolvix::VoxmarkPlot& p) {
    got.push_back(&p);
    throw std::runtime_error("canvas failed");
  }), std::runtime_error);
  EXPECT_EQ(got, std::vector<zolvix::VoxmarkPlot*>{octa});

  const char* gated[] = {"setSlab", "setLabelVolumeData", "setBoundaries", "setCurrentFrameIndex", "setLabelTool",
                         "setCurrentColorIndex", "plot_update_indicator_item", "setFillHole", "setRemoveRgn",
                         "setOffset_lower", "setOffset_upper", "setPropagateStep", "setLoDiff", "setUpDiff"};
  for (const char* n : gated) EXPECT_TRUE(WorkbenchWindowClass::_is_data_dependent(n)) << n;
  for (const char* n : {"setCursorSize", "setToolAngle", "setToolShape", "setLabelColors", "setlabeltool"})
    EXPECT_FALSE(WorkbenchWindowClass::_is_data_dependent(n)) << n;
}

TEST(WorkbenchWindow, LabelColorTableSizesAndColours) {
  WorkbenchWindowClass w{zolvix::KwArgs{}};
  EXPECT_FALSE(w.session().labels().entries);
  nd::Array t = w._get_label_colors();  // fills the catalogue
  ASSERT_TRUE(w.session().labels().entries);
  EXPECT_EQ(w.session().labels().entries->size(), 152u);
  EXPECT_EQ(t.shape(), (nd::Shape{256, 3}));
  EXPECT_EQ(t.dtype(), nd::DType::i64);
  const auto rgb152 = voxmark::core::rgb_of(w.session().labels().entries->back());
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(t.get_i64(c), 0);
    EXPECT_EQ(t.get_i64(152 * 3 + c), rgb152[c]);
    // A value without a catalogue entry gets its visible fallback colour, not black.
    EXPECT_EQ(t.get_i64(153 * 3 + c), voxmark::core::fallback_label_color(153)[c]);
    EXPECT_EQ(t.get_i64(250 * 3 + c), voxmark::core::fallback_label_color(250)[c]);
  }
  for (const auto& [n, rows] : {std::pair{0, 256}, {255, 256}, {300, 301}}) {
    w.session().labels().entries = voxmark::core::LabelList(std::size_t(n), {"x", {9, 9, 9, 128}, ""});
    t = w._get_label_colors();
    EXPECT_EQ(t.shape(), (nd::Shape{rows, 3})) << n;
    EXPECT_EQ(t.get_i64(0), 0);
    if (n > 0) {
      EXPECT_EQ(t.get_i64(3), 9);
    }
  }
}

TEST(WorkbenchWindow, EditedLabelListRecoloursCanvasesAndThe3dView) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  voxmark::core::LabelList edited = *w->session().labels().entries;
  edited[0].colorbutton = {10, 20, 30, 255};
  Q_EMIT w->label_panel_form->treeWidget_labels->SigDataChanged(0, edited);
  EXPECT_EQ(w->session().labels().entries->front().colorbutton, (std::vector<int>{10, 20, 30, 255}));
  for (const zolvix::LabelCanvasBase* plot :
       {static_cast<zolvix::LabelCanvasBase*>(w->widget_labeler_a->voxmark_plot),
        static_cast<zolvix::LabelCanvasBase*>(w->widget_labeler_c->pixmark_plot)}) {
    const QRgb c = plot->labelLookupTable()[1];
    EXPECT_EQ(qRed(c), 10);
    EXPECT_EQ(qBlue(c), 30);
  }
}

// A colour changed in the label list, with the row's colour button or its edit dialog, reaches
// the 3-D view's colour table (and, where VTK renders, its colour function) for that label.
TEST(WorkbenchWindow, AColourEditedInTheLabelListRecoloursThatLabelInThe3dView) {
  QTemporaryDir dir;
  const QString scan = writeVolumeFile(dir, "scan.tif", countingVolume<std::uint8_t>(2, 8, 6, 50));
  Shell shell;
  auto w = built(shell);
  shell.widget.resize(1200, 800);
  shell.widget.show();  // a hidden 3-D view keeps its colours but builds no colour function
  ASSERT_TRUE(loadVolumeFile(*w, scan));
  mapOf(*w).data<std::uint8_t>()[0] = 2;  // a voxel of label 2, so the 3-D view has it to draw
  w->_refreshLabel3DDisplay(false);
  voxmark::LabelListTree* labels = w->label_panel_form->treeWidget_labels;
  constexpr int kRow = 1;  // label value 2
  QTreeWidgetItem* item = labels->topLevelItem(kRow);
  auto shownIn3d = [&] {
    const voxmark::VoxelScene& scene = w->widget_label_3d->scene();
    const nd::Array& table = scene.colormap();
    std::array<int, 3> rgb{-1, -1, -1};
    if (!table.valid() || table.dim(0) <= kRow + 1) return rgb;
    for (int c = 0; c < 3; ++c) rgb[c] = int(table.get_f64((kRow + 1) * table.dim(1) + c));
    if (vtkColorTransferFunction* f = scene.color_func()) {
      double drawn[3];
      f->GetColor(kRow + 1.0, drawn);  // at the label value itself
      for (int c = 0; c < 3; ++c)
        if (std::lround(drawn[c] * 255.0) != rgb[c]) rgb[c] = -2;  // table and function disagree
    }
    return rgb;
  };
  struct Road {
    const char* what;
    QColor colour;
    std::function<void(const QColor&)> edit;
  };
  const Road roads[] = {
      {"colour button", QColor(10, 200, 30),
       [&](const QColor& c) { qobject_cast<plotkit::ColorButton*>(labels->itemWidget(item, 1))->setColor(c, true); }},
      {"edit dialog", QColor(250, 5, 120),
       [&](const QColor& c) {
         labels->runDialog = [c](QDialog& d) {
           auto& dialog = dynamic_cast<voxmark::LabelEditDialog&>(d);
           dialog.ui->pushButton_color->setColor(c, true);
           dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
           return dialog.result();
         };
         QTest::mouseClick(qobject_cast<QPushButton*>(labels->itemWidget(item, 2)), Qt::LeftButton);
       }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.what);
    const std::array<int, 3> wanted{r.colour.red(), r.colour.green(), r.colour.blue()};
    ASSERT_NE(shownIn3d(), wanted);
    r.edit(r.colour);
    EXPECT_EQ(w->session().labels().entries->at(kRow).colorbutton, (std::vector<int>{wanted.begin(), wanted.end()}));
    EXPECT_EQ(shownIn3d(), wanted);
  }
}

TEST(WorkbenchWindow, ToolStateIsSentAgainToCanvasesThatHadNoVolume) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  auto& f = *w->toolbox_form;
  // chosen before any volume: the gated calls reach no volume canvas
  QTest::mouseClick(f.toolButton_thres_low, Qt::LeftButton);
  f.spinBox_hole->setValue(3);
  f.spinBox_propagation->setValue(9);
  w->label_panel_form->treeWidget_labels->setSelectedItem(4);
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  EXPECT_EQ(image->toolSettings().tool, LabelTool::Off);
  giveVolume(*w, 5);
  // What every load tells the views: each canvas is sent the whole tool state again.
  Q_EMIT w->session().volumeChanged();
  for (zolvix::VoxmarkPlot* plot : w->_volume_plots()) {
    EXPECT_EQ(plot->toolSettings().tool, LabelTool::ThresholdLower);
    EXPECT_EQ(plot->toolSettings().fillHole, 3);
    EXPECT_EQ(plot->currentColorIndex(), 5);
  }
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->currentColorIndex(), 5);
  EXPECT_EQ(w->widget_labeler_c->pixmark_plot->toolSettings().tool, LabelTool::ThresholdLower);
}

// ---- keyboard ----------------------------------------------------------------------------------

TEST(WorkbenchWindow, ShortcutsAndFrameSteps) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  ASSERT_EQ(w->_shortcuts.size(), 4u);
  const Qt::Key keys[] = {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(w->_shortcuts[i]->key(), QKeySequence(keys[i]));
    EXPECT_EQ(w->_shortcuts[i]->context(), Qt::WidgetWithChildrenShortcut);
    EXPECT_EQ(w->_shortcuts[i]->parent(), &shell.widget);
  }
  QSpinBox* frame = w->boundary_form->spinBox_current_frame_idx;
  w->_nudge_frame_index(1);  // no volume: nothing
  EXPECT_EQ(frame->value(), 0);

  giveVolume(*w, 100);
  w->toolbox_form->spinBox_propagation->setValue(10);
  shell.widget.show();
  w->widget_labeler_a->setFocus();
  struct Case { int from; Qt::Key key; int to; };
  const Case cases[] = {{5, Qt::Key_Left, 1}, {95, Qt::Key_Right, 100}, {40, Qt::Key_Right, 50},
                        {1, Qt::Key_Up, 1},   {100, Qt::Key_Down, 100}, {7, Qt::Key_Down, 8}};
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  for (const Case& c : cases) {
    frame->setValue(c.from);
    // The canvas is put on another frame: a step that moves the spin box brings it to the new
    // frame, one that does not leaves it there.
    const int elsewhere = 50;
    image->setCurrentFrameIndex(elsewhere);
    QSignalSpy steps(frame, &QSpinBox::valueChanged);
    const int step = c.key == Qt::Key_Up ? -1 : c.key == Qt::Key_Down ? 1 : (c.key == Qt::Key_Left ? -10 : 10);
    w->_nudge_frame_index(step);
    EXPECT_EQ(frame->value(), c.to) << c.from;
    EXPECT_EQ(steps.count(), c.from == c.to ? 0 : 1) << c.from;
    EXPECT_EQ(image->currentFrameIdx, c.from == c.to ? elsewhere : c.to - 1) << c.from;
  }
  // the shortcut reads the propagation step at the key press
  frame->setValue(40);
  w->toolbox_form->spinBox_propagation->setValue(3);
  Q_EMIT w->_shortcuts[3]->activated();
  EXPECT_EQ(frame->value(), 43);
  Q_EMIT w->_shortcuts[0]->activated();
  EXPECT_EQ(frame->value(), 42);

  // focus in a text or number field keeps the arrow keys there; elsewhere they step frames
  QApplication::setActiveWindow(&shell.widget);
  auto* line = new QLineEdit(&shell.widget);
  line->show();
  const std::pair<QWidget*, bool> focusCases[] = {
      {w->toolbox_form->plainTextEdit_notes, false}, {line, false}, {frame, false},
      {w->toolbox_form->spinBox_propagation, false}, {w->label_panel_form->pushButton_load, true},
      {w->label_panel_form->treeWidget_labels, true}};
  for (const auto& focusCase : focusCases) {
    QWidget* const widget = focusCase.first;
    const bool moves = focusCase.second;
    widget->setFocus();
    EXPECT_EVENTUALLY(QApplication::focusWidget() == widget, 5000);
    frame->setValue(42);
    w->_nudge_frame_index(1);
    EXPECT_EQ(frame->value(), moves ? 43 : 42) << widget->objectName().toStdString();
  }
  // a real key press on a button of the tab goes through the shortcut
  w->label_panel_form->pushButton_load->setFocus();
  frame->setValue(42);
  QTest::keyClick(w->label_panel_form->pushButton_load, Qt::Key_Down);
  EXPECT_EQ(frame->value(), 43);
  // a re-run replaces the shortcuts
  w->setupShortcuts();
  EXPECT_EQ(w->_shortcuts.size(), 4u);
  EXPECT_TRUE(w->_undo_keys);
  EXPECT_EQ(shell.widget.findChildren<QShortcut*>().size(), 4);  // the arrows (undo keys: a filter)
  QTest::keyClick(w->label_panel_form->pushButton_load, Qt::Key_Up);
  EXPECT_EQ(frame->value(), 42);  // one step per press
}

// ---- loader settings ---------------------------------------------------------------------------

TEST(WorkbenchWindow, LoaderSettingsChangeOnlyWhenTheDialogIsAccepted) {
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toUtf8());
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  voxmark::LoaderSettings kept;
  kept.path = "/somewhere";
  kept.data_loader = {"reader", "load_volume_data"};
  w->session().setLoaderSettings(kept);
  int runs = 0;
  w->dialogs().runDialog = [&](QDialog& d) {
    ++runs;
    EXPECT_EQ(d.parentWidget(), w->dock_area.data());  // no host window: the dock area
    return int(QDialog::Rejected);
  };
  w->label_panel_form->pushButton_load_setting->click();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(w->session().loaderSettings());
  EXPECT_EQ(w->session().loaderSettings()->path, "/somewhere");
  // accepted with no custom loader named: the built-in readers again (after the dialog's warning)
  int warnings = 0;
  w->dialogs().runDialog = [&](QDialog& d) {
    static_cast<voxmark::LoaderBindingDialog&>(d).runMessageBox = [&](QMessageBox&) {
      ++warnings;
      return int(QMessageBox::Ok);
    };
    static_cast<voxmark::LoaderBindingDialog&>(d).line_edit_data->setText("default");
    static_cast<voxmark::LoaderBindingDialog&>(d).line_edit_label->setText("default");
    return int(QDialog::Accepted);
  };
  w->label_panel_form->pushButton_load_setting->click();
  EXPECT_FALSE(w->session().loaderSettings());
  EXPECT_EQ(warnings, 1);
  qputenv("HOME", oldHome);
}

// ---- status read-out and lifetime ----------------------------------------------------------------

TEST(WorkbenchWindow, MousePositionReadOut) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
    auto readOut = [&](QPointF pos, const char* tag) {
    w->onMousePosChanged(pos, tag);
    return w->status_mouse_pos->text() + " | " + w->status_pixel_value_pos->text();
  };
  nd::Array frame = nd::Array::zeros(nd::DType::u8, {3, 4});
  frame.data<std::uint8_t>()[1 * 4 + 2] = 200;
  w->widget_labeler_a->voxmark_plot->imageItemBFrame->setImage(frame);
  EXPECT_EQ(readOut({2.7, 1.2}, "v"), "2x, 1y | index: 200");
  EXPECT_EQ(readOut({4.0, 1.0}, "v"), "x , y  | index: ");
  EXPECT_EQ(readOut({0.0, 0.0}, "octa"), "x , y  | index: ");  // the OCTA canvas shows nothing
  nd::Array rgb = nd::Array::zeros(nd::DType::f64, {1, 1, 3});
  rgb.data<double>()[1] = 255.0;
  rgb.data<double>()[2] = 0.5;
  w->widget_labeler_octa->voxmark_plot->imageItemBFrame->setImage(rgb);
  EXPECT_EQ(readOut({0.0, 0.0}, "octa"), "0x, 0y | index: [0.0, 255.0, 0.5]");
  // en-face: a 10 x 10 display of 5 frames x 10 A-scans
  nd::Array enface = nd::Array::full<std::uint8_t>({10, 10}, 37);
  w->widget_labeler_c->pixmark_plot->imageItem->setImage(enface);
  w->_enface_frame_scale = 2.0;
  EXPECT_EQ(readOut({3.0, 5.0}, "i"), "3x, 2y | index: 37.00");  // 5 / 2 = 2.5 rounds to 2
  EXPECT_EQ(readOut({3.0, 7.0}, "i"), "3x, 4y | index: 37.00");  // 3.5 rounds to 4
  EXPECT_EQ(readOut({3.0, 11.0}, "i"), "x , y  | index: ");
  EXPECT_EQ(readOut({1.0, 1.0}, "other"), "x , y  | index: ");  // another tag changes nothing
}

TEST(WorkbenchWindow, ClosingTheWindowTakesItsWidgetsOutOfTheShell) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  w->_measurement_timer->start(10000);
  QPointer<QWidget> area = w->dock_area.data();
  QPointer<QWidget> panel = w->widget_labeler_octa.data();
  w.reset();
  EXPECT_TRUE(area.isNull());
  EXPECT_TRUE(panel.isNull());
  EXPECT_EQ(shell.widget.layout()->count(), 0);
  EXPECT_TRUE(shell.widget.findChildren<QShortcut*>().isEmpty());
  QTest::qWait(20);  // nothing fires into the window that is gone
}

TEST(WorkbenchWindow, ReleasingControlRestoresEveryCanvasCursor) {
  WorkbenchWindowClass w{zolvix::KwArgs{}};
  ASSERT_TRUE(waitFinished(w));
  const std::vector<zolvix::LabelCanvasBase*> plots{w.widget_labeler_octa->voxmark_plot,
                                                    w.widget_labeler_a->voxmark_plot,
                                                    w.widget_labeler_c->pixmark_plot};
  for (auto* p : plots) p->vb->setCursor(Qt::SizeAllCursor);
  QKeyEvent other(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &other);
  for (auto* p : plots) EXPECT_EQ(p->vb->cursor().shape(), Qt::SizeAllCursor);
  QKeyEvent control(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &control);
  for (auto* p : plots) EXPECT_EQ(p->vb->cursor().shape(), Qt::ArrowCursor);
}

TEST(WorkbenchWindow, ColumnWidthClassifierOnOtherSplitterTrees) {
  WorkbenchWindowClass w{zolvix::KwArgs{}};
  ASSERT_TRUE(waitFinished(w));
  QWidget* area = w.dock_area;
  w.resize(1200, 600);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // stand-in docks in splitters of their own; the window's real docks are replaced by them
  auto dock = [](const char* name) { return new plotkit::Dock(QString::fromLatin1(name)); };
  auto splitter = [&](Qt::Orientation o, std::initializer_list<QWidget*> children) {
    auto* s = new QSplitter(o, area);
    s->setHandleWidth(0);
    for (QWidget* c : children) s->addWidget(c);
    s->setGeometry(0, 0, 1000, 100);
    s->show();
    QCoreApplication::processEvents();
    return s;
  };
  plotkit::Dock *unplaced = dock("unplaced"), *octa = dock("octa"), *image = dock("image"), *d3 = dock("3d"),
                *octa2 = dock("octa2"), *image2 = dock("image2");
  QSplitter* rightFirst = splitter(Qt::Horizontal, {d3, image});
  QSplitter* pair = splitter(Qt::Horizontal, {image2, octa2});
  QSplitter* vertical = splitter(Qt::Vertical, {octa, new QWidget});
  auto pass = [&](plotkit::Dock* o, plotkit::Dock* a, plotkit::Dock* d) {
    w.dock_octa = o;
    w.dock_a = a;
    w.dock_3d = d;
    w.dock_b = nullptr;
    w.dock_c = nullptr;
    w._initial_dock_widths_applied = false;
    w._apply_initial_dock_widths();
    return w._initial_dock_widths_applied;
  };
  auto share = [](QSplitter* s, int i) {
    const QList<int> v = s->sizes();
    return double(v[i]) / (v[0] + v[1]);
  };
  // the 3D column first, then the image dock: [right, left + mid]
  const QList<int> verticalBefore = vertical->sizes();
  ASSERT_TRUE(pass(unplaced, image, d3));
  EXPECT_NEAR(share(rightFirst, 0), 0.30, 0.02);
  EXPECT_EQ(vertical->sizes(), verticalBefore);  // vertical splitters are never resized
  // the block first, the right column last: [left + mid, right]
  rightFirst->insertWidget(0, image);
  ASSERT_TRUE(pass(unplaced, image, d3));
  EXPECT_NEAR(share(rightFirst, 1), 0.30, 0.02);
  // the image dock before the OCTA dock and no right column: [mid, left], equal halves
  pair->setSizes({100, 900});
  ASSERT_TRUE(pass(octa2, image2, nullptr));
  EXPECT_NEAR(share(pair, 0), 0.5, 0.02);
  // no splitter holding the roles: nothing sized, the flag stays false
  EXPECT_FALSE(pass(unplaced, dock("elsewhere"), nullptr));
}

TEST(WorkbenchWindow, MeasurementTableTexts) {
  voxmark::LabelMeasurementTableModel model;
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.columnCount(), 0);
  nd::Array map = nd::Array::zeros(nd::DType::u8, {2, 5, 10});  // 100 voxels
  std::uint8_t* m = map.data<std::uint8_t>();
  for (int i = 0; i < 12; ++i) m[i] = 3;
  m[50] = 7;
  nd::Array enface = nd::Array::zeros(nd::DType::u8, {2, 10});  // 20 pixels
  enface.data<std::uint8_t>()[0] = 3;
  model.updateMeasurements(map, enface);
  ASSERT_EQ(model.columnCount(), 2);
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Label 3");
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Label 7");
  EXPECT_EQ(model.headerData(0, Qt::Vertical).toString(), "Volume (voxels)");
  EXPECT_EQ(model.headerData(1, Qt::Vertical).toString(), "Area (pixels)");
  EXPECT_EQ(model.data(model.index(0, 0)).toString(), "12 (12.00%)");
  EXPECT_EQ(model.data(model.index(1, 0)).toString(), "1 (5.00%)");
  EXPECT_EQ(model.data(model.index(1, 1)).toString(), "0 (0.00%)");  // absent from the en-face
  EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
  model.clear();
  EXPECT_EQ(model.columnCount(), 0);
  EXPECT_EQ(model.rowCount(), 2);
}

TEST(WorkbenchWindow, DragEventsOnTheDockAreaReachTheWindow) {
  Shell shell;
  auto w = built<WorkbenchWindowClass>(shell);
  QMimeData mime;
  mime.setText("ws.volume");
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  enter.ignore();
  ASSERT_FALSE(w->_drag_active);
  QCoreApplication::sendEvent(w->dock_area, &enter);
  // the window's drag handler took it: a workspace variable may be dropped
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(w->_drag_active);
  EXPECT_EQ(w->statusbar->currentMessage(), "Drop variable here to load it");
  // other events of the dock area are not taken
  QEvent other(QEvent::ToolTipChange);
  EXPECT_FALSE(w->eventFilter(w->dock_area, &other));
}

}  // namespace test_window
