#include "zolvix/app/appContext.h"

namespace zolvix {

void WorkspaceManager::update_workspace_data(const DataDict& data, const QString& source) {
  if (&data != &workspace_) {
    DataDict copy = data;  // `data` may alias part of the workspace
    workspace_.clear();
    for (auto& [k, v] : copy) workspace_.set(k, std::move(v));
  }
  Q_EMIT workspaceChanged(source);
}

}  // namespace zolvix
