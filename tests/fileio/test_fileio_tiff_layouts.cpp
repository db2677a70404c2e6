// TIFF stacks in the layouts other programs write: uncompressed pages (read straight from the
// file into the array) in one strip or many, strips stored out of order or padded, big-endian
// and bit-reversed data, compressed and tiled pages (read through libtiff), stacks that mix
// them, 8 and 16 bits; and the same files cut short, which give a clear error. Stacks whose
// pages differ in their tags (grey white or black, colour kinds, samples, colour tables) are
// read page by page as tifffile reads them or refused; a file renamed over the path while it
// is read does not mix into the read.

#include <tiffio.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryFile>
#include <QtEndian>
#include <cstdio>
#include <functional>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_tiff_layouts {

namespace {

/// How a test stack is stored.
struct Layout {
  const char* name;
  nd::DType dtype;  // u8 or u16
  nd::Shape shape;  // pages, rows, cols
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t rows_per_strip = 0;  // 0: the whole page in one strip
  std::uint32_t tile = 0;            // tile edge (a multiple of 16); 0: strips
  const char* mode = "w";            // "wb": big-endian
  std::uint16_t fill = FILLORDER_MSB2LSB;
  bool reversed = false;             // the last strip of a page is stored first
  std::int64_t pad = 0;              // bytes stored after each strip's rows (uncompressed only)
  std::uint16_t odd_pages = 0;       // the compression of pages 1, 3, ... when not 0
};

// Test listings and failures name the layout instead of dumping the struct's bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

/// Values that differ in both bytes of a 16-bit sample and from page to page.
nd::Array stack_of(const Layout& l) {
  nd::Array a(l.dtype, l.shape);
  for (std::int64_t i = 0; i < a.size(); ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761u;
    if (l.dtype == nd::DType::u8) a.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(v >> 24);
    else a.data<std::uint16_t>()[i] = static_cast<std::uint16_t>(v >> 16);
  }
  return a;
}

void write_layout(const QString& path, const Layout& l, const nd::Array& a) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), l.mode);
  ASSERT_NE(t, nullptr);
  const auto pages = static_cast<std::uint32_t>(l.shape[0]);
  const auto h = static_cast<std::uint32_t>(l.shape[1]), w = static_cast<std::uint32_t>(l.shape[2]);
  const std::size_t item = nd::itemsize(l.dtype);
  const std::size_t row = w * item;
  for (std::uint32_t p = 0; p < pages; ++p) {
    const std::uint16_t compression = (p % 2 == 1 && l.odd_pages) ? l.odd_pages : l.compression;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(item * 8));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_FILLORDER, l.fill);
    const auto* page = static_cast<const std::uint8_t*>(a.raw()) + p * h * row;
    if (l.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, l.tile);
      std::vector<std::uint8_t> tile(l.tile * l.tile * item);
      for (std::uint32_t y0 = 0; y0 < h; y0 += l.tile)
        for (std::uint32_t x0 = 0; x0 < w; x0 += l.tile) {
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t y = 0; y < l.tile && y0 + y < h; ++y)
            std::memcpy(tile.data() + y * l.tile * item, page + (y0 + y) * row + x0 * item,
                        std::min(l.tile, w - x0) * item);
          ASSERT_GE(TIFFWriteTile(t, tile.data(), x0, y0, 0, 0), 0);
        }
    } else {
      const std::uint32_t rps = l.rows_per_strip ? l.rows_per_strip : h;
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
      const std::uint32_t strips = (h + rps - 1) / rps;
      for (std::uint32_t k = 0; k < strips; ++k) {
        const std::uint32_t s = l.reversed ? strips - 1 - k : k;
        const std::uint32_t rows = std::min(rps, h - s * rps);
        // libtiff swaps and bit-reverses the buffer it is given in place: a copy each time.
        std::vector<std::uint8_t> data(page + s * rps * row, page + (s * rps + rows) * row);
        if (l.pad) {
          data.resize(data.size() + static_cast<std::size_t>(l.pad), 0xEE);
          ASSERT_GE(TIFFWriteRawStrip(t, s, data.data(), static_cast<tmsize_t>(data.size())), 0);
        } else {
          ASSERT_GE(TIFFWriteEncodedStrip(t, s, data.data(), static_cast<tmsize_t>(data.size())), 0);
        }
      }
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

const Layout kLayouts[] = {
    {"u8_one_strip", nd::DType::u8, {3, 23, 37}},
    {"u8_strips_of_3_rows", nd::DType::u8, {3, 23, 37}, COMPRESSION_NONE, 3},
    {"u16_strips_of_4_rows", nd::DType::u16, {3, 23, 37}, COMPRESSION_NONE, 4},
    {"u16_one_page", nd::DType::u16, {1, 23, 37}, COMPRESSION_NONE, 5},
    {"u8_strips_stored_last_first", nd::DType::u8, {3, 23, 37}, COMPRESSION_NONE, 5, 0, "w", FILLORDER_MSB2LSB, true},
    {"u16_padded_strips", nd::DType::u16, {2, 23, 37}, COMPRESSION_NONE, 6, 0, "w", FILLORDER_MSB2LSB, false, 10},
    {"u16_big_endian", nd::DType::u16, {3, 23, 37}, COMPRESSION_NONE, 4, 0, "wb"},
    {"u8_big_endian", nd::DType::u8, {2, 23, 37}, COMPRESSION_NONE, 4, 0, "wb"},
    {"u8_bits_reversed", nd::DType::u8, {2, 23, 37}, COMPRESSION_NONE, 4, 0, "w", FILLORDER_LSB2MSB},
    {"u8_lzw", nd::DType::u8, {3, 23, 37}, COMPRESSION_LZW, 4},
    {"u16_deflate", nd::DType::u16, {3, 23, 37}, COMPRESSION_ADOBE_DEFLATE, 7},
    {"u8_tiled", nd::DType::u8, {3, 23, 37}, COMPRESSION_NONE, 0, 16},
    {"u16_tiled_lzw", nd::DType::u16, {2, 40, 37}, COMPRESSION_LZW, 0, 16},
    {"u16_plain_and_lzw_pages", nd::DType::u16, {4, 23, 37}, COMPRESSION_NONE, 4, 0, "w", FILLORDER_MSB2LSB, false, 0,
     COMPRESSION_LZW},
    // So many small pages that the reader leaves them to libtiff part-way through the stack.
    {"u8_many_small_pages", nd::DType::u8, {1500, 2, 3}},
    // Large enough for several threads and for pages read in more than one piece.
    {"u16_large_pages", nd::DType::u16, {3, 1100, 1024}, COMPRESSION_NONE, 300},
    {"u8_large_one_strip_pages", nd::DType::u8, {2, 2100, 2048}},
};

/// The pages of a file as tifffile reads them, one by one: each page's photometric
/// interpretation and its samples as stored (tifffile converts neither white-is-zero grey nor
/// anything else), in this machine's byte order.
struct ReferencePages {
  std::vector<int> photometric;
  std::vector<QByteArray> samples;
};

ReferencePages tifffile_pages(const QString& file) {
  ReferencePages out;
  QTemporaryFile dump_file;  // the pages' samples, one after the other
  EXPECT_TRUE(dump_file.open());
  const QString dump = dump_file.fileName();
  QProcess py;
  py.start("/usr/bin/python3",
           {"-c",
            "import sys, tifffile, numpy\n"
            "with tifffile.TiffFile(sys.argv[1]) as tif, open(sys.argv[2], 'wb') as out:\n"
            "    for page in tif.pages:\n"
            "        a = page.asarray()\n"
            "        b = numpy.ascontiguousarray(a, dtype=a.dtype.newbyteorder('=')).tobytes()\n"
            "        out.write(b)\n"
            "        print(int(page.photometric), len(b))\n",
            file, dump});
  EXPECT_TRUE(py.waitForFinished(120000));
  EXPECT_EQ(py.exitCode(), 0) << "tifffile (python3-tifffile, installed by scripts/install-deps.sh) failed on "
                              << file.toStdString() << ": " << py.readAllStandardError().toStdString();
  QFile f(dump);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : py.readAllStandardOutput().split('\n')) {
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 2) continue;
    out.photometric.push_back(words[0].toInt());
    out.samples.push_back(f.read(words[1].toLongLong()));
  }
  return out;
}

/// Expects the stack read from `file` to hold, page by page, what tifffile reads from it, each
/// page converted as its own tags say: white-is-zero grey pages inverted (their grey sample,
/// not the alpha after it), every other page as stored.
void expect_pages_as_tifffile_reads_them(const QString& file, const nd::Array& stack, std::int64_t pages) {
  const ReferencePages ref = tifffile_pages(file);
  ASSERT_EQ(static_cast<std::int64_t>(ref.samples.size()), pages);
  const auto page_bytes = static_cast<qsizetype>(stack.nbytes() / static_cast<std::size_t>(pages));
  const int samples = stack.ndim() == (pages > 1 ? 4 : 3) ? static_cast<int>(stack.dim(-1)) : 1;
  const auto item = static_cast<qsizetype>(nd::itemsize(stack.dtype()));
  const auto* ours = static_cast<const char*>(stack.raw());
  for (std::int64_t k = 0; k < pages; ++k) {
    SCOPED_TRACE("page " + std::to_string(k));
    QByteArray expected = ref.samples[static_cast<std::size_t>(k)];
    ASSERT_EQ(expected.size(), page_bytes);
    if (ref.photometric[static_cast<std::size_t>(k)] == PHOTOMETRIC_MINISWHITE)
      for (qsizetype i = 0; i < expected.size(); i += item * samples)
        for (qsizetype b = 0; b < item; ++b) expected[i + b] = static_cast<char>(~expected[i + b]);
    EXPECT_EQ(QByteArray(ours + k * page_bytes, page_bytes), expected);
  }
}

class TiffLayouts : public FileIOTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(TiffLayouts, ReadBackExactly) {
  const Layout& l = GetParam();
  const nd::Array a = stack_of(l);
  const QString file = path(QString(l.name) + ".tif");
  write_layout(file, l, a);
  const auto stack = FileIO::read_stack_image_file(file).stack;
  const nd::Array expected = l.shape[0] == 1 ? a.sub(0) : a;
  EXPECT_EQ(stack.dtype(), l.dtype);
  EXPECT_EQ(stack.shape(), expected.shape());
  EXPECT_TRUE(stack.equals(expected));
  // tifffile decodes LZW only with a codec package that Debian does not ship.
  if (l.compression != COMPRESSION_LZW && l.odd_pages != COMPRESSION_LZW)
    expect_pages_as_tifffile_reads_them(file, stack, l.shape[0]);
  const auto volume = FileIO::load_volume_data(file);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->equals(a));
}

TEST_P(TiffLayouts, CutShortGiveAClearError) {
  const Layout& l = GetParam();
  const nd::Array a = stack_of(l);
  const QString whole = path("whole.tif");
  write_layout(whole, l, a);
  const QByteArray bytes = this->bytes(whole);
  // Cut inside the first page's pixels, in the middle of the file, and just before its end (the
  // last page's directory, which libtiff writes after its pixels).
  for (const qsizetype keep : {qsizetype(64), bytes.size() / 2, bytes.size() - 4}) {
    const QString cut = path(QString("cut_%1.tif").arg(keep));
    put(cut, bytes.left(keep));
    SCOPED_TRACE(cut.toStdString());
    try {
      FileIO::read_stack_image_file(cut);
      ADD_FAILURE() << "a file cut to " << keep << " of " << bytes.size() << " bytes was read";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_EQ(e.path(), cut);
      EXPECT_FALSE(e.problem().empty());
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(FileIOTest, TiffStripsPastTheEndOfTheFileAreRefused) {
  // The directory is whole but says that a strip lies (partly) past the end of the file: refused
  // before anything is allocated or read, whichever way the page would have been read.
  for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    Layout l{"page", nd::DType::u8, {1, 23, 37}, compression};
    const QString file = path(QString("past_%1.tif").arg(compression));
    write_layout(file, l, stack_of(l));
    QByteArray b = bytes(file);
    ASSERT_EQ(b.left(4), QByteArray("II*\0", 4));
    // The one strip's offset is the value of the StripOffsets entry of the first directory.
    const auto ifd = qFromLittleEndian<std::uint32_t>(b.constData() + 4);
    const auto entries = qFromLittleEndian<std::uint16_t>(b.constData() + ifd);
    bool patched = false;
    for (int i = 0; i < entries; ++i) {
      char* e = b.data() + ifd + 2 + 12 * i;
      if (qFromLittleEndian<std::uint16_t>(e) != TIFFTAG_STRIPOFFSETS) continue;
      ASSERT_EQ(qFromLittleEndian<std::uint16_t>(e + 2), TIFF_LONG);
      qToLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(b.size() - 10), e + 8);
      patched = true;
    }
    ASSERT_TRUE(patched);
    put(file, b);
    expect_file_error([&] { FileIO::read_stack_image_file(file); }, {"past_", "truncated", "page 0"});
    expect_file_error([&] { FileIO::load_volume_data(file); }, {"past_", "truncated", "page 0"});
  }
}


/// A number of `width` bytes at `at` of a TIFF file's bytes, in its byte order.
std::uint64_t tiff_number(const QByteArray& b, qsizetype at, int width) {
  const bool big_endian = b.startsWith("MM");
  std::uint64_t n = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(b[at + (big_endian ? i : width - 1 - i)]);
    n = (n << 8) | byte;
  }
  return n;
}

void put_tiff_number(QByteArray& b, qsizetype at, int width, std::uint64_t n) {
  const bool big_endian = b.startsWith("MM");
  for (int i = 0; i < width; ++i) b[at + (big_endian ? width - 1 - i : i)] = static_cast<char>(n >> (8 * i));
}

TEST_F(FileIOTest, TiffDirectoryLinkingBackIsRefused) {
  // The link after the last page's directory points back at a directory already read (a loop,
  // as a damaged link can make it): libtiff stops there without an error, and the stack would
  // read as the pages before the damage. Classic and BigTIFF, either byte order, plain and
  // compressed pages.
  for (const char* mode : {"w", "wb", "w8", "wb8"})
    for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE})
      for (const int target : {0, 1, 2}) {
        const QString name = QString("loop_%1_%2_%3.tif").arg(mode).arg(compression).arg(target);
        SCOPED_TRACE(name.toStdString());
        Layout l{"loop", nd::DType::u16, {3, 23, 37}, compression};
        l.mode = mode;
        const QString file = path(name);
        write_layout(file, l, stack_of(l));
        QByteArray b = bytes(file);
        const bool big = tiff_number(b, 2, 2) == 43;
        const int width = big ? 8 : 4;
        std::vector<std::uint64_t> directories;
        qsizetype link_at = big ? 8 : 4;
        for (std::uint64_t at = tiff_number(b, link_at, width); at != 0; at = tiff_number(b, link_at, width)) {
          directories.push_back(at);
          const auto entries = tiff_number(b, static_cast<qsizetype>(at), big ? 8 : 2);
          link_at = static_cast<qsizetype>(at + (big ? 8 : 2) + entries * (big ? 20 : 12));
        }
        ASSERT_EQ(directories.size(), 3u);
        put_tiff_number(b, link_at, width, directories[static_cast<std::size_t>(target)]);
        put(file, b);
        const std::string back = "page 2 links back to page " + std::to_string(target);
        expect_file_error([&] { FileIO::read_stack_image_file(file); }, {"loop_", back.c_str()});
        expect_file_error([&] { FileIO::load_volume_data(file); }, {"loop_", back.c_str()});
      }
}


/// One page of a stack whose pages differ in their tags.
struct PageTags {
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t spp = 1;
  std::uint16_t bits = 8;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::vector<std::uint16_t> extra = {};  // ExtraSamples
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint32_t rows = 23, cols = 37;
  int table = 0;  // palette pages: which of two colour tables; -1: none
};

/// Writes one page per entry of `pages`, each with its own tags and values that differ from
/// sample to sample and from page to page.
void write_pages(const QString& path, const std::vector<PageTags>& pages) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const PageTags& p = pages[k];
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, p.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, p.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows);
    if (!p.extra.empty())
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(p.extra.size()), p.extra.data());
    if (p.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    std::vector<std::uint16_t> colours(3 * 256);
    if (p.photometric == PHOTOMETRIC_PALETTE && p.table >= 0) {
      for (std::size_t i = 0; i < colours.size(); ++i)
        colours[i] = static_cast<std::uint16_t>((i * 7919 + static_cast<std::size_t>(p.table) * 4099) * 257);
      TIFFSetField(t, TIFFTAG_COLORMAP, colours.data(), colours.data() + 256, colours.data() + 512);
    }
    const std::size_t plane = std::size_t(p.rows) * p.cols * (p.bits / 8);
    const std::size_t planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    std::vector<std::uint8_t> data(plane * p.spp);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(((i + 1) * 2654435761u + k * 40503u) >> 24);
    if (p.format == SAMPLEFORMAT_IEEEFP) {
      auto* f = reinterpret_cast<float*>(data.data());
      for (std::size_t i = 0; i < data.size() / 4; ++i) f[i] = static_cast<float>(i) * 0.5f + static_cast<float>(k);
    }
    for (std::size_t s = 0; s < planes; ++s)
      ASSERT_GE(TIFFWriteEncodedStrip(t, static_cast<std::uint32_t>(s), data.data() + s * data.size() / planes,
                                      static_cast<tmsize_t>(data.size() / planes)), 0);
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

/// A stack of pages with different tags, read page by page as tifffile reads it (`refused`
/// empty) or refused with an error that names the file, the page and `refused`.
struct MixedPages {
  const char* name;
  std::vector<PageTags> pages;
  const char* refused = "";
};

void PrintTo(const MixedPages& m, std::ostream* os) { *os << m.name; }

const PageTags kWhite{.photometric = PHOTOMETRIC_MINISWHITE};
const PageTags kBlack{};
const PageTags kWhiteDeflate{.photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_ADOBE_DEFLATE};
const PageTags kBlackDeflate{.compression = COMPRESSION_ADOBE_DEFLATE};
const PageTags kWhite16{.photometric = PHOTOMETRIC_MINISWHITE, .bits = 16};
const PageTags kBlack16{.bits = 16};
const PageTags kWhiteAlpha{.photometric = PHOTOMETRIC_MINISWHITE, .spp = 2, .extra = {EXTRASAMPLE_UNASSALPHA}};
const PageTags kBlackAlpha{.spp = 2, .extra = {EXTRASAMPLE_UNASSALPHA}};
// Large enough for the compressed pages to be read on several threads.
const PageTags kWhiteLarge{.photometric = PHOTOMETRIC_MINISWHITE, .bits = 16,
                           .compression = COMPRESSION_ADOBE_DEFLATE, .rows = 512, .cols = 1024};
const PageTags kBlackLarge{.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .rows = 512, .cols = 1024};
const PageTags kRgb{.photometric = PHOTOMETRIC_RGB, .spp = 3};
const PageTags kRgba{.photometric = PHOTOMETRIC_RGB, .spp = 4, .extra = {EXTRASAMPLE_UNASSALPHA}};
const PageTags kPalette{.photometric = PHOTOMETRIC_PALETTE};

const MixedPages kMixedPages[] = {
    {"white_then_black", {kWhite, kBlack}},
    {"black_then_white", {kBlack, kWhite, kBlack}},
    {"white_then_black_deflate", {kWhiteDeflate, kBlackDeflate, kWhiteDeflate}},
    {"black_then_white_plain_and_deflate", {kBlack, kWhiteDeflate, kWhite}},
    {"white_then_black_16_bits", {kWhite16, kBlack16}},
    {"black_then_white_16_bits", {kBlack16, kWhite16}},
    {"white_then_black_grey_and_alpha", {kWhiteAlpha, kBlackAlpha}},
    {"black_then_white_grey_and_alpha", {kBlackAlpha, kWhiteAlpha}},
    {"white_then_black_on_threads", {kWhiteLarge, kBlackLarge, kBlackLarge, kWhiteLarge}},
    {"palette_pages_with_one_table", {kPalette, kPalette}},
    {"rgba_pages", {kRgba, kRgba}},
    {"signed_white_then_black", {{.photometric = PHOTOMETRIC_MINISWHITE, .format = SAMPLEFORMAT_INT},
                                 {.format = SAMPLEFORMAT_INT}}},
    // Colour kinds the reader does not convert, on page 1 after a page that it reads.
    {"rgb_then_ycbcr", {kRgb, {.photometric = PHOTOMETRIC_YCBCR, .spp = 3}},
     "page 1: unsupported photometric interpretation 6 (YCbCr)"},
    {"rgba_then_cmyk", {kRgba, {.photometric = PHOTOMETRIC_SEPARATED, .spp = 4}},
     "page 1: unsupported photometric interpretation 5 (separated (CMYK))"},
    {"rgb_then_cielab", {kRgb, {.photometric = PHOTOMETRIC_CIELAB, .spp = 3}},
     "page 1: unsupported photometric interpretation 8 (CIE L*a*b*)"},
    {"rgb_then_icclab", {kRgb, kRgb, {.photometric = PHOTOMETRIC_ICCLAB, .spp = 3}},
     "page 2: unsupported photometric interpretation 9 (ICC L*a*b*)"},
    {"grey_then_mask", {kBlack, {.photometric = PHOTOMETRIC_MASK}},
     "page 1: unsupported photometric interpretation 4 (transparency mask)"},
    // Kinds the reader converts, but not into one array with page 0's.
    {"grey_then_palette", {kBlack, kPalette},
     "page 1: its photometric interpretation 3 (palette) differs from page 0's"},
    {"palette_then_white", {kPalette, kWhite}, "page 1: its photometric interpretation 0 (min-is-white grey) differs"},
    {"palette_then_other_table", {kPalette, kPalette, {.photometric = PHOTOMETRIC_PALETTE, .table = 1}},
     "page 2: its colour table differs from page 0's"},
    {"rgb_then_grey_of_three_samples", {kRgb, {.spp = 3}},
     "page 1: unsupported: photometric interpretation 1 (min-is-black grey) with 3 samples per pixel"},
    {"grey_alpha_then_associated_alpha",
     {kBlackAlpha, {.spp = 2, .extra = {EXTRASAMPLE_ASSOCALPHA}}}, "page 1: its extra samples"},
    {"rgba_then_unspecified_extra",
     {kRgba, {.photometric = PHOTOMETRIC_RGB, .spp = 4, .extra = {EXTRASAMPLE_UNSPECIFIED}}},
     "page 1: its extra samples"},
    {"rgb_then_separate_planes", {kRgb, {.photometric = PHOTOMETRIC_RGB, .spp = 3, .planar = PLANARCONFIG_SEPARATE}},
     "page 1: separate colour planes are not supported"},
    // libtiff reads a palette page without a colour table as grey, with only a warning.
    {"palette_without_table", {{.photometric = PHOTOMETRIC_PALETTE, .table = -1}},
     "page 0: a palette page without a colour table of 256 entries"},
    {"palette_then_one_without_table", {kPalette, kPalette, {.photometric = PHOTOMETRIC_PALETTE, .table = -1}},
     "page 2: a palette page without a colour table of 256 entries"},
    {"palette_16_bits_without_table", {{.photometric = PHOTOMETRIC_PALETTE, .bits = 16, .table = -1}},
     "page 0: a palette page without a colour table of 65536 entries"},
    {"8_then_16_bits", {kBlack, kBlack16}, "page 1 differs in size or pixel type from page 0"},
    {"unsigned_then_signed", {kBlack16, {.bits = 16, .format = SAMPLEFORMAT_INT}},
     "page 1 differs in size or pixel type from page 0"},
    {"grey_then_grey_and_alpha", {kBlack, kBlackAlpha}, "page 1 differs in size or pixel type from page 0"},
    {"other_page_size", {kBlack, kBlack, {.rows = 24}}, "page 2 differs in size or pixel type from page 0"},
    {"white_float", {{.bits = 32, .format = SAMPLEFORMAT_IEEEFP}, {.photometric = PHOTOMETRIC_MINISWHITE, .bits = 32,
                                                                   .format = SAMPLEFORMAT_IEEEFP}},
     "page 1: unsupported: min-is-white floating-point samples"},
};

TEST_F(FileIOTest, TiffColourTableOfTheWrongLengthIsRefused) {
  // A palette page whose colour table has one entry too few or too many for its 8-bit indices:
  // libtiff drops the table with a warning and reads the page as grey. On page 0 the stack
  // would lose its colours without a word; on a later page the refusal named the wrong cause.
  for (const int page : {0, 1})
    for (const std::uint64_t entries : {255u, 257u}) {
      const QString file = path(QString("table_%1_%2.tif").arg(page).arg(entries));
      SCOPED_TRACE(file.toStdString());
      write_pages(file, {kPalette, kPalette});
      QByteArray b = bytes(file);
      ASSERT_TRUE(b.startsWith("II*"));
      std::uint64_t directory = tiff_number(b, 4, 4);
      for (int k = 0; k < page; ++k) {
        const std::uint64_t n = tiff_number(b, static_cast<qsizetype>(directory), 2);
        directory = tiff_number(b, static_cast<qsizetype>(directory + 2 + 12 * n), 4);
      }
      bool patched = false;
      for (std::uint64_t i = 0, n = tiff_number(b, static_cast<qsizetype>(directory), 2); i < n; ++i) {
        const auto at = static_cast<qsizetype>(directory + 2 + 12 * i);
        if (tiff_number(b, at, 2) != TIFFTAG_COLORMAP) continue;
        put_tiff_number(b, at + 4, 4, 3 * entries);
        patched = true;
      }
      ASSERT_TRUE(patched);
      put(file, b);
      const std::string problem = "page " + std::to_string(page) + ": a palette page without a colour table of 256";
      for (const auto& read : std::vector<std::function<void()>>{
               [&] { FileIO::read_stack_image_file(file); }, [&] { FileIO::read_image_file(file, "rgb"); },
               [&] { FileIO::load_volume_data(file); }})
        expect_file_error(read, {"table_", problem.c_str()});
    }
}

class TiffMixedPages : public FileIOTest, public ::testing::WithParamInterface<MixedPages> {};

TEST_P(TiffMixedPages, EveryPageAsItsOwnTagsSayOrRefused) {
  const MixedPages& m = GetParam();
  const QString file = path(QString(m.name) + ".tif");
  write_pages(file, m.pages);
  const auto pages = static_cast<std::int64_t>(m.pages.size());
  if (*m.refused) {
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { FileIO::read_stack_image_file(file); }, [&] { FileIO::load_volume_data(file); },
             [&] { FileIO::read_image_file(file, "rgba"); }, [&] { FileIO::read_label_map(file); }})
      expect_file_error(read, {m.name, m.refused});
    return;
  }
  const nd::Array stack = FileIO::read_stack_image_file(file).stack;
  ASSERT_EQ(stack.dim(0), pages);
  ASSERT_EQ(stack.dim(1), m.pages[0].rows);
  expect_pages_as_tifffile_reads_them(file, stack, pages);
}

INSTANTIATE_TEST_SUITE_P(Stacks, TiffMixedPages, ::testing::ValuesIn(kMixedPages),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

/// Sets the reader's call between its walk over the directories and its read of the pixels,
/// and clears it again.
class PagesWalked {
 public:
  explicit PagesWalked(void (*call)(const QString&)) { zolvix::fileio::tiff_pages_walked.store(call); }
  ~PagesWalked() { zolvix::fileio::tiff_pages_walked.store(nullptr); }
  PagesWalked(const PagesWalked&) = delete;
  PagesWalked& operator=(const PagesWalked&) = delete;
};

QString g_renamed_over;  // the file that the call renames over the path being read

void rename_other_file_over(const QString& path) {
  ASSERT_EQ(std::rename(QFile::encodeName(g_renamed_over).constData(), QFile::encodeName(path).constData()), 0);
}

TEST_F(FileIOTest, TiffPixelsComeFromTheFileWhoseDirectoriesWereWalked) {
  // Another program saves over the file (a new file renamed over the path) after the reader
  // has walked the page directories: the pages are those of the file it opened, whole, on
  // every road the pixels take (straight from the file, through libtiff, on several threads).
  const struct {
    const char* name;
    Layout layout;
  } cases[] = {
      {"plain", {"plain", nd::DType::u16, {3, 23, 37}, COMPRESSION_NONE, 4}},
      {"plain_large", {"plain_large", nd::DType::u16, {3, 1100, 1024}, COMPRESSION_NONE, 300}},
      {"lzw", {"lzw", nd::DType::u8, {3, 23, 37}, COMPRESSION_LZW, 4}},
      {"lzw_on_threads", {"lzw_on_threads", nd::DType::u16, {4, 512, 1024}, COMPRESSION_LZW, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = path(QString(c.name) + ".tif");
    const nd::Array before = stack_of(c.layout);
    write_layout(file, c.layout, before);
    // The same layout with other values: its strips lie where the first file's lie.
    nd::Array after = before.copy();
    auto* bytes = static_cast<std::uint8_t*>(after.raw());
    for (std::size_t i = 0; i < after.nbytes(); ++i) bytes[i] ^= 0x5A;
    g_renamed_over = path(QString(c.name) + "_saved.tif");
    write_layout(g_renamed_over, c.layout, after);
    {
      const PagesWalked hook(rename_other_file_over);
      const nd::Array stack = FileIO::read_stack_image_file(file).stack;
      EXPECT_TRUE(stack.equals(before));
    }
    EXPECT_FALSE(QFile::exists(g_renamed_over));
    EXPECT_TRUE(FileIO::read_stack_image_file(file).stack.equals(after));
  }
}


TEST_F(FileIOTest, TiffReproducersOfPagesUnlikePage0) {
  // Files kept in reproducers/ (gen_tiff_pages.py) whose page 1 came out inverted, not
  // inverted, or as RGB(A) without an error.
  const QString dir = QStringLiteral(VOXMARK_REPRODUCERS_DIR "/");
  for (const char* name :
       {"tiff-page-1-minisblack-after-miniswhite.tif", "tiff-page-1-miniswhite-after-minisblack.tif"}) {
    SCOPED_TRACE(name);
    const nd::Array stack = FileIO::read_stack_image_file(dir + name).stack;
    ASSERT_EQ(stack.shape(), (nd::Shape{2, 3, 4}));
    expect_pages_as_tifffile_reads_them(dir + name, stack, 2);
    // Black is zero on both pages: the stored values on the black-is-zero page, 255 minus
    // them on the other (the stored values are 7 i, page 1 adds 100).
    const bool white_first = QByteArray(name).contains("after-miniswhite");
    EXPECT_EQ(stack.get_i64(1), white_first ? 255 - 7 : 7);
    EXPECT_EQ(stack.get_i64(12 + 1), white_first ? 107 : 255 - 107);
  }
  const struct {
    const char* name;
    const char* problem;
  } refused[] = {
      {"tiff-page-1-ycbcr-after-rgb.tif", "page 1: unsupported photometric interpretation 6 (YCbCr)"},
      {"tiff-page-1-cmyk-after-rgba.tif", "page 1: unsupported photometric interpretation 5 (separated (CMYK))"},
      {"tiff-page-1-cielab-after-rgb.tif", "page 1: unsupported photometric interpretation 8 (CIE L*a*b*)"},
      {"tiff-page-1-palette-after-minisblack.tif", "page 1: its photometric interpretation 3 (palette) differs"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    expect_file_error([&] { FileIO::read_stack_image_file(dir + r.name); }, {r.name, r.problem});
    expect_file_error([&] { FileIO::read_image_file(dir + r.name, "rgb"); }, {r.name, r.problem});
    expect_file_error([&] { FileIO::load_volume_data(dir + r.name); }, {r.name, r.problem});
  }
}

}  // namespace

}  // namespace test_fileio_tiff_layouts
