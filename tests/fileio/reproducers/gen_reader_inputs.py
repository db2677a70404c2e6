"""Writes the reproducer files of this folder that are made rather than found, each a file that
once stalled or misled a reader (test_fileio_json.cpp, test_fileio_dicom.cpp and
test_fileio_mat_values.cpp read them):

  tiff-description-100000-keys.tif   a one-page TIFF whose description is a JSON object of
                                     100,000 keys (the reader took 19 s: a linear search per key)
  curve-json-100000-keys.json        a curve file with 100,000 keys beside its curves (20 s)
  dicom-curve-comments-50000-keys.dcm
                                     a curve DICOM whose image comments hold 50,000 keys (7 s)
  dicom-ybr-full.dcm                 2 x 4 pixels of YBR_FULL, read as if they were RGB
  dicom-ybr-full-422.dcm             2 x 4 pixels of YBR_FULL_422 stored as they are (two bytes
                                     a pixel), refused as truncated RGB
  mat-v5-uint8-stored-as-double.mat  a 1x2 uint8 variable stored as the doubles 300.5 and -1,
                                     read as 44 and 255
  curve-json-deep-nesting.json       a curve file whose curve opens 200,000 lists and never
                                     closes them (nesting was checked once all was read)
  tiff-description-deep-nesting.tif  a description opening 40,000 objects and lists in turn
  dicom-curve-comments-deep-nesting.dcm
                                     a curve description nesting 100,000 lists beside its keys

Run with /usr/bin/python3 tests/fileio/reproducers/gen_reader_inputs.py; only the standard
library is used and the output is the same on every run.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# The colours of the YBR images (rows of 4 pixels; the 4:2:2 image shares Cb and Cr between the
# two pixels of a pair, so each pair is one colour).
COLOURS = [
    [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)],
    [(0, 0, 0), (128, 128, 128), (200, 100, 50), (30, 180, 220)],
]
COLOURS_422 = [
    [(255, 0, 0), (255, 0, 0), (20, 200, 90), (20, 200, 90)],
    [(0, 0, 255), (0, 0, 255), (250, 240, 10), (250, 240, 10)],
]


def many_keys(n, first=()):
    """A JSON object text: the pairs `first`, then keys k0, k1, ... (hexadecimal) up to n keys
    in all, key k<i> holding i % 7."""
    items = list(first)
    items += [("k%x" % i, i % 7) for i in range(n - len(items))]
    return "{" + ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":")) for k, v in items) + "}"


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# ---- TIFF ----------------------------------------------------------------------------------

def tiff_with_description(description):
    """A little-endian TIFF of one 2 x 3 page of 8-bit grey values 0..5 with `description`."""
    pixels = bytes(range(6))
    text = description.encode("ascii") + b"\0"
    entries = [  # tag, type (3 SHORT, 4 LONG, 2 ASCII), count, value or offset
        (256, 3, 1, 3), (257, 3, 1, 2), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
        (270, 2, len(text), None), (273, 4, 1, None), (277, 3, 1, 1), (278, 3, 1, 2), (279, 4, 1, len(pixels)),
    ]
    ifd_size = 2 + 12 * len(entries) + 4
    text_at = 8 + ifd_size
    pixels_at = text_at + len(text) + (len(text) % 2)
    out = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 270:
            value = text_at
        elif tag == 273:
            value = pixels_at
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 else struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, count) + packed
    out += struct.pack("<I", 0) + text + b"\0" * (len(text) % 2)
    return out + pixels


# ---- DICOM ---------------------------------------------------------------------------------

OPHTHALMIC_TOMOGRAPHY = "1.2.840.10008.5.1.4.1.1.77.1.5.4"
LONG_VRS = {"OB", "OW", "SQ", "UN", "UT"}


def padded(value, pad):
    return value + pad if len(value) % 2 else value


def explicit(group, element, vr, value):
    if vr in LONG_VRS:
        return struct.pack("<HH2s2xI", group, element, vr.encode(), len(value)) + value
    return struct.pack("<HH2sH", group, element, vr.encode(), len(value)) + value


def implicit(group, element, value):
    return struct.pack("<HHI", group, element, len(value)) + value


def dicom(syntax, elements):
    """Preamble, signature, the file meta group naming `syntax`, then the data set bytes."""
    group = (explicit(0x0002, 0x0001, "OB", b"\0\1")
             + explicit(0x0002, 0x0002, "UI", padded(OPHTHALMIC_TOMOGRAPHY.encode(), b"\0"))
             + explicit(0x0002, 0x0003, "UI", padded(b"1.2.3.4", b"\0"))
             + explicit(0x0002, 0x0010, "UI", padded(syntax.encode(), b"\0")))
    return b"\0" * 128 + b"DICM" + explicit(0x0002, 0x0000, "UL", struct.pack("<I", len(group))) + group + elements


def us(value):
    return struct.pack("<H", value)


def curve_dicom(keys, comments=None):
    """A curve DICOM (implicit VR): layers ILM and RPE of 2 frames x 3 columns, int16 rows
    0..5 and 10..15, and image comments holding `keys` keys (or the text `comments`)."""
    if comments is None:
        comments = many_keys(keys, [("format", "zolvix-curves"), ("version", 1), ("layers", ["ILM", "RPE"]),
                                    ("volume_size", [2, 8, 3])])
    pixels = struct.pack("<12h", *(list(range(6)) + list(range(10, 16))))
    data = (implicit(0x0008, 0x0016, padded(OPHTHALMIC_TOMOGRAPHY.encode(), b"\0"))
            + implicit(0x0020, 0x4000, padded(comments.encode(), b" "))
            + implicit(0x0028, 0x0002, us(1)) + implicit(0x0028, 0x0004, b"MONOCHROME2 ")
            + implicit(0x0028, 0x0008, b"2 ")
            + implicit(0x0028, 0x0010, us(2)) + implicit(0x0028, 0x0011, us(3))
            + implicit(0x0028, 0x0100, us(16)) + implicit(0x0028, 0x0101, us(16))
            + implicit(0x0028, 0x0102, us(15)) + implicit(0x0028, 0x0103, us(1))
            + implicit(0x7FE0, 0x0010, pixels))
    return dicom("1.2.840.10008.1.2", data)


def ybr_full(r, g, b):
    """The standard's YBR_FULL of an 8-bit RGB colour, rounded and kept within 0..255."""
    y = .2990 * r + .5870 * g + .1140 * b
    cb = -.1687 * r - .3313 * g + .5000 * b + 128
    cr = .5000 * r - .4187 * g - .0813 * b + 128
    return [min(255, max(0, round(v))) for v in (y, cb, cr)]


def colour_dicom(photometric, samples):
    """An explicit VR little-endian image of 2 x 4 pixels, 3 samples of 8 bits, pixels by pixel."""
    data = (explicit(0x0008, 0x0016, "UI", padded(OPHTHALMIC_TOMOGRAPHY.encode(), b"\0"))
            + explicit(0x0028, 0x0002, "US", us(3))
            + explicit(0x0028, 0x0004, "CS", padded(photometric.encode(), b" "))
            + explicit(0x0028, 0x0006, "US", us(0))
            + explicit(0x0028, 0x0010, "US", us(2)) + explicit(0x0028, 0x0011, "US", us(4))
            + explicit(0x0028, 0x0100, "US", us(8)) + explicit(0x0028, 0x0101, "US", us(8))
            + explicit(0x0028, 0x0102, "US", us(7)) + explicit(0x0028, 0x0103, "US", us(0))
            + explicit(0x7FE0, 0x0010, "OB", padded(bytes(samples), b"\0")))
    return dicom("1.2.840.10008.1.2.1", data)


def ybr_422_samples(rows):
    """Y1 Y2 Cb Cr for each pair of pixels (the pair's colour is one)."""
    out = []
    for row in rows:
        for left, right in zip(row[0::2], row[1::2]):
            y1, cb, cr = ybr_full(*left)
            y2 = ybr_full(*right)[0]
            out += [y1, y2, cb, cr]
    return out


# ---- MAT v5 --------------------------------------------------------------------------------

def mat_file(elements):
    text = b"MATLAB 5.0 MAT-file, written by hand to test a reader".ljust(116, b" ")
    return text + b"\0" * 8 + struct.pack("<H", 0x0100) + b"IM" + elements


def mat_element(kind, data):
    return struct.pack("<II", kind, len(data)) + data + b"\0" * (-len(data) % 8)


def uint8_stored_as_double(name, values):
    """A 1 x n variable of class uint8 (9) whose data element holds doubles (miDOUBLE, 9)."""
    body = (mat_element(6, struct.pack("<II", 9, 0))
            + mat_element(5, struct.pack("<ii", 1, len(values)))
            + mat_element(1, name.encode())
            + mat_element(9, struct.pack("<%dd" % len(values), *values)))
    return mat_element(14, body)


def main():
    write("tiff-description-100000-keys.tif", tiff_with_description(many_keys(100000, [("app_name", "voxmark")])))
    write("curve-json-100000-keys.json",
          many_keys(100000, [("volume_size", [2, 8, 3]), ("curves", {"ILM": [[1, 2, 3], [4, 5, 6]]})]).encode())
    write("dicom-curve-comments-50000-keys.dcm", curve_dicom(50000))
    write("dicom-ybr-full.dcm", colour_dicom("YBR_FULL", [s for row in COLOURS for c in row for s in ybr_full(*c)]))
    write("dicom-ybr-full-422.dcm", colour_dicom("YBR_FULL_422", ybr_422_samples(COLOURS_422)))
    write("mat-v5-uint8-stored-as-double.mat", mat_file(uint8_stored_as_double("x", [300.5, -1.0])))
    write("curve-json-deep-nesting.json", ('{"curves":{"ILM":' + "[" * 200000).encode())
    write("tiff-description-deep-nesting.tif", tiff_with_description('{"a":' + '[{"b":' * 40000))
    write("dicom-curve-comments-deep-nesting.dcm",
          curve_dicom(0, '{"format":"zolvix-curves","version":1,"layers":["ILM","RPE"],"extra":'
                      + "[" * 100000 + "]" * 100000 + "}"))


if __name__ == "__main__":
    main()
