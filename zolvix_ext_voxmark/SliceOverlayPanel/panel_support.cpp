/*
 * Supplies the labeling panels with their theme, colours and colour bar through free functions
 * that keep no state of their own. applyViewBackground changes a toolkit-wide option, so it has to
 * run before the views that should take it are created.
 */
#include "zolvix_ext_voxmark/SliceOverlayPanel/panel_support.h"

#include <QAction>
#include <QSizePolicy>

#include "plotkit/ColorBarItem.h"
#include "plotkit/GraphicsLayoutWidget.h"
#include "plotkit/options.h"
#include "zolvix/app/appContext.h"

namespace voxmark::panel_support {

QString viewBackground() {
  // Width 2 with a '0' fill keeps the alpha at two digits: 60 gives "3c", and 5 would give "05".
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
  // first() must not be called on an empty list, hence the check. The entry is only hidden, so it
  // keeps its place in the menu.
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
  // No parent is set here, so the caller has to place the bar in a layout or delete it.
  auto* bar = new plotkit::ColorBarItem(o);
  QSizePolicy policy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  policy.setHorizontalStretch(1);
  // Keeps the bar's space reserved in the layout, so its neighbours do not shift when it is
  // hidden.
  policy.setRetainSizeWhenHidden(true);
  bar->setSizePolicy(policy);
  bar->hideAxis(QStringLiteral("bottom"));
  return bar;
}

}  // namespace voxmark::panel_support
