/*
 * Turns paths and dropped URLs into spellings of files and folders that exist on disk. A path is
 * expanded into candidates (as given, normalized and, on Windows, absolute and extended-length),
 * and the first that exists is the answer; the file and folder checks then test its kind. Dropped
 * items are first converted from URL to local path and then go through the same lookup, ending in
 * either a list of files or one message for the user. No state is kept, but relative paths depend
 * on the current directory at the time of the call.
 */
#include "zolvix_ext_voxmark/utils/fs_locations.h"

#include <QDir>
#include <QFileInfo>

namespace voxmark::fs_locations {

namespace {
// A constant instead of conditional blocks lets the Windows and POSIX branches both compile on
// every platform; just one of them runs.
constexpr bool kWindows =
#ifdef Q_OS_WIN
    true;
#else
    false;
#endif

const QString kMarker = QStringLiteral("...");
const QString kExtPrefix = QStringLiteral("\\\\?\\");
const QString kExtUncPrefix = QStringLiteral("\\\\?\\UNC\\");
const QString kUncStart = QStringLiteral("\\\\");
constexpr int kWindowsLongPath = 260;

// Code-point length and slicing (a QString counts UTF-16 units).
int cp_len(const QString& s) { return static_cast<int>(s.toUcs4().size()); }
// Cuts by code points, so a character stored as a surrogate pair is never split. `from` is clamped
// to the length, and a negative or too large `n` means up to the end.
QString cp_mid(const QString& s, int from, int n) {
  const QList<uint> u = s.toUcs4();
  const int len = static_cast<int>(u.size());
  if (from > len) from = len;
  if (n < 0 || from + n > len) n = len - from;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(u.constData() + from), n);
}

// Windows rules of normpath: both separators, drive and UNC prefixes kept.
QString normpath_windows(const QString& path) {
  QString p = path;
  p.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (p.startsWith(kExtPrefix)) return p;  // extended paths are taken literally
  QString prefix;
  if (p.startsWith(kUncStart)) {
    // \\server\share is the prefix of a network path
    const int a = p.indexOf(QLatin1Char('\\'), 2);
    // `b` is the separator after the share name. "\\server\share\a\..\b" splits into the prefix
    // "\\server\share" and the rest "\a\..\b", giving "\\server\share\b"; the prefix is kept out
    // of the loop so that ".." cannot remove the server or share.
    const int b = a < 0 ? -1 : p.indexOf(QLatin1Char('\\'), a + 1);
    prefix = b < 0 ? p : p.left(b);
    p = b < 0 ? QString() : p.mid(b);
  } else if (p.size() >= 2 && p[1] == QLatin1Char(':')) {
    prefix = p.left(2);
    p = p.mid(2);
  }
  // A drive without a separator stays relative to that drive: "C:a" remains "C:a", while
  // "C:/a/../b" becomes "C:\b".
  const bool rooted = p.startsWith(QLatin1Char('\\'));
  if (rooted) prefix += QLatin1Char('\\');
  QStringList out;
  for (const QString& c : p.split(QLatin1Char('\\'))) {
    if (c.isEmpty() || c == QLatin1String(".")) continue;
    // A ".." removes the name before it. With no name left it is dropped in a rooted path and kept
    // in a relative one: "a\..\..\b" gives "..\b".
    if (c == QLatin1String("..")) {
      if (!out.isEmpty() && out.last() != QLatin1String("..")) {
        out.removeLast();
        continue;
      }
      if (rooted) continue;
    }
    out << c;
  }
  const QString r = prefix + out.join(QLatin1Char('\\'));
  return r.isEmpty() ? QStringLiteral(".") : r;
}

// POSIX rules: repeated separators and "." removed, "name/.." pairs removed, trailing
// separators dropped; exactly two leading slashes are kept as they are.
QString normpath_posix(const QString& path) {
  if (path.isEmpty()) return QStringLiteral(".");
  int initial = path.startsWith(QLatin1Char('/')) ? 1 : 0;
  if (initial && path.startsWith(QLatin1String("//")) && !path.startsWith(QLatin1String("///")))
    initial = 2;
  QStringList out;
  for (const QString& c : path.split(QLatin1Char('/'))) {
    if (c.isEmpty() || c == QLatin1String(".")) continue;
    // A ".." is kept when a relative path has nothing left to remove or when it follows another
    // kept "..": "a/../../b" gives "../b". In a rooted path with nothing left neither branch
    // applies and it vanishes, so "/../a" gives "/a".
    if (c != QLatin1String("..") || (!initial && out.isEmpty()) ||
        (!out.isEmpty() && out.last() == QLatin1String(".."))) {
      out << c;
    } else if (!out.isEmpty()) {
      out.removeLast();
    }
  }
  QString r = out.join(QLatin1Char('/'));
  if (initial) r = QString(initial, QLatin1Char('/')) + r;
  return r.isEmpty() ? QStringLiteral(".") : r;
}

// Python-style unquote: %XX bytes decoded as UTF-8 (invalid sequences become U+FFFD),
// malformed escapes kept, '+' kept.
QString percent_decode(const QString& text) {
  const QByteArray in = text.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Works on bytes, so that a character spread over several escapes is joined before decoding:
  // "%C3%A9" gives two bytes and then one "é". A cut-off escape such as the end of "100%" is
  // copied as it is.
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.append(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      // The loop's own increment skips the third character of the escape.
      i += 2;
    } else {
      out.append(in[i]);
    }
  }
  return QString::fromUtf8(out);  // invalid sequences become U+FFFD
}

enum class Kind { Any, File, Dir };
bool test_kind(const QString& p, Kind kind) {
  const QFileInfo fi(p);  // follows symbolic links: a dangling link does not exist
  switch (kind) {
    case Kind::Any: return fi.exists();
    case Kind::File: return fi.isFile();
    case Kind::Dir: return fi.isDir();
  }
  return false;
}

// The kind is tested only on the first candidate that exists; later candidates are not tried when
// it is of the wrong kind.
std::optional<QString> normalize_existing(const QString& path, Kind kind) {
  const auto r = resolve_existing_path(path);
  if (!r) return std::nullopt;
  if (test_kind(*r, kind)) return r;
  return std::nullopt;
}
}  // namespace

QString normpath(const QString& path) {
  return kWindows ? normpath_windows(path) : normpath_posix(path);
}

QString abspath(const QString& path) {
  // filePath returns an absolute path unchanged and joins a relative one to the current directory.
  return normpath(QDir::current().filePath(path));
}

QString format_path_for_display(const QString& path, int max_len) {
  const int len = cp_len(path);
  if (len <= max_len) return path;
  // Below 4 the head length would turn negative, so just as much of the marker as fits is
  // returned.
  if (max_len < 4) return kMarker.left(std::max(0, max_len));  // callers always use 120
  // The parts add up to max_len: for 120 the head is 58 and the tail 120 - 58 - 3 = 59. The tail
  // gets the larger share, which favours the file name.
  const int head = max_len / 2 - 2;
  const int tail = max_len - head - 3;
  return cp_mid(path, 0, head) + kMarker + cp_mid(path, len - tail, tail);
}

QString to_extended_path(const QString& path) {
  if (path.isEmpty() || !kWindows) return path;
  const QString norm = normpath(path);
  // The order matters, since an extended path also starts with two backslashes and would otherwise
  // be taken for a network path. For the latter mid(2) drops those two: "\\server\share\a" becomes
  // "\\?\UNC\server\share\a".
  if (norm.startsWith(kExtPrefix)) return norm;
  if (norm.startsWith(kUncStart)) return kExtUncPrefix + norm.mid(2);
  // Windows does not resolve relative parts behind this prefix, so the path has to be made
  // absolute first.
  return kExtPrefix + abspath(norm);
}

QStringList _path_candidates(const QString& path) {
  if (path.isEmpty()) return {};
  // The given spelling comes first. normpath removes "name/.." by text alone, which can lead
  // elsewhere when the name is a symbolic link, so its result is only a fallback.
  QStringList raw{path, normpath(path)};
  if (kWindows) {
    const QString abs = abspath(path);
    raw << abs << to_extended_path(path) << to_extended_path(abs);
  }
  QStringList out;
  // Dropping duplicates avoids asking the disk twice: on POSIX "/a/b" leaves one candidate and
  // "/a//b" two.
  for (const QString& c : raw)
    if (!c.isEmpty() && !out.contains(c)) out << c;
  return out;
}

std::optional<QString> resolve_existing_path(const QString& path) {
  for (const QString& c : _path_candidates(path))
    if (test_kind(c, Kind::Any)) return c;
  return std::nullopt;
}

bool is_existing_file(const QString& path) {
  if (path.isEmpty()) return false;
  const auto r = resolve_existing_path(path);
  return r && test_kind(*r, Kind::File);
}

bool is_existing_dir(const QString& path) {
  if (path.isEmpty()) return false;
  const auto r = resolve_existing_path(path);
  return r && test_kind(*r, Kind::Dir);
}

std::optional<QString> normalize_existing_file_path(const QString& path) {
  return normalize_existing(path, Kind::File);
}

std::optional<QString> normalize_existing_dir_path(const QString& path) {
  return normalize_existing(path, Kind::Dir);
}

QString url_to_local_path(const QUrl& url) {
  QString local;
  if (url.isLocalFile() || url.scheme().isEmpty() || url.scheme() == QLatin1String("file"))
    local = url.toLocalFile();
  // toLocalFile gives nothing for a URL without the file scheme, so text such as a bare path
  // arrives here and is percent-decoded by hand.
  if (local.isEmpty()) {
    const QString decoded = percent_decode(url.toString());
    if (decoded.startsWith(QLatin1String("file:///")))
      local = decoded.mid(8);
    else if (decoded.startsWith(QLatin1String("file://")))
      local = decoded.mid(7);
    else
      local = decoded;
  }
  // A file URL can leave a slash before the drive: "/C:/a" becomes "C:/a".
  if (kWindows && local.startsWith(QLatin1Char('/')) && local.size() >= 3 &&
      local[2] == QLatin1Char(':'))
    local = local.mid(1);
  // Has to come before normpath, which would turn an empty path into "." and so into the current
  // directory.
  if (local.isEmpty()) return QString();
  return normpath(local);
}

QString url_to_local_path(const QString& url) { return url_to_local_path(QUrl(url)); }

std::pair<QStringList, std::optional<QString>> extract_paths_from_urls(
    const std::vector<UrlItem>& urls) {
  QStringList files, failed;
  for (const UrlItem& item : urls) {
    const QString local = std::visit([](const auto& u) { return url_to_local_path(u); }, item);
    // An item with no local path is recorded by its original text, so that the message can still
    // name it.
    if (local.isEmpty()) {
      failed << std::visit(
          [](const auto& u) -> QString {
            if constexpr (std::is_same_v<std::decay_t<decltype(u)>, QUrl>)
              return u.toString();
            else
              return u;
          },
          item);
      continue;
    }
    // A folder fails here as well, since only files are accepted.
    if (const auto f = normalize_existing_file_path(local))
      files << *f;
    else
      failed << local;
  }
  // One usable file is enough: the items that failed are then left out without a message.
  if (!files.isEmpty()) return {files, std::nullopt};
  // Each item lands in one of the two lists, so both are empty only when `urls` was empty.
  if (failed.isEmpty())
    return {{}, QStringLiteral("No valid file paths were found in the dropped data.")};
  const QString shown = format_path_for_display(failed.first());
  if (kWindows) {
    for (const QString& f : failed)
      if (cp_len(f) >= kWindowsLongPath)
        return {{},
                QStringLiteral("Could not access the dropped file because the path is too long "
                               "for Windows.\n\nPath: ") +
                    shown +
                    QStringLiteral("\n\nTry moving the file closer to the drive root, enabling "
                                   "Windows long path support, or loading it with File > Open "
                                   "instead.")};
  }
  return {{},
          QStringLiteral("Could not access the dropped file.\n\nPath: ") + shown +
              QStringLiteral("\n\nThe file may have been moved, deleted, or is not readable.")};
}

}  // namespace voxmark::fs_locations
