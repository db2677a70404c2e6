#include "zolvix_ext_voxmark/utils/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>
#include <vector>

namespace voxmark::paths {

namespace {

/// Index in `path` where its file name starts.
qsizetype nameStart(const QString& path) {
  return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1;
}

/// Index in `path` of the dot that starts the file name's extension, or -1 when the name has
/// none; dots at the very start of the name start none.
qsizetype extensionDot(const QString& path) {
  const qsizetype start = nameStart(path);
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot < start) return -1;
  for (qsizetype i = start; i < dot; ++i)
    if (path[i] != QLatin1Char('.')) return dot;
  return -1;  // only dots lead the name up to the last one
}

}  // namespace

QString baseName(const QString& path) { return path.mid(nameStart(path)); }

QString fileExtension(const QString& path) {
  const qsizetype dot = extensionDot(path);
  return dot < 0 ? QString() : path.mid(dot).toLower();
}

QString lastDotExtension(const QString& path) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  return dot < nameStart(path) ? QString() : path.mid(dot).toLower();
}

QString stem(const QString& path) {
  const qsizetype dot = extensionDot(path);
  return dot < 0 ? path : path.left(dot);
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

}  // namespace voxmark::paths
