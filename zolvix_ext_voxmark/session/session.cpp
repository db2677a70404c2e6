#include "zolvix_ext_voxmark/session/session.h"

namespace voxmark::session {

Session::Session(QObject* parent) : QObject(parent) {}

Session::~Session() = default;

void Session::setDirty(bool dirty) {
  if (dirty == _dirty) return;
  _dirty = dirty;
  Q_EMIT dirtyChanged(_dirty);
}

}  // namespace voxmark::session
