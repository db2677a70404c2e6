#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceCanvas.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <stdexcept>

#include "common/guard.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/ImageItem.h"
#include "zolvix/app/appContext.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/panel_support.h"
#include "zolvix_ext_voxmark/panel_host.h"

namespace voxmark {

VOXMARK_LOGGER(lcSliceCanvas, "zolvix_ext_voxmark.SliceOverlayPanel.SliceCanvas")

namespace {
QWidget* hostWidgetOf(PanelHost* host) { return host ? host->host_widget() : nullptr; }
}  // namespace

SliceCanvas::SliceCanvas(PanelHost* parentWindow_, zolvix::AppContext* app_context_, const QString& theme_)
    : QWidget(hostWidgetOf(parentWindow_)) {
  if (!parentWindow_ || !parentWindow_->host_widget())
    throw std::invalid_argument("SliceCanvas needs the workbench window as its parentWindow");
  // The toolkit's views take their background when they are created: set it before the form.
  panel_support::applyViewBackground();
  parentWindow = parentWindow_;
  app_context = app_context_;
  theme = panel_support::resolveTheme(app_context_, theme_);
  setPalette(parentWindow->host_widget()->palette());
  setupUI();
}

SliceCanvas::~SliceCanvas() = default;

void SliceCanvas::setupUI() {
  ui = std::make_unique<slice_overlay::Ui_FormLabler>();
  ui->setupUi(this);

  panel_support::prepareColorBarView(ui->colorbarwidget);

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

  // Values before ranges, handlers last: nothing runs while the panel is being built. The form
  // already shows two decimals.
  ui->doubleSpinBox_low->setValue(0);
  ui->doubleSpinBox_up->setValue(1);
  ui->doubleSpinBox_low->setRange(0, 0.99);
  ui->doubleSpinBox_up->setRange(0.01, 1);
  ui->doubleSpinBox_low->setSingleStep(0.01);
  ui->doubleSpinBox_up->setSingleStep(0.01);
  ui->doubleSpinBox_low->setMaximumWidth(80);
  ui->doubleSpinBox_up->setMaximumWidth(80);
  connect(ui->doubleSpinBox_low, &QDoubleSpinBox::valueChanged, this,
          common::guard_slot(lcSliceCanvas(), "low contrast change", [this](double) { onLowChanged(); }));
  connect(ui->doubleSpinBox_up, &QDoubleSpinBox::valueChanged, this,
          common::guard_slot(lcSliceCanvas(), "high contrast change", [this](double) { onUpChanged(); }));

  ui->colorbarwidget->setMaximumHeight(22);
  colorbar = panel_support::makeColorBar(QStringLiteral("CET-L1"));
  _color_map_menu_style = panel_support::colorMapMenuStyle(theme);
  {
    const plotkit::ColorBarItem::ClickHandler orig = colorbar->mouseClickHandler();
    plotkit::ColorBarItem* bar = colorbar;
    const QString style = _color_map_menu_style;
    colorbar->setMouseClickHandler([this, orig, bar, style](QGraphicsSceneMouseEvent* ev) {
      _themed_color_map_click(ev, orig, bar, style);
    });
  }
  ui->colorbarwidget->addItem(colorbar);
  colorbar->setImageItem(pixmark_plot->imageItem);
  ui->widget->addItem(pixmark_plot);

  zolvix::PixmarkPlot* plot = pixmark_plot;
  connect(ui->doubleSpinBox_transparency, &QDoubleSpinBox::valueChanged, this,
          common::guard_slot(lcSliceCanvas(), "label transparency change",
                             [plot](double value) { plot->setLabelTransparency(value); }));
  connect(ui->pushButton_show_label, &QPushButton::clicked, this,
          common::guard_slot(lcSliceCanvas(), "show/hide labels", [this](bool) { on_show_hide_label(); }));
  ui->pushButton_show_label->setIcon(getIcon(QStringLiteral("show")).value_or(QIcon()));
}

void SliceCanvas::_themed_color_map_click(QGraphicsSceneMouseEvent* ev, const plotkit::ColorBarItem::ClickHandler& orig,
                                          plotkit::ColorBarItem* bar, const QString& style) {
  const bool hadMenu = bar->colorMapMenu() != nullptr;
  if (orig) orig(ev);
  if (!hadMenu && bar->colorMapMenu()) bar->colorMapMenu()->setStyleSheet(style);
}

void SliceCanvas::on_show_hide_label() {
  if (ui->pushButton_show_label->isChecked()) {
    ui->pushButton_show_label->setIcon(getIcon(QStringLiteral("show")).value_or(QIcon()));
    pixmark_plot->setLabelTransparency(ui->doubleSpinBox_transparency->value());
  } else {
    ui->pushButton_show_label->setIcon(getIcon(QStringLiteral("hide")).value_or(QIcon()));
    pixmark_plot->setLabelTransparency(0.0);
  }
}

void SliceCanvas::onLowChanged() {
  const double up = ui->doubleSpinBox_up->value();
  const double low = ui->doubleSpinBox_low->value();
  // Signals stay live: the other handler runs nested and re-levels first.
  if (up <= low) ui->doubleSpinBox_up->setValue(low + 0.01);
  _updateDisplay();
}

void SliceCanvas::onUpChanged() {
  const double up = ui->doubleSpinBox_up->value();
  const double low = ui->doubleSpinBox_low->value();
  if (up <= low) ui->doubleSpinBox_low->setValue(up - 0.01);
  _updateDisplay();
}

void SliceCanvas::_updateDisplay() {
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
