#pragma once
// The reader a volume-set entry is loaded with: the host's file readers, or the user's loader
// functions when the loader choice names them. A loader function runs with a busy dialog, and a
// mapping it returns is narrowed to one field the user picks; both are asked of the user through
// io::LoaderPrompts. It knows no window and no dialog.

#include <QString>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"
#include "pyloader/runtime.h"
#include "zolvix_ext_voxmark/io/loader_prompts.h"
#include "zolvix_ext_voxmark/session/loader_choice.h"
#include "zolvix_ext_voxmark/session/volume_reader.h"

namespace voxmark::io {

class FileReader final : public session::VolumeReader {
 public:
  /// `settings`: the loader choice (nothing for the built-in readers); `prompts`: the busy dialog
  /// and the field picker; `appName`: the tool's name handed to label loaders and readers.
  FileReader(std::optional<LoaderSettings> settings, const LoaderPrompts& prompts, QString appName);

  std::optional<nd::Array> readVolume(const QString& path) override;
  session::LabelMapsRead readLabelMaps(const QString& path) override;
  nd::Value readCurves(const QString& path) override;
  nd::Array readOcta(const QString& path) override;

  /// True when volumes are read with a loader function rather than the host's readers.
  bool usingCustomDataLoader() const;
  /// The chosen data loader function; throws when there is none or it is not loaded.
  pyloader::Function customDataLoader() const;
  /// Calls `loader` on `path` with the busy dialog and makes its result a volume array
  /// (coerceLoaderResultToVolumeArray with the title "Select Volume Data Field").
  nd::Array callCustomDataLoader(const pyloader::Function& loader, const QString& path);
  /// Calls a label loader on `path` (with the tool's name, or with the path alone when it takes
  /// no name) and makes its result label maps with their notes; a mapping of other values has
  /// one field picked. Nothing when the user picked none; throws when the field picked holds no
  /// label map.
  std::pair<std::optional<nd::Dict>, QString> callCustomLabelLoader(const pyloader::Function& loader,
                                                                    const QString& path);
  /// As callCustomLabelLoader, and when no maps came, why: the user cancelled the picker
  /// (`choiceCancelled`), or the loader's result (or the field picked from it) holds no map
  /// (`loaderAnswer` names the loader and what it returned).
  session::LabelMapsRead readWithLabelLoader(const pyloader::Function& loader, const QString& path);
  /// The label maps and notes in a label loader's result: a list (maps, notes), a single array
  /// (the map "Default") or a mapping of arrays.
  static std::pair<std::optional<nd::Dict>, QString> normalizeLabelLoaderOutput(const nd::Value& result);
  /// Asks the user for one field of `data` (the wait cursor is lifted meanwhile); nothing when
  /// cancelled.
  std::optional<nd::Value> promptLoaderDictField(const nd::Value& data, const QString& title);
  /// `loaded` itself, or the field the user picked when it is a mapping; throws
  /// pyloader::Cancelled when the user cancelled the picker.
  nd::Value resolveCustomLoaderDict(const nd::Value& loaded, const QString& title);
  /// A loader result as an array: the picked field of a mapping, a list of numbers, a number as a
  /// 0-d array; invalid for None. Throws with the reason for a field that is not numeric, and
  /// pyloader::Cancelled when the picker was cancelled.
  nd::Array coerceLoaderResultToVolumeArray(const nd::Value& loaded, const QString& title);

  /// What the data loader function reads from `path` when one is chosen; else the tagged-data
  /// record of a .mat or .kvd file (None for other types).
  nd::Value readVolumeSourceDict(const QString& path);
  /// An array read from `path`: a field of readVolumeSourceDict (picked under `title`), else the
  /// OCTA readers, else the host's volume readers (whose errors count as nothing read).
  nd::Array loadVolumeArrayFromPath(const QString& path, const QString& title);

 private:
  std::optional<LoaderSettings> _settings;
  const LoaderPrompts& _prompts;
  QString _appName;
};

}  // namespace voxmark::io
