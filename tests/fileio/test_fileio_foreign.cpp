// Files in layouts our writers do not produce but other programs do: tiled and LZW TIFF pages,
// colour stacks, 8-bit-valued palettes, MONOCHROME1 DICOM.

#include <gdcmAttribute.h>
#include <gdcmImage.h>
#include <gdcmImageWriter.h>
#include <tiffio.h>

#include "fileio_test_util.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_foreign {

namespace {

// Filled by positional braces, so the field order matters: palette stands last and can be left
// out, while a strip page must spell out tile as 0 to reach data. Both pointers are borrowed and
// must stay valid until write_tiff returns.
struct TiffPage {
  std::uint32_t w, h;
  std::uint16_t bits, spp, photometric, compression;
  std::uint32_t tile = 0;  // tile edge (multiple of 16) or 0 for strips
  const void* data;
  const std::uint16_t* palette = nullptr;  // 3 x 2^bits entries
};

// Writes one directory per entry of pages, in order. The data is read as tightly packed rows with
// the samples of a pixel side by side.
void write_tiff(const QString& path, const std::vector<TiffPage>& pages) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  for (const auto& p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    if (p.palette) {
      auto* pal = const_cast<std::uint16_t*>(p.palette);
      // The colour map is three runs of n entries, all reds, then greens, then blues; with 8 bits,
      // green starts at 256 and blue at 512.
      const int n = 1 << p.bits;
      TIFFSetField(t, TIFFTAG_COLORMAP, pal, pal + n, pal + 2 * n);
    }
    // Bytes per pixel; the division comes first, so bits must be a multiple of 8. 16 bits with 1
    // sample give 2, 8 bits with 3 samples give 3.
    const std::size_t pixel = p.bits / 8 * p.spp;
    const auto* src = static_cast<const std::uint8_t*>(p.data);
    if (p.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, p.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, p.tile);
      std::vector<std::uint8_t> tile(p.tile * p.tile * pixel);
      for (std::uint32_t y0 = 0; y0 < p.h; y0 += p.tile)
        for (std::uint32_t x0 = 0; x0 < p.w; x0 += p.tile) {
          // The buffer is reused and TIFF tiles are stored whole, so clearing keeps the previous
          // tile out of the padding. A 37 x 21 page with 16-pixel tiles needs 3 x 2 of them, and
          // the last one holds only 5 x 5 real pixels.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t y = y0; y < std::min(p.h, y0 + p.tile); ++y)
            for (std::uint32_t x = x0; x < std::min(p.w, x0 + p.tile); ++x)
              std::memcpy(&tile[((y - y0) * p.tile + (x - x0)) * pixel], src + (y * p.w + x) * pixel, pixel);
          ASSERT_GE(TIFFWriteTile(t, tile.data(), x0, y0, 0, 0), 0);
        }
    } else {
      // Short strips make a page span several: 10 rows become strips of 3, 3, 3 and 1.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
      std::vector<std::uint8_t> row(p.w * pixel);
      for (std::uint32_t y = 0; y < p.h; ++y) {
        std::memcpy(row.data(), src + y * p.w * pixel, row.size());
        ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
      }
    }
    // Closes this page and starts an empty directory, which is why every tag is set again for each
    // page.
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

}  // namespace

TEST_F(FileIOTest, ReadsTiledLzwAndColourTiffs) {
  // A tiled 16-bit page whose size is no multiple of the tile, and an LZW stack.
  nd::Array page = ramp<std::uint16_t>({21, 37}, 77);
  // TiffPage takes the width first, whereas the array shape is (rows, cols).
  write_tiff(path("tiled.tif"), {{37, 21, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 16, page.raw()}});
  EXPECT_TRUE(FileIO::read_stack_image_file(path("tiled.tif")).stack.equals(page));

  // The pages keep bare pointers from sub(k), so stack must outlive the write.
  nd::Array stack = ramp<std::uint16_t>({3, 10, 7}, 301);
  std::vector<TiffPage> pages;
  for (int k = 0; k < 3; ++k)
    pages.push_back({7, 10, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0, stack.sub(k).raw()});
  write_tiff(path("lzw.tif"), pages);
  EXPECT_TRUE(FileIO::load_volume_data(path("lzw.tif"))->equals(stack));

  // Colour: one page (rows, cols, 3) and a stack (pages, rows, cols, 3); as a volume it is grey.
  nd::Array rgb(nd::DType::u8, {2, 4, 5, 3});
  auto* p = rgb.data<std::uint8_t>();
  for (std::int64_t i = 0; i < rgb.size() / 3; ++i) {
    p[3 * i] = 100, p[3 * i + 1] = 150, p[3 * i + 2] = 200;
  }
  // One pixel with equal channels shows the truncation at its sharpest: see the value 36 below.
  p[0] = p[1] = p[2] = 37;
  write_tiff(path("rgb1.tif"), {{5, 4, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, rgb.sub(0).raw()}});
  write_tiff(path("rgb2.tif"), {{5, 4, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, rgb.sub(0).raw()},
                                {5, 4, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, rgb.sub(1).raw()}});
  const auto one = FileIO::read_stack_image_file(path("rgb1.tif"));
  EXPECT_TRUE(one.stack.equals(rgb.sub(0)));
  EXPECT_TRUE(one.colormap.is_none());
  EXPECT_TRUE(FileIO::read_stack_image_file(path("rgb2.tif")).stack.equals(rgb));
  const auto grey = FileIO::load_volume_data(path("rgb2.tif"));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->shape(), (nd::Shape{2, 4, 5}));
  // The exact sum is 140.75, so rounding to nearest would give 141.
  EXPECT_EQ(grey->get_i64(1), 140);  // 0.299*100 + 0.587*150 + 0.114*200, truncated
  EXPECT_EQ(grey->get_i64(0), 36);   // the float32 sum of 37s lies just below 37
  // A colour stack is no label map; the reader reports that by an empty result, not by an error.
  EXPECT_FALSE(FileIO::read_label_map(path("rgb2.tif")).maps.has_value());
}

TEST_F(FileIOTest, PaletteWithEightBitEntriesIsTakenAsItIs) {
  // TIFF palette entries are 16-bit, normally spanning 0 to 65535. Here none exceeds 255, and
  // reducing them by the usual division by 256 would turn both 255 and 128 into 0.
  std::vector<std::uint16_t> pal(3 * 256, 0);
  pal[1] = 255;        // red of index 1
  pal[256 + 2] = 128;  // green of index 2
  nd::Array idx = ramp<std::uint8_t>({2, 3});
  write_tiff(path("pal.tif"), {{3, 2, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0, idx.raw(), pal.data()}});
  const auto img = FileIO::read_stack_image_file(path("pal.tif"));
  const nd::Array& cm = img.colormap.as_array();
  // The returned map is indexed by entry * 3 + channel, unlike the file's separate runs: green of
  // index 2 moves from 256 + 2 to 7.
  EXPECT_EQ(cm.get_i64(1 * 3 + 0), 255);
  EXPECT_EQ(cm.get_i64(2 * 3 + 1), 128);
}

TEST_F(FileIOTest, DicomMonochrome1IsInverted) {
  std::vector<std::uint16_t> px = {0, 100, 4095, 2000};
  gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
  im->SetNumberOfDimensions(2);
  const unsigned dims[2] = {2, 2};
  im->SetDimensions(dims);
  gdcm::PixelFormat pf(gdcm::PixelFormat::UINT16);
  // 12 bits stored with the zero-based high bit 11 put the values in 0 to 4095, so inversion is
  // 4095 - v and not 65535 - v.
  pf.SetBitsStored(12);
  pf.SetHighBit(11);
  im->SetPixelFormat(pf);
  im->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME1);
  im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  gdcm::DataElement pixel(gdcm::Tag(0x7fe0, 0x0010));
  // The length is in bytes: four 16-bit values.
  pixel.SetByteValue(reinterpret_cast<const char*>(px.data()), 8);
  im->SetDataElement(pixel);
  gdcm::ImageWriter w;
  w.SetImage(*im);
  w.SetFileName(path("m1.dcm").toLocal8Bit().constData());
  ASSERT_TRUE(w.Write());
  const auto raw = FileIO::read_dicom_file(path("m1.dcm"), false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->shape(), (nd::Shape{2, 2}));
  // Without the 8-bit conversion the inverted values keep their 12-bit range: 0 becomes 4095, 4095
  // becomes 0 and 2000 becomes 2095.
  EXPECT_EQ(raw->get_i64(0), 4095);
  EXPECT_EQ(raw->get_i64(2), 0);
  EXPECT_EQ(raw->get_i64(3), 2095);
  const auto u8 = FileIO::read_dicom_file(path("m1.dcm"), true);
  // With it, the inverted maximum 4095 lands on 255.
  EXPECT_EQ(u8->get_i64(0), 255);
  EXPECT_EQ(u8->get_i64(2), 0);
}

}  // namespace test_fileio_foreign
