#pragma once
// What a host main window offers an extension that was given the window but no application
// context: the workspace mapping itself. The extension finds it with
// qobject_cast<zolvix::WorkspaceProvider*>(window), so it needs no link to the host executable.

#include <QObject>

#include "zolvix/utils/dataDict.h"

namespace zolvix {

class WorkspaceProvider {
 public:
  virtual ~WorkspaceProvider() = default;
  /// The mutable mapping of workspace variables (variable name to value).
  virtual DataDict& get_workspace_data() = 0;
};

}  // namespace zolvix

#define ZolvixWorkspaceProvider_iid "org.zolvix.WorkspaceProvider/1"
Q_DECLARE_INTERFACE(zolvix::WorkspaceProvider, ZolvixWorkspaceProvider_iid)
