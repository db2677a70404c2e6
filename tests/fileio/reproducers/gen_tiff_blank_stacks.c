/* Writes the two TIFF reproducers of this folder that were refused as "truncated or corrupt"
 * although libtiff decodes them exactly: label stacks of 4 palette pages of 1024 x 1024 bytes,
 * each page one strip, blank but for a small labelled square, stored with ZSTD and with LZMA
 * (above 4000:1 on such a page):
 *
 *   tiff-zstd-blank-label-stack.tif
 *   tiff-lzma-blank-label-stack.tif
 *
 * test_fileio_tiff_layouts.cpp reads them and the raster fuzz target replays them. Build and run
 * from this folder with
 *   cc gen_tiff_blank_stacks.c -ltiff -o /tmp/gen && /tmp/gen
 */
#include <stdint.h>
#include <string.h>
#include <tiffio.h>

static int write_stack(const char* name, uint16_t compression) {
  enum { kPages = 4, kSide = 1024 };
  static uint8_t page[kSide * kSide];
  uint16_t map[3][256];
  for (int i = 0; i < 256; ++i) map[0][i] = map[1][i] = map[2][i] = (uint16_t)(i * 257);
  TIFF* t = TIFFOpen(name, "w");
  if (!t) return 1;
  for (int p = 0; p < kPages; ++p) {
    memset(page, 0, sizeof page);
    for (int y = 0; y < 8; ++y) memset(page + (100 + 50 * p + y) * kSide + 200 + 30 * p, p + 1, 8);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kSide);
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, (uint16_t)p, (uint16_t)kPages);
    if (TIFFWriteEncodedStrip(t, 0, page, sizeof page) < 0 || !TIFFWriteDirectory(t)) return TIFFClose(t), 1;
  }
  TIFFClose(t);
  return 0;
}

int main(void) {
  return write_stack("tiff-zstd-blank-label-stack.tif", COMPRESSION_ZSTD) |
         write_stack("tiff-lzma-blank-label-stack.tif", COMPRESSION_LZMA);
}
