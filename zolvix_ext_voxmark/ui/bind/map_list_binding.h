#pragma once
// Binds the map list to the session's label maps and current map, both ways: the selected row
// is the user's choice of map and becomes the session's current map; the list shows the
// session's maps (refilled when maps are added, removed or replaced) with the current map's row
// selected, without reporting that back.

#include <QObject>

namespace voxmark {

class ActionReporter;
class MapListTree;
namespace session {
class Session;
}

class MapListBinding : public QObject {
  Q_OBJECT
 public:
  /// A failed choice of the user is told through `reporter`, which must outlive the binding.
  MapListBinding(MapListTree& list, session::Session& session, const ActionReporter& reporter,
                 QObject* parent = nullptr);

  /// The selected row's map (none: no map) becomes the session's current map; for callers that
  /// changed the rows with the list's signals blocked.
  void apply() const;
  /// The rows are the session's maps, the current map's row selected (signals blocked) and,
  /// when `markRow`, marked as the selected row.
  void showMaps(bool markRow) const;

 private:
  void show(const QString& name, bool markRow) const;

  MapListTree& _list;
  session::Session& _session;
};

}  // namespace voxmark
