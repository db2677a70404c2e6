/*
 * Builds and wires the control strip that the labeling panels share, together with the small
 * styling helpers it needs. The constructor checks the host, sets the view background and settles
 * the theme. setupForm has to run before the other setup steps, because they reach their widgets
 * through ui. The strip's handlers run through _action_reporter, so an exception ends in the log
 * and a message box. Contrast changes go on to the subclass, while transparency and show/hide act
 * directly on the label canvas.
 */
#include "zolvix_ext_voxmark/ui/panels/panel_support.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSizePolicy>
#include <stdexcept>
#include <string>

#include "common/guard.h"
#include "plotkit/ColorBarItem.h"
#include "plotkit/ColorMapMenu.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/options.h"
#include "zolvix/app/appContext.h"
#include "zolvix/utils/labelcanvas.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"
#include "zolvix_ext_voxmark/ui/panels/panel_host.h"

namespace voxmark::panel_support {

QString viewBackground() {
  // The fill character only matters for an alpha below 16: 60 is 3 * 16 + 12 and gives "3c"
  // anyway, while 10 would need it to become "0a".
  return QStringLiteral("%1%2").arg(QStringLiteral("#151515")).arg(60, 2, 16, QLatin1Char('0'));
}

void applyViewBackground() { plotkit::setConfigOption(QStringLiteral("background"), viewBackground()); }

QString resolveTheme(const zolvix::AppContext* app_context, const QString& fallback) {
  if (app_context) {
    if (auto* tm = app_context->component<zolvix::ThemeManager>(QStringLiteral("theme_manager")))
      return tm->get_current_theme();
  }
  return fallback;
}

QString colorMapMenuStyle(const QString& theme) {
  if (theme == QLatin1String("dark"))
    return QStringLiteral(
        "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
        "QMenu::item:selected {background-color: rgb(0, 120, 212);}");
  return QStringLiteral(
      "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
      "QMenu::item:selected {background-color: rgb(0, 120, 212);}");
}

void prepareColorBarView(plotkit::GraphicsLayoutWidget* view) {
  const auto& actions = view->graphicsScene()->contextMenu();
  // first() needs a non-empty list, hence the check. The entry is only hidden, so it stays in the
  // list.
  if (!actions.isEmpty()) actions.first()->setVisible(false);
  view->ci()->setContentsMargins(0, 0, 0, 0);
}

plotkit::ColorBarItem* makeColorBar(const QString& cmap) {
  plotkit::ColorBarItem::Options o;
  o.values = {0.0, 255.0};
  o.colorMap = cmap;
  o.limits = std::make_pair(0.0, 255.0);
  o.rounding = 1.0;
  o.orientation = Qt::Horizontal;
  o.interactive = false;
  o.colorMapMenu = true;
  auto* bar = new plotkit::ColorBarItem(o);
  QSizePolicy policy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  policy.setHorizontalStretch(1);
  policy.setRetainSizeWhenHidden(true);
  bar->setSizePolicy(policy);
  bar->hideAxis(QStringLiteral("bottom"));
  return bar;
}

}  // namespace voxmark::panel_support

namespace voxmark {

namespace {
constexpr ActionText kContrastFailed{"Error", "Failed to change the contrast:"};
// Runs in the base-class initialiser, before the constructor's body can reject a null host, so
// null has to pass through without a call on it.
QWidget* hostWidgetOf(PanelHost* host) { return host ? host->host_widget() : nullptr; }
QIcon showHideIcon(bool shown) {
  return icon_resources::icon(QLatin1String("panels"), shown ? QLatin1String("show") : QLatin1String("hide"));
}
}  // namespace

// The box lambda reads runMessageBox when a failure is reported, so a hook set after construction
// still takes effect. The status callback is empty, so an ActionText with a null title would only
// reach the log.
LabelingPanel::LabelingPanel(PanelHost* parentWindow_, zolvix::AppContext* app_context_, const QString& theme_,
                             const char* panelName, const QLoggingCategory& log_category)
    : QWidget(hostWidgetOf(parentWindow_)),
      log_(log_category),
      _action_reporter([this](const QString& title,
                              const QString& text) { show_action_box(this, title, text, runMessageBox); },
                       {}, &log_category) {
  if (!parentWindow_ || !parentWindow_->host_widget())
    throw std::invalid_argument(std::string(panelName) + " needs the workbench window as its parentWindow");
  panel_support::applyViewBackground();
  parentWindow = parentWindow_;
  app_context = app_context_;
  theme = panel_support::resolveTheme(app_context_, theme_);
  setPalette(parentWindow->host_widget()->palette());
}

LabelingPanel::~LabelingPanel() = default;

void LabelingPanel::setupForm() {
  ui = std::make_unique<slice_overlay::Ui_FormLabler>();
  ui->setupUi(this);
  panel_support::prepareColorBarView(ui->colorbarwidget);
}

void LabelingPanel::setupContrastBoxes() {
  // 0 and 1 lie inside the ranges set next, so setRange leaves them alone; an up box still at 0
  // would be pushed to 0.01.
  ui->doubleSpinBox_low->setValue(0);
  ui->doubleSpinBox_up->setValue(1);
  // The two ranges overlap, so low 0.50 with up 0.20 can be entered: code that reads the boxes
  // cannot take low < up for granted.
  ui->doubleSpinBox_low->setRange(0, 0.99);
  ui->doubleSpinBox_up->setRange(0.01, 1);
  ui->doubleSpinBox_low->setDecimals(2);
  ui->doubleSpinBox_up->setDecimals(2);
  ui->doubleSpinBox_low->setSingleStep(0.01);
  ui->doubleSpinBox_up->setSingleStep(0.01);
  ui->doubleSpinBox_low->setMaximumWidth(80);
  ui->doubleSpinBox_up->setMaximumWidth(80);
  connect(ui->doubleSpinBox_low, &QDoubleSpinBox::valueChanged, this,
          guard_action(_action_reporter, "low contrast change", kContrastFailed, [this](double) { onLowChanged(); }));
  connect(ui->doubleSpinBox_up, &QDoubleSpinBox::valueChanged, this,
          guard_action(_action_reporter, "high contrast change", kContrastFailed, [this](double) { onUpChanged(); }));
}

void LabelingPanel::setupColorBar(const QString& cmap) {
  ui->colorbarwidget->setMaximumHeight(22);
  colorbar = panel_support::makeColorBar(cmap);
  _color_map_menu_style = panel_support::colorMapMenuStyle(theme);
  {
    // Copied before the handler is replaced: read afterwards, it would be the lambda below, which
    // would then call itself without end.
    const plotkit::ColorBarItem::ClickHandler orig = colorbar->mouseClickHandler();
    plotkit::ColorBarItem* bar = colorbar;
    const QString style = _color_map_menu_style;
    colorbar->setMouseClickHandler([this, orig, bar, style](QGraphicsSceneMouseEvent* ev) {
      _action_reporter.run("colour map menu", {"Error", "Failed to open the colour map menu:"},
                           [&] { _themed_color_map_click(ev, orig, bar, style); });
    });
  }
  ui->colorbarwidget->addItem(colorbar);
}

// The canvas must not be null and must outlive the handlers: the transparency handler keeps the
// pointer itself, and on_show_hide_label uses label_canvas_.
void LabelingPanel::setupLabelControls(zolvix::LabelCanvasBase* canvas) {
  label_canvas_ = canvas;
  connect(ui->doubleSpinBox_transparency, &QDoubleSpinBox::valueChanged, this,
          guard_action(_action_reporter, "label transparency change",
                       {"Error", "Failed to change the label transparency:"},
                       [canvas](double value) { canvas->setLabelTransparency(value); }));
  // A plain member function, not a slot: the form's connect-by-name finds nothing to warn about.
  connect(ui->pushButton_show_label, &QPushButton::clicked, this,
          guard_action(_action_reporter, "show/hide labels", {"Error", "Failed to show or hide the labels:"},
                       [this](bool) { on_show_hide_label(); }));
  ui->pushButton_show_label->setIcon(showHideIcon(true));
}

void LabelingPanel::_themed_color_map_click(QGraphicsSceneMouseEvent* ev, const plotkit::ColorBarItem::ClickHandler& orig,
                                            plotkit::ColorBarItem* bar, const QString& style) {
  // Noted before orig runs, since orig may create the menu. On the click that creates it the flag
  // is false and the menu is styled; on later clicks it is true and the style is not set again.
  const bool hadMenu = bar->colorMapMenu() != nullptr;
  if (orig) orig(ev);
  if (!hadMenu && bar->colorMapMenu()) bar->colorMapMenu()->setStyleSheet(style);
}

void LabelingPanel::on_show_hide_label() {
  // clicked arrives after the button has toggled, so isChecked() is already the new state.
  if (ui->pushButton_show_label->isChecked()) {
    ui->pushButton_show_label->setIcon(showHideIcon(true));
    label_canvas_->setLabelTransparency(ui->doubleSpinBox_transparency->value());
  } else {
    ui->pushButton_show_label->setIcon(showHideIcon(false));
    // Only the canvas gets 0.0. The spin box keeps its value, say 0.4, which the next show reads
    // back.
    label_canvas_->setLabelTransparency(0.0);
  }
}

}  // namespace voxmark
