#pragma once
// Path operations of drag and drop and file loading: shortening for messages, dropped URL to
// local path, and the variant of a path under which it exists (including the extended-length
// variants on Windows). All free functions without state.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace voxmark::fs_locations {

/// Paths longer than `max_len` characters keep their head and tail around "...".
QString format_path_for_display(const QString& path, int max_len = 120);
/// Windows extended-length form ("\\?\", "\\?\UNC\"); unchanged on other platforms.
QString to_extended_path(const QString& path);
/// The variants of `path` tried by resolve_existing_path, without empties and duplicates.
QStringList _path_candidates(const QString& path);
/// The first candidate that exists, or nothing.
std::optional<QString> resolve_existing_path(const QString& path);
bool is_existing_file(const QString& path);
bool is_existing_dir(const QString& path);
std::optional<QString> normalize_existing_file_path(const QString& path);
std::optional<QString> normalize_existing_dir_path(const QString& path);
/// A dropped URL (or its text) as a local path; "" when no path can be formed.
QString url_to_local_path(const QUrl& url);
QString url_to_local_path(const QString& url);

using UrlItem = std::variant<QUrl, QString>;
/// The existing files of a drop, in drop order, or an empty list and a message for the user.
std::pair<QStringList, std::optional<QString>> extract_paths_from_urls(
    const std::vector<UrlItem>& urls);

/// Lexical normalisation of the platform's path rules (no file-system access).
QString normpath(const QString& path);
/// The path joined to the current working folder, then normalised.
QString abspath(const QString& path);

}  // namespace voxmark::fs_locations
