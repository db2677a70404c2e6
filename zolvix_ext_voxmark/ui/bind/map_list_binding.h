#pragma once
// Binds the map list to the session's current map, both ways: the selected row is the user's
// choice of map and becomes the session's current map; a current map set by the session has
// its row selected without the list reporting it back.

#include <QObject>

namespace voxmark {

class MapListTree;
namespace session {
class Session;
}

class MapListBinding : public QObject {
  Q_OBJECT
 public:
  MapListBinding(MapListTree& list, session::Session& session, QObject* parent = nullptr);

  /// The selected row's map (none: no map) becomes the session's current map; for callers that
  /// changed the rows with the list's signals blocked.
  void apply() const;

 private:
  void show(const QString& name) const;

  MapListTree& _list;
  session::Session& _session;
};

}  // namespace voxmark
