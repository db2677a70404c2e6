#pragma once
// The set of volume files a workbench tab steps through, with the companion files found beside
// each volume, the entry on show and the folder label maps are saved to; and the image volumes
// of the entry on show. Plain storage: the window and the session read and write it directly.

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "nd/array.h"

namespace voxmark::session {

/// Volume files and their companions, one entry per volume in the order given. The lists are
/// absent until a set is loaded; a companion that was not found is an empty text.
struct VolumeSet {
  std::optional<QStringList> volumes;    ///< volume paths, or "<workspace:NAME>"
  std::optional<QStringList> labelMaps;  ///< label-map companion per volume
  std::optional<QStringList> curves;     ///< boundary-curve companion per volume
  std::optional<QStringList> octa;       ///< OCTA overlay files applied to the set
  int current = 0;                       ///< index of the entry on show
  std::optional<QString> saveFolder;     ///< where label maps are saved; starts the open dialogs
  /// Per entry, the label-map file its maps were last saved to since the set was opened.
  std::map<int, QString> savedMaps;

  /// The label-map file to read for entry `index`: the one its maps were last saved to while
  /// that file exists, else its companion (empty: none; nothing when the entry has none).
  std::optional<QString> labelMapsFor(int index) const;

  /// The file name of the entry on show without its extension (saved label maps are named
  /// after it); nothing when no entry is on show.
  std::optional<QString> currentStem() const;

  /// Endings tried after a volume's stem for its boundary-curve companion.
  static const QStringList& curveSuffixes();
  /// Endings tried after a volume's stem for its label-map companion.
  static const QStringList& labelMapSuffixes();
  /// The OCTA companion of `volume`: the first existing file of its stem and one of
  /// ".ssada", ".octa", "_octa.ssada", "_octa.octa", "_octa.mat", "_OCTA.ssada", "_OCTA.octa".
  static std::optional<QString> octaCompanion(const QString& volume);

  /// The set of `volumes`, each with the newest existing label-map and curve companion beside
  /// it, and the common folder of the volumes as save folder (the first volume's folder when
  /// they share none). `current` is 0 and no OCTA file is applied.
  static VolumeSet fromVolumeFiles(const QStringList& volumes);
};

/// The image volumes of the entry on show and their value ranges.
struct ImageVolumes {
  /// The OCT volume (frames, depth, width); invalid while none is loaded.
  nd::Array volume;
  /// [minimum, maximum] of `volume`; absent counts as no stored range.
  std::optional<std::vector<double>> range = std::vector<double>{0.0, 1.0};
  /// The OCTA overlay (frames, depth, width), possibly one frame; invalid when none.
  nd::Array octa;
  std::optional<std::vector<double>> octaRange = std::vector<double>{0.0, 1.0};

  /// No volume and no OCTA volume, both ranges back to [0, 1].
  void clear() { *this = ImageVolumes(); }
};

}  // namespace voxmark::session
