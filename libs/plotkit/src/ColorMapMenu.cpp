/*
 * Offers colour maps as a menu of checkable entries with gradient icons, at most one of them
 * checked. Each action carries its map name as data, and the lookups compare that data instead of
 * the visible text.
 */
#include "plotkit/ColorMapMenu.h"

#include <QActionGroup>
#include <QIcon>
#include <QPixmap>

#include "common/guard.h"
#include "plotkit/logging.h"

namespace plotkit {

ColorMapMenu::ColorMapMenu(QWidget* parent, const QStringList& names, const QString& current) : QMenu(parent) {
  group_ = new QActionGroup(this);
  group_->setExclusive(true);
  const QStringList offered = names.isEmpty() ? ColorMap::builtinNames() : names;
  for (const QString& name : offered) {
    const ColorMapPtr cm = ColorMap::get(name);
    if (!cm) throw std::invalid_argument("ColorMapMenu: unknown colour map \"" + name.toStdString() + "\"");
    QAction* a = addAction(QIcon(QPixmap::fromImage(cm->gradientImage(64, 12))), name);
    a->setData(name);
    a->setCheckable(true);
    a->setChecked(name == current);
    group_->addAction(a);
    // QAction emits triggered for a user's choice but not for setChecked, so setCurrentName can
    // move the check mark without emitting sigColorMapTriggered.
    connect(a, &QAction::triggered, this, common::guard_slot(lcPlotkit(), "colour-map choice", [this, name](bool) {
              Q_EMIT sigColorMapTriggered(ColorMap::get(name));
            }));
  }
}

ColorMapMenu::~ColorMapMenu() = default;

QStringList ColorMapMenu::mapNames() const {
  QStringList out;
  for (QAction* a : group_->actions()) out << a->data().toString();
  return out;
}

// A name that is not in the menu leaves all entries unchecked, and currentName then returns an
// empty string.
void ColorMapMenu::setCurrentName(const QString& name) {
  for (QAction* a : group_->actions()) a->setChecked(a->data().toString() == name);
}

QString ColorMapMenu::currentName() const {
  QAction* a = group_->checkedAction();
  return a ? a->data().toString() : QString();
}

QAction* ColorMapMenu::actionFor(const QString& name) const {
  for (QAction* a : group_->actions())
    if (a->data().toString() == name) return a;
  return nullptr;
}

}  // namespace plotkit
