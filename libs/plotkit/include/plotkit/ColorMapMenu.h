#pragma once
// A menu that offers the built-in colour maps.

#include <QMenu>
#include <QStringList>

class QActionGroup;

#include "plotkit/ColorMap.h"

namespace plotkit {

/// One checkable entry per colour map (its name with a gradient icon). Choosing an entry emits
/// `sigColorMapTriggered` with a new ColorMap object of that name.
class ColorMapMenu : public QMenu {
  Q_OBJECT
 public:
  /// `names`: the maps offered (empty = all built-in maps); `current`: the entry shown checked.
  explicit ColorMapMenu(QWidget* parent = nullptr, const QStringList& names = {}, const QString& current = {});
  ~ColorMapMenu() override;

  QStringList mapNames() const;
  /// Marks `name` as the current entry (no signal).
  void setCurrentName(const QString& name);
  QString currentName() const;
  /// The action of map `name` (nullptr when not offered).
  QAction* actionFor(const QString& name) const;

 Q_SIGNALS:
  void sigColorMapTriggered(plotkit::ColorMapPtr cmap);

 private:
  QActionGroup* group_ = nullptr;
};

}  // namespace plotkit
