// Compressed data is read whatever its compression ratio: a blank TIFF page stored with ZSTD,
// LZMA, LERC or WebP expands far more than deflate ever does and is read exactly as libtiff
// decodes it; a blank 1-bit PNG holds over 8000 pixels a byte of the file; a MAT double array
// stored as bytes declares 8 times what it stores. What bounds a read is the memory its data
// needs, measured when the file is read; a TIFF page that cannot be decoded says which codec
// failed on which strip and why.

#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <matio.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "child_process.h"
#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

namespace test_fileio_bounds {

namespace {

/// How a test stack of mostly blank pages is stored.
struct Codec {
  const char* name;
  std::uint16_t compression;
  std::uint16_t bits = 8;
  std::uint16_t spp = 1;
  std::uint32_t tile = 0;     // tile edge; 0: one strip a page
  bool lossless = true;       // the pixels read back as written (else as libtiff decodes them)
  bool detects_damage = true; // bytes of 0xFF in a strip are a decode error, not other pixels
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kRows = 1024, kCols = 1024, kPages = 3;

/// Pages that are blank but for a small square whose value and place differ from page to page.
nd::Array blank_stack(const Codec& c) {
  const nd::DType dt = c.bits == 16 ? nd::DType::u16 : nd::DType::u8;
  nd::Shape shape{kPages, kRows, kCols};
  if (c.spp > 1) shape.push_back(c.spp);
  nd::Array a(dt, shape);
  std::memset(a.raw(), 0, a.nbytes());
  for (std::int64_t p = 0; p < kPages; ++p)
    for (std::int64_t y = 0; y < 16; ++y)
      for (std::int64_t x = 0; x < 16; ++x)
        for (std::int64_t s = 0; s < c.spp; ++s) {
          const std::int64_t i = ((p * kRows + 300 + 40 * p + y) * kCols + 500 + 40 * p + x) * c.spp + s;
          if (dt == nd::DType::u8) a.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(50 + 60 * p + s);
          else a.data<std::uint16_t>()[i] = static_cast<std::uint16_t>(1000 + 20000 * p + s);
        }
  return a;
}

/// Writes `a` with libtiff as `c` says; the bytes its pages' strips or tiles store are added up
/// in `stored`.
void write_stack(const QString& file, const Codec& c, const nd::Array& a, std::int64_t& stored) {
  TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  const std::size_t pixel = c.bits / 8 * c.spp;
  const auto* src = static_cast<const std::uint8_t*>(a.raw());
  for (std::uint32_t p = 0; p < kPages; ++p) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kCols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kRows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    if (c.compression == COMPRESSION_WEBP) TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1);
    const std::uint8_t* page = src + std::size_t(p) * kRows * kCols * pixel;
    if (c.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
      std::vector<std::uint8_t> tile(std::size_t(c.tile) * c.tile * pixel);
      for (std::uint32_t y0 = 0; y0 < kRows; y0 += c.tile)
        for (std::uint32_t x0 = 0; x0 < kCols; x0 += c.tile) {
          for (std::uint32_t y = 0; y < c.tile; ++y)
            std::memcpy(tile.data() + y * c.tile * pixel, page + ((y0 + y) * kCols + x0) * pixel, c.tile * pixel);
          ASSERT_GE(TIFFWriteTile(t, tile.data(), x0, y0, 0, 0), 0);
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRows);
      std::vector<std::uint8_t> strip(page, page + std::size_t(kRows) * kCols * pixel);
      ASSERT_GE(TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0) << c.name;
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
  t = TIFFOpen(file.toLocal8Bit().constData(), "r");
  ASSERT_NE(t, nullptr);
  stored = 0;
  do {
    std::uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(t, c.tile ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts));
    const std::uint32_t n = c.tile ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    for (std::uint32_t i = 0; i < n; ++i) stored += static_cast<std::int64_t>(counts[i]);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
}

/// Every page of `file` as libtiff itself decodes it, one after the other.
QByteArray libtiff_pages(const QString& file) {
  QByteArray out;
  TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "r");
  EXPECT_NE(t, nullptr);
  if (!t) return out;
  do {
    const tmsize_t size = TIFFIsTiled(t) ? TIFFTileSize(t) : TIFFStripSize(t);
    std::uint32_t w = 0, h = 0, tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    QByteArray page;
    if (!TIFFIsTiled(t)) {
      for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        QByteArray strip(size, '\0');
        const tmsize_t got = TIFFReadEncodedStrip(t, s, strip.data(), size);
        EXPECT_GE(got, 0);
        page += strip.left(got);
      }
    } else {
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
      const qsizetype pixel = size / (qsizetype(tw) * th);
      page.resize(qsizetype(w) * h * pixel);
      QByteArray tile(size, '\0');
      for (std::uint32_t y0 = 0; y0 < h; y0 += th)
        for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
          EXPECT_GE(TIFFReadTile(t, tile.data(), x0, y0, 0, 0), 0);
          for (std::uint32_t y = 0; y < th && y0 + y < h; ++y)
            std::memcpy(page.data() + ((y0 + y) * qsizetype(w) + x0) * pixel, tile.constData() + y * tw * pixel,
                        std::min(tw, w - x0) * pixel);
        }
    }
    out += page;
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return out;
}

// Every codec of the system's libtiff that stores whole-byte grey or RGB samples. Blank pages
// compress past 4096:1 with ZSTD, LZMA, LERC and WebP.
const Codec kCodecs[] = {
    {"deflate", COMPRESSION_ADOBE_DEFLATE},
    {"lzw_u16", COMPRESSION_LZW, 16, 1, 0, true, false},
    {"packbits", COMPRESSION_PACKBITS, 8, 1, 0, true, false},
    {"zstd", COMPRESSION_ZSTD},
    {"zstd_u16_tiled", COMPRESSION_ZSTD, 16, 1, 256},
    {"lzma_u16", COMPRESSION_LZMA, 16},
    {"jpeg", COMPRESSION_JPEG, 8, 1, 0, false, false},
    {"lerc_u16", COMPRESSION_LERC, 16, 1, 0, true, false},
    {"webp_rgb_lossless", COMPRESSION_WEBP, 8, 3, 0, true, false},
};

class TiffCodecs : public FileIOTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(TiffCodecs, MostlyBlankPagesReadAsLibtiffDecodesThem) {
  const Codec& c = GetParam();
  if (!TIFFIsCODECConfigured(c.compression)) GTEST_SKIP() << "libtiff is built without " << c.name;
  const nd::Array a = blank_stack(c);
  const QString file = path(QString(c.name) + ".tif");
  std::int64_t stored = 0;
  write_stack(file, c, a, stored);
  std::printf("%s: %lld bytes of pixels stored in %lld (%.0f:1)\n", c.name, static_cast<long long>(a.nbytes()),
              static_cast<long long>(stored), double(a.nbytes()) / double(stored));
  // A volume is grey: RGB pages are read as a stack only.
  for (const bool as_volume : c.spp == 1 ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
    SCOPED_TRACE(as_volume ? "load_volume_data" : "read_stack_image_file");
    const nd::Array got = as_volume ? *FileIO::load_volume_data(file) : FileIO::read_stack_image_file(file).stack;
    ASSERT_EQ(got.shape(), a.shape());
    if (c.lossless) {
      EXPECT_TRUE(got.equals(a));
    }
    EXPECT_EQ(QByteArray(static_cast<const char*>(got.raw()), static_cast<qsizetype>(got.nbytes())), libtiff_pages(file));
  }
  if (!c.detects_damage) return;
  // Page 1's first strip or tile overwritten with bytes that are no stream of its codec: the
  // error names the page, the codec and the codec's own reason.
  TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "r");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(TIFFSetDirectory(t, 1));
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  ASSERT_TRUE(TIFFGetField(t, c.tile ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets));
  ASSERT_TRUE(TIFFGetField(t, c.tile ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts));
  const std::string codec = TIFFFindCODEC(c.compression)->name;
  QByteArray b = bytes(file);
  b.replace(static_cast<qsizetype>(offsets[0]), static_cast<qsizetype>(counts[0]), QByteArray(counts[0], '\xff'));
  TIFFClose(t);
  put(file, b);
  const std::string at = "cannot read page 1 (" + codec + (c.tile ? " tile at row 0, column 0" : " strip 0 of 1") +
                         " is corrupt or truncated): ";
  expect_file_error([&] { FileIO::read_stack_image_file(file); }, {at.c_str()});
  expect_file_error([&] { FileIO::load_volume_data(file); }, {at.c_str()});
  try {
    FileIO::read_stack_image_file(file);
  } catch (const zolvix::FileIOError& e) {  // libtiff's reason follows, not an empty tail
    const std::string text = e.what();
    EXPECT_GT(text.size(), text.find(at) + at.size() + 5) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TiffCodecs, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileIOTest, TiffBlankLabelStacksInZstdAndLzmaAreRead) {
  // Kept in reproducers/ (gen_tiff_blank_stacks.c): label stacks of 4 pages of 1024 x 1024 at
  // more than 4096:1, once refused as "truncated or corrupt".
  const QString dir = QStringLiteral(VOXMARK_REPRODUCERS_DIR "/");
  for (const char* name : {"tiff-zstd-blank-label-stack.tif", "tiff-lzma-blank-label-stack.tif"}) {
    SCOPED_TRACE(name);
    const auto image = FileIO::read_stack_image_file(dir + name);
    ASSERT_EQ(image.stack.shape(), (nd::Shape{4, 1024, 1024}));
    EXPECT_EQ(QByteArray(static_cast<const char*>(image.stack.raw()), static_cast<qsizetype>(image.stack.nbytes())),
              libtiff_pages(dir + name));
    // Page p holds an 8 x 8 square of label p + 1 at row 100 + 50 p, column 200 + 30 p.
    std::int64_t labelled = 0;
    for (std::int64_t i = 0; i < image.stack.size(); ++i) labelled += image.stack.data<std::uint8_t>()[i] != 0;
    EXPECT_EQ(labelled, 4 * 64);
    EXPECT_EQ(image.stack.get_i64((3 * 1024 + 250) * 1024 + 290), 4);
    const auto maps = FileIO::read_label_map(dir + name);
    ASSERT_TRUE(maps.maps);
  }
}

/// A one-page TIFF whose directory declares `rows` x `cols` 8-bit pixels in one strip of 64
/// bytes stored as `compression`.
void write_declared_page(const QString& file, std::uint16_t compression, std::uint32_t rows, std::uint32_t cols) {
  TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::vector<std::uint8_t> junk(64, 0x5A);
    ASSERT_GE(TIFFWriteRawStrip(t, 0, junk.data(), static_cast<tmsize_t>(junk.size())), 0);
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

TEST_F(FileIOTest, TiffPagesDeclaringMorePixelsThanMemoryAreRefusedBeforeAllocation) {
  // A few hundred bytes that declare a petabyte of compressed pixels (a page of 2^30 x 2^20):
  // refused from the directory alone, naming what the pixels would need and the memory there
  // is. An uncompressed page is still held to the bytes it stores. (A stack whose pages pass
  // the bound together is refused in TiffStackIsBoundedByTheMemoryLimitInForceWhenItIsRead.)
  const struct {
    const char* name;
    std::uint16_t compression;
    std::uint32_t rows, cols;
    std::vector<const char*> problem;
  } cases[] = {
      {"zstd.tif", COMPRESSION_ZSTD, 1u << 20, 1u << 30,
       {"needs 1125899906842624 bytes for the pixels of its page 0, more than the", "bytes of memory available"}},
      {"lzma.tif", COMPRESSION_LZMA, 1u << 20, 1u << 30, {"needs 1125899906842624 bytes", "memory available"}},
      {"deflate.tif", COMPRESSION_ADOBE_DEFLATE, 1u << 20, 1u << 30, {"needs 1125899906842624 bytes"}},
      {"none.tif", COMPRESSION_NONE, 1u << 20, 1u << 30, {"truncated", "page 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_declared_page(path(c.name), c.compression, c.rows, c.cols);
    ASSERT_LT(bytes(path(c.name)).size(), 4096);
    std::vector<const char*> parts{c.name};
    parts.insert(parts.end(), c.problem.begin(), c.problem.end());
    try {
      FileIO::read_stack_image_file(path(c.name));
      ADD_FAILURE() << "read";
    } catch (const zolvix::FileIOError& e) {
      for (const char* p : parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
    }
  }
}

/// Sets memory_available_cap for the life of the object.
struct MemoryCap {
  explicit MemoryCap(std::int64_t bytes) : old(zolvix::fileio::memory_available_cap.exchange(bytes)) {}
  ~MemoryCap() { zolvix::fileio::memory_available_cap.store(old); }
  std::int64_t old;
};

TEST_F(FileIOTest, TiffTilesDeclaringMoreThanMemoryAreRefusedBeforeAllocation) {
  // A 16 x 16 page whose tile tags declare one tile of 32768 x 32768 (1 GiB): the reader holds
  // a whole tile to decode into, so the tile, not only the page, must fit in memory.
  const QString file = path("huge-tile.tif");
  TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 32768);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 32768);
  std::vector<std::uint8_t> junk(64, 0x5A);
  ASSERT_GE(TIFFWriteRawTile(t, 0, junk.data(), static_cast<tmsize_t>(junk.size())), 0);
  ASSERT_TRUE(TIFFWriteDirectory(t));
  TIFFClose(t);
  const MemoryCap cap(std::int64_t(64) << 20);
  expect_file_error([&] { FileIO::read_stack_image_file(file); },
                    {"huge-tile.tif", "needs", "a tile of 1073741824 bytes", "67108864 bytes of memory available"});
}

TEST_F(FileIOTest, ControlGroupLimitsAreReadAlongTheWholePath) {
  // A mount of control groups made in a folder: the limit of a group above the process's own
  // bounds it too, "max" and missing or unreadable files are no limit, and a path the mount does
  // not show (from outside a container) is walked up to what it does show.
  const std::string root = path("cg").toStdString();
  auto file = [&](const std::string& rel, const char* text) {
    QDir().mkpath(QString::fromStdString(root + rel.substr(0, rel.find_last_of('/'))));
    put(QString::fromStdString(root + rel), QByteArray(text));
  };
  file("/memory.max", "max\n");
  file("/user.slice/memory.max", "1000000\n");
  file("/user.slice/memory.current", "400000\n");
  file("/user.slice/app.scope/memory.max", "max\n");
  file("/user.slice/app.scope/memory.current", "300000\n");
  file("/tight/memory.max", "5000\n");
  file("/tight/memory.current", "9000\n");
  file("/memory/memory.limit_in_bytes", "9223372036854771712\n");
  file("/memory/memory.usage_in_bytes", "1000\n");
  file("/memory/box/memory.limit_in_bytes", "800000\n");
  file("/memory/box/memory.usage_in_bytes", "100000\n");
  constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* self;
    std::int64_t headroom;
  } cases[] = {
      {"0::/user.slice/app.scope\n", 600000},       // the parent's limit
      {"0::/user.slice/app.scope/gone\n", 600000},  // a group the mount does not show
      {"0::/\n", none},                              // "max" at the top
      {"0::/tight\n", 0},                            // over its limit: nothing left
      {"12:pids:/x\n4:cpu,memory:/box/inner\n1:name=systemd:/\n", 700000},
      {"4:memory:/elsewhere/deep\n", 9223372036854771712 - 1000},
      {"", none},
      {"garbage without colons\n0:memory\n", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self);
    EXPECT_EQ(zolvix::fileio::cgroup_memory_headroom(root, c.self), c.headroom);
  }
  EXPECT_EQ(zolvix::fileio::cgroup_memory_headroom(root + "/nowhere", "0::/a\n"), none);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(FileIOTest, TiffStackIsBoundedByTheMemoryLimitInForceWhenItIsRead) {
  // 8 blank ZSTD pages of 16 MiB (a few KiB in the file) read whole; in a child whose address
  // space may grow by only 40 MiB more, the same file is refused at the page whose pixels would
  // pass that limit, before anything is allocated.
  const QString file = path("large.tif");
  {
    TIFF* t = TIFFOpen(file.toLocal8Bit().constData(), "w");
    ASSERT_NE(t, nullptr);
    std::vector<std::uint8_t> page(std::size_t(4096) * 4096, 0);
    for (int p = 0; p < 8; ++p) {
      page[std::size_t(p) * 4096 + 7] = static_cast<std::uint8_t>(p + 1);
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4096);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4096);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4096);
      ASSERT_GE(TIFFWriteEncodedStrip(t, 0, page.data(), static_cast<tmsize_t>(page.size())), 0);
      ASSERT_TRUE(TIFFWriteDirectory(t));
      page[std::size_t(p) * 4096 + 7] = 0;
    }
    TIFFClose(t);
  }
  ASSERT_LT(bytes(file).size(), 64 * 1024);
  const nd::Array whole = FileIO::read_stack_image_file(file).stack;
  ASSERT_EQ(whole.shape(), (nd::Shape{8, 4096, 4096}));
  for (std::int64_t p = 0; p < 8; ++p) EXPECT_EQ(whole.get_i64(p * 4096 * 4096 + p * 4096 + 7), p + 1);

  const ChildRun run = run_in_child(
      [&]() -> std::string {
        long long vm_kb = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoll(line.substr(7));
        rlimit rl{};
        ::getrlimit(RLIMIT_AS, &rl);
        rl.rlim_cur = static_cast<rlim_t>(vm_kb) * 1024 + (40u << 20);
        if (vm_kb <= 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) return "no limit";
        try {
          FileIO::read_stack_image_file(file);
          return "read";
        } catch (const zolvix::FileIOError& e) {
          return e.what();
        } catch (const std::exception& e) {
          return std::string("other error: ") + e.what();
        }
      },
      ChildExit::immediate);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << child_ending(run.wait_status);
  const std::string& text = run.sent;
  if (text == "no limit") GTEST_SKIP() << "no address-space limit can be set here";
  EXPECT_NE(text.find("large.tif"), std::string::npos) << text;
  EXPECT_NE(text.find("reading it needs"), std::string::npos) << text;
  EXPECT_NE(text.find(" pages, more than the"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes of memory available"), std::string::npos) << text;
  EXPECT_EQ(text.find("pixels of its 8 pages"), std::string::npos) << "refused only after the last page: " << text;
}
#endif

TEST_F(FileIOTest, BlankOneBitPngIsRead) {
  // 8192 x 4096 pixels of 1 bit, all 0: about 4 KiB deflated, over 8000 pixels a byte of the
  // file. It was refused as declaring "far more than the file can hold".
  QImage mono(8192, 4096, QImage::Format_Mono);
  mono.fill(0);
  mono.setPixel(100, 200, 1);
  const QString file = path("mono.png");
  ASSERT_TRUE(mono.save(file, "PNG"));
  ASSERT_GT(8192.0 * 4096 / static_cast<double>(bytes(file).size()), 4096.0);
  const auto grey = FileIO::read_image_file(file, "gray");
  ASSERT_TRUE(grey);
  ASSERT_EQ(grey->shape(), (nd::Shape{4096, 8192}));
  std::int64_t lit = 0;
  for (std::int64_t i = 0; i < grey->size(); ++i) lit += grey->data<std::uint8_t>()[i] != grey->data<std::uint8_t>()[0];
  EXPECT_EQ(lit, 1);
  EXPECT_NE(grey->get_i64(200 * 8192 + 100), grey->get_i64(0));
}

TEST_F(FileIOTest, MatDoublesStoredAsBytesAreRead) {
  // A 1000 x 1000 double array whose values are stored as uint8 (as MAT writers store doubles
  // that are small integers), uncompressed and compressed: 8 MB declared in 1 MB of the file, or
  // in 1 KiB at 8000:1.
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    const QString file = path(compressed ? "z.mat" : "plain.mat");
    std::vector<std::uint8_t> values(1000 * 1000, 0);
    values[5] = 7;
    values[999999] = 255;
    std::size_t dims[2] = {1000, 1000};
    mat_t* m = Mat_CreateVer(file.toLocal8Bit().constData(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(m, nullptr);
    matvar_t* v = Mat_VarCreate("v", MAT_C_DOUBLE, MAT_T_UINT8, 2, dims, values.data(), MAT_F_DONT_COPY_DATA);
    ASSERT_EQ(Mat_VarWrite(m, v, compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(v);
    Mat_Close(m);
    const auto dict = FileIO::read_mat_file(file);
    ASSERT_TRUE(dict);
    const nd::Array a = dict->at("v").as_array();
    EXPECT_EQ(a.dtype(), nd::DType::f64);
    ASSERT_EQ(a.size(), 1000 * 1000);
    double sum = 0;
    for (std::int64_t i = 0; i < a.size(); ++i) sum += a.data<double>()[i];
    EXPECT_EQ(sum, 7 + 255);
  }
}

TEST_F(FileIOTest, MatCompressedVariablesMustFitInMemoryTogether) {
  // Three compressed variables of 8 MB each (a few KiB in the file) under a memory cap of
  // 20 MiB: each alone fits, all three do not, and the reader keeps every variable it reads.
  const QString file = path("three.mat");
  std::vector<double> values(1000 * 1000, 0.0);
  std::size_t dims[2] = {1000, 1000};
  mat_t* m = Mat_CreateVer(file.toLocal8Bit().constData(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(m, nullptr);
  for (const char* name : {"a", "b", "c"}) {
    matvar_t* v = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values.data(), MAT_F_DONT_COPY_DATA);
    ASSERT_EQ(Mat_VarWrite(m, v, MAT_COMPRESSION_ZLIB), 0);
    Mat_VarFree(v);
  }
  Mat_Close(m);
  ASSERT_LT(bytes(file).size(), 256 * 1024);
  {
    const MemoryCap cap(std::int64_t(20) << 20);
    expect_file_error([&] { FileIO::read_mat_file(file); },
                      {"three.mat", "needs 24000000 bytes for variable \"c\" and the 2 compressed variables before it",
                       "20971520 bytes of memory available"});
  }
  const auto dict = FileIO::read_mat_file(file);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->size(), 3u);
}

}  // namespace

}  // namespace test_fileio_bounds
