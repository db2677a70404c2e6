#include "zolvix_ext_voxmark/ui/bind/map_list_binding.h"

#include <QSignalBlocker>

#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"

namespace voxmark {

MapListBinding::MapListBinding(MapListTree& list, session::Session& session, const ActionReporter& reporter,
                               QObject* parent)
    : QObject(parent), _list(list), _session(session) {
  session::LabelMapSet& maps = _session.labelMaps();
  connect(&_list, &QTreeWidget::itemSelectionChanged, this,
          guard_action(reporter, "Voxmark: map selection", {"Error", "Failed to show the label map:"}, [this] { apply(); }));
  connect(&maps, &session::LabelMapSet::currentMapChanged, this,
          guard_slot("Voxmark: map list selection", [this](const QString& name) {
            if (!_session.puttingVolumeInPlace()) show(name, /*markRow=*/true);
          }));
  connect(&maps, &session::LabelMapSet::mapsChanged, this, guard_slot("Voxmark: map list", [this] {
            if (!_session.puttingVolumeInPlace()) showMaps(/*markRow=*/true);
          }));
  // A new volume's maps: the first row is selected as the rows come, unmarked.
  connect(&_session, &session::Session::volumeChanged, this,
          guard_slot("Voxmark: map list", [this] { showMaps(/*markRow=*/false); }));
}

void MapListBinding::apply() const { _session.setCurrentMap(_list.selectedMapName().value_or(QString())); }

void MapListBinding::showMaps(bool markRow) const {
  const QStringList names = _session.labelMaps().names();
  QStringList rows;
  for (const auto& [idx, record] : _list.data_map) rows << record.data;
  // A new volume's maps always fill the list afresh (their rows unmarked).
  if (rows != names || !markRow) {
    // Emptying the list would report a selection of a row about to go.
    const QSignalBlocker block(&_list);
    _list.setListData(names);
  }
  show(_session.labelMaps().current(), markRow);
}

void MapListBinding::show(const QString& name, bool markRow) const {
  if (_list.selectedMapName().value_or(QString()) == name) return;
  int row = -1;
  for (const auto& [idx, record] : _list.data_map)
    if (record.data == name) row = idx;
  const QSignalBlocker block(&_list);
  _list.setSelectedItem(row);
  // The row markers follow the selection; the list's notice is not sent (blocked).
  if (markRow) _list.onSelectionChanged();
}

}  // namespace voxmark
