#include "zolvix_ext_voxmark/ui/actions/host_link.h"

#include "zolvix/app/workspaceProvider.h"

namespace voxmark {

zolvix::DataDict HostLink::workspace() const {
  zolvix::DataDict workspace;
  if (appContext) {
    if (auto* manager = appContext->component<zolvix::WorkspaceManager>(QStringLiteral("workspace_manager")))
      workspace = manager->get_workspace_data();
  } else if (auto* provider = qobject_cast<zolvix::WorkspaceProvider*>(mainWindow.data())) {
    // Without an application context, a host main window that holds the workspace serves it.
    workspace = provider->get_workspace_data();
  }
  return workspace;
}

}  // namespace voxmark
