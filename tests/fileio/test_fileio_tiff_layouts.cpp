// TIFF stacks in the layouts other programs write: uncompressed pages (read straight from the
// file into the array) in one strip or many, strips stored out of order or padded, big-endian
// and bit-reversed data, compressed and tiled pages (read through libtiff), stacks that mix
// them, 8 and 16 bits; and the same files cut short, which give a clear error.

#include <tiffio.h>

#include <QFile>
#include <QtEndian>
#include <functional>

#include "fileio_test_util.h"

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

}  // namespace

}  // namespace test_fileio_tiff_layouts
