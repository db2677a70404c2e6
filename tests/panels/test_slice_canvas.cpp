// The en-face panel: construction, contrast levels with their nested re-entry, show/hide,
// menu styling, icons and the projection selector it leaves to the window.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>

#include "fake_host.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/ImageItem.h"
#include "qt_printers.h"
#include "zolvix/app/appContext.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"

using namespace voxmark;
using panels_test::FakeHost;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_slice_canvas {

namespace {
// Renders at one size and one pixel format, so that comparing two results compares pixels; QImage
// equality also depends on the format.
QImage iconImage(const QIcon& icon) { return icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32); }
}  // namespace

// Checks the state straight after construction, before any control is touched, so each value here
// comes from the constructor or the form.
TEST(SliceCanvasConstruction, WidgetsAndDefaults) {
  FakeHost host;
  SliceCanvas panel(&host);
  auto* ui = panel.ui.get();
  EXPECT_EQ(panel.parentWidget(), &host);
  EXPECT_EQ(panel.theme, "dark");
  EXPECT_EQ(panel.pixmark_plot->parentWindow.data(), &panel);
  EXPECT_FALSE(ui->comboBox_projection->isHidden());
  EXPECT_EQ(ui->comboBox_projection->currentIndex(), 0);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->value(), 0.0);
  // The limits leave room for the other box: with low at its top of 0.99, up can still be 1.00,
  // and with up at its bottom of 0.01, low can still be 0.00. The contrast test depends on this
  // one step of 0.01.
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->maximum(), 0.99);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), 1.0);
  EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->minimum(), 0.01);
  for (QDoubleSpinBox* box : {ui->doubleSpinBox_low, ui->doubleSpinBox_up}) {
    EXPECT_EQ(box->decimals(), 2);
    EXPECT_DOUBLE_EQ(box->singleStep(), 0.01);
    EXPECT_EQ(box->maximumWidth(), 80);
  }
  EXPECT_EQ(ui->colorbarwidget->maximumHeight(), 22);
  EXPECT_FALSE(ui->colorbarwidget->graphicsScene()->contextMenu().first()->isVisible());
  EXPECT_TRUE(ui->pushButton_show_label->isChecked());
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(*SliceCanvas::getIcon("show")));
  // The bar is bound to the en-face image from the start, which is why a map chosen later in the
  // menu reaches that image without further wiring.
  EXPECT_EQ(panel.colorbar->imageItem(), panel.pixmark_plot->imageItem);
  EXPECT_EQ(panel.colorbar->colorMap()->name(), "CET-L1");
  EXPECT_FALSE(panel.colorbar->isInteractive());
  // Nothing re-levelled the image and the transparency spin box's 0.6 was not pushed.
  EXPECT_EQ(panel.pixmark_plot->imageItem->levels(), plotkit::Levels(0.0, 255.0));
  const auto& tools = panel.pixmark_plot->toolSettings();
  EXPECT_EQ(tools.offsetLower, 50);
  EXPECT_EQ(tools.loDiff, -50);
  EXPECT_EQ(tools.upDiff, 50);
  EXPECT_THROW(SliceCanvas(nullptr), std::invalid_argument);
}

// Low must stay strictly below up. When one box is set to or past the other, the other is moved
// one step beyond it, and the image levels follow as the two fractions times 255.
TEST(SliceCanvasContrast, ReorderAndLevelTheImage) {
  struct Case {
    const char* name;
    double low0, up0;
    bool changeLow;
    double value;
    double lowEnd, upEnd;
    int levelChanges;  // the nested handler re-levels, then the outer one (same levels: no signal)
  };
  // In the first case up is 0.40 and low is set to 0.50, so up moves to 0.50 + 0.01 = 0.51. In the
  // second, up drops to 0.30 under a low of 0.50, so low moves to 0.29. Equality counts as a
  // collision too, as the 0.99 and 0.01 cases show.
  const std::vector<Case> cases = {
      {"low past up", 0.0, 0.40, true, 0.50, 0.50, 0.51, 1},
      {"up below low", 0.50, 1.0, false, 0.30, 0.29, 0.30, 1},
      {"equal low 0.99", 0.0, 0.99, true, 0.99, 0.99, 1.0, 1},
      {"equal up 0.01", 0.01, 1.0, false, 0.01, 0.0, 0.01, 1},
      {"in order", 0.1, 0.9, true, 0.2, 0.2, 0.9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    SliceCanvas panel(&host);
    auto* ui = panel.ui.get();
    // In each case low0 lies below up0, so neither of these two changes sets off a correction and
    // the case starts from exactly the listed pair.
    ui->doubleSpinBox_up->setValue(c.up0);
    ui->doubleSpinBox_low->setValue(c.low0);
    // Created after the start values are set, because those changes re-level the image too and
    // would be counted.
    QSignalSpy levels(panel.pixmark_plot->imageItem, &plotkit::ImageItem::sigLevelsChanged);
    (c.changeLow ? ui->doubleSpinBox_low : ui->doubleSpinBox_up)->setValue(c.value);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_low->value(), c.lowEnd);
    EXPECT_DOUBLE_EQ(ui->doubleSpinBox_up->value(), c.upEnd);
    const auto lv = panel.pixmark_plot->imageItem->levels();
    // The optional is dereferenced below, so an image without levels has to end the test here.
    ASSERT_TRUE(lv.has_value());
    EXPECT_DOUBLE_EQ(lv->first, c.lowEnd * 255);
    EXPECT_DOUBLE_EQ(lv->second, c.upEnd * 255);
    EXPECT_EQ(levels.count(), c.levelChanges);
    // Contrast on this panel stays local: the window is not told, unlike with the volume panel
    // that has the oct role.
    EXPECT_TRUE(host.notifications.empty());
  }
  // Levels are not rounded: 0.50 and 0.51 give 127.5 and 130.05.
  FakeHost host;
  SliceCanvas panel(&host);
  panel.ui->doubleSpinBox_up->setValue(0.40);
  panel.ui->doubleSpinBox_low->setValue(0.50);
  EXPECT_DOUBLE_EQ(panel.pixmark_plot->imageItem->levels()->first, 127.5);
  EXPECT_NEAR(panel.pixmark_plot->imageItem->levels()->second, 130.05, 1e-9);
}

// The button decides between transparency 0 and the spin box's value, while the spin box writes
// its value directly whatever the button's state.
TEST(SliceCanvasLabels, ShowHideAndTransparency) {
  FakeHost host;
  SliceCanvas panel(&host);
  auto* ui = panel.ui.get();
  ui->pushButton_show_label->click();
  EXPECT_DOUBLE_EQ(panel.pixmark_plot->labelTransparency(), 0.0);
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(*SliceCanvas::getIcon("hide")));
  ui->doubleSpinBox_transparency->setValue(0.3);
  EXPECT_DOUBLE_EQ(panel.pixmark_plot->labelTransparency(), 0.3);
  // The labels are visible again at 0.3 although the button still says hidden; changing the
  // transparency does not check the button.
  EXPECT_FALSE(ui->pushButton_show_label->isChecked());
  ui->pushButton_show_label->click();
  // Showing again takes the spin box's current 0.3 rather than going back to the initial 0.6.
  EXPECT_DOUBLE_EQ(panel.pixmark_plot->labelTransparency(), 0.3);
  EXPECT_EQ(iconImage(ui->pushButton_show_label->icon()), iconImage(*SliceCanvas::getIcon("show")));
}

TEST(SliceCanvasMenu, ThemeAndFirstClickStylesOnce) {
  FakeHost host;
  zolvix::AppContext ctx;
  zolvix::ThemeManager tm(QStringLiteral("light"));
  ctx.register_component("theme_manager", &tm);
  // Without a context the given theme is kept letter for letter. With a registered theme manager
  // its theme wins, so "dark" turns into "light".
  const std::vector<std::tuple<zolvix::AppContext*, QString, QString>> cases = {
      {nullptr, "dark", "dark"}, {nullptr, "Dark", "Dark"}, {&ctx, "dark", "light"}};
  for (const auto& [context, given, expected] : cases) {
    SliceCanvas panel(&host, context, given);
    EXPECT_EQ(panel.theme, expected);
    // The dark menu style needs the exact string "dark"; "Dark" is kept as the theme but gets the
    // other style.
    EXPECT_EQ(panel._color_map_menu_style.startsWith("QMenu {background-color: rgb(37, 37, 38)"), expected == "dark");
  }

  SliceCanvas panel(&host);
  // The click must come before the menu is fetched, since it is what makes the menu available.
  panels_test::clickBar(panel.colorbar);
  plotkit::ColorMapMenu* menu = panel.colorbar->colorMapMenu();
  ASSERT_NE(menu, nullptr);
  menu->hide();
  EXPECT_EQ(menu->styleSheet(), panel._color_map_menu_style);
  // A marker style: if the second click styled the menu again, this text would be replaced.
  menu->setStyleSheet("QMenu {}");
  panels_test::clickBar(panel.colorbar);
  menu->hide();
  EXPECT_EQ(menu->styleSheet(), "QMenu {}");
  // A map chosen from the menu reaches the en-face image through the binding.
  menu->actionFor("CET-L4")->trigger();
  EXPECT_EQ(panel.pixmark_plot->imageItem->colorMap()->name(), "CET-L4");
}

TEST(SliceCanvasIcons, FourNamesOthersAbsent) {
  const std::vector<std::pair<QString, QColor>> icons = {{"show", QColor(47, 85, 151)},
                                                         {"hide", QColor(166, 166, 166)},
                                                         {"link", QColor(47, 85, 151)},
                                                         {"unlink", QColor(191, 191, 191)}};
  // The name and the colour are checked together, so two icons swapped under the wrong names would
  // fail, except that show and link share a colour.
  for (const auto& [name, colour] : icons) {
    const auto icon = SliceCanvas::getIcon(name);
    ASSERT_TRUE(icon.has_value()) << name.toStdString();
    const QImage img = icon->pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(img.size(), QSize(48, 48));
    // One pixel of the exact colour is enough, since smoothed edges may blend to other shades;
    // both loops stop at the first hit.
    bool found = false;
    for (int y = 0; y < 48 && !found; ++y)
      for (int x = 0; x < 48 && !found; ++x) found = img.pixelColor(x, y) == colour;
    EXPECT_TRUE(found) << name.toStdString();
  }
  // Names are matched with their case, and an unknown name gives an empty optional rather than a
  // blank icon.
  EXPECT_FALSE(SliceCanvas::getIcon("Show").has_value());
  EXPECT_FALSE(SliceCanvas::getIcon("chain").has_value());
}

TEST(SliceCanvasProjection, SelectorSignalsTheWindowAndThePanelIgnoresIt) {
  FakeHost host;
  SliceCanvas panel(&host);
  QComboBox* combo = panel.ui->comboBox_projection;
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(0), "Mean");
  EXPECT_EQ(combo->itemText(1), "Maximum");
  EXPECT_EQ(combo->itemText(2), "Minimum");
  EXPECT_EQ(combo->itemText(3), "Thickness");
  QSignalSpy texts(combo, &QComboBox::currentTextChanged);
  QSignalSpy levels(panel.pixmark_plot->imageItem, &plotkit::ImageItem::sigLevelsChanged);
  // The selector starts at index 0, so both calls are real changes; setting the current index
  // again would emit nothing.
  combo->setCurrentIndex(3);
  combo->setCurrentIndex(1);
  ASSERT_EQ(texts.count(), 2);
  EXPECT_EQ(texts.at(0).at(0).toString(), "Thickness");
  EXPECT_EQ(texts.at(1).at(0).toString(), "Maximum");
  // The panel does not react to the selection itself: no new levels and no call to the window,
  // which has to listen to the combo box.
  EXPECT_EQ(levels.count(), 0);
  EXPECT_TRUE(host.notifications.empty());
}

}  // namespace test_slice_canvas
