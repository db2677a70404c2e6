#pragma once
// Shared by the reader fuzz targets: each input is stored as a file of the reader's kind in the
// temporary folder (one file per process and target) and read; the reader must give a value or
// a FileIOError. A crash, a sanitizer report, a hang or a large allocation is a fault.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"
#include "zolvix_ext_voxmark/core/curves.h"

namespace voxmark_fuzz {

/// Compressed data is bounded by the memory a read needs (no ratio bounds a TIFF page in ZSTD):
/// a file that declares more than a quarter of the allocation limit of the runs
/// (-rss_limit_mb=2048) is refused as a machine with that much memory would refuse it, an
/// answer and not a fault. Conversions after a read (colour modes, a volume) make copies.
inline const bool kReadsBoundedBelowTheAllocationLimit =
    (zolvix::fileio::memory_available_cap.store(std::int64_t(512) << 20), true);

/// "<temp>/voxmark-fuzz-<target>-<pid><suffix>".
inline QString input_path(const char* target, const QString& suffix) {
  return QDir::temp().filePath(QStringLiteral("voxmark-fuzz-%1-%2%3")
                                   .arg(QLatin1String(target))
                                   .arg(static_cast<qint64>(getpid()))
                                   .arg(suffix));
}

inline bool store(const QString& path, const std::uint8_t* data, std::size_t size) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size);
}

template <class F> void read_or_file_error(F&& read) {
  try {
    read();
  } catch (const zolvix::FileIOError&) {
  }
}

/// What the workbench does with a curve file's value after reading it: resolve and check the
/// set against a volume, then take every layer as a boundary with offsets. Documented errors
/// of these steps (nd::ValueError, nd::ArrayError) are answers, not faults.
inline void use_curves(const nd::Value& value) {
  namespace core = voxmark::core;
  try {
    const auto set = core::_resolveCurveData(value);
    if (!set) return;
    (void)core::load_curve_data_for_volume(value, nd::Shape{2, 16, 4});
    const nd::Dict* curves = core::_curves_dict(set);
    if (!curves) return;
    const auto numbered = core::_numberic_curve_names(curves->keys());
    for (const auto& [name, layer] : *curves) {
      for (const std::int64_t offset : {std::int64_t(-7), std::int64_t(0), std::int64_t(1) << 40}) {
        try {
          (void)core::_getBoundaryFromControls(curves, numbered, "upper", core::BoundaryControls{name, offset, name, 0});
        } catch (const nd::ValueError&) {
        } catch (const nd::ArrayError&) {
        }
      }
    }
  } catch (const nd::ValueError&) {
  } catch (const nd::ArrayError&) {
  }
}

}  // namespace voxmark_fuzz
