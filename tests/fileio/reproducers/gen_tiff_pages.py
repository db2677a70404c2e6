"""Writes the TIFF reproducers of this folder whose pages differ in their tags: two pages of
3 x 4 pixels, stored uncompressed, where page 1 once came out wrong without an error:

  tiff-page-1-minisblack-after-miniswhite.tif   page 1 (black is zero) came out inverted
  tiff-page-1-miniswhite-after-minisblack.tif   page 1 (white is zero) was not inverted
  tiff-page-1-ycbcr-after-rgb.tif               page 1 (YCbCr) was read as RGB
  tiff-page-1-cmyk-after-rgba.tif               page 1 (separated, CMYK) was read as RGBA
  tiff-page-1-cielab-after-rgb.tif              page 1 (CIE L*a*b*) was read as RGB
  tiff-page-1-palette-after-minisblack.tif      page 1 (palette indices) was read as grey

test_fileio_tiff_layouts.cpp reads them (the first two page by page as tifffile reads them, the
others refused) and the raster fuzz target replays them. Run with
/usr/bin/python3 tests/fileio/reproducers/gen_tiff_pages.py; only the standard library is used
and the output is the same on every run.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS, COLS = 3, 4

MINISWHITE, MINISBLACK, RGB, PALETTE, SEPARATED, YCBCR, CIELAB = 0, 1, 2, 3, 5, 6, 8
SHORT, LONG = 3, 4


def entry(tag, kind, values):
    fmt = "<%d%s" % (len(values), "H" if kind == SHORT else "I")
    return tag, kind, len(values), struct.pack(fmt, *values)


def page_entries(photometric, spp, extra, data_at, data_len):
    entries = [
        entry(254, LONG, [2]),  # a page of a multi-page file
        entry(256, SHORT, [COLS]),
        entry(257, SHORT, [ROWS]),
        entry(258, SHORT, [8] * spp),
        entry(259, SHORT, [1]),  # uncompressed
        entry(262, SHORT, [photometric]),
        entry(273, LONG, [data_at]),
        entry(277, SHORT, [spp]),
        entry(278, SHORT, [ROWS]),
        entry(279, LONG, [data_len]),
        entry(284, SHORT, [1]),  # contiguous samples
    ]
    if photometric == PALETTE:
        entries.append(entry(320, SHORT, [(i * 37 % 256) * 257 for i in range(3 * 256)]))
    if extra:
        entries.append(entry(338, SHORT, extra))
    if photometric == YCBCR:
        entries.append(entry(530, SHORT, [1, 1]))  # no subsampling
    return entries


def tiff(pages):
    """pages: (photometric, samples per pixel, extra samples) of each page."""
    out = bytearray(b"II*\0\0\0\0\0")
    link = 4  # where the offset of the next directory goes
    for number, (photometric, spp, extra) in enumerate(pages):
        pixels = bytes((number * 100 + i * 7) % 256 for i in range(ROWS * COLS * spp))
        data_at = len(out)
        out += pixels
        entries = page_entries(photometric, spp, extra, data_at, len(pixels))
        if len(out) % 2:
            out += b"\0"
        ifd = len(out)
        struct.pack_into("<I", out, link, ifd)
        values_at = ifd + 2 + 12 * len(entries) + 4
        body = bytearray(struct.pack("<H", len(entries)))
        values = bytearray()
        for tag, kind, count, value in entries:
            if len(value) <= 4:
                body += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                body += struct.pack("<HHII", tag, kind, count, values_at + len(values))
                values += value
        link = len(out) + len(body)
        body += b"\0\0\0\0"  # the last directory until a next one is linked
        out += body + values
    return bytes(out)


FILES = {
    "tiff-page-1-minisblack-after-miniswhite.tif": [(MINISWHITE, 1, []), (MINISBLACK, 1, [])],
    "tiff-page-1-miniswhite-after-minisblack.tif": [(MINISBLACK, 1, []), (MINISWHITE, 1, [])],
    "tiff-page-1-ycbcr-after-rgb.tif": [(RGB, 3, []), (YCBCR, 3, [])],
    "tiff-page-1-cmyk-after-rgba.tif": [(RGB, 4, [2]), (SEPARATED, 4, [])],
    "tiff-page-1-cielab-after-rgb.tif": [(RGB, 3, []), (CIELAB, 3, [])],
    "tiff-page-1-palette-after-minisblack.tif": [(MINISBLACK, 1, []), (PALETTE, 1, [])],
}

if __name__ == "__main__":
    for name, pages in FILES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(tiff(pages))
