// The volume panel's construction, colour-bar states, display reset, data range, contrast slots
// and show/hide toggle, driven through a fake window.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "fake_host.h"
#include "nd/byte_table.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/ImageItem.h"
#include "plotkit/options.h"
#include "qt_printers.h"
#include "zolvix/app/appContext.h"
#include "zolvix/utils/voxmarkPlot.h"

using namespace voxmark;
using panels_test::FakeHost;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_stack_canvas {

namespace {

// Both sheets are spelled out in full because the tests compare the whole string. The light one
// swaps background and text colour and keeps the same highlight.
const QString kDark =
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}";
const QString kLight =
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}";

// Gives both sides of a comparison the same size and pixel format, so that equality comes down to
// the pixels.
QImage iconImage(const QIcon& icon) { return icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32); }

// Two panels under one window, wired as the tests need them: a contrast change on the oct panel
// makes the octa panel redraw the frame under its overlay.
struct Panels {
  // Declared first so that it is destroyed last. The host is the parent widget of both panels, and
  // a parent deletes its remaining children, which would then be deleted a second time by the
  // unique_ptrs.
  FakeHost host;
  std::unique_ptr<StackCanvas> a, octa;
  Panels() {
    a = std::make_unique<StackCanvas>(&host, nullptr, "dark", "oct");
    octa = std::make_unique<StackCanvas>(&host, nullptr, "dark", "octa");
    host.image_panel = a.get();
    // Set after both panels exist, because the callback dereferences octa.
    host.onContrast = [this] { octa->_updateDisplay(); };
  }
  ~Panels() {
    // The callback and the raw panel pointer are cleared before the panels go, so nothing that
    // happens during their destruction can reach a deleted panel through the host.
    host.onContrast = nullptr;
    host.image_panel = nullptr;
    octa.reset();
    a.reset();
  }
};

}  // namespace

// Only the exact lower-case "octa" selects the overlay role; any other text tried here, the empty
// one and "OCTA" included, falls back to "oct". The overlay image item exists in the octa role
// alone, so code using it must check for null.
TEST(StackCanvasConstruction, RoleIsExactlyOctOrOcta) {
  FakeHost host;
  const std::vector<std::pair<QString, QString>> cases = {
      {"oct", "oct"}, {"octa", "octa"}, {"OCT", "oct"}, {"", "oct"}, {"OCTA", "oct"}, {"x", "oct"}};
  for (const auto& [given, expected] : cases) {
    StackCanvas panel(&host, nullptr, "dark", given);
    EXPECT_EQ(panel.role, expected) << given.toStdString();
    EXPECT_EQ(panel.img_item_octa != nullptr, expected == "octa") << given.toStdString();
  }
}

TEST(StackCanvasConstruction, WidgetsRangesAndDefaults) {
  FakeHost host;
  // An unusual window colour, so that the palette check below cannot pass just because both
  // widgets have the default one.
  host.setPalette(QPalette(QColor(12, 80, 40)));
  StackCanvas panel(&host);
  EXPECT_EQ(panel.parentWidget(), &host);
  EXPECT_EQ(panel.palette().color(QPalette::Window), host.palette().color(QPalette::Window));
  EXPECT_EQ(panel.role, "oct");
  EXPECT_EQ(panel.theme, "dark");
  EXPECT_EQ(panel._data_range, std::make_pair(0.0, 255.0));
  EXPECT_FALSE(panel._cached_cmap);
  EXPECT_FALSE(panel._cached_lut.valid());
  EXPECT_FALSE(panel._overlay_colorbar_armed);
  EXPECT_EQ(panel.voxmark_plot->parentWindow.data(), &panel);
  // This is a plotkit-wide option, not a member of the panel. The last component is the alpha,
  // 0x3c or 60 of 255.
  EXPECT_EQ(plotkit::getConfigOption("background").value<QColor>(), QColor(0x15, 0x15, 0x15, 0x3c));

  auto* ui = panel.ui.get();
  // isHidden tells whether the widget itself was hidden. isVisible would be false for every child
  // here, as the window is never shown.
  EXPECT_TRUE(ui->comboBox_projection->isHidden());
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->value(), 0.0);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->minimum(), 0.0);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->maximum(), 0.99);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), 1.0);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->minimum(), 0.01);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->maximum(), 1.0);
  for (QDoubleSpinBox* box : {ui->doubleSpinBox_low, ui->doubleSpinBox_up}) {
    EXPECT_EQ(box->decimals(), 2);
    EXPECT_DOUBLE_EQ(box->singleStep(), 0.01);
    EXPECT_EQ(box->maximumWidth(), 80);
    EXPECT_TRUE(box->isEnabled());
  }
  EXPECT_EQ(ui->colorbarwidget->maximumHeight(), 22);
  EXPECT_FALSE(ui->colorbarwidget->graphicsScene()->contextMenu().first()->isVisible());
  EXPECT_TRUE(ui->pushButton_show_label->isChecked());
  EXPECT_FALSE(ui->pushButton_show_label->icon().isNull());
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(StackCanvas::getIcon("show")));

  // The colour bar: horizontal, fixed levels, CET-L1, bound to the frame image.
  EXPECT_EQ(panel.colorbar->orientation(), Qt::Horizontal);
  EXPECT_FALSE(panel.colorbar->isInteractive());
  EXPECT_EQ(panel.colorbar->levels(), std::make_pair(0.0, 255.0));
  EXPECT_EQ(panel.colorbar->colorMap()->name(), "CET-L1");
  // In the oct role the bar colours the frame itself; in the octa role it belongs to the overlay
  // and starts unbound.
  EXPECT_EQ(panel.colorbar->imageItem(), panel.voxmark_plot->imageItemBFrame);
  EXPECT_FALSE(panel.colorbar->axis()->isVisible());
  EXPECT_EQ(panel.colorbar->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
  EXPECT_EQ(panel.colorbar->sizePolicy().horizontalStretch(), 1);
  EXPECT_TRUE(panel.colorbar->sizePolicy().retainSizeWhenHidden());
  // The menu does not exist until the first accepted click, so callers must expect null before
  // that.
  EXPECT_EQ(panel.colorbar->colorMapMenu(), nullptr);
  // The canvas keeps its own label transparency until the user touches the controls.
  EXPECT_TRUE(host.notifications.empty());
  EXPECT_TRUE(panel.voxmark_plot->listDataItems().contains(panel.voxmark_plot->imageItemBFrame));
  const auto& tools = panel.voxmark_plot->toolSettings();
  EXPECT_EQ(tools.size, 25);
  EXPECT_EQ(tools.offsetLower, 50);
  EXPECT_EQ(tools.offsetUpper, 50);
  EXPECT_EQ(tools.loDiff, -50);
  EXPECT_EQ(tools.upDiff, 50);
}

// Until it is armed for a second volume, an octa panel has an unbound bar with the default map and
// disabled contrast boxes. Its overlay item is nevertheless in the plot from the start.
TEST(StackCanvasConstruction, OctaPanelStartsIdleWithItsOverlayBetweenFrameAndLabels) {
  FakeHost host;
  StackCanvas panel(&host, nullptr, "dark", "octa");
  EXPECT_FALSE(panel._overlay_colorbar_armed);
  EXPECT_EQ(panel.colorbar->imageItem(), nullptr);
  EXPECT_EQ(panel.colorbar->colorMap()->name(), "CET-L1");
  EXPECT_FALSE(panel.ui->doubleSpinBox_low->isEnabled());
  EXPECT_FALSE(panel.ui->doubleSpinBox_up->isEnabled());
  auto* plot = panel.voxmark_plot;
  EXPECT_TRUE(plot->listDataItems().contains(panel.img_item_octa));
  // Together these comparisons fix the drawing order from back to front: frame, overlay, labels,
  // label preview, cursor. An overlay above the labels would cover the user's marks.
  EXPECT_LT(plot->imageItemBFrame->zValue(), panel.img_item_octa->zValue());
  EXPECT_LT(panel.img_item_octa->zValue(), plot->labelImageItemBFrame->zValue());
  EXPECT_LT(plot->labelImageItemBFrame->zValue(), plot->labelImageItemBFrame_preview->zValue());
  EXPECT_LT(plot->labelImageItemBFrame_preview->zValue(), plot->cursorItem->zValue());
  // With the order above, this puts the frame below 1 and the labels above 1, so a new item's z
  // value has to be chosen around that.
  EXPECT_EQ(panel.img_item_octa->zValue(), 1.0);
}

TEST(StackCanvasConstruction, NeedsAWindow) {
  EXPECT_THROW(StackCanvas(nullptr), std::invalid_argument);
}

// The theme comes from the context's manager if one is registered and from the argument otherwise.
// The menu style is dark for exactly "dark" and light for the other themes tried.
TEST(StackCanvasConstruction, ThemeRuleAndMenuStyle) {
  FakeHost host;
  zolvix::AppContext withManager;
  zolvix::ThemeManager light(QStringLiteral("light"));
  withManager.register_component("theme_manager", &light);
  // A context alone changes nothing: with no manager registered in it, the given theme stays in
  // force.
  zolvix::AppContext withoutManager;
  struct Case {
    zolvix::AppContext* ctx;
    QString theme;
    QString expectedTheme;
    QString expectedStyle;
  };
  const std::vector<Case> cases = {
      {nullptr, "dark", "dark", kDark},
      {nullptr, "Dark", "Dark", kLight},
      {nullptr, "light", "light", kLight},
      {&withManager, "dark", "light", kLight},
      {&withoutManager, "dark", "dark", kDark},
  };
  for (const Case& c : cases) {
    StackCanvas panel(&host, c.ctx, c.theme);
    EXPECT_EQ(panel.theme, c.expectedTheme);
    EXPECT_EQ(panel._color_map_menu_style, c.expectedStyle);
  }
}

// The idle bar swallows clicks, so no menu is ever created for a bar that has nothing to colour.
// Once armed, the first click creates and styles the menu, and later clicks reuse it.
TEST(StackCanvasColorBar, IdleOctaDropsClicksArmedOpensStyledMenuOnce) {
  Panels p;
  p.host.volume = panels_test::rampVolume(3, 4, 5);
  p.host.octa = panels_test::rampVolume(3, 4, 5, 100);
  StackCanvas& octa = *p.octa;
  panels_test::clickBar(octa.colorbar);
  EXPECT_EQ(octa.colorbar->colorMapMenu(), nullptr);

  // Arming also resets the bar to CET-L4, which makes the later choice of CET-L1 a real change of
  // map.
  octa.arm_second_volume_colorbar();
  octa._updateDisplay();
  panels_test::clickBar(octa.colorbar);
  plotkit::ColorMapMenu* menu = octa.colorbar->colorMapMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->styleSheet(), kDark);
  menu->hide();

  // A second click neither restyles nor connects again.
  menu->setStyleSheet("QMenu {}");
  panels_test::clickBar(octa.colorbar);
  menu->hide();
  EXPECT_EQ(menu->styleSheet(), "QMenu {}");

  // Choosing a map: the bar takes it first, then the frame is re-rendered exactly once.
  QSignalSpy frames(octa.voxmark_plot->imageItemBFrame, &plotkit::ImageItem::sigImageChanged);
  menu->actionFor("CET-L1")->trigger();
  // One signal here against two in the oct panel's test: this bar is bound to the overlay, so the
  // binding does not touch the frame and only the panel's own redraw counts. A second connection
  // made by the second click would raise the number.
  EXPECT_EQ(frames.count(), 1);
  EXPECT_EQ(octa.colorbar->colorMap()->name(), "CET-L1");
  // The redraw fills the cache from the map the bar holds at that moment, so finding the new map
  // here shows that the redraw came after the bar's change.
  EXPECT_EQ(octa._cached_cmap, octa.colorbar->colorMap());
}

TEST(StackCanvasColorBar, OctPanelClickOpensMenuAndChoiceRecoloursFrame) {
  FakeHost host;
  host.volume = panels_test::rampVolume(2, 4, 5);
  StackCanvas panel(&host, nullptr, "light", "oct");
  panels_test::clickBar(panel.colorbar);
  plotkit::ColorMapMenu* menu = panel.colorbar->colorMapMenu();
  ASSERT_NE(menu, nullptr);
  menu->hide();
  EXPECT_EQ(menu->styleSheet(), kLight);
  // Created after the click, so only the effects of choosing a map are counted.
  QSignalSpy frames(panel.voxmark_plot->imageItemBFrame, &plotkit::ImageItem::sigImageChanged);
  menu->actionFor("CET-L4")->trigger();
  EXPECT_EQ(panel.voxmark_plot->imageItemBFrame->colorMap()->name(), "CET-L4");
  // One colour-table change from the binding, one re-render from the panel.
  EXPECT_EQ(frames.count(), 2);
}

// Walks one panel through idle and armed and back, so each step relies on the state left by the
// one before. The three ways in differ: sync acts on a change of state, arm resets on request, and
// the direct idle call leaves the overlay image alone.
TEST(StackCanvasColorBar, OverlayStateMachine) {
  FakeHost host;
  StackCanvas panel(&host, nullptr, "dark", "octa");
  auto name = [&] { return panel.colorbar->colorMap()->name(); };

  // idle -> armed with a reset
  panel.sync_overlay_colorbar(true);
  EXPECT_TRUE(panel._overlay_colorbar_armed);
  EXPECT_EQ(name(), "CET-L4");
  EXPECT_EQ(panel.colorbar->imageItem(), panel.img_item_octa);
  EXPECT_TRUE(panel.ui->doubleSpinBox_low->isEnabled());
  EXPECT_TRUE(panel.ui->doubleSpinBox_up->isEnabled());

  // The user picks a map; a further sync keeps it and keeps the cache.
  panel.colorbar->setColorMap(QStringLiteral("CET-L16"));
  // The map was set on the bar directly and not through the menu, so the cache is filled by hand
  // to have something that the next sync could wrongly drop.
  panel._cached_cmap = panel.colorbar->colorMap();
  panel._cached_lut = panel._cached_cmap->getLookupTable(256);
  // Already armed, so the request for a reset has no effect; otherwise each sync would undo the
  // user's choice of map.
  panel.sync_overlay_colorbar(true);
  EXPECT_EQ(name(), "CET-L16");
  EXPECT_TRUE(panel._cached_lut.valid());

  // A newly applied OCTA volume resets the map and empties the cache.
  panel.arm_second_volume_colorbar();
  // Arming resets even when already armed, unlike sync. The cached table must go along with the
  // map, or the overlay would still be drawn in the colours of CET-L16.
  EXPECT_EQ(name(), "CET-L4");
  EXPECT_FALSE(panel._cached_cmap);
  EXPECT_FALSE(panel._cached_lut.valid());

  // Back to idle: default map, unbound, disabled with the last values, overlay cleared.
  panel.ui->doubleSpinBox_up->setValue(0.7);
  // Any small image will do; it gives the step back to idle something to clear.
  panel.img_item_octa->setImage(nd::Array::full<std::uint8_t>({2, 2}, 9));
  panel.sync_overlay_colorbar(false);
  EXPECT_FALSE(panel._overlay_colorbar_armed);
  EXPECT_EQ(name(), "CET-L1");
  EXPECT_EQ(panel.colorbar->imageItem(), nullptr);
  EXPECT_FALSE(panel.ui->doubleSpinBox_up->isEnabled());
  // The boxes are disabled but not reset, so the user's 0.70 is still there when the panel is
  // armed again.
  EXPECT_DOUBLE_EQ(panel.ui->doubleSpinBox_up->value(), 0.7);
  EXPECT_FALSE(panel.img_item_octa->hasImage());
  panels_test::clickBar(panel.colorbar);
  EXPECT_EQ(panel.colorbar->colorMapMenu(), nullptr);

  // Arming without a reset from idle keeps CET-L1 and the empty cache.
  panel.arm_second_volume_colorbar(false);
  EXPECT_TRUE(panel._overlay_colorbar_armed);
  // The argument false only skips the map reset; the panel is armed all the same, still showing
  // the map that idle had put there.
  EXPECT_EQ(name(), "CET-L1");
  EXPECT_FALSE(panel._cached_lut.valid());

  // Idle directly keeps the overlay image.
  panel.img_item_octa->setImage(nd::Array::full<std::uint8_t>({2, 2}, 9));
  panel._set_overlay_colorbar_idle();
  // Clearing the overlay is therefore done by sync and not by the step to idle, and code calling
  // the latter directly has to clear the image itself if it wants that.
  EXPECT_TRUE(panel.img_item_octa->hasImage());
  EXPECT_EQ(panel.colorbar->imageItem(), nullptr);
}

// On an oct panel these calls must do nothing. If they took effect, the bar would lose its binding
// to the frame and the contrast boxes could end up disabled.
TEST(StackCanvasColorBar, OctPanelIgnoresOverlayOperations) {
  FakeHost host;
  StackCanvas panel(&host);
  panel._set_overlay_colorbar_idle();
  panel.arm_second_volume_colorbar();
  panel.sync_overlay_colorbar(true);
  panel.sync_overlay_colorbar(false);
  EXPECT_EQ(panel.colorbar->imageItem(), panel.voxmark_plot->imageItemBFrame);
  EXPECT_EQ(panel.colorbar->colorMap()->name(), "CET-L1");
  EXPECT_TRUE(panel.ui->doubleSpinBox_low->isEnabled());
  EXPECT_TRUE(panel.ui->doubleSpinBox_up->isEnabled());
  EXPECT_FALSE(panel._overlay_colorbar_armed);
}

// Clearing empties the image items but leaves them in the plot. Were they removed, the next load
// would set images on items that nobody sees.
TEST(StackCanvasDisplayReset, ClearKeepsItemsSoTheNextLoadShows) {
  FakeHost host;
  host.octa = panels_test::rampVolume(2, 4, 5, 50);
  StackCanvas panel(&host, nullptr, "dark", "octa");
  auto* plot = panel.voxmark_plot;
  const nd::Array vol = panels_test::rampVolume(2, 4, 5);
  // The volume is set on the plot itself; the host supplies only the OCTA volume in this test.
  plot->setVolumeData(vol);
  plot->setLabelVolumeData(nd::Array::full<std::uint8_t>({2, 4, 5}, 3));
  panel.arm_second_volume_colorbar();
  panel._updateDisplay();
  // Without an overlay image at this point, the check after the clear would pass without proving
  // anything.
  ASSERT_TRUE(panel.img_item_octa->hasImage());

  panel.clear_display();
  EXPECT_FALSE(plot->volumeData.valid());
  EXPECT_FALSE(plot->labelVolumeData().valid());
  EXPECT_FALSE(plot->imageItemBFrame->hasImage());
  EXPECT_FALSE(panel.img_item_octa->hasImage());
  // The clear concerns what is drawn, not the bar's state, so the next load needs no new arming to
  // show its overlay.
  EXPECT_TRUE(panel._overlay_colorbar_armed);
  EXPECT_TRUE(plot->listDataItems().contains(plot->imageItemBFrame));
  EXPECT_TRUE(plot->listDataItems().contains(panel.img_item_octa));

  plot->setVolumeData(vol);
  // The host still has its OCTA volume, so setting the volume and redrawing once brings back both
  // images.
  panel._updateDisplay();
  EXPECT_TRUE(plot->imageItemBFrame->hasImage());
  EXPECT_TRUE(panel.img_item_octa->hasImage());
}

// With no image volume in the plot the clear leaves the labels as they are, whereas the test above
// lost both together.
TEST(StackCanvasDisplayReset, ClearWithoutVolumeLeavesTheLabelVolume) {
  FakeHost host;
  StackCanvas panel(&host);
  panel.voxmark_plot->setLabelVolumeData(nd::Array::full<std::uint8_t>({2, 4, 5}, 3));
  // Makes sure that the labels were accepted without an image volume, so that the last check is
  // about the clear.
  ASSERT_TRUE(panel.voxmark_plot->labelVolumeData().valid());
  panel.clear_display();
  EXPECT_TRUE(panel.voxmark_plot->labelVolumeData().valid());
}

TEST(StackCanvasDisplayReset, SetDataRangeStoresTwoValuesAndAlwaysRerenders) {
  FakeHost host;
  host.volume_range.reset();  // the window keeps no range: the panel's own range applies
  StackCanvas panel(&host);
  // A ramp of one 2 x 2 frame with the values 0, 1, 1 and 2, small enough to check single pixels
  // by hand.
  panel.voxmark_plot->setVolumeData(panels_test::rampVolume(1, 2, 2));
  QSignalSpy frames(panel.voxmark_plot->imageItemBFrame, &plotkit::ImageItem::sigImageChanged);
  struct Case {
    std::optional<std::vector<double>> given;
    std::pair<double, double> stored;
  };
  // A missing list and a list of three values leave the stored range alone. A reversed pair is
  // kept as given: 10 and 5 are neither sorted nor refused.
  const std::vector<Case> cases = {
      {std::vector<double>{0, 255}, {0.0, 255.0}},
      {std::nullopt, {0.0, 255.0}},
      {std::vector<double>{1, 2, 3}, {0.0, 255.0}},
      {std::vector<double>{10, 5}, {10.0, 5.0}},
      {std::vector<double>{0, 4}, {0.0, 4.0}},
  };
  int renders = 0;
  for (const Case& c : cases) {
    panel.set_data_range(c.given);
    EXPECT_EQ(panel._data_range, c.stored);
    // The frame is redrawn on each call, also when the list was ignored or the range is the same
    // as before.
    EXPECT_EQ(frames.count(), ++renders);
  }
  // With (0, 4) as range, the pixel of value 2 (frame 0, y 1, x 1) is drawn at 127.5.
  EXPECT_DOUBLE_EQ(panel.voxmark_plot->imageItemBFrame->image().data<double>()[3], 127.5);
  // Called without an argument it leaves nothing new to store, yet still redraws once.
  panel.set_data_range();
  EXPECT_EQ(frames.count(), ++renders);
}

// A change that collides with the other box moves that box by one step, which runs its slot inside
// the first one. Both slots redraw and notify, hence 2 and 2; a change that keeps the order runs
// one slot and gives 1 and 1.
TEST(StackCanvasContrast, SlotsKeepUpAboveLowRedrawAndNotify) {
  struct Case {
    const char* name;
    double low0, up0;   // values before the change
    bool changeLow;     // which box the user changes
    double value;       // to what
    double lowEnd, upEnd;
    int renders, notifications;
  };
  // In the first case low is set to 0.50, equal to up, so up becomes 0.51. Low at 0.99 pushes up
  // to 1.00 and up at 0.01 pushes low to 0.00, which are just within the limits of the boxes.
  const std::vector<Case> cases = {
      {"low reaches up", 0.2, 0.50, true, 0.50, 0.50, 0.51, 2, 2},
      {"low to 0.99", 0.2, 0.99, true, 0.99, 0.99, 1.0, 2, 2},
      {"up to 0.01", 0.01, 0.5, false, 0.01, 0.0, 0.01, 2, 2},
      {"in order", 0.2, 0.6, true, 0.3, 0.3, 0.6, 1, 1},
      {"up in order", 0.2, 0.6, false, 0.8, 0.2, 0.8, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panels p;
    p.host.volume = panels_test::rampVolume(2, 4, 5);
    auto* ui = p.a->ui.get();
    ui->doubleSpinBox_up->setValue(c.up0);
    ui->doubleSpinBox_low->setValue(c.low0);
    // Setting the start values has already notified the window, so the record is emptied and the
    // spy made only now.
    p.host.notifications.clear();
    QSignalSpy frames(p.a->voxmark_plot->imageItemBFrame, &plotkit::ImageItem::sigImageChanged);
    (c.changeLow ? ui->doubleSpinBox_low : ui->doubleSpinBox_up)->setValue(c.value);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->value(), c.lowEnd);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), c.upEnd);
    EXPECT_EQ(frames.count(), c.renders);
    ASSERT_EQ(int(p.host.notifications.size()), c.notifications);
    for (const auto& n : p.host.notifications) {
      // Both notifications carry the corrected pair. The other box is moved before the first slot
      // reports, so the window never hears of equal or crossed values such as 0.50 and 0.50.
      EXPECT_DOUBLE_EQ(n.first, c.lowEnd);
      EXPECT_DOUBLE_EQ(n.second, c.upEnd);
    }
  }
}

// Follows a contrast change across panels: the box on the oct panel notifies the host, whose
// callback redraws the octa panel, which reads the window back from the oct panel. No redraw is
// called by hand after the change.
TEST(StackCanvasContrast, ImagePanelContrastReachesTheOctaUnderlay) {
  Panels p;
  p.host.volume = panels_test::rampVolume(1, 2, 2);  // values 0, 1, 1, 2
  p.host.volume_range = std::vector<double>{0.0, 4.0};
  p.octa->_updateDisplay();
  // The boxes stand at 0 and 1, so the window is the whole range 0 to 4 and the pixel of value 2
  // gives 2 / 4 * 255 = 127.5.
  EXPECT_DOUBLE_EQ(p.octa->voxmark_plot->imageItemBFrame->image().data<double>()[3], 127.5);
  p.a->ui->doubleSpinBox_up->setValue(0.5);  // window (0, 2)
  // With up at 0.5 the window ends at 0.5 * 4 = 2, so the value 2 reaches full white and the value
  // 1, at index 1, lands halfway at 127.5.
  EXPECT_DOUBLE_EQ(p.octa->voxmark_plot->imageItemBFrame->image().data<double>()[3], 255.0);
  EXPECT_DOUBLE_EQ(p.octa->voxmark_plot->imageItemBFrame->image().data<double>()[1], 127.5);
}

// Contrast on the octa panel belongs to the overlay. Its slots do nothing while idle, and once
// armed they redraw but never tell the window, which would take the values for the frame's
// contrast.
TEST(StackCanvasContrast, OctaSpinBoxesIgnoredWhileIdleAndNeverNotify) {
  Panels p;
  p.host.volume = panels_test::rampVolume(2, 4, 5);
  p.host.octa = panels_test::rampVolume(2, 4, 5, 20);
  auto* ui = p.octa->ui.get();
  QSignalSpy frames(p.octa->voxmark_plot->imageItemBFrame, &plotkit::ImageItem::sigImageChanged);
  ui->doubleSpinBox_up->setValue(0.3);
  ui->doubleSpinBox_low->setValue(0.5);  // set by a program while disabled
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), 0.3);  // not corrected
  EXPECT_EQ(frames.count(), 0);
  EXPECT_TRUE(p.host.notifications.empty());

  p.octa->arm_second_volume_colorbar();
  ui->doubleSpinBox_low->setValue(0.6);
  // Armed, the rule of one step applies again: low at 0.60 is past up at 0.30, so up moves to
  // 0.61.
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), 0.61);
  // The spy has been running since before the idle changes, so the two frames are the nested and
  // the outer slot, and arming itself drew none.
  EXPECT_EQ(frames.count(), 2);
  EXPECT_TRUE(p.host.notifications.empty());
}

// The window for the frame under the overlay is the data range scaled by the image panel's two
// fractions. The steps take away one source after another to show what it falls back to.
TEST(StackCanvasContrast, OctUnderlayWindowFromTheImagePanel) {
  Panels p;
  // Without a volume there is no range to scale, and the fixed pair 0 and 1 is returned.
  EXPECT_EQ(p.octa->_oct_contrast_from_b_panel(), std::make_pair(0.0, 1.0));  // no volume
  p.host.volume = panels_test::rampVolume(2, 4, 5);
  p.host.volume_range = std::vector<double>{0.0, 200.0};
  p.a->ui->doubleSpinBox_up->setValue(0.5);
  p.a->ui->doubleSpinBox_low->setValue(0.25);
  // Over the range 0 to 200, low 0.25 gives 50 and up 0.50 gives 100.
  EXPECT_EQ(p.octa->_oct_contrast_from_b_panel(), std::make_pair(50.0, 100.0));
  p.host.image_panel = nullptr;
  // With no image panel to ask, the whole range is used, as if its boxes stood at 0 and 1.
  EXPECT_EQ(p.octa->_oct_contrast_from_b_panel(), std::make_pair(0.0, 200.0));
  p.host.volume_range.reset();  // falls back to the panel's own range
  EXPECT_EQ(p.octa->_oct_contrast_from_b_panel(), std::make_pair(0.0, 255.0));

  // Depends on whether the window holds an OCTA volume and not on arming, as the panel is idle
  // throughout this test.
  EXPECT_FALSE(p.octa->_second_volume_active());
  p.host.octa = panels_test::rampVolume(2, 4, 5);
  EXPECT_TRUE(p.octa->_second_volume_active());
  // A panel that has lost its window must still answer: no second volume, and the same pair as
  // with no volume.
  p.octa->parentWindow = nullptr;
  EXPECT_FALSE(p.octa->_second_volume_active());
  EXPECT_EQ(p.octa->_oct_contrast_from_b_panel(), std::make_pair(0.0, 1.0));
}

// Hiding sets the transparency to 0 and showing restores the spin box's value, so the box keeps
// the user's choice while the labels are hidden.
TEST(StackCanvasLabels, ShowHideToggleAndTransparency) {
  FakeHost host;
  StackCanvas panel(&host);
  auto* ui = panel.ui.get();
  auto* plot = panel.voxmark_plot;
  ui->pushButton_show_label->click();
  EXPECT_FALSE(ui->pushButton_show_label->isChecked());
  EXPECT_DOUBLE_EQ(plot->labelTransparency(), 0.0);
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(StackCanvas::getIcon("hide")));

  ui->pushButton_show_label->click();
  // 0.6 is what the spin box holds by default; it is pushed to the plot by this click, not at
  // construction.
  EXPECT_DOUBLE_EQ(plot->labelTransparency(), 0.6);
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(StackCanvas::getIcon("show")));

  // A transparency change while hidden applies at once; the button stays unchecked.
  ui->pushButton_show_label->click();
  ui->doubleSpinBox_transparency->setValue(0.3);
  EXPECT_DOUBLE_EQ(plot->labelTransparency(), 0.3);
  EXPECT_FALSE(ui->pushButton_show_label->isChecked());
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(StackCanvas::getIcon("hide")));
}

TEST(StackCanvasIcons, ShowAndHideAreEmbeddedOthersNull) {
  for (const char* name : {"show", "hide"}) {
    const QIcon icon = StackCanvas::getIcon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    const QImage img = icon.pixmap(48, 48).toImage();
    EXPECT_EQ(img.size(), QSize(48, 48));
    // The centre pixel must lie inside the drawn shape. Both sides go through rgb(), which drops
    // the alpha, so only the colour is compared.
    EXPECT_EQ(img.pixelColor(24, 24).rgb(), QColor(name == QString("show") ? QColor(47, 85, 151) : QColor(166, 166, 166)).rgb());
    // The bottom left corner has to be fully transparent, so the icon brings no background of its
    // own.
    EXPECT_EQ(img.pixelColor(0, 47).alpha(), 0);
  }
  EXPECT_TRUE(StackCanvas::getIcon("Show").isNull());
  // This name is known to SliceCanvas but not here, and the failure looks different too: a null
  // icon instead of an empty optional.
  EXPECT_TRUE(StackCanvas::getIcon("link").isNull());
  EXPECT_TRUE(StackCanvas::getIcon("").isNull());
}

namespace {

// The table index of value v through the window [lo, hi], worked out as a pixel of the frame
// image is: mat2gray, times 255, shown at levels 0..255.
std::uint8_t windowIndexReference(double v, double lo, double hi) {
  // The span can be zero, negative, infinite or NaN, and the branches below must settle each of
  // these without dividing by a span that is not positive.
  const double span = hi - lo;
  double r;
  // NaN is settled first and goes to the bottom of the table. The test for a positive span is
  // written negated so that a NaN span takes the step branch too: for the window 100 to 100, the
  // value 100 gives 0 and 101 gives 1.
  if (std::isnan(v))
    r = 0.0;
  else if (!(span > 0))
    r = v > lo ? 1.0 : 0.0;
  else
    r = std::clamp((v - lo) / span, 0.0, 1.0);
  // Stretches 0 to 255 over 256 table slots. The value 100 in the window 0 to 255 gives 100 * 256
  // / 255 = 100.39 and so index 100, while the top value gives 256 and has to be capped.
  const double t = (r * 255.0 - 0.0) * 256.0 / 255.0;
  // The limits are applied before the cast, because converting a double outside the byte's range
  // is undefined. The negated comparison also catches NaN, which arises for the window from minus
  // to plus infinity as infinity over infinity, and gives 0.
  return !(t > 0.0) ? 0 : t >= 255.0 ? 255 : static_cast<std::uint8_t>(t);
}

// A frame of `rows` x `cols` holding the values of T in turn, scrambled (an odd step through
// the bit patterns), so every value of T appears when it has that many pixels.
template <class T> nd::Array everyValueFrame(std::int64_t rows, std::int64_t cols) {
  using U = std::make_unsigned_t<T>;
  nd::Array a(nd::dtype_v<T>, {rows, cols});
  T* p = a.data<T>();
  // The product is formed in 64 bits and cut to the type's width, where an odd factor repeats no
  // pattern before all have occurred. For bytes the step is 40503 mod 256 = 55, giving 0, 55, 110,
  // 165, 220, 19 and so on.
  for (std::int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<T>(static_cast<U>(i * 40503));
  return a;
}

// Compares two ways of computing the indices with the reference above, pixel by pixel, over three
// frame sizes and all the windows listed.
template <class T> void expectWindowIndicesExact(const char* type) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Doubles hold the limits of 8- and 16-bit types exactly, so the windows built from them begin
  // and end precisely on, or just outside, the type's values.
  constexpr double top = double(std::numeric_limits<T>::max()), bottom = double(std::numeric_limits<T>::min());
  const std::pair<double, double> windows[] = {
      {0, 255}, {bottom, top}, {10.5, 200.25}, {0.1, 0.9}, {-50.5, 30}, {-3, 1000}, {1000, 40000.75},
      {100, 100}, {0, 0}, {-1, -1}, {200, 100}, {30, -30},               // equal, reversed
      {top + 1, top + 1e6}, {bottom - 1e6, bottom - 1}, {-1e300, 1e300},  // beyond the type's values
      {1e-300, 2e-300}, {0, inf}, {-inf, inf}, {-inf, 5}, {nan, 10}, {0, nan}};
  // Sizes the first frame: 4 * entries / 256 rows of 256 columns hold four times as many pixels as
  // the table has entries.
  constexpr std::int64_t entries = nd::byte_table_entries<T>;
  // Four times the table's entries go through it; a 64 x 64 frame of 16-bit values and an
  // 8 x 16 one of bytes do not: all must give the same bytes.
  const nd::Array frames[] = {everyValueFrame<T>(4 * entries / 256, 256), everyValueFrame<T>(64, 64),
                              everyValueFrame<T>(8, 16)};
  // Guards the purpose of the test. If the threshold for using the table rose above this frame,
  // the comparisons would still pass but would no longer exercise the table.
  ASSERT_GE(frames[0].size(), nd::byte_table_min_items<T>);
  for (const nd::Array& frame : frames) {
    for (const auto& [lo, hi] : windows) {
      const nd::Array got = StackCanvas::displayIndices(frame, lo, hi);
      const nd::Array each = StackCanvas::displayIndicesEach(frame, lo, hi);
      ASSERT_EQ(got.dtype(), nd::DType::u8);
      ASSERT_EQ(got.shape(), frame.shape());
      const T* v = frame.data<T>();
      // Mismatches are counted and the first one remembered, so a broken window gives one message
      // and not one for each of many thousand pixels.
      std::int64_t wrong = 0, first = -1;
      for (std::int64_t i = 0; i < frame.size(); ++i) {
        const std::uint8_t want = windowIndexReference(double(v[i]), lo, hi);
        if (got.data<std::uint8_t>()[i] != want || each.data<std::uint8_t>()[i] != want) {
          if (first < 0) first = i;
          ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << type << " frame " << frame.dim(0) << "x" << frame.dim(1) << " window [" << lo << ", "
                          << hi << "]: first at value " << (first < 0 ? 0.0 : double(v[first])) << ", gave "
                          << int(first < 0 ? 0 : got.data<std::uint8_t>()[first]) << " for "
                          << int(first < 0 ? 0 : windowIndexReference(double(v[first]), lo, hi));
    }
  }
}

}  // namespace

TEST(StackCanvasToolIntensities, EveryValueOfSmallIntegersGivesThePixelByPixelIndex) {
  // Frames of 8- and 16-bit integers large enough go through a table of every value of their
  // type: each value, through every kind of window, gives the byte the per-pixel formula does.
  expectWindowIndicesExact<std::uint8_t>("uint8");
  expectWindowIndicesExact<std::int8_t>("int8");
  expectWindowIndicesExact<std::uint16_t>("uint16");
  expectWindowIndicesExact<std::int16_t>("int16");
}

TEST(StackCanvasToolIntensities, WiderAndFloatFramesKeepThePixelByPixelIndex) {
  // Types without a table: a few values of each, NaN and infinities among the floats.
  const double values[] = {-1e10, -70000, -1, 0, 0.4, 1, 99.5, 255, 65535, 65536, 1e12};
  // An ordinary window, one with fractional ends, an empty one, a reversed one and one wider than
  // nearly all the values.
  const std::pair<double, double> windows[] = {{0, 255}, {10.5, 200.25}, {100, 100}, {200, 100}, {-1e11, 1e11}};
  // Fourteen pixels: the eleven values above, then NaN and the two infinities in the last three
  // places.
  nd::Array f64(nd::DType::f64, {1, 14});
  for (int i = 0; i < 11; ++i) f64.data<double>()[i] = values[i];
  f64.data<double>()[11] = std::numeric_limits<double>::quiet_NaN();
  f64.data<double>()[12] = std::numeric_limits<double>::infinity();
  f64.data<double>()[13] = -std::numeric_limits<double>::infinity();
  for (const nd::DType dt : {nd::DType::f64, nd::DType::f32, nd::DType::i32, nd::DType::u32, nd::DType::i64}) {
    // Converting can change a value, so the expected index is worked out from the converted frame
    // and not from the list. That keeps the test about the window formula and not about the
    // conversion.
    const nd::Array frame = f64.astype(dt);
    for (const auto& [lo, hi] : windows) {
      const nd::Array got = StackCanvas::displayIndices(frame, lo, hi);
      for (std::int64_t i = 0; i < frame.size(); ++i)
        EXPECT_EQ(got.data<std::uint8_t>()[i], windowIndexReference(frame.get_f64(i), lo, hi))
            << nd::dtype_name(dt) << " value " << frame.get_f64(i) << " window [" << lo << ", " << hi << "]";
    }
  }
}

}  // namespace test_stack_canvas
