#include "zolvix_ext_voxmark/ui/bind/map_list_binding.h"

#include <QSignalBlocker>

#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"
#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark {

MapListBinding::MapListBinding(MapListTree& list, session::Session& session, QObject* parent)
    : QObject(parent), _list(list), _session(session) {
  connect(&_list, &QTreeWidget::itemSelectionChanged, this, guard_slot("Voxmark: map selection", [this] { apply(); }));
  connect(&_session.labelMaps(), &session::LabelMapSet::currentMapChanged, this,
          guard_slot("Voxmark: map list selection", [this](const QString& name) { show(name); }));
}

void MapListBinding::apply() const { _session.setCurrentMap(_list.selectedMapName().value_or(QString())); }

void MapListBinding::show(const QString& name) const {
  if (_list.selectedMapName().value_or(QString()) == name) return;
  int row = -1;
  for (const auto& [idx, record] : _list.data_map)
    if (record.data == name) row = idx;
  const QSignalBlocker block(&_list);
  _list.setSelectedItem(row);
}

}  // namespace voxmark
