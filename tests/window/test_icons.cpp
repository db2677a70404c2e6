// Every icon the workbench shows comes from the Qt resources compiled into the extension's
// shared libraries; this program links them as the plugin does, so a file missing from a
// library's resource list, or a library whose resources never registered, shows up here.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QTreeWidgetItem>

#include <functional>

#include "zolvix_ext_voxmark/LabelListTree.h"
#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"
#include "zolvix_ext_voxmark/StackOverlayPanel/StackCanvas.h"
#include "zolvix_ext_voxmark/VoxelSceneView.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

using namespace voxmark;

namespace {

QIcon windowIcon(const char* name) { return WorkbenchWindowClass::getIcon(name).value_or(QIcon()); }
QIcon sliceIcon(const char* name) { return SliceCanvas::getIcon(name).value_or(QIcon()); }

// The map list's delete cross, as the row's button shows it.
QIcon mapListRemoveIcon() {
  MapListTree tree(nullptr, QStringList{QStringLiteral("map")});
  auto* button = qobject_cast<QPushButton*>(tree.itemWidget(tree.topLevelItem(0), 1));
  return button ? button->icon() : QIcon();
}

}  // namespace

TEST(IconResources, EveryIconTheWorkbenchShowsLoadsAtItsSize) {
  const LabelListTree labels;
  const MapListTree maps;
  struct Case {
    const char* what;
    std::function<QIcon()> icon;
    QSize size;
  };
  const Case cases[] = {
      {"window icon", [] { return windowIcon("windowIcon"); }, {128, 124}},
      {"Brush", [] { return windowIcon("brushON"); }, {48, 48}},
      {"ChangeLabel", [] { return windowIcon("changeLabel"); }, {48, 48}},
      {"T-Min", [] { return windowIcon("thresholdLow"); }, {48, 48}},
      {"T-Max", [] { return windowIcon("thresholdUp"); }, {48, 48}},
      {"T-Range", [] { return windowIcon("thresholdRange"); }, {48, 48}},
      {"label row marker", [&] { return labels.default_icon; }, {19, 32}},
      {"label row marker, selected", [&] { return labels.selected_icon; }, {30, 48}},
      {"label edit pencil", [&] { return labels._edit_icon; }, {36, 36}},
      {"map row marker", [&] { return maps.default_icon; }, {19, 32}},
      {"map row marker, selected", [&] { return maps.selected_icon; }, {30, 48}},
      {"map delete cross", [] { return mapListRemoveIcon(); }, {36, 36}},
      {"volume panel show", [] { return StackCanvas::getIcon("show"); }, {48, 48}},
      {"volume panel hide", [] { return StackCanvas::getIcon("hide"); }, {48, 48}},
      {"en-face panel show", [] { return sliceIcon("show"); }, {48, 48}},
      {"en-face panel hide", [] { return sliceIcon("hide"); }, {48, 48}},
      {"en-face panel link", [] { return sliceIcon("link"); }, {48, 48}},
      {"en-face panel unlink", [] { return sliceIcon("unlink"); }, {48, 48}},
      {"3-D view reset", [] { return VoxelSceneView::_reset_icon(); }, {32, 32}},
  };
  for (const Case& c : cases) {
    const QIcon icon = c.icon();
    ASSERT_FALSE(icon.isNull()) << c.what;
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{c.size}) << c.what;
    const QImage image = icon.pixmap(c.size).toImage();
    EXPECT_EQ(image.size(), c.size) << c.what;
    // Not a blank picture: some pixel is at least partly opaque.
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; ++y)
      for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
    EXPECT_TRUE(drawn) << c.what;
  }
}
