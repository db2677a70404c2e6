#include "zolvix_ext_voxmark/session/volume_set.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>


namespace voxmark::session {

const QStringList& VolumeSet::curveSuffixes() {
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

VolumeSet VolumeSet::fromVolumeFiles(const QStringList& volumes) {
  VolumeSet set;
  QStringList labelMaps, curves, folders;
  for (const QString& path : volumes) {
    const QString stem = pathStem(path);
    QStringList candidates;
    for (const QString& ending : labelMapSuffixes()) candidates << stem + ending;
    labelMaps << newestExistingFile(candidates);
    candidates.clear();
    for (const QString& ending : curveSuffixes()) candidates << stem + ending;
    curves << newestExistingFile(candidates);
    folders << QFileInfo(path).path();
  }
  set.volumes = volumes;
  set.labelMaps = std::move(labelMaps);
  set.curves = std::move(curves);
  if (!folders.isEmpty()) set.saveFolder = commonFolder(folders).value_or(folders.first());
  return set;
}

std::optional<QString> VolumeSet::currentStem() const {
  if (!volumes || current < 0 || current >= volumes->size()) return std::nullopt;
  return pathStem(QFileInfo(volumes->at(current)).fileName());
}

QString pathStem(const QString& path) {
  // Both separators end a folder, so a dot in a folder name never starts an extension.
  const qsizetype sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot <= sep + 1) return path;
  for (qsizetype i = sep + 1; i < dot; ++i)
    if (path[i] != QLatin1Char('.')) return path.left(dot);
  return path;  // only dots lead the name up to the last one
}

QString newestExistingFile(const QStringList& candidates) {
  std::vector<std::pair<QString, QDateTime>> found;
  for (const QString& c : candidates) {
    if (c.isEmpty()) continue;
    const QFileInfo info(c);
    if (info.exists() && info.isFile()) found.emplace_back(c, info.lastModified());
  }
  if (found.empty()) return {};
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return found.front().first;
}

std::optional<QString> commonFolder(const QStringList& folders) {
  if (folders.isEmpty()) return std::nullopt;
  const bool abs0 = QDir::isAbsolutePath(folders.first());
  std::vector<QStringList> parts;
  for (const QString& f : folders) {
    if (QDir::isAbsolutePath(f) != abs0) return std::nullopt;
    parts.push_back(QDir::cleanPath(f).split(QLatin1Char('/')));
  }
  QStringList common = parts.front();
  for (const QStringList& p : parts) {
    qsizetype n = 0;
    while (n < common.size() && n < p.size() && common[n] == p[n]) ++n;
    common = common.mid(0, n);
  }
  if (common.isEmpty()) return std::nullopt;
  if (common.size() == 1 && common.first().isEmpty()) return QStringLiteral("/");
  return common.join(QLatin1Char('/'));
}

}  // namespace voxmark::session
