// libFuzzer target for the DICOM reader: any bytes, stored as a ".dcm" file, must read as an
// image (or as nothing) or give a FileIOError. A crash, a failed assertion inside GDCM, a stack
// overflow, a hang or a large allocation is a fault of the reader.

#include <unistd.h>

#include <cstdlib>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

namespace {

const QString& input_path() {
  static const QString path =
      QDir::temp().filePath(QStringLiteral("voxmark-fuzz-dicom-%1.dcm").arg(static_cast<qint64>(getpid())));
  return path;
}

template <class F> void expect_read_or_file_error(F&& read) {
  try {
    read();
  } catch (const zolvix::FileIOError&) {
  }
}

}  // namespace

// GDCM and the codec libraries it calls leak their decoder state on some corrupt streams (its
// JPEG-LS and 16-bit JPEG decoders, OpenJPEG); those leaks are the libraries', not the reader's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgdcm\nleak:libopenjp2.so\nleak:libCharLS.so\n";
}

// JPEG-LS and JPEG 2000 frames may expand without a ratio limit, so the reader bounds the image
// by the memory the machine can give; here that is what libFuzzer's allocation limit
// (-rss_limit_mb=2048) leaves beside GDCM's own copies of the pixels.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolvix::fileio::memory_available_cap.store(std::int64_t(512) << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString& path = input_path();
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  expect_read_or_file_error([&] { zolvix::FileIO::read_dicom_file(path, true); });
  expect_read_or_file_error([&] { zolvix::FileIO::read_curve_dicom_file(path); });
  return 0;
}
