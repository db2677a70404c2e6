/*
 * Builds the en-face canvas once and keeps its image levels in step with the two contrast boxes.
 * The constructor runs setupUI; later contrast changes pass through onLowChanged or onUpChanged,
 * which keep the pair ordered, and end in _updateDisplay. The boxes themselves hold the contrast
 * state, so no copy of it can go stale here.
 */
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"

#include <QDoubleSpinBox>

#include "plotkit/ImageItem.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"

namespace voxmark {

VOXMARK_LOGGER(lcSliceCanvas, "zolvix_ext_voxmark.SliceOverlayPanel.SliceCanvas")

SliceCanvas::SliceCanvas(PanelHost* parentWindow_, zolvix::AppContext* app_context_, const QString& theme_)
    : LabelingPanel(parentWindow_, app_context_, theme_, "SliceCanvas", lcSliceCanvas()) {
  setupUI();
}

SliceCanvas::~SliceCanvas() = default;

void SliceCanvas::setupUI() {
  setupForm();

  pixmark_plot = new zolvix::PixmarkPlot(this);
  pixmark_plot->setCursorSize(25);
  pixmark_plot->setOffset_lower(50);
  pixmark_plot->setOffset_upper(50);
  pixmark_plot->setLoDiff(-50);
  pixmark_plot->setUpDiff(50);
  pixmark_plot->setShowCenterPoint(false);
  pixmark_plot->setAspectLocked(true);
  pixmark_plot->invertY(true);
  pixmark_plot->hideAxis(QStringLiteral("left"));
  pixmark_plot->hideAxis(QStringLiteral("bottom"));

  setupContrastBoxes();
  // Has to come before the binding below, which uses `colorbar`; the plot must exist by then too,
  // for its image item.
  setupColorBar(QStringLiteral("CET-L1"));
  colorbar->setImageItem(pixmark_plot->imageItem);
  ui->widget->addItem(pixmark_plot);
  setupLabelControls(pixmark_plot);
}

// With up at 0.50, raising low to 0.60 sets up to 0.61. The nested onUpChanged finds the pair in
// order, so it leaves low alone and the nesting ends there.
void SliceCanvas::onLowChanged() {
  const double up = ui->doubleSpinBox_up->value();
  const double low = ui->doubleSpinBox_low->value();
  // Signals stay live: the other handler runs nested and re-levels first.
  if (up <= low) ui->doubleSpinBox_up->setValue(low + 0.01);
  _updateDisplay();
}

// Equal values count as out of order: lowering up to 0.30 while low is 0.30 moves low to 0.29.
void SliceCanvas::onUpChanged() {
  const double up = ui->doubleSpinBox_up->value();
  const double low = ui->doubleSpinBox_low->value();
  if (up <= low) ui->doubleSpinBox_low->setValue(up - 0.01);
  _updateDisplay();
}

void SliceCanvas::_updateDisplay() {
  // Both boxes are read afresh, so a value a handler has just moved is included. For example, 0.2
  // and 0.8 give the levels 51 and 204.
  const double low = ui->doubleSpinBox_low->value() * 255;
  const double up = ui->doubleSpinBox_up->value() * 255;
  pixmark_plot->imageItem->setLevels(plotkit::Levels{low, up});
}

// icons/panels/ (drawn by icons/make_panel_icons.py).
std::optional<QIcon> SliceCanvas::getIcon(const QString& iconName) {
  return icon_resources::lookup(QLatin1String("panels"),
                                {QLatin1String("show"), QLatin1String("hide"), QLatin1String("link"),
                                 QLatin1String("unlink")},
                                iconName);
}

}  // namespace voxmark
