// The Qt plugin through which the zolvix host finds the Voxmark extension.
#include <QObject>

#include "zolvix_ext_voxmark/PluginEntry.h"

namespace voxmark {

class VoxmarkPlugin : public QObject, public zolvix::ExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID ZolvixExtensionPlugin_iid FILE "voxmark_plugin.json")
  Q_INTERFACES(zolvix::ExtensionPlugin)
 public:
  zolvix::BaseExtension* create_extension() override { return new VoxmarkExtension; }
};

}  // namespace voxmark

#include "voxmark_plugin.moc"
