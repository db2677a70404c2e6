#pragma once
// The window's link to the host: the application context it was given and the host main window
// it sits in. The actions that reach the host (the workspace, its manager) read them here when
// they run, so whatever holds the link may replace either at any time.

#include <QPointer>
#include <QWidget>

#include "zolvix/app/appContext.h"
#include "zolvix/utils/dataDict.h"

namespace voxmark {

struct HostLink {
  /// The host's application context; null outside the host.
  QPointer<zolvix::AppContext> appContext;
  /// The host main window; null when the window has no parent.
  QPointer<QWidget> mainWindow;

  /// A copy of the host workspace: the workspace manager's when there is an application
  /// context, else the host main window's when it holds one; empty when neither can be reached.
  zolvix::DataDict workspace() const;
};

}  // namespace voxmark
