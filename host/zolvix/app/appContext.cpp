/*
 * Keeps the process-wide request to exit without cleanup, atomic so that any thread may set it,
 * and replaces the workspace's contents in place before telling the listeners which source changed
 * them.
 */
#include "zolvix/app/appContext.h"

#include <atomic>

namespace zolvix {

namespace {
std::atomic<bool> g_exit_without_cleanup{false};
}  // namespace

void request_exit_without_cleanup() { g_exit_without_cleanup = true; }

bool exit_without_cleanup_requested() { return g_exit_without_cleanup; }

void WorkspaceManager::update_workspace_data(const DataDict& data, const QString& source) {
  if (&data != &workspace_) {
    DataDict copy = data;  // `data` may alias part of the workspace
    workspace_.clear();
    for (auto&& [k, v] : copy) workspace_.set(k, std::move(v));
  }
  Q_EMIT workspaceChanged(source);
}

}  // namespace zolvix
