// The window's own icon store: fifteen small PNG images under icons/window/, compiled in as Qt
// resources and read into a new icon on every request (nothing is cached).
#include <QIcon>

#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/icons/icon_resources.h"

namespace voxmark {

std::optional<QIcon> WorkbenchWindowClass::getIcon(const QString& name) {
  return icon_resources::lookup(
      QLatin1String("window"),
      {QLatin1String("windowIcon"), QLatin1String("brushON"), QLatin1String("changeLabel"),
       QLatin1String("thresholdLow"), QLatin1String("thresholdUp"), QLatin1String("thresholdRange"),
       QLatin1String("reset"), QLatin1String("OFF"), QLatin1String("ON"), QLatin1String("run"),
       QLatin1String("run-disabled"), QLatin1String("transpose-on"), QLatin1String("transpose-off"),
       QLatin1String("expand"), QLatin1String("collapse")},
      name);
}

}  // namespace voxmark
