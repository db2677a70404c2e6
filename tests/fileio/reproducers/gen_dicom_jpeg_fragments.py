"""Writes dicom-jpeg-frame-in-three-fragments.dcm: a one-frame 8 x 16 grey baseline JPEG DICOM
whose code stream lies in three fragments after a Basic Offset Table, the frame header running on
into the second fragment. It was refused as "a JPEG frame header that the decoder cannot read";
test_fileio_dicom.cpp expects the pixels printed at the end (as pydicom reads the file).

Run with /usr/bin/python3 tests/fileio/reproducers/gen_dicom_jpeg_fragments.py; needs pydicom,
Pillow and numpy (Debian: python3-pydicom python3-pil python3-numpy). The JPEG code stream is
Pillow's, so another libjpeg may write other bytes.
"""
import io
import os

import numpy as np
import pydicom
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import JPEGBaseline8Bit

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "dicom-jpeg-frame-in-three-fragments.dcm")

rows, cols = 8, 16
y, x = np.mgrid[0:rows, 0:cols]
image = (30 + 9 * x + 5 * y + (x * y) % 7).astype(np.uint8)
code = io.BytesIO()
Image.fromarray(image, "L").save(code, "JPEG", quality=90)

meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.77.1.5.4"  # ophthalmic tomography
meta.MediaStorageSOPInstanceUID = "1.2.3.4"
meta.TransferSyntaxUID = JPEGBaseline8Bit
ds = Dataset()
ds.file_meta = meta
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = "1.2.3.4"
ds.Modality = "OPT"
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = "MONOCHROME2"
ds.Rows = rows
ds.Columns = cols
ds.BitsAllocated = 8
ds.BitsStored = 8
ds.HighBit = 7
ds.PixelRepresentation = 0
ds.PixelData = encapsulate([code.getvalue()], fragments_per_frame=3, has_bot=True)
ds["PixelData"].VR = "OB"
ds["PixelData"].is_undefined_length = True
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.save_as(OUT, write_like_original=False)

for row in pydicom.dcmread(OUT).pixel_array.tolist():
    print(", ".join(str(v) for v in row) + ",")
