/*
 * Pairs volume files with the companion files found beside them and tells which file belongs to an
 * entry. fromVolumeFiles builds parallel lists, so one index serves volumes, labelMaps and curves
 * alike. labelMapsFor later prefers a file recorded in savedMaps over the list, and currentStem
 * names the entry on show. OCTA companions are looked up one volume at a time by octaCompanion and
 * are not put into the built set.
 */
#include "zolvix_ext_voxmark/session/volume_set.h"

#include <QFileInfo>
#include <utility>

#include "zolvix_ext_voxmark/utils/paths.h"

namespace voxmark::session {

std::optional<QString> VolumeSet::labelMapsFor(int index) const {
  // A recorded save counts only while its file is on disk; once deleted, the lookup falls through
  // to the companion noted when the set was built.
  if (const auto it = savedMaps.find(index); it != savedMaps.end() && QFileInfo::exists(it->second))
    return it->second;
  if (!labelMaps || index < 0 || index >= labelMaps->size()) return std::nullopt;
  return labelMaps->at(index);
}

const QStringList& VolumeSet::curveSuffixes() {
  // Endings are glued directly to the stem, so "scan" is tried as both "scanseg.mat" and
  // "scan_seg.mat".
  static const QStringList suffixes{QStringLiteral("seg.mat"),          QStringLiteral("_seg.mat"),
                                    QStringLiteral("segmentation.mat"), QStringLiteral("segmentation.dcm"),
                                    QStringLiteral("seg.kvd"),          QStringLiteral("_seg.kvd"),
                                    QStringLiteral("segmentation.kvd"), QStringLiteral(".adat")};
  return suffixes;
}

const QStringList& VolumeSet::labelMapSuffixes() {
  static const QStringList suffixes{QStringLiteral("_lmp.tiff"), QStringLiteral("_lmp.kvd")};
  return suffixes;
}

std::optional<QString> VolumeSet::octaCompanion(const QString& volume) {
  const QString stem = paths::stem(volume);
  // The order is the priority, whatever the file dates: with both "scan.octa" and "scan_octa.mat"
  // present, "scan.octa" wins.
  for (const char* ending : {".ssada", ".octa", "_octa.ssada", "_octa.octa", "_octa.mat", "_OCTA.ssada", "_OCTA.octa"}) {
    const QString candidate = stem + QLatin1String(ending);
    const QFileInfo info(candidate);
    if (info.exists() && info.isFile()) return candidate;
  }
  return std::nullopt;
}

VolumeSet VolumeSet::fromVolumeFiles(const QStringList& volumes) {
  VolumeSet set;
  QStringList labelMaps, curves, folders;
  for (const QString& path : volumes) {
    const QString stem = paths::stem(path);
    QStringList candidates;
    for (const QString& ending : labelMapSuffixes()) candidates << stem + ending;
    // One item is appended for every volume, found or not, since skipping one would shift the
    // later entries against volumes.
    labelMaps << paths::newestExistingFile(candidates);
    candidates.clear();
    for (const QString& ending : curveSuffixes()) candidates << stem + ending;
    curves << paths::newestExistingFile(candidates);
    folders << QFileInfo(path).path();
  }
  set.volumes = volumes;
  set.labelMaps = std::move(labelMaps);
  set.curves = std::move(curves);
  if (!folders.isEmpty()) set.saveFolder = paths::commonFolder(folders).value_or(folders.first());
  return set;
}

std::optional<QString> VolumeSet::currentStem() const {
  if (!volumes || current < 0 || current >= volumes->size()) return std::nullopt;
  return paths::stem(paths::baseName(volumes->at(current)));
}

}  // namespace voxmark::session
