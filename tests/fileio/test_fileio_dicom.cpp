// The DICOM reader on hand-made and hostile files: what GDCM would abort on, overflow its stack
// with or allocate from a bare claim is refused with a FileIOError before GDCM reads the file;
// the number of frames, the modality rescale and float pixel data come from the file itself.

#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmTrace.h>
#include <zlib.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "child_process.h"
#include "fault_injection.h"
#include "fileio_test_util.h"
#include "nd/parallel.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_dicom {

namespace {

const char* const kExplicitLE = "1.2.840.10008.1.2.1";
const char* const kImplicitLE = "1.2.840.10008.1.2";
const char* const kExplicitBE = "1.2.840.10008.1.2.2";
const char* const kDeflated = "1.2.840.10008.1.2.1.99";
const char* const kRle = "1.2.840.10008.1.2.5";
const char* const kOphthalmicTomography = "1.2.840.10008.5.1.4.1.1.77.1.5.4";

QByteArray u16(std::uint16_t v, bool big = false) {
  QByteArray b(2, '\0');
  if (big) qToBigEndian(v, b.data());
  else qToLittleEndian(v, b.data());
  return b;
}
QByteArray u32(std::uint32_t v, bool big = false) {
  QByteArray b(4, '\0');
  if (big) qToBigEndian(v, b.data());
  else qToLittleEndian(v, b.data());
  return b;
}
/// Text padded to an even length with a space (UIDs with a NUL).
QByteArray text(const char* s, char pad = ' ') {
  QByteArray b(s);
  if (b.size() % 2) b += pad;
  return b;
}

/// Element encoders: explicit VR (the VR decides 16- or 32-bit length) or implicit VR.
struct Enc {
  bool explicit_vr = true;
  bool big = false;

  QByteArray tag(std::uint16_t g, std::uint16_t e) const { return u16(g, big) + u16(e, big); }
  QByteArray el(std::uint16_t g, std::uint16_t e, const char* vr, const QByteArray& value) const {
    return header(g, e, vr, static_cast<std::uint32_t>(value.size())) + value;
  }
  QByteArray header(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t len) const {
    if (!explicit_vr) return tag(g, e) + u32(len, big);
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    bool long_form = false;
    for (const char* l : kLong) long_form = long_form || std::strcmp(l, vr) == 0;
    if (long_form) return tag(g, e) + QByteArray(vr, 2) + QByteArray(2, '\0') + u32(len, big);
    return tag(g, e) + QByteArray(vr, 2) + u16(static_cast<std::uint16_t>(len), big);
  }
  QByteArray us(std::uint16_t g, std::uint16_t e, std::uint16_t v) const { return el(g, e, "US", u16(v, big)); }
  QByteArray item(const QByteArray& body) const { return tag(0xFFFE, 0xE000) + u32(static_cast<std::uint32_t>(body.size()), big) + body; }
  QByteArray item_undefined(const QByteArray& body) const {
    return tag(0xFFFE, 0xE000) + u32(0xFFFFFFFFu, big) + body + tag(0xFFFE, 0xE00D) + u32(0, big);
  }
  QByteArray sequence_end() const { return tag(0xFFFE, 0xE0DD) + u32(0, big); }
};

/// Preamble, "DICM" and the file meta group (explicit VR little endian) naming `syntax`
/// (none when null) and `sop_class`.
QByteArray meta(const char* syntax, const char* sop_class = kOphthalmicTomography) {
  const Enc le;
  QByteArray group = le.el(0x0002, 0x0001, "OB", QByteArray("\0\1", 2)) + le.el(0x0002, 0x0002, "UI", text(sop_class, '\0')) +
                     le.el(0x0002, 0x0003, "UI", text("1.2.3.4", '\0'));
  if (syntax) group += le.el(0x0002, 0x0010, "UI", text(syntax, '\0'));
  return QByteArray(128, '\0') + "DICM" + le.el(0x0002, 0x0000, "UL", u32(static_cast<std::uint32_t>(group.size()))) + group;
}

/// The image elements of a grey image (before the pixel data), in tag order.
QByteArray image_header(const Enc& enc, std::uint16_t rows, std::uint16_t cols, std::uint16_t bits,
                        const char* frames = nullptr, const QByteArray& extra_0028 = {}) {
  QByteArray b = enc.us(0x0028, 0x0002, 1) + enc.el(0x0028, 0x0004, "CS", text("MONOCHROME2"));
  if (frames) b += enc.el(0x0028, 0x0008, "IS", text(frames));
  b += enc.us(0x0028, 0x0010, rows) + enc.us(0x0028, 0x0011, cols) + enc.us(0x0028, 0x0100, bits) +
       enc.us(0x0028, 0x0101, bits) + enc.us(0x0028, 0x0102, static_cast<std::uint16_t>(bits - 1)) +
       enc.us(0x0028, 0x0103, 0);
  return b + extra_0028;
}

QByteArray u16_pixels(const std::vector<std::uint16_t>& v, bool big = false) {
  QByteArray b;
  for (std::uint16_t x : v) b += u16(x, big);
  return b;
}

QByteArray raw_deflate(const QByteArray& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(static_cast<qsizetype>(zs.total_out));
  deflateEnd(&zs);
  return out;
}

/// `levels` sequences nested in one another, each holding one item, written from the outside in:
/// `open(inner)` gives the headers of one level (`per_level` bytes) around `inner` bytes.
QByteArray nested(int levels, std::int64_t per_level, const std::function<QByteArray(std::int64_t inner)>& open) {
  QByteArray b;
  b.reserve(static_cast<qsizetype>(levels * per_level));
  for (int i = 0; i < levels; ++i) b += open((levels - 1 - i) * per_level);
  return b;
}

/// Re-encodes a DICOM image in another transfer syntax with GDCM.
void reencode(const QString& from, const QString& to, gdcm::TransferSyntax::TSType ts) {
  gdcm::ImageReader r;
  r.SetFileName(from.toLocal8Bit().constData());
  ASSERT_TRUE(r.Read());
  gdcm::ImageChangeTransferSyntax change;
  change.SetTransferSyntax(ts);
  change.SetInput(r.GetImage());
  ASSERT_TRUE(change.Change());
  gdcm::ImageWriter w;
  w.SetFile(r.GetFile());
  w.SetImage(change.GetOutput());
  w.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
  w.SetFileName(to.toLocal8Bit().constData());
  ASSERT_TRUE(w.Write());
}

/// Writes an uncompressed RGB image (frames, rows, cols, 3) of 8-bit samples with GDCM, stored
/// plane by plane (PlanarConfiguration 1).
void write_planar_rgb(const QString& to, const nd::Array& rgb) {
  const std::int64_t frames = rgb.dim(0), rows = rgb.dim(1), cols = rgb.dim(2), plane = rows * cols;
  QByteArray planes(static_cast<qsizetype>(rgb.size()), '\0');
  const auto* in = rgb.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t i = 0; i < plane; ++i)
      for (std::int64_t c = 0; c < 3; ++c) planes[static_cast<qsizetype>(f * 3 * plane + c * plane + i)] = static_cast<char>(in[(f * plane + i) * 3 + c]);
  gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
  im->SetNumberOfDimensions(3);
  const unsigned dims[3] = {static_cast<unsigned>(cols), static_cast<unsigned>(rows), static_cast<unsigned>(frames)};
  im->SetDimensions(dims);
  gdcm::PixelFormat pf(gdcm::PixelFormat::UINT8);
  pf.SetSamplesPerPixel(3);
  im->SetPixelFormat(pf);
  im->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::RGB);
  im->SetPlanarConfiguration(1);
  im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  gdcm::DataElement pixel(gdcm::Tag(0x7fe0, 0x0010));
  pixel.SetByteValue(planes.constData(), static_cast<std::uint32_t>(planes.size()));
  im->SetDataElement(pixel);
  gdcm::ImageWriter w;
  w.SetImage(*im);
  w.SetFileName(to.toLocal8Bit().constData());
  ASSERT_TRUE(w.Write());
}

}  // namespace

class DicomReader : public FileIOTest {
 protected:
  QString write(const QString& name, const QByteArray& data) {
    const QString p = path(name);
    put(p, data);
    return p;
  }
};

TEST_F(DicomReader, ReproducersGiveAClearError) {
  // Files that stopped the process inside GDCM (failed assertions, a crash in a codec) or made
  // it allocate gigabytes first, found by hand-made and mutated files and by fuzz/fuzz_dicom;
  // each reader that meets a ".dcm" file refuses them, and so does the companion a volume load
  // reads.
  const struct {
    const char* file;
    const char* problem;
  } cases[] = {
      {"dicom-implicit-element.dcm", "unknown value representation \"UK\""},
      {"dicom-samples-per-pixel.dcm", "unsupported samples per pixel: 1537"},
      {"dicom-unknown-vr-1gb.dcm", "unknown value representation \"AG\""},
      {"dicom-fuzz-bits-stored.dcm", "6 bits stored in 8 allocated"},
      {"dicom-fuzz-columns-vr.dcm", "element (0028,0011) with value representation \"UI\" instead of \"US\""},
      {"dicom-fuzz-delimiter-length.dcm", "a sequence delimiter with a length of 4244635648"},
      {"dicom-fuzz-j2k-marker-length.dcm", "a JPEG 2000 code stream whose markers run past its fragment"},
      {"dicom-fuzz-j2k-no-sod.dcm", "a JPEG 2000 code stream whose markers run past its fragment"},
      {"dicom-fuzz-jpeg-after-end.dcm", "122 bytes after the end of the JPEG code stream of frame 1"},
      {"dicom-fuzz-jpeg-header.dcm", "a JPEG frame header that the decoder cannot read"},
      // One frame in three fragments that each hold a whole code stream.
      {"dicom-fuzz-jpeg-extra-fragments.dcm", "122 bytes after the end of the JPEG code stream of frame 1"},
      {"dicom-fuzz-jpeg-ls-columns.dcm", "a compressed frame (4 x 2, 1 samples of 16 bits) that differs"},
      {"dicom-fuzz-jpeg-ls-no-end.dcm", "a JPEG-LS frame without its end-of-image marker"},
      {"dicom-fuzz-jpeg-ls-fragment-per-frame.dcm", "a JPEG-LS frame (one fragment of several frames) without"},
      {"dicom-fuzz-no-rows.dcm", "122 bytes after the end of the JPEG code stream of frame 1"},  // as the one above
      {"dicom-fuzz-non-image-class.dcm", "not a DICOM image (SOP class \"1.2.392.200036.9116.7.8.1.1.1\")"},
      {"dicom-fuzz-palette-without-lut.dcm", "palette colour (PALETTE COLOR) images are not read"},
      {"dicom-fuzz-palette-cut-short.dcm", "palette colour (PALETTE COLOR) images are not read"},
      {"dicom-fuzz-recognition-code.dcm", "element (0008,0010) with value representation \"TM\""},
      {"dicom-fuzz-signed-single-bits.dcm", "signed 1-bit pixels"},
      {"dicom-fuzz-rle-bits-allocated-11.dcm", "unsupported bits allocated: 11"},
      {"dicom-fuzz-rle-bits-allocated-12.dcm", "run-length data of 12 bits allocated"},
      {"dicom-fuzz-rle-2gb.dcm", "compressed pixel data far smaller than the image it declares"},
      {"dicom-fuzz-rle-segment-count.dcm", "a run-length fragment of 32770 segments"},
      {"dicom-fragment-index-abort.dcm", "compressed pixel data without a fragment after its offset table"},
      {"dicom-jpeg-header-abort.dcm", "a compressed frame (4 x 2, 1 samples of 16 bits) in 64 bits allocated"},
      {"dicom-jpeg-only-offset-table-item.dcm", "compressed pixel data without a fragment after its offset table"},
      {"dicom-fuzz-planar-configuration.dcm", "unsupported planar configuration: 65533"},
      {"dicom-fuzz-planar-configuration-no-samples.dcm", "unsupported planar configuration: 83"},
  };
  const QDir reproducers(QStringLiteral(VOXMARK_REPRODUCERS_DIR));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const QString original = reproducers.filePath(c.file);
    ASSERT_TRUE(QFile::exists(original));
    const QString p = path("scansegmentation.dcm");
    QFile::remove(p);
    ASSERT_TRUE(QFile::copy(original, p));
    expect_file_error([&] { FileIO::read_dicom_file(p); }, {"scansegmentation.dcm", c.problem});
    expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {c.problem});
    expect_file_error([&] { FileIO::read_curve_dicom_file(p); }, {c.problem});
    expect_file_error([&] { FileIO::load_volume_data(p); }, {c.problem});
  }
}

TEST_F(DicomReader, ValidReproducersReadTheirPixels) {
  // Files that were refused or misread: a two-frame JPEG 2000 image (one code stream per frame,
  // taken for data after the end of a JPEG frame) holding i * 37 % 4096 in 2 x 40 x 50 16-bit
  // pixels, an uncompressed RGB image stored plane by plane (read with its planes as channels)
  // holding i * 7 % 256 in 2 x 16 x 20 x 3 8-bit samples, and a one-frame baseline JPEG in
  // three fragments (its header runs on into the second one), which holds the 8 x 16 pixels
  // pydicom reads from it (gen_dicom_jpeg_fragments.py).
  const QDir reproducers(QStringLiteral(VOXMARK_REPRODUCERS_DIR));
  nd::Array frames(nd::DType::u16, {2, 40, 50});
  for (std::int64_t i = 0; i < frames.size(); ++i) frames.data<std::uint16_t>()[i] = static_cast<std::uint16_t>(i * 37 % 4096);
  nd::Array rgb(nd::DType::u8, {2, 16, 20, 3});
  for (std::int64_t i = 0; i < rgb.size(); ++i) rgb.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(i * 7 % 256);
  const std::uint8_t baseline_pixels[8][16] = {
      {30, 41, 50, 57, 67, 76, 84, 92, 100, 111, 121, 129, 139, 147, 155, 164},
      {34, 45, 55, 64, 74, 84, 93, 101, 108, 118, 128, 136, 146, 154, 162, 171},
      {41, 52, 62, 70, 80, 89, 97, 104, 115, 125, 134, 143, 153, 160, 169, 178},
      {46, 58, 67, 75, 84, 92, 100, 107, 120, 129, 138, 147, 157, 164, 172, 183},
      {49, 61, 72, 80, 91, 100, 108, 116, 125, 134, 142, 152, 162, 168, 176, 188},
      {56, 68, 78, 85, 95, 104, 112, 120, 132, 140, 148, 158, 168, 174, 182, 194},
      {62, 74, 82, 89, 98, 107, 114, 122, 138, 144, 153, 163, 173, 178, 187, 199},
      {64, 75, 85, 92, 102, 112, 120, 129, 139, 145, 154, 164, 174, 179, 188, 201}};
  nd::Array baseline(nd::DType::u8, {8, 16});
  std::memcpy(baseline.raw(), baseline_pixels, sizeof baseline_pixels);
  const struct {
    const char* file;
    const nd::Array& expected;
  } cases[] = {{"dicom-j2k-two-frames.dcm", frames},
               {"dicom-rgb-planar-configuration-1.dcm", rgb},
               {"dicom-jpeg-frame-in-three-fragments.dcm", baseline}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto a = FileIO::read_dicom_file(reproducers.filePath(c.file), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(c.expected)) << nd::shape_str(a->shape());
    if (c.expected.ndim() == 4) {
      const std::uint8_t* px = a->data<std::uint8_t>();
      EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{0, 7, 14}));
    }
  }
}

TEST_F(DicomReader, PlanarColourReadsAsInterleavedColour) {
  // The same RGB image stored pixel by pixel and plane by plane reads the same, as colour and
  // as grey, in little and big endian byte order.
  const nd::Array rgb = ramp<std::uint8_t>({2, 3, 4, 3}, 11);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big endian" : "little endian");
    const Enc enc{true, big};
    QByteArray interleaved(reinterpret_cast<const char*>(rgb.raw()), static_cast<qsizetype>(rgb.nbytes())), planes;
    for (int f = 0; f < 2; ++f)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 12; ++i) planes += interleaved[(f * 12 + i) * 3 + c];
    auto file = [&](std::uint16_t planar, const QByteArray& data) {
      return meta(big ? kExplicitBE : kExplicitLE) + enc.us(0x0028, 0x0002, 3) + enc.el(0x0028, 0x0004, "CS", text("RGB")) +
             enc.us(0x0028, 0x0006, planar) + enc.el(0x0028, 0x0008, "IS", text("2")) + enc.us(0x0028, 0x0010, 3) +
             enc.us(0x0028, 0x0011, 4) + enc.us(0x0028, 0x0100, 8) + enc.us(0x0028, 0x0101, 8) +
             enc.us(0x0028, 0x0102, 7) + enc.us(0x0028, 0x0103, 0) + enc.el(0x7FE0, 0x0010, "OB", data);
    };
    const QString by_pixel = write("by_pixel.dcm", file(0, interleaved));
    const QString by_plane = write("by_plane.dcm", file(1, planes));
    const auto a = FileIO::read_dicom_file(by_pixel, false), b = FileIO::read_dicom_file(by_plane, false);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->equals(rgb));
    EXPECT_TRUE(b->equals(rgb));
    const auto ga = FileIO::read_dicom_file(by_pixel, true), gb = FileIO::read_dicom_file(by_plane, true);
    ASSERT_TRUE(ga && gb);
    EXPECT_EQ(gb->shape(), (nd::Shape{2, 3, 4}));
    EXPECT_TRUE(ga->equals(*gb));
  }
  // A grey image ignores the element (GDCM does not read it there), whatever it holds.
  const Enc ex;
  const QString grey = write("grey.dcm", meta(kExplicitLE) + image_header(ex, 2, 2, 16, nullptr, ex.us(0x0028, 0x0006, 2)) +
                                             ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})));
  const auto g = FileIO::read_dicom_file(grey, false);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->equals(ramp<std::uint16_t>({2, 2}, 1, 1)));
}

TEST_F(DicomReader, CompressedPixelDataNeedsFramesThatFitItsElements) {
  // GDCM stops the process on encapsulated pixel data that holds only its offset table (a
  // fragment index past the fragments), and in its JPEG header reader on frames of fewer
  // bytes per sample than the bits allocated declare. Each file is the one GDCM wrote, edited.
  FileIO::write_dicom_file(path("ours.dcm"), ramp<std::uint16_t>({2, 40, 50}, 37));
  const QByteArray allocated16 = QByteArray("\x28\x00\x00\x01US\x02\x00\x10\x00", 10);
  const QByteArray pixel_data = QByteArray("\xe0\x7f\x10\x00OB\x00\x00\xff\xff\xff\xff", 12);
  for (auto ts : {gdcm::TransferSyntax::JPEGLosslessProcess14_1, gdcm::TransferSyntax::JPEGLSLossless,
                  gdcm::TransferSyntax::JPEG2000Lossless, gdcm::TransferSyntax::RLELossless}) {
    SCOPED_TRACE(gdcm::TransferSyntax::GetTSString(ts));
    reencode(path("ours.dcm"), path("encoded.dcm"), ts);
    const QByteArray encoded = bytes(path("encoded.dcm"));
    ASSERT_TRUE(FileIO::read_dicom_file(path("encoded.dcm"), false));
    // The offset table (an empty item) and the sequence delimiter, nothing between them.
    const qsizetype pixels = encoded.indexOf(pixel_data);
    ASSERT_GE(pixels, 0);
    const QByteArray table_only = encoded.left(pixels + 12) + QByteArray("\xfe\xff\x00\xe0\x00\x00\x00\x00", 8) +
                                  QByteArray("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8);
    put(path("table_only.dcm"), table_only);
    expect_file_error([&] { FileIO::read_dicom_file(path("table_only.dcm")); },
                      {"table_only.dcm", "compressed pixel data without a fragment after its offset table"});
    expect_file_error([&] { FileIO::read_curve_dicom_file(path("table_only.dcm")); },
                      {"compressed pixel data without a fragment after its offset table"});
    // The only item holds a frame: GDCM takes it for the offset table all the same.
    const qsizetype first = pixels + 12 + 8;  // the first fragment's item, after an empty offset table
    ASSERT_EQ(encoded.mid(pixels + 12, 8), QByteArray("\xfe\xff\x00\xe0\x00\x00\x00\x00", 8));
    const std::uint32_t first_length = qFromLittleEndian<std::uint32_t>(encoded.constData() + first + 4);
    put(path("frame_as_table.dcm"), encoded.left(pixels + 12) + encoded.mid(first, 8 + first_length) +
                                        QByteArray("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8));
    expect_file_error([&] { FileIO::read_dicom_file(path("frame_as_table.dcm")); },
                      {"frame_as_table.dcm", "compressed pixel data without a fragment after its offset table"});
    if (ts == gdcm::TransferSyntax::RLELossless) continue;  // run-length data: 8, 16 or 32 bits
    // 64 bits allocated (fewer bits stored in 32 are refused already).
    QByteArray b = encoded;
    const qsizetype at = b.indexOf(allocated16);
    ASSERT_GE(at, 0);
    b[at + 8] = '\x40';
    put(path("wider.dcm"), b);
    expect_file_error([&] { FileIO::read_dicom_file(path("wider.dcm")); },
                      {"wider.dcm", "a compressed frame (50 x 40, 1 samples of 16 bits) in 64 bits allocated"});
    expect_file_error([&] { FileIO::read_curve_dicom_file(path("wider.dcm")); },
                      {"a compressed frame (50 x 40, 1 samples of 16 bits) in 64 bits allocated"});
  }
}

TEST_F(DicomReader, HostileHeadersAreRefusedBeforeGdcmReadsThem) {
  const Enc ex, im{false, false};
  const QByteArray image = image_header(ex, 2, 2, 16) + ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4}));
  // A defined-length sequence per level: SQ header (12) + item header (8).
  auto deep_explicit = [&](int levels) {
    return nested(levels, 20, [&](std::int64_t inner) {
      return ex.header(0x0040, 0x0275, "SQ", static_cast<std::uint32_t>(inner + 8)) + ex.tag(0xFFFE, 0xE000) +
             u32(static_cast<std::uint32_t>(inner));
    });
  };
  // Implicit VR: a defined-length value that starts with an item is read as a sequence.
  auto deep_implicit = [&](int levels) {
    return nested(levels, 16, [&](std::int64_t inner) {
      return im.header(0x0040, 0x0275, "", static_cast<std::uint32_t>(inner + 8)) + im.tag(0xFFFE, 0xE000) +
             u32(static_cast<std::uint32_t>(inner));
    });
  };
  // Undefined lengths: SQ header, item header, then the delimiters after the innermost level.
  auto deep_undefined = [&](int levels) {
    QByteArray b = nested(levels, 20, [&](std::int64_t) {
      return ex.header(0x0040, 0x0275, "SQ", 0xFFFFFFFFu) + ex.tag(0xFFFE, 0xE000) + u32(0xFFFFFFFFu);
    });
    for (int i = 0; i < levels; ++i) b += ex.tag(0xFFFE, 0xE00D) + u32(0) + ex.sequence_end();
    return b;
  };
  // A UN value (explicit VR) of defined length whose bytes hold implicit sequences.
  auto deep_un = [&](int levels) { return ex.el(0x0009, 0x1010, "UN", im.item(deep_implicit(levels))); };
  QByteArray rle_fragment(64, '\0');
  qToLittleEndian<std::uint32_t>(0x80000002u, rle_fragment.data());
  qToLittleEndian<std::uint32_t>(64, rle_fragment.data() + 4);
  rle_fragment += QByteArray(8, '\x7f');
  const struct {
    const char* name;
    QByteArray data;
    const char* problem;
  } cases[] = {
      {"meta_uk", QByteArray(128, '\0') + "DICM" + ex.tag(0x0002, 0x0000) + "UK" + u16(4) + u32(200),
       "unknown value representation \"UK\" at byte 136"},
      {"data_ag", meta(kExplicitLE) + ex.el(0x0008, 0x0016, "AG", text("1.2")) + image, "unknown value representation \"AG\""},
      {"data_uj", meta(kExplicitLE) + ex.el(0x0008, 0x0016, "UJ", text("1.2")) + image, "\"UJ\""},
      {"data_uh", meta(kExplicitLE) + ex.el(0x0008, 0x0016, "UH", text("1.2")) + image, "\"UH\""},
      {"in_item_uk",
       meta(kExplicitLE) + ex.el(0x0040, 0x0275, "SQ", ex.item(ex.el(0x0008, 0x0100, "UK", text("ab")))) + image,
       "\"UK\""},
      {"spp_0", meta(kExplicitLE) + ex.us(0x0028, 0x0002, 0) + image.mid(10), "unsupported samples per pixel: 0"},
      {"spp_2", meta(kExplicitLE) + ex.us(0x0028, 0x0002, 2) + image.mid(10), "unsupported samples per pixel: 2"},
      {"spp_5", meta(kExplicitLE) + ex.us(0x0028, 0x0002, 5) + image.mid(10), "unsupported samples per pixel: 5"},
      {"spp_in_icon",
       meta(kExplicitLE) + image_header(ex, 2, 2, 16) +
           ex.el(0x0088, 0x0200, "SQ", ex.item(ex.us(0x0028, 0x0002, 9))) + ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})),
       "unsupported samples per pixel: 9"},
      {"planar_configuration_2",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 3) + ex.el(0x0028, 0x0004, "CS", text("RGB")) +
           ex.us(0x0028, 0x0006, 2) + ex.us(0x0028, 0x0010, 1) + ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 8) +
           ex.us(0x0028, 0x0101, 8) + ex.us(0x0028, 0x0102, 7) + ex.el(0x7FE0, 0x0010, "OB", QByteArray(6, '\1')),
       "unsupported planar configuration: 2"},
      {"planar_configuration_of_rgb_without_samples_per_pixel",
       meta(kExplicitLE) + ex.el(0x0028, 0x0004, "CS", text("RGB")) + ex.us(0x0028, 0x0006, 2) + ex.us(0x0028, 0x0010, 1) +
           ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 8) + ex.el(0x7FE0, 0x0010, "OB", QByteArray(6, '\1')),
       "unsupported planar configuration: 2"},
      {"planar_configuration_of_ybr_with_one_sample",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("YBR_FULL")) +
           ex.us(0x0028, 0x0006, 3) + ex.us(0x0028, 0x0010, 1) + ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 8) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(6, '\1')),
       "unsupported planar configuration: 3"},
      {"planar_configuration_two_values",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 3) + ex.el(0x0028, 0x0004, "CS", text("RGB")) +
           ex.el(0x0028, 0x0006, "US", u16(5) + u16(0)) + ex.us(0x0028, 0x0010, 1) + ex.us(0x0028, 0x0011, 2) +
           ex.us(0x0028, 0x0100, 8) + ex.us(0x0028, 0x0101, 8) + ex.us(0x0028, 0x0102, 7) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(6, '\1')),
       "unsupported planar configuration: 5"},
      {"bits_allocated_5", meta(kExplicitLE) + image_header(ex, 2, 2, 5) + ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2})),
       "unsupported bits allocated: 5"},
      {"columns_as_ul",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.us(0x0028, 0x0010, 2) + ex.el(0x0028, 0x0011, "UL", u32(2)) +
           ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})),
       "element (0028,0011) with value representation \"UL\" instead of \"US\""},
      {"rows_of_three_bytes",
       meta(kImplicitLE) + im.us(0x0028, 0x0002, 1) + im.el(0x0028, 0x0010, "", QByteArray("\2\0\0", 3)) +
           im.us(0x0028, 0x0011, 2) + im.el(0x7FE0, 0x0010, "", u16_pixels({1, 2, 3, 4})),
       "element (0028,0010) of 3 bytes, no whole number of 2-byte values"},
      {"rows_as_un_of_three_bytes",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0010, "UN", QByteArray("\2\0\0", 3)) +
           ex.us(0x0028, 0x0011, 2) + ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})),
       "element (0028,0010) of 3 bytes, no whole number of 2-byte values"},
      {"recognition_code", meta(kExplicitLE) + ex.el(0x0008, 0x0010, "SH", text("102106.337116")) + image,
       "recognition code that names no ACR-NEMA version"},
      {"bits_stored_6_of_8",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.us(0x0028, 0x0010, 2) + ex.us(0x0028, 0x0011, 2) +
           ex.us(0x0028, 0x0100, 8) + ex.us(0x0028, 0x0101, 6) + ex.us(0x0028, 0x0102, 5) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(4, '\1')),
       "unsupported DICOM pixel format: 6 bits stored in 8 allocated"},
      {"bits_stored_24_of_32",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.us(0x0028, 0x0010, 2) + ex.us(0x0028, 0x0011, 2) +
           ex.us(0x0028, 0x0100, 32) + ex.us(0x0028, 0x0101, 24) + ex.us(0x0028, 0x0102, 23) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(16, '\1')),
       "unsupported DICOM pixel format: 24 bits stored in 32 allocated"},
      {"signed_single_bits",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.us(0x0028, 0x0010, 2) + ex.us(0x0028, 0x0011, 8) +
           ex.us(0x0028, 0x0100, 1) + ex.us(0x0028, 0x0101, 1) + ex.us(0x0028, 0x0102, 0) + ex.us(0x0028, 0x0103, 1) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(2, '\1')),
       "signed 1-bit pixels"},
      {"palette_colour",
       meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("PALETTE COLOR")) +
           ex.us(0x0028, 0x0010, 2) + ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 8) +
           ex.el(0x7FE0, 0x0010, "OB", QByteArray(4, '\1')),
       "palette colour (PALETTE COLOR) images are not read"},
      {"packed_12_bits", meta(kExplicitLE) + image_header(ex, 2, 2, 12) + ex.el(0x7FE0, 0x0010, "OW", QByteArray(6, '\1')),
       "packed 12-bit pixels"},
      {"deep_defined", meta(kExplicitLE) + deep_explicit(100000) + image, "nested deeper than 100 levels"},
      {"deep_implicit", meta(kImplicitLE) + deep_implicit(100000), "nested deeper than 100 levels"},
      {"deep_undefined", meta(kExplicitLE) + deep_undefined(100000) + image, "nested deeper than 100 levels"},
      {"deep_un", meta(kExplicitLE) + deep_un(100000) + image, "nested deeper than 100 levels"},
      {"deep_deflated", meta(kDeflated) + raw_deflate(deep_explicit(100000) + image), "nested deeper than 100 levels"},
      {"past_the_file", meta(kExplicitLE) + image + ex.header(0x7FE1, 0x0010, "OB", 1300000000u) + QByteArray(16, '\0'),
       "runs past the end of the file"},
      {"past_its_item",
       meta(kExplicitLE) + ex.el(0x0040, 0x0275, "SQ", ex.item(ex.header(0x0008, 0x0100, "SH", 40) + QByteArray(8, 'x'))) +
           QByteArray(40, ' ') + image,
       "runs past the end of the sequence item holding it"},
      {"item_past_its_sequence",
       meta(kExplicitLE) + ex.header(0x0040, 0x0275, "SQ", 8) + ex.tag(0xFFFE, 0xE000) + u32(24) +
           ex.el(0x0008, 0x0100, "SH", text("abcdefghijklmn")) + image,
       "a sequence item that runs past the end of its sequence"},
      {"implicit_pixels_like_a_sequence",
       meta(kImplicitLE) + image_header(im, 2, 2, 16) + im.el(0x7FE0, 0x0010, "", im.item(u16_pixels({1, 2, 3, 4}))),
       "pixel data that starts with a sequence item"},
      {"non_image_class", meta(kExplicitLE, "1.2.840.10008.5.1.4.1.1.88.11") + image,
       "not a DICOM image (SOP class \"1.2.840.10008.5.1.4.1.1.88.11\")"},
      {"no_transfer_syntax", meta(nullptr) + image, "names no transfer syntax"},
      {"unknown_transfer_syntax", meta("1.2.3.4") + image, "unsupported DICOM transfer syntax \"1.2.3.4\""},
      {"private_ge_syntax", meta("1.2.840.113619.5.2") + image, "unsupported DICOM transfer syntax"},
      {"rle_segments",
       meta(kRle) + image_header(ex, 2, 2, 16) + ex.header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu) + ex.item({}) +
           ex.item(rle_fragment) + ex.sequence_end(),
       "a run-length fragment of 2147483650 segments"},
      {"delimiter_length",
       meta(kRle) + image_header(ex, 2, 2, 8) + ex.header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu) + ex.item({}) +
           ex.tag(0xFFFE, 0xE0DD) + u32(0xFD000000u),
       "a sequence delimiter with a length of 4244635648"},
      {"damaged_deflate", meta(kDeflated) + raw_deflate(image).left(20), "deflated data set is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = write(QString(c.name) + ".dcm", c.data);
    expect_file_error([&] { FileIO::read_dicom_file(p); }, {c.problem});
    expect_file_error([&] { FileIO::read_curve_dicom_file(p); }, {c.problem});
  }
}

TEST_F(DicomReader, UndefinedLengthPixelDataOnlyInCompressedSyntaxes) {
  // Only compressed pixel data lies in fragments of an undefined-length element; a native or
  // deflated transfer syntax holds its pixels in one value of defined length. Fragments there
  // are refused in every such syntax; the same pixels with a defined length read.
  const std::vector<std::uint16_t> px = {1, 2, 300, 4000};
  const struct {
    const char* name;
    const char* syntax;
    Enc enc;
    bool deflated;
  } syntaxes[] = {{"explicit little", kExplicitLE, Enc{}, false},
                  {"implicit little", kImplicitLE, Enc{false, false}, false},
                  {"explicit big", kExplicitBE, Enc{true, true}, false},
                  {"deflated", kDeflated, Enc{}, true}};
  for (const auto& s : syntaxes) {
    SCOPED_TRACE(s.name);
    const Enc& e = s.enc;
    const QByteArray pixels = u16_pixels(px, e.big);
    const QByteArray head = image_header(e, 2, 2, 16);
    const QByteArray fragments = e.header(0x7FE0, 0x0010, "OW", 0xFFFFFFFFu) + e.item({}) + e.item(pixels) + e.sequence_end();
    const QByteArray defined = e.el(0x7FE0, 0x0010, "OW", pixels);
    auto file = [&](const QByteArray& data_set) { return meta(s.syntax) + (s.deflated ? raw_deflate(data_set) : data_set); };
    const QString bad = write("undefined.dcm", file(head + fragments));
    expect_file_error([&] { FileIO::read_dicom_file(bad, false); },
                      {"undefined.dcm", "pixel data of undefined length in an uncompressed transfer syntax"});
    expect_file_error([&] { FileIO::load_volume_data(bad); }, {"pixel data of undefined length"});
    const auto a = FileIO::read_dicom_file(write("defined.dcm", file(head + defined)), false);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::vector<std::uint16_t>(a->data<std::uint16_t>(), a->data<std::uint16_t>() + 4), px);
  }
}

TEST_F(DicomReader, SoundNestingAndEveryTransferSyntaxStillRead) {
  // Sequences of every kind within the depth limit, and the file our writer makes re-encoded by
  // GDCM in the other transfer syntaxes, read as the pixels they hold.
  const Enc ex, im{false, false};
  const std::vector<std::uint16_t> px = {1, 2, 300, 4000};
  const nd::Array expected = [&] {
    nd::Array a(nd::DType::u16, {2, 2});
    std::memcpy(a.raw(), px.data(), 8);
    return a;
  }();
  const QByteArray pixels = ex.el(0x7FE0, 0x0010, "OW", u16_pixels(px));
  QByteArray levels;  // 60 levels: defined and undefined lengths alternate
  for (int i = 0; i < 30; ++i)
    levels += ex.header(0x0008, 0x1140, "SQ", 0xFFFFFFFFu) + ex.tag(0xFFFE, 0xE000) + u32(0xFFFFFFFFu);
  QByteArray inner = ex.el(0x0008, 0x0100, "SH", text("inner"));
  for (int i = 0; i < 30; ++i) inner = ex.el(0x0008, 0x1140, "SQ", ex.item(inner));
  levels += inner;
  for (int i = 0; i < 30; ++i) levels += ex.tag(0xFFFE, 0xE00D) + u32(0) + ex.sequence_end();
  const QByteArray implicit_items = im.item(im.el(0x0008, 0x0100, "", text("code")));
  const struct {
    const char* name;
    QByteArray data;
  } cases[] = {
      {"nested", meta(kExplicitLE) + levels + image_header(ex, 2, 2, 16) + pixels},
      {"un_sequence",
       meta(kExplicitLE) + ex.el(0x0009, 0x1010, "UN", implicit_items) + image_header(ex, 2, 2, 16) + pixels},
      {"implicit",
       meta(kImplicitLE) + im.el(0x0008, 0x1140, "", implicit_items) + image_header(im, 2, 2, 16) +
           im.el(0x7FE0, 0x0010, "", u16_pixels(px))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = FileIO::read_dicom_file(write(QString(c.name) + ".dcm", c.data), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(expected));
  }

  const nd::Array volume = ramp<std::uint16_t>({3, 4, 6}, 97);
  FileIO::write_dicom_file(path("ours.dcm"), volume);
  // GDCM's JPEG 2000 encoder needs an image of some size; it writes one code stream per frame.
  const nd::Array frames = ramp<std::uint16_t>({2, 40, 50}, 37);
  FileIO::write_dicom_file(path("frames.dcm"), frames);
  // Colour stored plane by plane (all red values of a frame, then green, then blue).
  const nd::Array rgb = ramp<std::uint8_t>({2, 3, 5, 3}, 7);
  write_planar_rgb(path("planar.dcm"), rgb);
  const struct {
    const char* source;
    gdcm::TransferSyntax::TSType ts;
    const nd::Array& expected;
  } syntaxes[] = {
      {"ours.dcm", gdcm::TransferSyntax::ImplicitVRLittleEndian, volume},
      {"ours.dcm", gdcm::TransferSyntax::ExplicitVRBigEndian, volume},
      {"ours.dcm", gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian, volume},
      {"ours.dcm", gdcm::TransferSyntax::RLELossless, volume},
      {"ours.dcm", gdcm::TransferSyntax::JPEGLosslessProcess14_1, volume},
      {"ours.dcm", gdcm::TransferSyntax::JPEGLSLossless, volume},
      {"frames.dcm", gdcm::TransferSyntax::JPEG2000Lossless, frames},
      {"planar.dcm", gdcm::TransferSyntax::ExplicitVRLittleEndian, rgb},
      {"planar.dcm", gdcm::TransferSyntax::ImplicitVRLittleEndian, rgb},
      {"planar.dcm", gdcm::TransferSyntax::RLELossless, rgb},
  };
  for (const auto& c : syntaxes) {
    SCOPED_TRACE(std::string(c.source) + " as " + gdcm::TransferSyntax::GetTSString(c.ts));
    reencode(path(c.source), path("other.dcm"), c.ts);
    const auto a = FileIO::read_dicom_file(path("other.dcm"), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(c.expected)) << nd::shape_str(a->shape());
  }
  // A deflated file far smaller than the image it holds.
  const nd::Array flat = nd::Array::zeros(nd::DType::u16, {4, 64, 64});
  FileIO::write_dicom_file(path("flat.dcm"), flat);
  reencode(path("flat.dcm"), path("flat-deflated.dcm"), gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian);
  ASSERT_LT(QFileInfo(path("flat-deflated.dcm")).size(), flat.nbytes() / 4);
  const auto a = FileIO::read_dicom_file(path("flat-deflated.dcm"), false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->equals(flat));
}

TEST_F(DicomReader, CompressedFramesMustMatchTheImageElements) {
  // GDCM decodes a frame into a buffer sized from the image elements and asserts that the
  // decoded frame fills it: a file whose columns disagree with its code streams is refused.
  FileIO::write_dicom_file(path("ours.dcm"), ramp<std::uint16_t>({3, 2, 4}, 97));
  const QByteArray columns = QByteArray("\x28\x00\x11\x00US\x02\x00\x04\x00", 10);
  for (auto ts : {gdcm::TransferSyntax::JPEGLosslessProcess14_1, gdcm::TransferSyntax::JPEGLSLossless}) {
    SCOPED_TRACE(gdcm::TransferSyntax::GetTSString(ts));
    reencode(path("ours.dcm"), path("wide.dcm"), ts);
    QByteArray b = bytes(path("wide.dcm"));
    const qsizetype at = b.indexOf(columns);
    ASSERT_GE(at, 0);
    b[at + 9] = '\x0a';  // 2564 columns
    put(path("wide.dcm"), b);
    expect_file_error([&] { FileIO::read_dicom_file(path("wide.dcm")); },
                      {"wide.dcm", "a compressed frame (4 x 2, 1 samples of 16 bits) that differs from the image elements"});
  }
}

TEST_F(DicomReader, JpegHeadersTheDecoderCannotReadAreRefused) {
  // GDCM stops the process when the JPEG library fails on a frame header. Each case edits the
  // markers of a lossless frame; the frame as written reads back, and so does a baseline one.
  const nd::Array image = ramp<std::uint8_t>({4, 6}, 9);
  FileIO::write_dicom_file(path("ours.dcm"), image);
  reencode(path("ours.dcm"), path("baseline.dcm"), gdcm::TransferSyntax::JPEGBaselineProcess1);
  EXPECT_EQ(FileIO::read_dicom_file(path("baseline.dcm"))->shape(), (nd::Shape{4, 6}));
  reencode(path("ours.dcm"), path("lossless.dcm"), gdcm::TransferSyntax::JPEGLosslessProcess14_1);
  const QByteArray lossless = bytes(path("lossless.dcm"));
  EXPECT_TRUE(FileIO::read_dicom_file(path("lossless.dcm"))->equals(image));
  const struct {
    const char* name;
    QByteArray from, to;
  } cases[] = {
      {"garbled_table_marker", QByteArray("\xff\xc4", 2), QByteArray("\x4f\x57", 2)},
      {"unknown_marker", QByteArray("\xff\xc4", 2), QByteArray("\xff\xc8", 2)},
      {"end_before_the_scan", QByteArray("\xff\xda", 2), QByteArray("\xff\xd9", 2)},
      {"second_image_start", QByteArray("\xff\xc4", 2), QByteArray("\xff\xd8", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray b = lossless;
    const qsizetype at = b.indexOf(c.from, b.indexOf(QByteArray("\xff\xd8", 2)));
    ASSERT_GE(at, 0);
    b.replace(at, c.from.size(), c.to);
    put(path("edited.dcm"), b);
    expect_file_error([&] { FileIO::read_dicom_file(path("edited.dcm")); },
                      {"edited.dcm", "a JPEG frame header that the decoder cannot read"});
  }
}

TEST_F(DicomReader, JpegTwoThousandMarkersMustStayInsideTheirFragment) {
  // GDCM walks the marker segments of a JPEG 2000 code stream up to SOD by their lengths and
  // reads past the fragment when one lies. (Its encoder needs an image of some size.)
  const nd::Array image = ramp<std::uint8_t>({64, 64}, 3);
  FileIO::write_dicom_file(path("ours.dcm"), image);
  reencode(path("ours.dcm"), path("j2k.dcm"), gdcm::TransferSyntax::JPEG2000Lossless);
  const auto a = FileIO::read_dicom_file(path("j2k.dcm"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->equals(image));
  QByteArray b = bytes(path("j2k.dcm"));
  const qsizetype sot = b.indexOf(QByteArray("\xff\x90\x00\x0a", 4));
  ASSERT_GE(sot, 0);
  b[sot + 3] = '\x73';  // Lsot 115 in place of 10
  put(path("lsot.dcm"), b);
  expect_file_error([&] { FileIO::read_dicom_file(path("lsot.dcm")); },
                    {"lsot.dcm", "a JPEG 2000 code stream whose markers run past its fragment"});
}

namespace {

/// A JP2 box: its length, its type and `body`.
QByteArray jp2_box(const char* type, const QByteArray& body) {
  return u32(static_cast<std::uint32_t>(8 + body.size()), true) + QByteArray(type, 4) + body;
}

/// The boxes of a JP2 file around `codestream` (one grey component of 8 bits, `height` x
/// `width` in its image header): signature, file type, header (image header and colour) and an
/// XML box of one byte, which keeps the fragment's length even, then the code stream box.
/// `header_extra` is added to the header box.
QByteArray jp2_file(const QByteArray& codestream, std::uint32_t height, std::uint32_t width,
                    const QByteArray& header_extra = {}) {
  const QByteArray ihdr = u32(height, true) + u32(width, true) + u16(1, true) + QByteArray("\x07\x07\x00\x00", 4);
  const QByteArray colr = QByteArray("\x01\x00\x00", 3) + u32(17, true);  // enumerated: greyscale
  return QByteArray("\x00\x00\x00\x0cjP  \x0d\x0a\x87\x0a", 12) +
         jp2_box("ftyp", QByteArray("jp2 ") + u32(0, true) + QByteArray("jp2 ")) +
         jp2_box("jp2h", jp2_box("ihdr", ihdr) + jp2_box("colr", colr) + header_extra) + jp2_box("xml ", "\n") +
         jp2_box("jp2c", codestream);
}

}  // namespace

TEST_F(DicomReader, JpegTwoThousandFramesInJp2BoxesPassTheCodeStreamChecks) {
  // A frame may be a JP2 file: the decoder reads the code stream in its boxes. That stream must
  // match the image elements and keep its markers inside the fragment as a bare one must (GDCM
  // asserts on a frame of another size and reads past lying markers), and the boxes before it
  // must lie inside the fragment and describe the same image without a palette (which would
  // turn one component into several).
  const nd::Array image = ramp<std::uint8_t>({64, 64}, 3);
  FileIO::write_dicom_file(path("ours.dcm"), image);
  reencode(path("ours.dcm"), path("j2k.dcm"), gdcm::TransferSyntax::JPEG2000Lossless);
  const QByteArray j2k = bytes(path("j2k.dcm"));
  const qsizetype soc = j2k.indexOf(QByteArray("\xff\x4f\xff\x51", 4));
  ASSERT_GE(soc, 8);
  ASSERT_EQ(j2k.mid(soc - 8, 4), QByteArray("\xfe\xff\x00\xe0", 4));
  const auto length = qFromLittleEndian<std::uint32_t>(j2k.constData() + soc - 4);
  const QByteArray codestream = j2k.mid(soc, length);
  // The file with its one fragment replaced.
  auto with_frame = [&](const QByteArray& frame) {
    EXPECT_EQ(frame.size() % 2, 0);
    return j2k.left(soc - 4) + u32(static_cast<std::uint32_t>(frame.size())) + frame + j2k.mid(soc + length);
  };
  const QByteArray columns = QByteArray("\x28\x00\x11\x00US\x02\x00", 8) + u16(64);
  ASSERT_EQ(j2k.count(columns), 1);

  put(path("boxed.dcm"), with_frame(jp2_file(codestream, 64, 64)));
  const auto boxed = FileIO::read_dicom_file(path("boxed.dcm"));
  ASSERT_TRUE(boxed);
  EXPECT_TRUE(boxed->equals(image));

  QByteArray lying_markers = codestream;
  const qsizetype sot = lying_markers.indexOf(QByteArray("\xff\x90\x00\x0a", 4));
  ASSERT_GE(sot, 0);
  lying_markers[sot + 3] = '\x73';  // Lsot 115 in place of 10
  const QByteArray pclr = jp2_box("pclr", u16(2, true) + QByteArray("\x03\x07\x07\x07", 4) + QByteArray(6, '\0'));
  const QByteArray full = jp2_file(codestream, 64, 64);
  const struct {
    const char* name;
    QByteArray file;
    const char* problem;
  } cases[] = {
      {"wider_image", with_frame(full).replace(columns, columns.left(8) + u16(80)),
       "a compressed frame (64 x 64, 1 samples of 8 bits) that differs from the image elements"},
      {"lying_markers", with_frame(jp2_file(lying_markers, 64, 64)),
       "a JPEG 2000 code stream whose markers run past its fragment"},
      {"header_of_another_size", with_frame(jp2_file(codestream, 64, 80)),
       "a JP2 frame whose image header (80 x 64, 1 components) differs from its code stream"},
      {"palette", with_frame(jp2_file(codestream, 64, 64, pclr)), "a JP2 frame with a palette"},
      {"no_code_stream", with_frame(full.left(full.size() - codestream.size() - 8) + jp2_box("xml ", "\n\n")),
       "a JP2 frame without a code stream box in its fragment"},
      {"header_past_fragment", with_frame(full.left(60)), "a JP2 frame whose boxes run past its fragment"},
      {"not_a_code_stream", with_frame(jp2_file(QByteArray(codestream.size(), '\x11'), 64, 64)),
       "a JP2 frame whose code stream box holds no JPEG 2000 code stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path("boxed.dcm"), c.file);
    expect_file_error([&] { FileIO::read_dicom_file(path("boxed.dcm")); }, {"boxed.dcm", c.problem});
  }
}

TEST_F(DicomReader, NumberOfFramesThatIsNoPositiveNumberTakesTheFramesOfTheData) {
  // GDCM reads one frame for these; the pixel data holds three frames of 2 x 2.
  const Enc ex;
  std::vector<std::uint16_t> px(12);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(100 * i);
  nd::Array expected(nd::DType::u16, {3, 2, 2});
  std::memcpy(expected.raw(), px.data(), 24);
  for (const char* frames : {"0", "-3", "abc", "", " 0 ", "3.0"}) {
    SCOPED_TRACE(std::string("NumberOfFrames \"") + frames + "\"");
    const QString p = write("frames.dcm", meta(kExplicitLE) + image_header(ex, 2, 2, 16, frames) +
                                              ex.el(0x7FE0, 0x0010, "OW", u16_pixels(px)));
    const auto a = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(expected)) << nd::shape_str(a->shape());
    EXPECT_EQ(FileIO::load_volume_data(p)->shape(), (nd::Shape{3, 2, 2}));
  }
  // A valid count still decides; pixel data that holds no whole number of frames is refused.
  const QString two = write("two.dcm", meta(kExplicitLE) + image_header(ex, 2, 2, 16, "2") +
                                           ex.el(0x7FE0, 0x0010, "OW", u16_pixels(px)));
  EXPECT_EQ(FileIO::read_dicom_file(two, false)->shape(), (nd::Shape{2, 2, 2}));
  const QString odd = write("odd.dcm", meta(kExplicitLE) + image_header(ex, 2, 2, 16, "0") +
                                           ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4, 5, 6})));
  expect_file_error([&] { FileIO::read_dicom_file(odd); }, {"odd.dcm", "number of frames \"0\"", "no whole number of frames"});
}

TEST_F(DicomReader, PlainGreyPixelsReadFromTheFileMatchTheLibrary) {
  gdcm::Trace::WarningOff();  // the library reads these files below too
  // Uncompressed little-endian grey images are read from the file at their offset: each must
  // give what the library decodes, and the library's own reading stays for everything else.
  struct Case {
    const char* name;
    bool explicit_vr;
    std::uint16_t bits, sign;
    const char* photometric;
    const char* frames;
    std::uint16_t rows, cols;
    bool rescale;
  };
  const Case cases[] = {
      {"u8 explicit", true, 8, 0, "MONOCHROME2", nullptr, 3, 5, false},
      {"u8 implicit, frames", false, 8, 0, "MONOCHROME2", "3", 7, 9, false},
      {"i8", true, 8, 1, "MONOCHROME2", nullptr, 4, 3, false},
      {"u16 frames", true, 16, 0, "MONOCHROME2", "2", 5, 3, false},
      {"i16 implicit", false, 16, 1, "MONOCHROME2", "1", 3, 3, false},
      {"u16 MONOCHROME1", true, 16, 0, "MONOCHROME1", nullptr, 2, 7, false},
      {"u8 MONOCHROME1", true, 8, 0, "MONOCHROME1 ", "2", 3, 3, false},
      {"u16 rescaled", true, 16, 0, "MONOCHROME2", nullptr, 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Enc enc{c.explicit_vr, false};
    const std::int64_t frames = c.frames ? std::atoi(c.frames) : 1;
    const std::int64_t n = frames * c.rows * c.cols;
    QByteArray pixels;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(i * 7919 + 13);
      pixels += c.bits == 8 ? QByteArray(1, static_cast<char>(v)) : u16(v);
    }
    if (pixels.size() % 2) pixels += '\0';  // padded to an even length, as values are
    QByteArray header = enc.us(0x0028, 0x0002, 1) + enc.el(0x0028, 0x0004, "CS", text(c.photometric));
    if (c.frames) header += enc.el(0x0028, 0x0008, "IS", text(c.frames));
    header += enc.us(0x0028, 0x0010, c.rows) + enc.us(0x0028, 0x0011, c.cols) + enc.us(0x0028, 0x0100, c.bits) +
              enc.us(0x0028, 0x0101, c.bits) + enc.us(0x0028, 0x0102, static_cast<std::uint16_t>(c.bits - 1)) +
              enc.us(0x0028, 0x0103, c.sign);
    if (c.rescale) header += enc.el(0x0028, 0x1052, "DS", text("-10")) + enc.el(0x0028, 0x1053, "DS", text("2.5"));
    const QByteArray comments = enc.el(0x0020, 0x4000, "LT", text("a note"));
    const QString p = write("plain.dcm", meta(c.explicit_vr ? kExplicitLE : kImplicitLE) + comments + header +
                                             enc.el(0x7FE0, 0x0010, c.bits == 8 ? "OB" : "OW", pixels));
    // What the library decodes, with the reader's own steps after it: MONOCHROME1 inverted
    // within the bits stored, the modality rescale.
    gdcm::ImageReader r;
    r.SetFileName(p.toLocal8Bit().constData());
    ASSERT_TRUE(r.Read());
    std::vector<char> decoded(r.GetImage().GetBufferLength());
    ASSERT_TRUE(r.GetImage().GetBuffer(decoded.data()));
    ASSERT_EQ(static_cast<std::int64_t>(decoded.size()), n * (c.bits / 8));
    const auto a = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(a);
    const nd::DType dt = c.rescale ? nd::DType::f32
                                   : c.bits == 8 ? (c.sign ? nd::DType::i8 : nd::DType::u8) : (c.sign ? nd::DType::i16 : nd::DType::u16);
    EXPECT_EQ(a->dtype(), dt);
    nd::Shape shape{c.rows, c.cols};
    if (frames > 1) shape.insert(shape.begin(), frames);
    EXPECT_EQ(a->shape(), shape);
    const bool mono1 = std::string(c.photometric).rfind("MONOCHROME1", 0) == 0;
    for (std::int64_t i = 0; i < n; ++i) {
      double v = c.bits == 8 ? (c.sign ? static_cast<std::int8_t>(decoded[i]) : static_cast<std::uint8_t>(decoded[i]))
                             : 0;
      if (c.bits == 16) {
        std::uint16_t u;
        std::memcpy(&u, decoded.data() + 2 * i, 2);
        v = c.sign ? static_cast<std::int16_t>(u) : u;
      }
      if (mono1) v = (c.bits == 8 ? 255 : 65535) - v;
      if (c.rescale) v = v * 2.5 - 10;
      ASSERT_EQ(a->get_f64(i), v) << "element " << i;
    }
    std::string note;
    EXPECT_TRUE(zolvix::fileio::read_dicom_pixels(p, false, &note, nullptr).equals(*a));
    EXPECT_EQ(note, "a note");
  }
  // Pixel data shorter than its frames stays a clear error.
  const Enc ex;
  const QString cut = write("cut.dcm", meta(kExplicitLE) + image_header(ex, 4, 4, 16, "2") +
                                           ex.el(0x7FE0, 0x0010, "OW", u16_pixels(std::vector<std::uint16_t>(20, 1))));
  expect_file_error([&] { FileIO::read_dicom_file(cut, false); }, {"cut.dcm", "truncated pixel data"});
}

TEST_F(DicomReader, FewerBitsStoredThanAllocatedReadAsTheLibraryDecodesThem) {
  gdcm::Trace::WarningOff();  // the library reads these files below too
  // Devices commonly store 10, 12 or 14 bits in 16, and the bits above them may hold anything
  // (overlays, garbage). The reader decodes such pixels itself, as the library does: only the
  // bits stored are kept, sign-extended from the highest of them for signed pixels, in every
  // uncompressed syntax; MONOCHROME1 is then inverted within the bits stored and the modality
  // rescale or the 8-bit range rescale applied as on every road. Each case checks the library's
  // decoding against that rule, the reader's result against the rule's, and that the library
  // decoded nothing for the reader.
  struct Syntax {
    const char* name;
    const char* uid;
    Enc enc;
    bool deflate;
  };
  const Syntax syntaxes[] = {{"explicit little", kExplicitLE, Enc{}, false},
                             {"implicit little", kImplicitLE, Enc{false, false}, false},
                             {"explicit big", kExplicitBE, Enc{true, true}, false},
                             {"deflated", kDeflated, Enc{}, true}};
  // A small image, whose pixels are copied out of the file, and one that fills most of the
  // file, whose pixels are decoded where they lie in the reader's copy of it.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{5, 7}, {33, 40}};
  std::uint32_t seed = 12345;
  int cases = 0;
  for (const auto& [rows, cols] : sizes)
    for (const auto& syntax : syntaxes)
      for (const std::uint16_t alloc : {8, 16})
        for (const std::uint16_t stored : {1, 7, 8, 10, 12, 15, 16})
          for (const std::uint16_t sign : {0, 1})
            for (const bool mono1 : {false, true})
              for (const bool rescale : {false, true})
                for (const std::int64_t frames : {1, 3}) {
                  // 8-bit samples are read only when all 8 bits are stored (fewer are refused
                  // before the library, which would stop the process on them).
                  if (stored > alloc || (alloc == 8 && stored != 8)) continue;
                  SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", " + syntax.name + ", " +
                               std::to_string(stored) + " of " + std::to_string(alloc) + (sign ? " signed" : " unsigned") +
                               (mono1 ? ", MONOCHROME1" : "") + (rescale ? ", rescaled" : "") + ", " +
                               std::to_string(frames) + " frames");
                  ++cases;
                  const Enc& enc = syntax.enc;
                  const std::int64_t n = frames * rows * cols;
                  // Samples with every pattern of the bits above the stored ones: the edges of the
                  // stored range first, then pseudo-random 16-bit values.
                  const std::uint32_t top = 1u << stored;
                  std::vector<std::uint32_t> raw = {0, 1, top / 2, top - 1, top / 2 - 1, 0xFFFF, 0x8000, 0xFFFF ^ (top - 1)};
                  while (static_cast<std::int64_t>(raw.size()) < n) {
                    seed = seed * 1103515245u + 12345u;
                    raw.push_back(seed >> 16);
                  }
                  QByteArray pixels;
                  std::vector<double> decoded;  // the rule: the bits stored, sign-extended
                  for (std::int64_t i = 0; i < n; ++i) {
                    const std::uint32_t r = raw[i] & (alloc == 8 ? 0xFFu : 0xFFFFu);
                    pixels += alloc == 8 ? QByteArray(1, static_cast<char>(r)) : u16(static_cast<std::uint16_t>(r), enc.big);
                    const std::int64_t bits = r & (top - 1);
                    decoded.push_back(static_cast<double>(sign && bits >= top / 2 ? bits - top : bits));
                  }
                  if (pixels.size() % 2) pixels += '\0';
                  QByteArray header = enc.us(0x0028, 0x0002, 1) +
                                      enc.el(0x0028, 0x0004, "CS", text(mono1 ? "MONOCHROME1" : "MONOCHROME2"));
                  if (frames > 1) header += enc.el(0x0028, 0x0008, "IS", text(std::to_string(frames).c_str()));
                  header += enc.us(0x0028, 0x0010, rows) + enc.us(0x0028, 0x0011, cols) + enc.us(0x0028, 0x0100, alloc) +
                            enc.us(0x0028, 0x0101, stored) + enc.us(0x0028, 0x0102, static_cast<std::uint16_t>(stored - 1)) +
                            enc.us(0x0028, 0x0103, sign);
                  if (rescale) header += enc.el(0x0028, 0x1052, "DS", text("-10")) + enc.el(0x0028, 0x1053, "DS", text("2.5"));
                  const QByteArray data_set = enc.el(0x0020, 0x4000, "LT", text("a note")) + header +
                                              enc.el(0x7FE0, 0x0010, alloc == 8 ? "OB" : "OW", pixels);
                  const QString p = write("stored.dcm", meta(syntax.uid) + (syntax.deflate ? raw_deflate(data_set) : data_set));
                  // The library's decoding follows the rule.
                  {
                    gdcm::ImageReader r;
                    r.SetFileName(p.toLocal8Bit().constData());
                    ASSERT_TRUE(r.Read());
                    std::vector<char> buffer(r.GetImage().GetBufferLength());
                    ASSERT_EQ(static_cast<std::int64_t>(buffer.size()), n * (alloc / 8));
                    ASSERT_TRUE(r.GetImage().GetBuffer(buffer.data()));
                    for (std::int64_t i = 0; i < n; ++i) {
                      double v;
                      if (alloc == 8) {
                        v = sign ? static_cast<std::int8_t>(buffer[i]) : static_cast<std::uint8_t>(buffer[i]);
                      } else {
                        std::uint16_t u;
                        std::memcpy(&u, buffer.data() + 2 * i, 2);
                        v = sign ? static_cast<std::int16_t>(u) : u;
                      }
                      ASSERT_EQ(v, decoded[i]) << "the library's element " << i << " (stored 0x" << std::hex << raw[i] << ")";
                    }
                  }
                  // The reader's own steps after decoding.
                  std::vector<double> shown = decoded;
                  if (mono1)
                    for (double& v : shown) v = sign ? -v - 1 : (top - 1) - v;
                  nd::Shape shape{rows, cols};
                  if (frames > 1) shape.insert(shape.begin(), frames);
                  const std::int64_t library_decodes = zolvix::fileio::dicom_library_decodes();
                  for (const bool as_uint8 : {false, true}) {
                    std::string note;
                    bool has_pixels = false;
                    const nd::Array a = zolvix::fileio::read_dicom_pixels(p, as_uint8, &note, &has_pixels);
                    EXPECT_TRUE(has_pixels);
                    EXPECT_EQ(note, "a note");
                    ASSERT_EQ(a.shape(), shape);
                    const nd::DType dt = as_uint8  ? nd::DType::u8
                                         : rescale ? nd::DType::f32
                                         : alloc == 8 ? (sign ? nd::DType::i8 : nd::DType::u8)
                                                      : (sign ? nd::DType::i16 : nd::DType::u16);
                    ASSERT_EQ(a.dtype(), dt);
                    const auto [lo, hi] = std::minmax_element(shown.begin(), shown.end());
                    for (std::int64_t i = 0; i < n; ++i) {
                      double want = shown[i];
                      if (as_uint8) want = *hi > *lo ? nd::to_u8_rounded((shown[i] - *lo) * 255.0 / (*hi - *lo)) : 0;
                      else if (rescale) want = static_cast<float>(shown[i] * 2.5 + -10);
                      ASSERT_EQ(a.get_f64(i), want) << "element " << i << (as_uint8 ? " as 8 bits" : "");
                    }
                  }
                  EXPECT_EQ(zolvix::fileio::dicom_library_decodes(), library_decodes) << "handed to the library";
                }
  EXPECT_EQ(cases, 2 * 4 * 16 * 8);
  // A volume-sized image, decoded in ranges on several threads: every sample by the rule.
  for (const auto& syntax : {syntaxes[0], syntaxes[2], syntaxes[3]})
    for (const std::uint16_t sign : {0, 1})
      for (const bool odd : {false, true}) {
      SCOPED_TRACE(std::string("volume, ") + syntax.name + (sign ? ", signed" : ", unsigned") +
                   (odd ? ", at an odd offset" : ""));
      const Enc& enc = syntax.enc;
      const std::int64_t frames = 9, rows = 256, cols = 500, n = frames * rows * cols;
      QByteArray pixels(static_cast<qsizetype>(2 * n), '\0');
      for (std::int64_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        const auto v = static_cast<std::uint16_t>(seed >> 16);
        if (enc.big) qToBigEndian(v, pixels.data() + 2 * i);
        else qToLittleEndian(v, pixels.data() + 2 * i);
      }
      const QByteArray header = enc.us(0x0028, 0x0002, 1) + enc.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                                enc.el(0x0028, 0x0008, "IS", text("9")) + enc.us(0x0028, 0x0010, rows) +
                                enc.us(0x0028, 0x0011, cols) + enc.us(0x0028, 0x0100, 16) + enc.us(0x0028, 0x0101, 12) +
                                enc.us(0x0028, 0x0102, 11) + enc.us(0x0028, 0x0103, sign);
      // A comment of odd length puts the pixels at an odd offset, where they are copied out.
      const QByteArray data_set = (odd ? enc.el(0x0020, 0x4000, "LT", QByteArray("odd")) : QByteArray()) + header +
                                  enc.el(0x7FE0, 0x0010, "OW", pixels);
      const QString p = write("volume.dcm", meta(syntax.uid) + (syntax.deflate ? raw_deflate(data_set) : data_set));
      const std::int64_t library_decodes = zolvix::fileio::dicom_library_decodes();
      const auto a = FileIO::read_dicom_file(p, false);
      ASSERT_TRUE(a);
      ASSERT_EQ(a->shape(), (nd::Shape{frames, rows, cols}));
      EXPECT_EQ(zolvix::fileio::dicom_library_decodes(), library_decodes);
      for (std::int64_t i = 0; i < n; ++i) {
        const std::uint16_t r = enc.big ? qFromBigEndian<std::uint16_t>(pixels.constData() + 2 * i)
                                        : qFromLittleEndian<std::uint16_t>(pixels.constData() + 2 * i);
        const std::int64_t bits = r & 0xFFF;
        ASSERT_EQ(a->get_i64(i), sign && bits >= 0x800 ? bits - 0x1000 : bits) << "element " << i;
      }
      // Read at once on several threads, each load from inside a parallel loop (whose own
      // ranges then stay on its thread): the same samples each time.
      std::atomic<int> same{0};
      nd::parallel_for(4, 1, 4, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t k = begin; k < end; ++k) {
          const auto b = FileIO::read_dicom_file(p, false);
          if (b && b->nbytes() == a->nbytes() && std::memcmp(b->raw(), a->raw(), a->nbytes()) == 0) ++same;
        }
      });
      EXPECT_EQ(same.load(), 4);
    }
  // A high bit other than one below the bits stored stays with the library.
  const Enc ex;
  QByteArray header = ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                      ex.us(0x0028, 0x0010, 2) + ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 16) +
                      ex.us(0x0028, 0x0101, 12) + ex.us(0x0028, 0x0102, 15) + ex.us(0x0028, 0x0103, 0);
  const QString shifted = write("shifted.dcm", meta(kExplicitLE) + header + ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})));
  const std::int64_t library_decodes = zolvix::fileio::dicom_library_decodes();
  EXPECT_TRUE(FileIO::read_dicom_file(shifted, false));
  EXPECT_EQ(zolvix::fileio::dicom_library_decodes(), library_decodes + 1);
}

TEST_F(DicomReader, EdgeFilesOfFewerBitsStoredReadAsTheRuleSays) {
  // Files at the edges of the reader's own decoding of 16-bit samples: odd offsets, lengths
  // other than declared, a pixel-data VR at odds with the bits allocated, frame counts at odds
  // with the data, elements after the pixels. Each gives the frames it declares (or the data
  // holds, for a count of 0) with the bits stored kept, or is refused as truncated.
  struct Case {
    std::string name;
    QByteArray file;
    std::int64_t frames;  // 0: refused
    std::uint16_t stored;
    bool big, sign;
  };
  std::vector<Case> cases;
  std::uint32_t seed = 777;
  const std::int64_t rows = 64, cols = 60;
  const auto header = [&](const Enc& e, std::uint16_t stored, std::uint16_t sign, const char* frames) {
    QByteArray b = e.us(0x0028, 0x0002, 1) + e.el(0x0028, 0x0004, "CS", text("MONOCHROME2"));
    if (frames) b += e.el(0x0028, 0x0008, "IS", text(frames));
    return b + e.us(0x0028, 0x0010, rows) + e.us(0x0028, 0x0011, cols) + e.us(0x0028, 0x0100, 16) +
           e.us(0x0028, 0x0101, stored) + e.us(0x0028, 0x0102, static_cast<std::uint16_t>(stored - 1)) +
           e.us(0x0028, 0x0103, sign);
  };
  const Enc le, be{true, true}, im{false, false};
  QByteArray px;  // three frames of samples in little-endian order, most of each file
  for (std::int64_t i = 0; i < 3 * rows * cols; ++i) {
    seed = seed * 1103515245u + 12345u;
    px += u16(static_cast<std::uint16_t>(seed >> 16));
  }
  for (const bool sign : {false, true})
    for (const auto& [label, enc, uid, deflate] :
         {std::tuple{"explicit little", le, kExplicitLE, false}, std::tuple{"implicit little", im, kImplicitLE, false},
          std::tuple{"explicit big", be, kExplicitBE, false}, std::tuple{"deflated", le, kDeflated, true}}) {
      const std::string s = std::string(label) + (sign ? " signed" : " unsigned");
      const auto file = [&, enc = enc, uid = uid, deflate = deflate](const QByteArray& ds) {
        return meta(uid) + (deflate ? raw_deflate(ds) : ds);
      };
      QByteArray data = px;
      if (enc.big)
        for (qsizetype i = 0; i < data.size(); i += 2) std::swap(data[i], data[i + 1]);
      const auto pixels = [&, enc = enc](const char* vr, const QByteArray& d) { return enc.el(0x7FE0, 0x0010, vr, d); };
      const auto add = [&](const std::string& what, const QByteArray& f, std::int64_t frames, std::uint16_t stored = 12) {
        cases.push_back({s + ", " + what, file(f), frames, stored, enc.big, sign});
      };
      // A comment of odd length puts the pixels at an odd offset.
      add("odd offset", enc.el(0x0020, 0x4000, "LT", QByteArray("odd")) + header(enc, 12, sign, "3") + pixels("OW", data), 3);
      add("even offset", header(enc, 12, sign, "3") + pixels("OW", data), 3);
      add("one byte more", header(enc, 12, sign, "3") + pixels("OW", data + '\x7f'), 3);
      add("a frame more", header(enc, 12, sign, "2") + pixels("OW", data), 2);
      add("one byte short", header(enc, 12, sign, "3") + pixels("OW", data.left(data.size() - 1)), 0);
      add("a frame short", header(enc, 12, sign, "4") + pixels("OW", data), 0);
      add("frames absent", header(enc, 12, sign, nullptr) + pixels("OW", data), 1);
      add("frames 0", header(enc, 12, sign, "0") + pixels("OW", data), 3);
      add("16 of 16", header(enc, 16, sign, "3") + pixels("OW", data), 3, 16);
      add("1 of 16", header(enc, 1, sign, "3") + pixels("OW", data), 3, 1);
      add("padding after", header(enc, 10, sign, "3") + pixels("OW", data) + enc.el(0xFFFC, 0xFFFC, "OB", QByteArray(64, '\xff')), 3, 10);
      if (!enc.big) add("OB", header(enc, 12, sign, "3") + pixels("OB", data), 3);
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = write("edge.dcm", c.file);
    if (c.frames == 0) {
      expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {"edge.dcm", "truncated pixel data"});
      continue;
    }
    const std::int64_t library_decodes = zolvix::fileio::dicom_library_decodes();
    const auto a = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(a);
    // A count of 0 goes to the library, which counts the frames in the data.
    EXPECT_EQ(zolvix::fileio::dicom_library_decodes() - library_decodes, c.name.ends_with("frames 0") ? 1 : 0);
    ASSERT_EQ(a->size(), c.frames * rows * cols);
    ASSERT_EQ(a->dtype(), c.sign ? nd::DType::i16 : nd::DType::u16);
    const std::int64_t top = std::int64_t(1) << c.stored;
    for (std::int64_t i = 0; i < a->size(); ++i) {
      const std::int64_t bits = qFromLittleEndian<std::uint16_t>(px.constData() + 2 * i) & (top - 1);
      ASSERT_EQ(a->get_i64(i), c.sign && bits >= top / 2 ? bits - top : bits) << "element " << i;
    }
  }
}

TEST_F(DicomReader, RescaleSlopeAndInterceptApplyToEveryImageClass) {
  const Enc ex;
  const QByteArray rescale = ex.el(0x0028, 0x1052, "DS", text("-10")) + ex.el(0x0028, 0x1053, "DS", text("2.5"));
  const QByteArray pixels = ex.el(0x7FE0, 0x0010, "OW", u16_pixels({0, 4, 100, 4000}));
  for (const char* sop : {kOphthalmicTomography, "1.2.840.10008.5.1.4.1.1.2" /* CT */,
                          "1.2.840.10008.5.1.4.1.1.7" /* secondary capture */}) {
    SCOPED_TRACE(sop);
    const QString p = write("rescaled.dcm", meta(kExplicitLE, sop) + ex.el(0x0008, 0x0016, "UI", text(sop, '\0')) +
                                                image_header(ex, 2, 2, 16, nullptr, rescale) + pixels);
    const auto a = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dtype(), nd::DType::f32);
    EXPECT_EQ(a->shape(), (nd::Shape{2, 2}));
    EXPECT_EQ(a->get_f64(0), -10.0);
    EXPECT_EQ(a->get_f64(1), 0.0);
    EXPECT_EQ(a->get_f64(3), 9990.0);
    EXPECT_TRUE(FileIO::load_volume_data(p)->equals(a->reshape({1, 2, 2})));
  }
  for (const char* slope : {"abc", "2\\3", "inf", "nan", "0"}) {
    SCOPED_TRACE(slope);
    const QString p = write("bad_slope.dcm", meta(kExplicitLE) +
                                                 image_header(ex, 2, 2, 16, nullptr, ex.el(0x0028, 0x1053, "DS", text(slope))) +
                                                 pixels);
    expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {"bad_slope.dcm", "rescale slope"});
  }
}

TEST_F(DicomReader, FloatPixelDataIsRead) {
  // Float (7FE0,0008, OF) and double (7FE0,0009, OD) pixel data, 2 frames of 2 x 3, in both
  // byte orders.
  const std::vector<double> values = {-1.5, 0.0, 0.25, 2.0, 3.5, 100.0, -7.0, 8.0, 9.0, 10.0, 11.0, 12.75};
  for (const bool big : {false, true}) {
    for (const bool dbl : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big endian " : "little endian ") + (dbl ? "double" : "float"));
      const Enc enc{true, big};
      QByteArray data;
      for (double v : values) {
        if (dbl) {
          std::uint64_t bits;
          const double d = v;
          std::memcpy(&bits, &d, 8);
          QByteArray b(8, '\0');
          if (big) qToBigEndian(bits, b.data());
          else qToLittleEndian(bits, b.data());
          data += b;
        } else {
          std::uint32_t bits;
          const float f = static_cast<float>(v);
          std::memcpy(&bits, &f, 4);
          data += u32(bits, big);
        }
      }
      const QByteArray header = enc.us(0x0028, 0x0002, 1) + enc.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                                enc.el(0x0028, 0x0008, "IS", text("2")) + enc.us(0x0028, 0x0010, 2) +
                                enc.us(0x0028, 0x0011, 3) + enc.us(0x0028, 0x0100, dbl ? 64 : 32);
      auto file_with = [&](const QByteArray& stored) {
        return meta(big ? kExplicitBE : kExplicitLE) + header + enc.el(0x7FE0, dbl ? 0x0009 : 0x0008, dbl ? "OD" : "OF", stored);
      };
      const QByteArray file = file_with(data);
      const QString p = write("float.dcm", file);
      const auto a = FileIO::read_dicom_file(p, false);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->dtype(), dbl ? nd::DType::f64 : nd::DType::f32);
      ASSERT_EQ(a->shape(), (nd::Shape{2, 2, 3}));
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(a->get_f64(static_cast<std::int64_t>(i)), values[i]) << i;
      const auto u8 = FileIO::read_dicom_file(p, true);
      ASSERT_TRUE(u8);
      EXPECT_EQ(u8->dtype(), nd::DType::u8);
      EXPECT_EQ(u8->get_i64(6), 0);     // -7, the minimum
      EXPECT_EQ(u8->get_i64(5), 255);   // 100, the maximum
      EXPECT_EQ(FileIO::load_volume_data(p)->shape(), (nd::Shape{2, 2, 3}));
      // Cut short: refused before anything is allocated for it.
      const QString cut = write("cut_float.dcm", file_with(data.left(16)));
      expect_file_error([&] { FileIO::read_dicom_file(cut); }, {"cut_float.dcm", "truncated pixel data"});
    }
  }
}

namespace {

/// The standard's YBR_FULL of an RGB colour (offset `half` for Cb and Cr: 128 for 8 bits).
std::array<double, 3> ybr_of(double r, double g, double b, double half = 128) {
  return {.2990 * r + .5870 * g + .1140 * b, -.1687 * r - .3313 * g + .5000 * b + half,
          .5000 * r - .4187 * g - .0813 * b + half};
}

/// Expects every pixel of `rgb` (..., 3) to give `stored` YBR_FULL samples back through the
/// standard's equations, within the rounding of integer samples.
void expect_rgb_of_ybr(const nd::Array& rgb, const std::vector<double>& stored, double half) {
  ASSERT_EQ(rgb.size(), static_cast<std::int64_t>(stored.size()));
  for (std::int64_t i = 0; i < rgb.size(); i += 3) {
    const auto back = ybr_of(rgb.get_f64(i), rgb.get_f64(i + 1), rgb.get_f64(i + 2), half);
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(back[c], stored[static_cast<std::size_t>(i + c)], 1.0) << "pixel " << i / 3 << ", sample " << c;
  }
}

/// A colour image header of explicit VR little endian: samples per pixel, photometric
/// interpretation (none when null), planar configuration, frames, rows, columns, bits.
QByteArray colour_header(const Enc& e, std::uint16_t spp, const char* photometric, std::uint16_t planar,
                         const char* frames, std::uint16_t rows, std::uint16_t cols, std::uint16_t bits,
                         std::uint16_t stored, std::uint16_t sign = 0) {
  QByteArray b = e.us(0x0028, 0x0002, spp);
  if (photometric) b += e.el(0x0028, 0x0004, "CS", text(photometric));
  if (spp > 1) b += e.us(0x0028, 0x0006, planar);
  if (frames) b += e.el(0x0028, 0x0008, "IS", text(frames));
  return b + e.us(0x0028, 0x0010, rows) + e.us(0x0028, 0x0011, cols) + e.us(0x0028, 0x0100, bits) +
         e.us(0x0028, 0x0101, stored) + e.us(0x0028, 0x0102, static_cast<std::uint16_t>(stored - 1)) +
         e.us(0x0028, 0x0103, sign);
}

/// `file` with its photometric interpretation (explicit VR little endian) replaced by `pi`.
QByteArray with_photometric(QByteArray file, const char* from, const char* pi) {
  const Enc e;
  const QByteArray old = e.el(0x0028, 0x0004, "CS", text(from));
  const qsizetype at = file.indexOf(old);
  EXPECT_GE(at, 0) << from;
  return file.replace(at, old.size(), e.el(0x0028, 0x0004, "CS", text(pi)));
}

}  // namespace

TEST_F(DicomReader, YbrReproducersReadAsTheirColours) {
  // YBR_FULL samples were handed over as RGB (a wrong image without a word); YBR_FULL_422
  // stored as it is (two bytes a pixel) was refused as truncated RGB. The files hold these
  // colours (each pair of the 4:2:2 image one colour), converted by the standard's equations.
  const QDir reproducers(QStringLiteral(VOXMARK_REPRODUCERS_DIR));
  const struct {
    const char* file;
    std::vector<int> rgb;
  } cases[] = {
      {"dicom-ybr-full.dcm", {255, 0, 0,   0, 255, 0,     0, 0, 255,   255, 255, 255,  //
                              0, 0, 0,     128, 128, 128, 200, 100, 50, 30, 180, 220}},
      {"dicom-ybr-full-422.dcm", {255, 0, 0, 255, 0, 0, 20, 200, 90, 20, 200, 90,  //
                                  0, 0, 255, 0, 0, 255, 250, 240, 10, 250, 240, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto a = FileIO::read_dicom_file(reproducers.filePath(c.file), false);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->dtype(), nd::DType::u8);
    ASSERT_EQ(a->shape(), (nd::Shape{2, 4, 3}));
    for (std::int64_t i = 0; i < a->size(); ++i) EXPECT_NEAR(a->get_f64(i), c.rgb[static_cast<std::size_t>(i)], 1.0) << i;
    // Grey as every RGB image becomes grey.
    const auto grey = FileIO::read_dicom_file(reproducers.filePath(c.file));
    ASSERT_TRUE(grey);
    EXPECT_TRUE(grey->equals(zolvix::fileio::colour_to_grey(*a)));
  }
}

TEST_F(DicomReader, YbrFullIsConvertedByTheStandardsEquationsOnEveryRoad) {
  gdcm::Trace::WarningOff();
  // Samples inside the range that RGB can give (no value is cut at 0 or the top), two frames of
  // 2 x 4 pixels.
  const int pixels = 16;
  std::vector<double> ybr8;
  for (int i = 0; i < pixels; ++i) ybr8.insert(ybr8.end(), {60.0 + i * 37 % 140, 105.0 + i * 53 % 45, 100.0 + i * 29 % 60});
  QByteArray bytes8, planes8, bytes12;
  for (double v : ybr8) bytes8 += static_cast<char>(static_cast<int>(v));
  for (int f = 0; f < 2; ++f)
    for (int s = 0; s < 3; ++s)
      for (int i = 0; i < 8; ++i) planes8 += bytes8[(f * 8 + i) * 3 + s];
  std::vector<double> ybr12;  // 12 of 16 bits: the offset of Cb and Cr is 2048
  for (std::size_t i = 0; i < ybr8.size(); ++i) ybr12.push_back(i % 3 == 0 ? ybr8[i] * 16 : (ybr8[i] - 128) * 16 + 2048);
  for (double v : ybr12) bytes12 += u16(static_cast<std::uint16_t>(v));
  // 4:2:2: Y1 Y2 Cb Cr for each pair of pixels; the pair's Cb and Cr are those of its first pixel.
  QByteArray bytes422;
  std::vector<double> ybr422;
  for (int i = 0; i < pixels; i += 2) {
    const double* p = &ybr8[static_cast<std::size_t>(i * 3)];
    for (double v : {p[0], p[3], p[1], p[2]}) bytes422 += static_cast<char>(static_cast<int>(v));
    ybr422.insert(ybr422.end(), {p[0], p[1], p[2], p[3], p[1], p[2]});
  }
  const Enc ex;
  auto image = [&](const char* pi, std::uint16_t planar, std::uint16_t bits, std::uint16_t stored, const QByteArray& data) {
    return meta(kExplicitLE) + colour_header(ex, 3, pi, planar, "2", 2, 4, bits, stored) +
           ex.el(0x7FE0, 0x0010, bits == 8 ? "OB" : "OW", data);
  };
  write("pixel_by_pixel.dcm", image("YBR_FULL", 0, 8, 8, bytes8));
  const struct {
    const char* name;
    std::function<void(const QString&)> make;
    const std::vector<double>& stored;
    double half;
  } cases[] = {
      {"8 bits, pixel by pixel", [&](const QString& p) { put(p, image("YBR_FULL", 0, 8, 8, bytes8)); }, ybr8, 128},
      {"8 bits, plane by plane", [&](const QString& p) { put(p, image("YBR_FULL", 1, 8, 8, planes8)); }, ybr8, 128},
      {"12 of 16 bits", [&](const QString& p) { put(p, image("YBR_FULL", 0, 16, 12, bytes12)); }, ybr12, 2048},
      {"run-length",
       [&](const QString& p) { reencode(path("pixel_by_pixel.dcm"), p, gdcm::TransferSyntax::RLELossless); }, ybr8, 128},
      {"lossless JPEG",
       [&](const QString& p) { reencode(path("pixel_by_pixel.dcm"), p, gdcm::TransferSyntax::JPEGLosslessProcess14_1); },
       ybr8, 128},
      {"4:2:2 stored as it is", [&](const QString& p) { put(p, image("YBR_FULL_422", 0, 8, 8, bytes422)); }, ybr422, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path("ybr.dcm");
    QFile::remove(p);
    c.make(p);
    if (HasFatalFailure()) return;
    const auto rgb = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(rgb);
    ASSERT_EQ(rgb->shape(), (nd::Shape{2, 2, 4, 3}));
    expect_rgb_of_ybr(*rgb, c.stored, c.half);
    if (c.half == 128) {
      const auto grey = FileIO::read_dicom_file(p);
      ASSERT_TRUE(grey);
      EXPECT_TRUE(grey->equals(zolvix::fileio::colour_to_grey(*rgb)));
    }
  }
}

TEST_F(DicomReader, PhotometricInterpretationsThatWouldGiveAWrongImageAreRefused) {
  gdcm::Trace::WarningOff();
  // GDCM hands other colour spaces over as they are stored, takes an unknown value for RGB,
  // and stopped the process on YBR_ICT and YBR_PARTIAL_420 stored as they are and on
  // YBR_FULL_422 in run-length data.
  const Enc ex;
  auto image = [&](std::uint16_t spp, const char* pi, std::uint16_t planar = 0, std::uint16_t cols = 2,
                   std::uint16_t bits = 8, std::uint16_t sign = 0) {
    const int bytes = 2 * cols * spp * bits / 8;
    return meta(kExplicitLE) + colour_header(ex, spp, pi, planar, nullptr, 2, cols, bits, bits, sign) +
           ex.el(0x7FE0, 0x0010, bits == 8 ? "OB" : "OW", QByteArray(bytes + bytes % 2, '\x40'));
  };
  const std::string read = " (MONOCHROME1, MONOCHROME2, RGB, YBR_FULL and YBR_FULL_422 images are read)";
  // Run-length RGB from GDCM, relabelled.
  write_planar_rgb(path("planar.dcm"), ramp<std::uint8_t>({1, 4, 6, 3}, 7));
  reencode(path("planar.dcm"), path("rle.dcm"), gdcm::TransferSyntax::RLELossless);
  const struct {
    const char* name;
    QByteArray data;
    std::string problem;
  } cases[] = {
      {"HSV", image(3, "HSV"), "photometric interpretation \"HSV\"" + read},
      {"ARGB", image(4, "ARGB"), "photometric interpretation \"ARGB\"" + read},
      {"CMYK", image(4, "CMYK"), "photometric interpretation \"CMYK\"" + read},
      {"YBR_PARTIAL_422", image(3, "YBR_PARTIAL_422"), "photometric interpretation \"YBR_PARTIAL_422\"" + read},
      {"YBR_PARTIAL_420", image(3, "YBR_PARTIAL_420"), "photometric interpretation \"YBR_PARTIAL_420\"" + read},
      {"unknown", image(3, "XYZ"), "photometric interpretation \"XYZ\"" + read},
      {"YBR_ICT stored as it is", image(3, "YBR_ICT"),
       "photometric interpretation \"YBR_ICT\" outside JPEG 2000 compressed pixel data"},
      {"YBR_RCT stored as it is", image(3, "YBR_RCT"),
       "photometric interpretation \"YBR_RCT\" outside JPEG 2000 compressed pixel data"},
      {"RGB of one sample", image(1, "RGB"), "photometric interpretation \"RGB\" with 1 sample per pixel"},
      {"MONOCHROME2 of three samples", image(3, "MONOCHROME2"),
       "photometric interpretation \"MONOCHROME2\" with 3 samples per pixel"},
      {"colour without a photometric interpretation", image(3, nullptr),
       "3 samples per pixel without a photometric interpretation"},
      {"signed YBR_FULL", image(3, "YBR_FULL", 0, 2, 8, 1), "photometric interpretation \"YBR_FULL\" with signed samples"},
      {"YBR_FULL_422 plane by plane", image(3, "YBR_FULL_422", 1, 2),
       "photometric interpretation \"YBR_FULL_422\" stored plane by plane"},
      {"YBR_FULL_422 of 16 bits", image(3, "YBR_FULL_422", 0, 2, 16),
       "photometric interpretation \"YBR_FULL_422\" stored uncompressed in other than 8 bits allocated"},
      {"YBR_FULL_422 of an odd width", image(3, "YBR_FULL_422", 0, 3),
       "photometric interpretation \"YBR_FULL_422\" with an odd number of columns"},
      {"YBR_FULL_422 in run-length data", with_photometric(bytes(path("rle.dcm")), "RGB", "YBR_FULL_422"),
       "photometric interpretation \"YBR_FULL_422\" in run-length compressed pixel data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = write("pi.dcm", c.data);
    expect_file_error([&] { FileIO::read_dicom_file(p); }, {"pi.dcm", "unsupported DICOM image: ", c.problem.c_str()});
    expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {c.problem.c_str()});
    expect_file_error([&] { FileIO::load_volume_data(p); }, {c.problem.c_str()});
  }
  // YBR_ICT and YBR_RCT name the component transform of a JPEG 2000 code stream, which its
  // decoder undoes: the samples come out as RGB. Grey images and RGB read as before.
  const nd::Array rgb = ramp<std::uint8_t>({2, 16, 20, 3}, 7);
  write_planar_rgb(path("colour.dcm"), rgb);
  reencode(path("colour.dcm"), path("j2k.dcm"), gdcm::TransferSyntax::JPEG2000Lossless);
  for (const char* pi : {"YBR_RCT", "YBR_ICT"}) {
    SCOPED_TRACE(pi);
    const QString p = write("j2k_ybr.dcm", with_photometric(bytes(path("j2k.dcm")), "RGB", pi));
    const auto a = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(rgb));
  }
  const QString grey = write("grey.dcm", meta(kExplicitLE) + image_header(ex, 2, 2, 16) +
                                             ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})));
  EXPECT_TRUE(FileIO::read_dicom_file(grey, false));
  const QString no_pi = write("no_pi.dcm", meta(kExplicitLE) + colour_header(ex, 1, nullptr, 0, nullptr, 2, 2, 16, 16) +
                                               ex.el(0x7FE0, 0x0010, "OW", u16_pixels({1, 2, 3, 4})));
  const auto g = FileIO::read_dicom_file(no_pi, false);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->equals(ramp<std::uint16_t>({2, 2}, 1, 1)));
}

TEST_F(DicomReader, Monochrome1IsInvertedOnEveryRoad) {
  gdcm::Trace::WarningOff();
  // Low values bright: each way the pixels come in (from the file itself, through GDCM
  // uncompressed or decoded) gives the inverted values, within the bits stored.
  // Our writer's MONOCHROME2 image relabelled; GDCM's JPEG 2000 encoder needs an image of some
  // size.
  const nd::Array px = ramp<std::uint16_t>({2, 40, 50}, 7);
  FileIO::write_dicom_file(path("m2.dcm"), px);
  const QByteArray m2 = bytes(path("m2.dcm"));
  ASSERT_EQ(m2.count("MONOCHROME2"), 1);
  put(path("m1.dcm"), QByteArray(m2).replace("MONOCHROME2", "MONOCHROME1"));
  nd::Array inverted = px.copy();
  for (auto& v : inverted.values<std::uint16_t>()) v = static_cast<std::uint16_t>(65535 - v);
  for (auto ts : {gdcm::TransferSyntax::ExplicitVRLittleEndian, gdcm::TransferSyntax::ExplicitVRBigEndian,
                  gdcm::TransferSyntax::RLELossless, gdcm::TransferSyntax::JPEGLosslessProcess14_1,
                  gdcm::TransferSyntax::JPEGLSLossless, gdcm::TransferSyntax::JPEG2000Lossless}) {
    SCOPED_TRACE(gdcm::TransferSyntax::GetTSString(ts));
    reencode(path("m1.dcm"), path("m1_other.dcm"), ts);
    const auto a = FileIO::read_dicom_file(path("m1_other.dcm"), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(inverted)) << nd::shape_str(a->shape());
  }
  // Float pixel data: the range turned over.
  const Enc ex;
  QByteArray data;
  for (float f : {-1.0f, 0.5f, 2.0f, 3.0f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    data += u32(bits);
  }
  const QString fl = write("m1_float.dcm", meta(kExplicitLE) + ex.us(0x0028, 0x0002, 1) +
                                               ex.el(0x0028, 0x0004, "CS", text("MONOCHROME1")) + ex.us(0x0028, 0x0010, 2) +
                                               ex.us(0x0028, 0x0011, 2) + ex.us(0x0028, 0x0100, 32) +
                                               ex.el(0x7FE0, 0x0008, "OF", data));
  const auto f = FileIO::read_dicom_file(fl, false);
  ASSERT_TRUE(f);
  EXPECT_EQ((std::vector<double>{f->get_f64(0), f->get_f64(1), f->get_f64(2), f->get_f64(3)}),
            (std::vector<double>{3.0, 1.5, 0.0, -1.0}));
}

TEST_F(DicomReader, LossyJpegColourIsReadInTheColourSpaceOfItsCodeStream) {
  gdcm::Trace::WarningOff();
  // GDCM hands lossy JPEG frames over as their code stream holds them. Its encoder stores RGB
  // images as YCbCr frames (no JFIF or Adobe marker, components 1, 2, 3: YCbCr to the JPEG
  // library) and labels them RGB: they were read as RGB. Labelled YBR_FULL_422, as the standard
  // asks, they read the same. A smooth image, so that the lossy code stays close to it.
  nd::Array rgb(nd::DType::u8, {2, 16, 24, 3});
  auto* p = rgb.data<std::uint8_t>();
  for (std::int64_t f = 0; f < 2; ++f)
    for (std::int64_t y = 0; y < 16; ++y)
      for (std::int64_t x = 0; x < 24; ++x) {
        std::uint8_t* px = p + ((f * 16 + y) * 24 + x) * 3;
        px[0] = static_cast<std::uint8_t>(40 + 8 * x);
        px[1] = static_cast<std::uint8_t>(200 - 9 * y);
        px[2] = static_cast<std::uint8_t>(90 + 40 * f + 2 * x);
      }
  write_planar_rgb(path("colour.dcm"), rgb);
  reencode(path("colour.dcm"), path("jpeg.dcm"), gdcm::TransferSyntax::JPEGBaselineProcess1);
  const QByteArray jpeg = bytes(path("jpeg.dcm"));
  for (const char* pi : {"RGB", "YBR_FULL_422", "YBR_FULL"}) {
    SCOPED_TRACE(pi);
    const QString file = write("lossy.dcm", std::string(pi) == "RGB" ? jpeg : with_photometric(jpeg, "RGB", pi));
    const auto a = FileIO::read_dicom_file(file, false);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->shape(), rgb.shape());
    double worst = 0, sum = 0;
    for (std::int64_t i = 0; i < a->size(); ++i) {
      const double d = std::abs(a->get_f64(i) - rgb.get_f64(i));
      worst = std::max(worst, d);
      sum += d;
    }
    EXPECT_LT(sum / static_cast<double>(a->size()), 3.0);
    EXPECT_LT(worst, 24.0);
  }
}

namespace {

/// The encapsulated pixel data of a file GDCM wrote: where the element starts, where its
/// sequence ends (after the delimiter) and the fragments after the offset table.
struct Encapsulated {
  qsizetype element = -1, end = -1;
  std::vector<QByteArray> fragments;
};

Encapsulated encapsulated(const QByteArray& file) {
  Encapsulated e;
  e.element = file.indexOf(QByteArray("\xe0\x7f\x10\x00OB\x00\x00\xff\xff\xff\xff", 12));
  if (e.element < 0) return e;
  const QByteArray item("\xfe\xff\x00\xe0", 4);
  qsizetype q = e.element + 12;
  q += 8 + qFromLittleEndian<std::uint32_t>(file.constData() + q + 4);  // the offset table
  while (file.mid(q, 4) == item) {
    const auto length = qFromLittleEndian<std::uint32_t>(file.constData() + q + 4);
    e.fragments.push_back(file.mid(q + 8, length));
    q += 8 + length;
  }
  e.end = q + 8;
  return e;
}

/// `frame` cut into `pieces` fragments of even lengths (of about the same size).
std::vector<QByteArray> cut(const QByteArray& frame, int pieces) {
  std::vector<QByteArray> out;
  qsizetype from = 0;
  for (int i = 1; i <= pieces; ++i) {
    const qsizetype to = i == pieces ? frame.size() : (frame.size() * i / pieces) & ~qsizetype(1);
    out.push_back(frame.mid(from, to - from));
    from = to;
  }
  return out;
}

enum class OffsetTable { none, basic, extended };

QByteArray u64s(const std::vector<std::uint64_t>& values) {
  QByteArray b;
  for (const std::uint64_t v : values) b += u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32));
  return b;
}

/// `file` (as `e` describes it) with its pixel data holding `frames`, each in its fragments,
/// after an offset table of the kind given (an extended one goes with an empty basic one).
QByteArray with_fragments(const QByteArray& file, const Encapsulated& e, const std::vector<std::vector<QByteArray>>& frames,
                          OffsetTable table) {
  const Enc ex;
  QByteArray items;
  std::vector<std::uint64_t> offsets, lengths;
  for (const auto& frame : frames) {
    offsets.push_back(static_cast<std::uint64_t>(items.size()));
    std::uint64_t length = 0;
    for (const QByteArray& piece : frame) {
      items += ex.item(piece);
      length += static_cast<std::uint64_t>(piece.size());
    }
    lengths.push_back(length);
  }
  QByteArray basic, extended;
  if (table == OffsetTable::basic)
    for (const std::uint64_t o : offsets) basic += u32(static_cast<std::uint32_t>(o));
  if (table == OffsetTable::extended)
    extended = ex.el(0x7FE0, 0x0001, "OV", u64s(offsets)) + ex.el(0x7FE0, 0x0002, "OV", u64s(lengths));
  return file.left(e.element) + extended + file.mid(e.element, 12) + ex.item(basic) + items + ex.sequence_end() +
         file.mid(e.end);
}

/// A smooth image of `frames` frames of 32 x 48 8-bit pixels (2-D for one frame), so that the
/// lossy code stays close to it.
nd::Array smooth_frames(std::int64_t frames) {
  nd::Array a(nd::DType::u8, frames > 1 ? nd::Shape{frames, 32, 48} : nd::Shape{32, 48});
  auto* p = a.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t y = 0; y < 32; ++y)
      for (std::int64_t x = 0; x < 48; ++x) p[(f * 32 + y) * 48 + x] = static_cast<std::uint8_t>(20 + 3 * x + 2 * y + 40 * f);
  return a;
}

}  // namespace

TEST_F(DicomReader, FramesInSeveralFragmentsReadAsInOne) {
  gdcm::Trace::WarningOff();
  // A frame may lie in any number of fragments. Which fragment starts which frame: the basic or
  // the extended offset table; without one, all fragments for one frame, and the start of each
  // code stream for several. Each file is GDCM's encoding (one fragment per frame) with its
  // frames cut into pieces: it reads as GDCM's file does, the lossless codes as the image.
  // (A baseline frame of 3 fragments was refused: its header runs on into the second one.)
  const struct {
    gdcm::TransferSyntax::TSType ts;
    bool lossless;
  } codecs[] = {{gdcm::TransferSyntax::JPEGBaselineProcess1, false},
                {gdcm::TransferSyntax::JPEGLosslessProcess14_1, true},
                {gdcm::TransferSyntax::JPEGLSLossless, true},
                {gdcm::TransferSyntax::JPEG2000Lossless, true},
                {gdcm::TransferSyntax::RLELossless, true}};
  // How each frame is cut: into pieces of about the same size, with the start of the code
  // stream alone in its first fragment, or into a number of pieces that differs by frame.
  const struct {
    const char* name;
    std::function<std::vector<QByteArray>(const QByteArray& frame, std::size_t f)> cut;
  } layouts[] = {
      {"one piece", [](const QByteArray& frame, std::size_t) { return cut(frame, 1); }},
      {"two pieces", [](const QByteArray& frame, std::size_t) { return cut(frame, 2); }},
      {"three pieces", [](const QByteArray& frame, std::size_t) { return cut(frame, 3); }},
      {"five pieces", [](const QByteArray& frame, std::size_t) { return cut(frame, 5); }},
      {"start alone",
       [](const QByteArray& frame, std::size_t) { return std::vector<QByteArray>{frame.left(2), frame.mid(2)}; }},
      {"1, 3, 2 pieces", [](const QByteArray& frame, std::size_t f) { return cut(frame, f == 0 ? 1 : f == 1 ? 3 : 2); }},
  };
  for (const std::int64_t frames : {1, 2, 3}) {
    const nd::Array image = smooth_frames(frames);
    FileIO::write_dicom_file(path("ours.dcm"), image);
    for (const auto& codec : codecs) {
      SCOPED_TRACE(std::string(gdcm::TransferSyntax::GetTSString(codec.ts)) + ", frames " + std::to_string(frames));
      reencode(path("ours.dcm"), path("encoded.dcm"), codec.ts);
      const QByteArray encoded = bytes(path("encoded.dcm"));
      const Encapsulated e = encapsulated(encoded);
      ASSERT_GE(e.element, 0);
      ASSERT_EQ(static_cast<std::int64_t>(e.fragments.size()), frames);
      const auto as_written = FileIO::read_dicom_file(path("encoded.dcm"), false);
      ASSERT_TRUE(as_written);
      if (codec.lossless) {
        EXPECT_TRUE(as_written->equals(image));
      }
      for (const auto& layout : layouts) {
        std::vector<std::vector<QByteArray>> split;
        bool several = false;
        for (std::size_t f = 0; f < e.fragments.size(); ++f) {
          split.push_back(layout.cut(e.fragments[f], f));
          several = several || split.back().size() > 1;
        }
        for (const OffsetTable table : {OffsetTable::none, OffsetTable::basic, OffsetTable::extended}) {
          SCOPED_TRACE(std::string(layout.name) + ", offset table " + std::to_string(static_cast<int>(table)));
          const QString p = write("split.dcm", with_fragments(encoded, e, split, table));
          // Run-length frames are one fragment each; several frames without a table cannot be
          // told apart there.
          if (codec.ts == gdcm::TransferSyntax::RLELossless && frames > 1 && several && table == OffsetTable::none) {
            expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {"split.dcm"});
            continue;
          }
          const auto a = FileIO::read_dicom_file(p, false);
          ASSERT_TRUE(a);
          EXPECT_TRUE(a->equals(*as_written)) << nd::shape_str(a->shape());
          EXPECT_TRUE(FileIO::read_dicom_file(p, true)->equals(*FileIO::read_dicom_file(path("encoded.dcm"), true)));
        }
      }
    }
  }
}

TEST_F(DicomReader, FragmentsThatFitNoFrameAreRefused) {
  gdcm::Trace::WarningOff();
  // Offset tables that name no fragment or another number of frames, a frame whose code stream
  // ended before its next fragment, and a header the decoder cannot read in the second fragment
  // of its frame are refused, never decoded.
  FileIO::write_dicom_file(path("ours.dcm"), smooth_frames(2));
  reencode(path("ours.dcm"), path("two.dcm"), gdcm::TransferSyntax::JPEGLosslessProcess14_1);
  const QByteArray two = bytes(path("two.dcm"));
  const Encapsulated e = encapsulated(two);
  ASSERT_EQ(e.fragments.size(), 2u);
  const std::vector<std::vector<QByteArray>> split = {cut(e.fragments[0], 2), cut(e.fragments[1], 3)};
  const QByteArray basic = with_fragments(two, e, split, OffsetTable::basic);
  const QByteArray table_item("\xfe\xff\x00\xe0\x08\x00\x00\x00", 8);
  const qsizetype table = basic.indexOf(table_item, e.element);
  ASSERT_GE(table, 0);
  auto with_table = [&](const QByteArray& offsets) {
    return basic.left(table) + Enc{}.item(offsets) + basic.mid(table + 16);
  };
  const std::uint32_t second = static_cast<std::uint32_t>(16 + split[0][0].size() + split[0][1].size());
  const std::uint32_t first_piece = static_cast<std::uint32_t>(8 + split[0][0].size());
  const std::uint32_t one_each_second = static_cast<std::uint32_t>(8 + e.fragments[0].size());
  // Headers the JPEG library cannot read, their fault past the first fragment of their frame
  // (which holds only the start of the image): a marker it does not know in place of a
  // table's, and the end of the image before its scan.
  QByteArray unknown_marker = e.fragments[0];
  const qsizetype dht = unknown_marker.indexOf(QByteArray("\xff\xc4", 2));
  ASSERT_GT(dht, 2);
  unknown_marker[dht + 1] = '\xc8';
  FileIO::write_dicom_file(path("one.dcm"), smooth_frames(1));
  reencode(path("one.dcm"), path("one_encoded.dcm"), gdcm::TransferSyntax::JPEGLosslessProcess14_1);
  const QByteArray one = bytes(path("one_encoded.dcm"));
  const Encapsulated e1 = encapsulated(one);
  ASSERT_EQ(e1.fragments.size(), 1u);
  QByteArray end_before_scan = e1.fragments[0];
  const qsizetype sos = end_before_scan.indexOf(QByteArray("\xff\xda", 2));
  ASSERT_GT(sos, 2);
  end_before_scan[sos + 1] = '\xd9';
  auto start_alone = [](const QByteArray& frame) { return std::vector<QByteArray>{frame.left(2), frame.mid(2)}; };
  const struct {
    const char* name;
    QByteArray file;
    std::string problem;
  } cases[] = {
      {"one_offset_for_two_frames", with_table(u32(0)), "a basic offset table of 1 offsets for 2 frames"},
      {"offset_inside_a_fragment", with_table(u32(0) + u32(second - 2)), "a basic offset table whose offset"},
      {"offsets_out_of_order", with_table(u32(0) + u32(0)), "a basic offset table whose offset 0 starts no fragment"},
      // The first frame starts at the first fragment: a first offset past it (the later ones in
      // order) leaves fragments before the first frame.
      {"first_offset_not_0", with_table(u32(first_piece) + u32(second)),
       "a basic offset table whose first offset is " + std::to_string(first_piece) + ", not 0"},
      {"extended_first_offset_not_0",
       with_fragments(two, e, split, OffsetTable::extended)
           .replace(Enc{}.el(0x7FE0, 0x0001, "OV", u64s({0, second})), Enc{}.el(0x7FE0, 0x0001, "OV", u64s({first_piece, second}))),
       "an extended offset table whose first offset is " + std::to_string(first_piece) + ", not 0"},
      {"table_of_six_bytes", with_table(u32(0) + u16(0)), "a basic offset table of 6 bytes"},
      {"extended_table_of_one_offset",
       with_fragments(two, e, split, OffsetTable::extended)
           .replace(Enc{}.el(0x7FE0, 0x0001, "OV", u64s({0, second})), Enc{}.el(0x7FE0, 0x0001, "OV", u64s({0}))),
       "an extended offset table of 1 offsets for 2 frames"},
      {"whole_frames_as_pieces_of_one",
       with_fragments(two, e, {{e.fragments[0], e.fragments[1]}, {e.fragments[1]}}, OffsetTable::basic),
       std::to_string(e.fragments[1].size()) + " bytes after the end of the JPEG code stream of frame 1"},
      {"unknown_marker_in_the_second_fragment",
       with_fragments(two, e, {start_alone(unknown_marker), split[1]}, OffsetTable::basic),
       "a JPEG frame header that the decoder cannot read"},
      {"end_before_the_scan_in_the_second_fragment",
       with_fragments(one, e1, {start_alone(end_before_scan)}, OffsetTable::none),
       "a JPEG frame header that the decoder cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = write("bad.dcm", c.file);
    expect_file_error([&] { FileIO::read_dicom_file(p); }, {"bad.dcm", c.problem.c_str()});
    expect_file_error([&] { FileIO::load_volume_data(p); }, {c.problem.c_str()});
  }
  // With one fragment per frame no frame depends on the table: one that contradicts the
  // fragments (its first offset not 0, an offset inside a fragment, too few offsets) is left
  // as it is and the file reads as GDCM's own, as it always did.
  const QByteArray one_each = with_fragments(two, e, {{e.fragments[0]}, {e.fragments[1]}}, OffsetTable::basic);
  const QByteArray good_table = Enc{}.item(u32(0) + u32(one_each_second));
  ASSERT_TRUE(one_each.contains(good_table));
  const auto expected = FileIO::read_dicom_file(path("two.dcm"), false);
  ASSERT_TRUE(expected);
  for (const QByteArray& offsets : {u32(2) + u32(one_each_second), u32(0) + u32(one_each_second - 2), u32(8)}) {
    SCOPED_TRACE(offsets.toHex().toStdString());
    QByteArray file = one_each;
    const auto a = FileIO::read_dicom_file(write("one_each.dcm", file.replace(good_table, Enc{}.item(offsets))), false);
    EXPECT_TRUE(a && a->equals(*expected));
  }
}

TEST_F(DicomReader, DataAfterACodeStreamNamesItsCodecAndFrame) {
  gdcm::Trace::WarningOff();
  // The last frame followed by a fragment of 6 bytes past the end of its code stream is
  // refused naming the codec, the bytes and the frame, with or without an offset table (a
  // JPEG 2000 frame was said to be a JPEG one).
  const QByteArray extra("\x01\x02\x03\x04\x05\x06", 6);
  const struct {
    gdcm::TransferSyntax::TSType ts;
    const char* codec;
  } codecs[] = {{gdcm::TransferSyntax::JPEGBaselineProcess1, "JPEG"},
                {gdcm::TransferSyntax::JPEGLosslessProcess14_1, "JPEG"},
                {gdcm::TransferSyntax::JPEGLSLossless, "JPEG-LS"},
                {gdcm::TransferSyntax::JPEG2000Lossless, "JPEG 2000"}};
  for (const std::int64_t frames : {1, 2}) {
    FileIO::write_dicom_file(path("ours.dcm"), smooth_frames(frames));
    for (const auto& codec : codecs) {
      reencode(path("ours.dcm"), path("encoded.dcm"), codec.ts);
      const QByteArray encoded = bytes(path("encoded.dcm"));
      const Encapsulated e = encapsulated(encoded);
      ASSERT_EQ(static_cast<std::int64_t>(e.fragments.size()), frames);
      std::vector<std::vector<QByteArray>> split;
      for (const QByteArray& frame : e.fragments) split.push_back({frame});
      split.back().push_back(extra);
      const std::string problem =
          std::string("6 bytes after the end of the ") + codec.codec + " code stream of frame " + std::to_string(frames);
      for (const OffsetTable table : {OffsetTable::none, OffsetTable::basic}) {
        SCOPED_TRACE(std::string(codec.codec) + ", frames " + std::to_string(frames) + ", offset table " +
                     std::to_string(static_cast<int>(table)));
        const QString p = write("extra.dcm", with_fragments(encoded, e, split, table));
        expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {"extra.dcm", problem.c_str()});
      }
    }
  }
}

TEST_F(DicomReader, BlankFramesOfCodecsWithoutARatioLimitRead) {
  gdcm::Trace::WarningOff();
  // JPEG-LS runs and JPEG 2000's empty code blocks hold a blank frame in a few hundred bytes,
  // thousands of times fewer than its pixels (such files were refused as "compressed pixel data
  // far smaller than the image it declares"). They read; what bounds them is the memory the
  // machine can give, named when an image declares more.
  nd::Array blank(nd::DType::u16, {2, 1024, 2048});
  blank.data<std::uint16_t>()[5] = 7;
  FileIO::write_dicom_file(path("ours.dcm"), blank);
  for (const auto ts : {gdcm::TransferSyntax::JPEGLSLossless, gdcm::TransferSyntax::JPEG2000Lossless}) {
    SCOPED_TRACE(gdcm::TransferSyntax::GetTSString(ts));
    reencode(path("ours.dcm"), path("blank.dcm"), ts);
    QByteArray encoded = bytes(path("blank.dcm"));
    const Encapsulated e = encapsulated(encoded);
    std::int64_t stored = 0;
    for (const QByteArray& f : e.fragments) stored += f.size();
    ASSERT_GT(blank.nbytes(), stored * zolvix::fileio::kMaxExpansion);
    const auto a = FileIO::read_dicom_file(path("blank.dcm"), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->equals(blank));
    // 99999999 frames of 4 MiB each.
    const Enc ex;
    const QByteArray count = ex.el(0x0028, 0x0008, "IS", text("2"));
    ASSERT_TRUE(encoded.contains(count));
    encoded.replace(count, ex.el(0x0028, 0x0008, "IS", text("99999999")));
    const QString p = write("huge.dcm", encoded);
    expect_file_error([&] { FileIO::read_dicom_file(p, false); },
                      {"huge.dcm", "the image it declares (", " MiB) would take more than the ", "this machine can give ("});
    // While GDCM decodes, its decoder's output, its copy of that and the array read are held at
    // once: an image of 8 MiB under a bound of 20 MiB is refused, under 32 MiB it reads.
    const std::int64_t cap = zolvix::fileio::memory_available_cap.exchange(std::int64_t(20) << 20);
    expect_file_error([&] { FileIO::read_dicom_file(path("blank.dcm"), false); },
                      {"the image it declares (8.0 MiB, held 3 times over while it is decoded) would take more than the 20.0 "
                       "MiB this machine can give (the memory available to this process)"});
    zolvix::fileio::memory_available_cap.store(std::int64_t(32) << 20);
    const auto under_bound = FileIO::read_dicom_file(path("blank.dcm"), false);
    zolvix::fileio::memory_available_cap.store(cap);
    EXPECT_TRUE(under_bound && under_bound->equals(blank));
    // 1024 such frames (4 GiB) fit the memory of a large machine, but not the 32-bit length of
    // the value GDCM decodes pixel data into: refused naming that bound (they were refused as
    // "inconsistent pixel description (0 bytes ...)"). A machine with less memory refuses them
    // by its memory first.
    const QByteArray original = bytes(path("blank.dcm"));
    QByteArray many = with_fragments(original, e, std::vector<std::vector<QByteArray>>(1024, {e.fragments[0]}),
                                     OffsetTable::none);
    ASSERT_TRUE(many.contains(count));
    many.replace(count, ex.el(0x0028, 0x0008, "IS", text("1024")));
    try {
      FileIO::read_dicom_file(write("four.dcm", many), false);
      ADD_FAILURE() << "4 GiB of frames read";
    } catch (const zolvix::FileIOError& x) {
      const std::string said = x.what();
      EXPECT_TRUE(said.find("compressed pixel data that decode to 4096.0 MiB, more than the 4 GiB GDCM can decode") !=
                      std::string::npos ||
                  said.find("this machine can give") != std::string::npos)
          << said;
    }
  }
}

TEST_F(DicomReader, DeflatedDataSetIsBoundedByTheMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than a limit could leave";
#else
  // A deflated data set (64 MiB of pixels) that expands past what the address-space limit
  // leaves the process (16 MiB here, in a child process) is refused naming that bound, before
  // it takes the memory. (Deflate expands at most about 1032 times: the former bound of 4096
  // times the stored size never met a real file, nor held back a large one.)
  const Enc ex;
  const QByteArray pixels(64 << 20, '\0');
  const QString p = write("big.dcm", meta(kDeflated) + raw_deflate(image_header(ex, 4096, 8192, 16) +
                                                                   ex.el(0x7FE0, 0x0010, "OW", pixels)));
  ASSERT_LT(bytes(p).size(), 1 << 20);
  const ChildRun run = run_in_child(
      [&]() -> std::string {
        long long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (16 << 20));
        const rlimit as{limit, limit};
        if (::setrlimit(RLIMIT_AS, &as) != 0) return "no limit";
        try {
          FileIO::read_dicom_file(p, false);
          return "read";
        } catch (const std::exception& x) {
          return x.what();
        }
      },
      ChildExit::immediate);
  const std::string& said = run.sent;
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << child_ending(run.wait_status);
  EXPECT_NE(said.find("the deflated data set expands past the "), std::string::npos) << said;
  EXPECT_NE(said.find("this machine can give (the memory available to this process)"), std::string::npos) << said;
#endif
}

TEST_F(DicomReader, FragmentCutsThatOnlyLookLikeAnEndRead) {
  gdcm::Trace::WarningOff();
  // A frame ends where its code stream's end-of-image marker stands, not where bytes FF D9 end a
  // fragment inside a marker segment (here a comment), and an empty fragment holds no data
  // after the end: such frames read as GDCM's own file, with or without an offset table (each
  // code stream is followed through its marker segments). Both were refused as "data after the
  // end of a JPEG frame", an empty fragment after a frame split frames without a table, and
  // without one a cut inside the comment made the frames impossible to tell apart.
  // The comment holds FF D9 and then the start of a code stream: after the start of image of
  // a JPEG frame (FF D8), after the SIZ segment of a JPEG 2000 one (FF 4F FF 51), a byte longer
  // on either side where that keeps the fragments even.
  bool j2k = false;
  auto comment_at = [&](const QByteArray& frame) -> qsizetype {
    return j2k ? 4 + qFromBigEndian<quint16>(frame.constData() + 4) : 2;
  };
  auto comment = [&](bool odd) {
    if (!j2k) return QByteArray("\xff\xfe\x00\x0a" "ab\xff\xd9" "cd\xff\xd8", 12);
    const QByteArray data = QByteArray(odd ? "a" : "") + QByteArray("ab\xff\xd9" "cd\xff\x4f\xff\x51", 10) + QByteArray(odd ? "x" : "");
    QByteArray length(2, '\0');
    qToBigEndian(static_cast<quint16>(4 + data.size()), length.data());
    return QByteArray("\xff\x64", 2) + length + QByteArray("\x00\x01", 2) + data;
  };
  // Cut right after the comment's FF D9, or right before its start of a code stream.
  auto cut_in_comment = [&](const QByteArray& frame, bool at_start) {
    const qsizetype at = comment_at(frame);
    const bool odd = at % 2;
    const QByteArray c = frame.left(at) + comment(odd) + frame.mid(at);
    const qsizetype cut = at + (j2k ? 6 : 4) + (j2k && odd ? 1 : 0) + (at_start ? 6 : 4);
    return std::vector<QByteArray>{c.left(cut), c.mid(cut)};
  };
  auto after_ff_d9 = [&](const QByteArray& frame) { return cut_in_comment(frame, false); };
  auto at_ff_d8 = [&](const QByteArray& frame) { return cut_in_comment(frame, true); };
  const struct {
    const char* name;
    std::function<std::vector<QByteArray>(const QByteArray& frame)> cut;
  } layouts[] = {
      {"cut after FF D9 in a comment", after_ff_d9},
      {"cut at the start of a code stream in a comment", at_ff_d8},
      {"an empty fragment after the frame",
       [](const QByteArray& frame) { return std::vector<QByteArray>{frame, QByteArray()}; }},
      {"empty fragments before, inside and after",
       [](const QByteArray& frame) {
         return std::vector<QByteArray>{QByteArray(), frame.left(20), QByteArray(), frame.mid(20), QByteArray()};
       }},
  };
  for (const auto ts : {gdcm::TransferSyntax::JPEGBaselineProcess1, gdcm::TransferSyntax::JPEGLosslessProcess14_1,
                        gdcm::TransferSyntax::JPEGLSLossless, gdcm::TransferSyntax::JPEG2000Lossless}) {
    j2k = ts == gdcm::TransferSyntax::JPEG2000Lossless;
    for (const std::int64_t frames : {1, 3}) {
      SCOPED_TRACE(std::string(gdcm::TransferSyntax::GetTSString(ts)) + ", frames " + std::to_string(frames));
      FileIO::write_dicom_file(path("ours.dcm"), smooth_frames(frames));
      reencode(path("ours.dcm"), path("encoded.dcm"), ts);
      const QByteArray encoded = bytes(path("encoded.dcm"));
      const Encapsulated e = encapsulated(encoded);
      ASSERT_EQ(static_cast<std::int64_t>(e.fragments.size()), frames);
      const auto as_written = FileIO::read_dicom_file(path("encoded.dcm"), false);
      ASSERT_TRUE(as_written);
      for (const auto& layout : layouts) {
        std::vector<std::vector<QByteArray>> split;
        for (const QByteArray& frame : e.fragments) split.push_back(layout.cut(frame));
        for (const OffsetTable table : {OffsetTable::none, OffsetTable::basic, OffsetTable::extended}) {
          SCOPED_TRACE(std::string(layout.name) + ", offset table " + std::to_string(static_cast<int>(table)));
          std::optional<nd::Array> a;
          EXPECT_NO_THROW(a = FileIO::read_dicom_file(write("cut.dcm", with_fragments(encoded, e, split, table)), false));
          EXPECT_TRUE(a && a->equals(*as_written));
        }
      }
    }
  }
  // A number of frames that is no positive whole number is refused as such, also when the
  // frame's header runs on into its second fragment.
  FileIO::write_dicom_file(path("ours.dcm"), smooth_frames(3));
  reencode(path("ours.dcm"), path("encoded.dcm"), gdcm::TransferSyntax::JPEGBaselineProcess1);
  QByteArray encoded = bytes(path("encoded.dcm"));
  const qsizetype count = encoded.indexOf(QByteArray("\x28\x00\x08\x00IS", 6));
  ASSERT_GT(count, 0);
  const Encapsulated e = encapsulated(encoded);
  for (const char* stated : {"0", "-1"}) {
    SCOPED_TRACE(stated);
    QByteArray value = text(stated);
    value.resize(qFromLittleEndian<std::uint16_t>(encoded.constData() + count + 6), ' ');
    encoded.replace(count + 8, value.size(), value);
    const QString p = write("count.dcm", with_fragments(encoded, e, {cut(e.fragments[0], 3)}, OffsetTable::none));
    expect_file_error([&] { FileIO::read_dicom_file(p, false); }, {"count.dcm", "is no positive whole number"});
  }
}

TEST_F(DicomReader, OptionalCrossCheckOfFragmentedFramesWithPydicom) {
  // Runs only where pydicom, Pillow and numpy happen to be installed. Baseline JPEG frames cut
  // into fragments read as pydicom reads them: its own pixels for one frame, and for several
  // the frames it assembles from the fragments, decoded by Pillow as its handler decodes them.
  QProcess probe;
  probe.start("/usr/bin/python3", {"-c", "import pydicom, PIL.Image, numpy"});
  if (!probe.waitForFinished(30000) || probe.exitCode() != 0) GTEST_SKIP() << "pydicom/Pillow not installed";
  gdcm::Trace::WarningOff();
  QStringList files;
  for (const std::int64_t frames : {1, 2, 3}) {
    FileIO::write_dicom_file(path("ours.dcm"), smooth_frames(frames));
    reencode(path("ours.dcm"), path("encoded.dcm"), gdcm::TransferSyntax::JPEGBaselineProcess1);
    const QByteArray encoded = bytes(path("encoded.dcm"));
    const Encapsulated e = encapsulated(encoded);
    ASSERT_EQ(static_cast<std::int64_t>(e.fragments.size()), frames);
    for (const int pieces : {1, 2, 3, 5}) {
      std::vector<std::vector<QByteArray>> split;
      for (const QByteArray& frame : e.fragments) split.push_back(cut(frame, pieces));
      for (const OffsetTable table : {OffsetTable::none, OffsetTable::basic, OffsetTable::extended}) {
        files << write(QString("f%1_p%2_t%3.dcm").arg(frames).arg(pieces).arg(static_cast<int>(table)),
                       with_fragments(encoded, e, split, table));
      }
    }
  }
  files << QDir(QStringLiteral(VOXMARK_REPRODUCERS_DIR)).filePath("dicom-jpeg-frame-in-three-fragments.dcm");
  QStringList args = {"-c",
                      "import io, sys, pydicom, PIL.Image\n"
                      "from pydicom.encaps import generate_pixel_data_frame\n"
                      "for name, out in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                      "    ds = pydicom.dcmread(name)\n"
                      "    n = int(ds.get('NumberOfFrames', 1) or 1)\n"
                      "    data = ds.pixel_array.tobytes() if n == 1 else b''.join(\n"
                      "        PIL.Image.open(io.BytesIO(f)).tobytes() for f in generate_pixel_data_frame(ds.PixelData, n))\n"
                      "    open(out, 'wb').write(data)\n"};
  for (int i = 0; i < files.size(); ++i) args << files[i] << path(QString("pydicom%1.raw").arg(i));
  QProcess py;
  py.start("/usr/bin/python3", args);
  ASSERT_TRUE(py.waitForFinished(120000));
  ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
  for (int i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(QFileInfo(files[i]).fileName().toStdString());
    const auto a = FileIO::read_dicom_file(files[i], false);
    ASSERT_TRUE(a);
    EXPECT_EQ(QByteArray(static_cast<const char*>(a->raw()), static_cast<qsizetype>(a->nbytes())),
              bytes(path(QString("pydicom%1.raw").arg(i))));
  }
}

namespace {

/// What a read in a child process came to: "read", "error" (with the message) or "other
/// error: ...", and how many files the fault injector cut while it ran.
struct CutRead {
  std::string status, message;
  int cuts = 0;
  int reads = 0;  // reads of planned files the injector saw
  int wait_status = -1;
};

/// The shape and values of an array, as text to compare reads by.
std::string digest(const nd::Array& a) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::int64_t i = 0; i < a.size(); ++i) h = (h ^ static_cast<std::uint64_t>(a.get_i64(i))) * 1099511628211ull;
  return nd::shape_str(a.shape()) + " " + std::string(nd::dtype_name(a.dtype())) + " " + std::to_string(h);
}

/// Reads `file` in a forked child with the fault injector armed with `plan`.
CutRead read_with_faults(const QString& file, const fault_injection::Plan& plan);

/// Reads `file` in a forked child in which the first read or map of a file below `folder` that
/// reaches past `cut_to` bytes first cuts it to that length, as another program truncating it then would.
CutRead read_while_cut(const QString& file, const QString& folder, std::int64_t cut_to) {
  fault_injection::Plan plan;
  plan.folder = QFile::encodeName(folder).toStdString();
  plan.shorten_to = cut_to;
  return read_with_faults(file, plan);
}

CutRead read_with_faults(const QString& file, const fault_injection::Plan& plan) {
  const ChildRun run = run_in_child(
      [&]() -> std::string {
        std::string status, message;
        fault_injection::arm(plan);
        try {
          const auto a = FileIO::read_dicom_file(file, false);
          status = "read";
          message = a ? digest(*a) : std::string("no pixels");
        } catch (const zolvix::FileIOError& e) {
          status = "error";
          message = e.what();
        } catch (const std::exception& e) {
          status = std::string("other error: ") + e.what();
        }
        const auto counts = fault_injection::read_counts();
        const std::int64_t cuts = counts.shortened, reads = counts.reads;
        fault_injection::disarm();
        return status + '\0' + message + '\0' + std::to_string(cuts) + '\0' + std::to_string(reads);
      },
      ChildExit::immediate);
  CutRead out;
  out.wait_status = run.wait_status;
  if (std::count(run.sent.begin(), run.sent.end(), '\0') >= 2) {
    const std::vector<std::string> fields = child_fields(run.sent, 4);
    out.status = fields[0];
    out.message = fields[1];
    out.cuts = std::atoi(fields[2].c_str());
    out.reads = std::atoi(fields[3].c_str());
  }
  return out;
}

}  // namespace

TEST_F(DicomReader, AFileCutByAnotherProgramWhileItIsReadIsAnErrorAndTheProcessLives) {
  gdcm::Trace::WarningOff();
  // Each kind of file the reader takes a different road for (its own pixel copy, GDCM on the
  // file as it is, on a rewritten or an inflated data set, float pixel data), large enough to
  // span many pages, with an element after the pixel data. Another program truncates the file
  // right when the reader first reads (or maps) it, to lengths from nothing to one byte short:
  // every cut is the error that names both lengths, and the process lives on.
  const Enc ex;
  const std::int64_t frames = 4, rows = 64, cols = 256;
  std::vector<std::uint16_t> ramp16(static_cast<std::size_t>(frames * rows * cols));
  for (std::size_t i = 0; i < ramp16.size(); ++i) ramp16[i] = static_cast<std::uint16_t>((i * 37) % 4096);
  const QByteArray pixels = u16_pixels(ramp16);
  const QByteArray tail = ex.el(0xFFFC, 0xFFFC, "OB", QByteArray(64, '\0'));  // data set trailing padding
  const QByteArray twelve_bits = ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                                 ex.el(0x0028, 0x0008, "IS", text("4")) + ex.us(0x0028, 0x0010, rows) +
                                 ex.us(0x0028, 0x0011, cols) + ex.us(0x0028, 0x0100, 16) + ex.us(0x0028, 0x0101, 12) +
                                 ex.us(0x0028, 0x0102, 11) + ex.us(0x0028, 0x0103, 0);
  QByteArray floats;
  for (std::uint16_t v : ramp16) {
    const float f = v * 0.5f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    floats += u32(bits);
  }
  const QByteArray float_header = ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                                  ex.el(0x0028, 0x0008, "IS", text("4")) + ex.us(0x0028, 0x0010, rows) +
                                  ex.us(0x0028, 0x0011, cols) + ex.us(0x0028, 0x0100, 32);
  const QByteArray plain = meta(kExplicitLE) + image_header(ex, rows, cols, 16, "4") + ex.el(0x7FE0, 0x0010, "OW", pixels);
  const QString plain_file = write("plain.dcm", plain + tail);
  reencode(plain_file, path("rle.dcm"), gdcm::TransferSyntax::RLELossless);
  struct Kind {
    const char* name;
    QByteArray file;
    double scale;  // of the stored values
  };
  const Kind kinds[] = {
      {"plain grey pixels", plain + tail, 1},
      {"12 of 16 bits stored (GDCM)", meta(kExplicitLE) + twelve_bits + ex.el(0x7FE0, 0x0010, "OW", pixels) + tail, 1},
      {"run-length frames (GDCM)", bytes(path("rle.dcm")), 1},
      {"deflated data set",
       meta(kDeflated) + raw_deflate(image_header(ex, rows, cols, 16, "4") + ex.el(0x7FE0, 0x0010, "OW", pixels) + tail), 1},
      {"float pixel data", meta(kExplicitLE) + float_header + ex.el(0x7FE0, 0x0008, "OF", floats) + tail, 0.5},
  };
  for (const Kind& k : kinds) {
    const std::int64_t size = k.file.size();
    const QString p = write("cut.dcm", k.file);
    // Whole, the file reads.
    const auto whole = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(whole) << k.name;
    ASSERT_EQ(whole->shape(), (nd::Shape{frames, rows, cols})) << k.name;
    for (std::int64_t i = 0; i < whole->size(); ++i)
      ASSERT_EQ(whole->get_f64(i), ramp16[static_cast<std::size_t>(i)] * k.scale) << k.name << ", element " << i;
    for (const std::int64_t cut_to : {std::int64_t(0), std::int64_t(131), std::int64_t(300), size / 2, std::max<std::int64_t>(0, size - 4097), size - 1}) {
      SCOPED_TRACE(std::string(k.name) + ", cut to " + std::to_string(cut_to) + " of " + std::to_string(size) + " bytes");
      put(p, k.file);
      const CutRead r = read_while_cut(p, dir_.path(), cut_to);
      if (!WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0) {
        ADD_FAILURE() << "the reading process ended by " << child_ending(r.wait_status);
        continue;
      }
      EXPECT_EQ(r.cuts, 1);
      EXPECT_EQ(r.status, "error") << r.message;
      EXPECT_NE(r.message.find("cut.dcm"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find("the file was shortened while it was read (it now holds " + std::to_string(cut_to) +
                               " bytes; the data reaches byte " + std::to_string(size) + ")"),
                std::string::npos)
          << r.message;
    }
  }
}

TEST_F(DicomReader, ReadErrorsInterruptedAndShortReadsOfTheFile) {
  // The reader's one read of the file: a failing disk is the read error with its reason (not a
  // cut file, nor a format error); interrupted reads are retried and short ones continued, so the
  // file reads as it does at once. Each kind of road the copy feeds: the reader's own pixel copy
  // and GDCM.
  gdcm::Trace::WarningOff();
  const Enc ex;
  const std::int64_t frames = 3, rows = 40, cols = 100;
  std::vector<std::uint16_t> ramp(static_cast<std::size_t>(frames * rows * cols));
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>((i * 37) % 4096);
  const QByteArray twelve_bits = ex.us(0x0028, 0x0002, 1) + ex.el(0x0028, 0x0004, "CS", text("MONOCHROME2")) +
                                 ex.el(0x0028, 0x0008, "IS", text("3")) + ex.us(0x0028, 0x0010, rows) +
                                 ex.us(0x0028, 0x0011, cols) + ex.us(0x0028, 0x0100, 16) + ex.us(0x0028, 0x0101, 12) +
                                 ex.us(0x0028, 0x0102, 11) + ex.us(0x0028, 0x0103, 0);
  const struct {
    const char* name;
    QByteArray file;
  } kinds[] = {
      {"plain grey pixels", meta(kExplicitLE) + image_header(ex, rows, cols, 16, "3") + ex.el(0x7FE0, 0x0010, "OW", u16_pixels(ramp))},
      {"12 of 16 bits stored (GDCM)", meta(kExplicitLE) + twelve_bits + ex.el(0x7FE0, 0x0010, "OW", u16_pixels(ramp))},
  };
  struct Fault {
    const char* name;
    int err, read_fails;
    std::int64_t read_cap;
    bool fails;
  };
  const Fault faults[] = {
      {"a failing disk", EIO, 1 << 30, 0, true},
      {"three interrupted reads", EINTR, 3, 0, false},
      {"reads of 4093 bytes at most", 0, 0, 4093, false},
      {"interrupted and short reads", EINTR, 2, 1000, false},
  };
  for (const auto& k : kinds) {
    const QString p = write("faulty.dcm", k.file);
    const auto whole = FileIO::read_dicom_file(p, false);
    ASSERT_TRUE(whole) << k.name;
    for (std::int64_t i = 0; i < whole->size(); ++i) ASSERT_EQ(whole->get_i64(i), ramp[static_cast<std::size_t>(i)]) << k.name;
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(k.name) + ", " + fault.name);
      fault_injection::Plan plan;
      plan.folder = QFile::encodeName(dir_.path()).toStdString();
      plan.err = fault.err;
      plan.read_fails = fault.read_fails;
      plan.read_cap = fault.read_cap;
      const CutRead r = read_with_faults(p, plan);
      if (!WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0) {
        ADD_FAILURE() << "the reading process ended by " << child_ending(r.wait_status);
        continue;
      }
      // The faults reached the reader: every failure and, when it reads, the read after them (more
      // than one when they are short).
      EXPECT_GE(r.reads, fault.fails ? 1 : fault.read_fails + (fault.read_cap > 0 ? 2 : 1));
      if (fault.fails) {
        EXPECT_EQ(r.status, "error") << r.message;
        EXPECT_NE(r.message.find("faulty.dcm"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("read error: input/output error"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("shortened"), std::string::npos) << r.message;
      } else {
        EXPECT_EQ(r.status, "read") << r.message;
        EXPECT_EQ(r.message, digest(*whole));
      }
    }
  }
}

TEST_F(DicomReader, AFileShortAtRestIsTruncatedNotShortenedWhileRead) {
  // A file that is already short when it is opened (a copy cut short, a download stopped) was not
  // shortened by anyone while it was read: its error is that it is truncated, whatever the road.
  gdcm::Trace::WarningOff();
  const Enc ex;
  std::vector<std::uint16_t> ramp(2 * 32 * 64);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(i % 4096);
  const QByteArray tail = ex.el(0xFFFC, 0xFFFC, "OB", QByteArray(64, '\0'));
  const QByteArray plain = meta(kExplicitLE) + image_header(ex, 32, 64, 16, "2") + ex.el(0x7FE0, 0x0010, "OW", u16_pixels(ramp)) + tail;
  const QString plain_file = write("plain.dcm", plain);
  reencode(plain_file, path("rle.dcm"), gdcm::TransferSyntax::RLELossless);
  const struct {
    const char* name;
    QByteArray file;
  } kinds[] = {
      {"plain grey pixels", plain},
      {"run-length frames (GDCM)", bytes(path("rle.dcm"))},
      {"deflated data set", meta(kDeflated) + raw_deflate(image_header(ex, 32, 64, 16, "2") +
                                                          ex.el(0x7FE0, 0x0010, "OW", u16_pixels(ramp)) + tail)},
  };
  for (const auto& k : kinds) {
    const std::int64_t size = k.file.size();
    for (const std::int64_t length : {std::int64_t(0), std::int64_t(131), std::int64_t(200), size / 2, size - 70, size - 1}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(length) + " of " + std::to_string(size) + " bytes");
      const QString p = write("short.dcm", k.file.left(static_cast<qsizetype>(length)));
      try {
        FileIO::read_dicom_file(p, false);
        ADD_FAILURE() << "read";
      } catch (const zolvix::FileIOError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.find("shortened"), std::string::npos) << m;
        EXPECT_TRUE(m.find("truncated") != std::string::npos || m.find("too short") != std::string::npos ||
                    m.find("cut short") != std::string::npos)
            << m;
      }
    }
  }
}

namespace {

/// The anonymous memory the process holds (RssAnon of /proc/self/status), in bytes; -1 when it
/// cannot be told.
std::int64_t anonymous_memory() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').front().toLongLong() * 1024;
  return -1;
}

}  // namespace

TEST_F(DicomReader, PlainPixelsHoldNoMoreMemoryThanTheirOwn) {
  // The plain pixels of a file that also holds other large values (here 6 MiB of trailing
  // padding beside 8 MiB of pixels): the array read holds the memory of its pixels, not the
  // whole file it was read from, for as long as the volume stays open.
  const Enc ex;
  const std::int64_t frames = 16, rows = 512, cols = 512;
  std::vector<std::uint16_t> ramp(static_cast<std::size_t>(frames * rows * cols));
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(i * 7);
  const std::int64_t pixel_bytes = frames * rows * cols * 2;
  for (const std::int64_t other : {std::int64_t(0), std::int64_t(6) << 20}) {
    SCOPED_TRACE(std::to_string(other) + " other bytes");
    QByteArray file = meta(kExplicitLE) + image_header(ex, rows, cols, 16, "16") + ex.el(0x7FE0, 0x0010, "OW", u16_pixels(ramp));
    if (other) file += ex.el(0xFFFC, 0xFFFC, "OB", QByteArray(static_cast<qsizetype>(other), '\0'));
    const QString p = write("big.dcm", file);
    file = QByteArray();
    const std::int64_t before = anonymous_memory();
    if (before < 0) GTEST_SKIP() << "no RssAnon in /proc/self/status";
    const auto a = FileIO::read_dicom_file(p, false);
    const std::int64_t held = anonymous_memory() - before;
    ASSERT_TRUE(a);
    ASSERT_EQ(a->nbytes(), static_cast<std::size_t>(pixel_bytes));
    for (std::int64_t i = 0; i < a->size(); i += 4099) ASSERT_EQ(a->get_i64(i), ramp[static_cast<std::size_t>(i)]);
    // Up to a huge page of the file's header beyond the pixels, and a little for the reader's own
    // small allocations that stay in the heap (more under the address sanitizer); the whole file
    // would be 6 MiB more.
    EXPECT_LE(held, pixel_bytes + (std::int64_t(4) << 20)) << "the array read holds " << held << " bytes";
  }
}

}  // namespace test_fileio_dicom
