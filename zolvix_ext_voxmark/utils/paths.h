#pragma once
// The path rules used wherever a file name is taken apart: the last component, the extension
// that picks a reader, the path without that extension (companion files are found by adding
// endings to it), the newest of several candidate companions and the common folder of a set.
// Text rules only, except newestExistingFile, which looks at the files; both separators, "/"
// and "\", end a folder on every platform, so a dot in a folder name never starts an extension.
// Qt Core only: the numeric core and the session link these as well as the window.

#include <QString>
#include <QStringList>
#include <optional>

namespace voxmark::paths {

/// The part of `path` after its last "/" or "\" (all of it when it has neither).
QString baseName(const QString& path);

/// The extension of the file name: from its last dot on, in lower case, where dots at the very
/// start of the name do not begin one ("a/scan.KVD" -> ".kvd", ".octa" -> "", "a." -> ".").
QString fileExtension(const QString& path);

/// The variant of fileExtension where a dot at the start of the name counts too, so a name
/// such as ".json" has the extension ".json" (the curve file reader picks its format so).
QString lastDotExtension(const QString& path);

/// `path` without the extension of its file name, case kept; folders stay as they are
/// ("/d.x/eye.right.vol" -> "/d.x/eye.right", "/d/.hidden" -> "/d/.hidden").
QString stem(const QString& path);

/// The newest of the existing regular files among `candidates` (equal times keep candidate
/// order; empty entries are skipped); an empty text when none exists.
QString newestExistingFile(const QStringList& candidates);

/// The longest common folder of `folders`, by whole components after cleaning; nothing when
/// there are none, they share no root or they mix absolute and relative paths.
std::optional<QString> commonFolder(const QStringList& folders);

}  // namespace voxmark::paths
