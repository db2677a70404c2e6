// Renders the label list with the built-in catalogue on a real display (Xvfb) and saves the
// picture; checks that the rows show their names and colours.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

#include "plotkit/ColorButton.h"
#include "zolvix_ext_voxmark/LabelListTree.h"

TEST(LabelListScreenshot, CatalogueRowsShowNamesAndColours) {
  QWidget panel;
  panel.setWindowTitle("Labels");
  auto* layout = new QVBoxLayout(&panel);
  auto* tree = new voxmark::LabelListTree(&panel, voxmark::core::_default_label_list());
  layout->addWidget(tree);
  tree->setSelectedItem(0);
  panel.resize(300, 560);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  QTest::qWait(50);

  ASSERT_EQ(tree->topLevelItemCount(), 152);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "1");
  const QImage shot = panel.grab().toImage();
  ASSERT_FALSE(shot.isNull());

  // The centre of row 0's colour swatch shows the colour of label 1 (cyan), and that of
  // row 3's swatch the colour of label 4 (red).
  for (const auto& [row, colour] : {std::pair{0, QColor(0, 255, 255)}, std::pair{3, QColor(255, 0, 0)}}) {
    auto* button = qobject_cast<plotkit::ColorButton*>(tree->itemWidget(tree->topLevelItem(row), 1));
    ASSERT_NE(button, nullptr);
    const QPoint centre = button->mapTo(&panel, button->rect().center());
    const qreal dpr = shot.devicePixelRatio();
    EXPECT_EQ(shot.pixelColor(QPoint(int(centre.x() * dpr), int(centre.y() * dpr))).rgb(), colour.rgb())
        << "row " << row;
  }

  const char* dir = std::getenv("VOXMARK_SCREENSHOT_DIR");
  const QString outDir = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(VOXMARK_SCREENSHOT_DEFAULT_DIR);
  QDir().mkpath(outDir);
  EXPECT_TRUE(shot.save(outDir + "/label_list.png"));
}
