// FileIO: DICOM images through GDCM (single- and multi-frame, 8 and 16 bit).

#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmMediaStorage.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>

#include <QFile>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix {
namespace fileio {
namespace {

void quiet_gdcm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
    gdcm::Trace::DebugOff();
  });
}

std::string element_text(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return {};
  const gdcm::DataElement& de = ds.GetDataElement(tag);
  const gdcm::ByteValue* bv = de.GetByteValue();
  if (!bv) return {};
  std::string s(bv->GetPointer(), bv->GetLength());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

bool pixel_dtype(const gdcm::PixelFormat& pf, nd::DType& dt) {
  switch (pf.GetScalarType()) {
    case gdcm::PixelFormat::UINT8: dt = nd::DType::u8; return true;
    case gdcm::PixelFormat::INT8: dt = nd::DType::i8; return true;
    case gdcm::PixelFormat::UINT12:
    case gdcm::PixelFormat::UINT16: dt = nd::DType::u16; return true;
    case gdcm::PixelFormat::INT12:
    case gdcm::PixelFormat::INT16: dt = nd::DType::i16; return true;
    case gdcm::PixelFormat::UINT32: dt = nd::DType::u32; return true;
    case gdcm::PixelFormat::INT32: dt = nd::DType::i32; return true;
    case gdcm::PixelFormat::FLOAT32: dt = nd::DType::f32; return true;
    case gdcm::PixelFormat::FLOAT64: dt = nd::DType::f64; return true;
    default: return false;
  }
}

/// MONOCHROME1 shows low values bright: invert into the usual sense.
void invert_monochrome1(nd::Array& a, unsigned bits_stored) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_unsigned_v<T>) {
        const std::uint64_t maxv = bits_stored > 0 && bits_stored < sizeof(T) * 8
                                       ? (std::uint64_t(1) << bits_stored) - 1
                                       : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        for (auto& v : a.values<T>()) v = static_cast<T>(maxv - std::min<std::uint64_t>(v, maxv));
      } else {
        for (auto& v : a.values<T>()) v = static_cast<T>(~v);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      const auto [lo, hi] = nd::min_max(a);
      for (auto& v : a.values<T>()) v = static_cast<T>(lo + hi - v);
    }
  });
}

/// Linear rescale of the data range to 0..255 (rounded half to even); a constant image
/// gives zeros.
nd::Array rescale_to_u8(const nd::Array& a) {
  if (a.dtype() == nd::DType::u8) return a;
  const auto [lo, hi] = nd::min_max(a);
  nd::Array out(nd::DType::u8, a.shape());
  auto* o = out.data<std::uint8_t>();
  const double span = hi - lo;
  for (std::int64_t i = 0; i < a.size(); ++i)
    o[i] = span > 0 ? nd::to_u8_rounded((a.get_f64(i) - lo) * 255.0 / span) : 0;
  return out;
}

/// Walks the data elements of a DICOM file and checks that every element header and value
/// lies inside the file, before GDCM reads it: GDCM stops the whole process (failed
/// assertions) on a file that ends inside an element header, as a cut-off copy does.
class DicomWalk {
 public:
  DicomWalk(const QString& path, const std::uint8_t* p, std::int64_t n) : path_(path), p_(p), n_(n) {}

  void run() {
    if (n_ < 132 || std::memcmp(p_ + 128, "DICM", 4) != 0)
      fail(path_, "not a readable DICOM file (no \"DICM\" signature after the 128-byte preamble)");
    // File meta information: explicit VR little endian, group 0002.
    std::int64_t o = 132;
    std::string syntax;
    while (o + 4 <= n_ && u16(o, false) == 0x0002) {
      const std::int64_t start = o;
      o = element(o, true, false, 0);
      if (u16(start + 2, false) == 0x0010) {  // transfer syntax UID
        const std::int64_t hdr = 8;
        syntax.assign(reinterpret_cast<const char*>(p_ + start + hdr), static_cast<std::size_t>(o - start - hdr));
        while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
      }
    }
    // GDCM also stops the process on a file that ends within the length its file meta group
    // declares, or right after that group.
    if (u16(132, false) == 0x0002 && u16(134, false) == 0x0000) {
      const std::int64_t meta_end = 144 + static_cast<std::int64_t>(u32(140, false));
      if (meta_end > n_) truncated(132);
    }
    if (o >= n_) fail(path_, "truncated DICOM file: no data set after the file meta information");
    if (syntax == "1.2.840.10008.1.2.1.99") return;  // deflated: the data set is compressed
    const bool explicit_vr = syntax != "1.2.840.10008.1.2";
    const bool big = syntax == "1.2.840.10008.1.2.2";
    while (o < n_) o = element(o, explicit_vr, big, 0);
  }

 private:
  [[noreturn]] void truncated(std::int64_t o) const {
    fail(path_, "truncated or corrupt DICOM file: an element at byte " + std::to_string(o) +
                    " runs past the end of the file (" + std::to_string(n_) + " bytes)");
  }
  void need(std::int64_t o, std::int64_t bytes) const {
    if (bytes < 0 || o + bytes > n_) truncated(o);
  }
  std::uint16_t u16(std::int64_t o, bool big) const {
    need(o, 2);
    return big ? static_cast<std::uint16_t>(p_[o] << 8 | p_[o + 1]) : static_cast<std::uint16_t>(p_[o] | p_[o + 1] << 8);
  }
  std::uint32_t u32(std::int64_t o, bool big) const {
    need(o, 4);
    const std::uint32_t a = u16(o, big), b = u16(o + 2, big);
    return big ? (a << 16 | b) : (b << 16 | a);
  }
  static bool long_vr(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

  /// The offset after the element at o.
  std::int64_t element(std::int64_t o, bool explicit_vr, bool big, int depth) {
    if (depth > kMaxDepth) fail(path_, "DICOM sequences nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::uint16_t group = u16(o, big), elem = u16(o + 2, big);
    if (group == 0xFFFE) fail(path_, "corrupt DICOM file: a sequence delimiter at byte " + std::to_string(o) + " outside a sequence");
    char vr[2] = {'U', 'N'};
    std::uint32_t len = 0;
    std::int64_t hdr = 8;
    if (explicit_vr) {
      need(o, 6);
      vr[0] = static_cast<char>(p_[o + 4]);
      vr[1] = static_cast<char>(p_[o + 5]);
      if (vr[0] < 'A' || vr[0] > 'Z' || vr[1] < 'A' || vr[1] > 'Z')
        fail(path_, "corrupt DICOM file: no value representation at byte " + std::to_string(o + 4));
      if (long_vr(vr)) {
        len = u32(o + 8, big);
        hdr = 12;
      } else {
        len = u16(o + 6, big);
      }
    } else {
      len = u32(o + 4, big);
    }
    const std::int64_t v = o + hdr;
    if (len != 0xFFFFFFFFu) {
      need(v, len);
      return v + len;
    }
    const bool sq = !explicit_vr || (vr[0] == 'S' && vr[1] == 'Q') || (vr[0] == 'U' && vr[1] == 'N');
    const bool pixels = group == 0x7FE0 && elem == 0x0010;
    if (!sq && !pixels) fail(path_, "corrupt DICOM file: undefined length at byte " + std::to_string(o));
    // Items up to the sequence delimiter; the items of an undefined-length UN are implicit VR.
    const bool item_explicit = explicit_vr && !(vr[0] == 'U' && vr[1] == 'N');
    std::int64_t q = v;
    while (true) {
      const std::uint16_t g = u16(q, big), e = u16(q + 2, big);
      const std::uint32_t ilen = u32(q + 4, big);
      if (g != 0xFFFE) fail(path_, "corrupt DICOM file: no sequence item at byte " + std::to_string(q));
      if (e == 0xE0DD) return q + 8;
      if (e != 0xE000) fail(path_, "corrupt DICOM file: no sequence item at byte " + std::to_string(q));
      q += 8;
      if (ilen != 0xFFFFFFFFu) {
        need(q, ilen);
        q += ilen;
        continue;
      }
      if (pixels && !sq) fail(path_, "corrupt DICOM file: pixel data fragment of undefined length");
      // An item of undefined length: elements up to the item delimiter.
      while (!(u16(q, big) == 0xFFFE && u16(q + 2, big) == 0xE00D)) q = element(q, item_explicit, big, depth + 1);
      need(q, 8);
      q += 8;
    }
  }

  QString path_;
  const std::uint8_t* p_;
  std::int64_t n_;
};

}  // namespace

nd::Array read_dicom_pixels(const QString& path, bool as_uint8, std::string* comments, bool* has_pixels) {
  const std::int64_t fsize = existing_file_size(path);
  quiet_gdcm();
  if (has_pixels) *has_pixels = false;
  {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) fail(path, "cannot open: " + f.errorString().toStdString());
    if (fsize < 132) fail(path, "not a readable DICOM file (too short for the preamble and \"DICM\" signature)");
    const uchar* m = f.map(0, fsize);
    if (!m) fail(path, "cannot read: " + f.errorString().toStdString());
    DicomWalk(path, m, fsize).run();
    f.unmap(const_cast<uchar*>(m));
  }
  const std::string local = local_path(path);
  gdcm::ImageReader r;
  r.SetFileName(local.c_str());
  if (!r.Read()) {
    gdcm::Reader plain;
    plain.SetFileName(local.c_str());
    if (!plain.Read()) fail(path, "not a readable DICOM file (wrong format, truncated or corrupt)");
    if (plain.GetFile().GetDataSet().FindDataElement(gdcm::Tag(0x7fe0, 0x0010)))
      fail(path, "the DICOM image cannot be decoded (unsupported or corrupt pixel data)");
    if (comments) *comments = element_text(plain.GetFile().GetDataSet(), gdcm::Tag(0x0020, 0x4000));
    return {};
  }
  const gdcm::DataSet& ds = r.GetFile().GetDataSet();
  if (comments) *comments = element_text(ds, gdcm::Tag(0x0020, 0x4000));
  const gdcm::Image& im = r.GetImage();
  const unsigned* d = im.GetDimensions();
  const unsigned ndims = im.GetNumberOfDimensions();
  const gdcm::PixelFormat pf = im.GetPixelFormat();
  nd::DType dt{};
  if (!pixel_dtype(pf, dt)) fail(path, "unsupported DICOM pixel format " + std::string(pf.GetScalarTypeAsString()));
  const std::int64_t cols = d[0], rows = d[1], frames = ndims >= 3 ? d[2] : 1;
  const std::int64_t spp = pf.GetSamplesPerPixel();
  if (spp != 1 && spp != 3) fail(path, "unsupported samples per pixel: " + std::to_string(spp));
  nd::Shape shape;
  if (frames > 1) shape.push_back(frames);
  shape.push_back(rows);
  shape.push_back(cols);
  if (spp > 1) shape.push_back(spp);
  const std::int64_t bytes = checked_bytes(path, shape, nd::itemsize(dt));
  if (bytes == 0) fail(path, "the DICOM image has no pixels");
  if (static_cast<std::int64_t>(im.GetBufferLength()) != bytes)
    fail(path, "inconsistent pixel description (" + std::to_string(im.GetBufferLength()) + " bytes for " +
                   nd::shape_str(shape) + " " + std::string(nd::dtype_name(dt)) + ")");
  // The stored pixel data must be able to hold what the header declares.
  const gdcm::DataElement& pixel = ds.GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
  if (const gdcm::ByteValue* bv = pixel.GetByteValue()) {
    if (static_cast<std::int64_t>(bv->GetLength()) < bytes || bytes > fsize)
      fail(path, "truncated pixel data: " + std::to_string(bv->GetLength()) + " bytes stored, " +
                     std::to_string(bytes) + " declared");
  } else if (const gdcm::SequenceOfFragments* sf = pixel.GetSequenceOfFragments()) {
    if (static_cast<std::int64_t>(sf->ComputeByteLength()) * kMaxExpansion < bytes)
      fail(path, "compressed pixel data far smaller than the image it declares");
  } else {
    fail(path, "the DICOM file holds no pixel data");
  }
  if (bytes > fsize * kMaxExpansion) fail(path, "the image declares more data than the file can hold");
  nd::Array a = uninitialised(dt, shape);
  if (!im.GetBuffer(static_cast<char*>(a.raw()))) fail(path, "cannot decode the pixel data (corrupt or unsupported)");
  if (has_pixels) *has_pixels = true;
  if (im.GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::MONOCHROME1)
    invert_monochrome1(a, pf.GetBitsStored());
  if (spp == 3 && as_uint8) a = colour_to_grey(a);
  if (as_uint8) return rescale_to_u8(a);
  if (im.GetSlope() != 1.0 || im.GetIntercept() != 0.0) {
    nd::Array f(nd::DType::f32, a.shape());
    auto* o = f.data<float>();
    for (std::int64_t i = 0; i < a.size(); ++i)
      o[i] = static_cast<float>(a.get_f64(i) * im.GetSlope() + im.GetIntercept());
    return f;
  }
  return a;
}

void write_dicom_pixels(const QString& path, const nd::Array& volume, const std::string& comments) {
  quiet_gdcm();
  if (!volume.valid() || (volume.ndim() != 2 && volume.ndim() != 3))
    fail(path, "DICOM images need a 2-D or 3-D array");
  gdcm::PixelFormat pf;
  switch (volume.dtype()) {
    case nd::DType::u8: pf = gdcm::PixelFormat::UINT8; break;
    case nd::DType::i8: pf = gdcm::PixelFormat::INT8; break;
    case nd::DType::u16: pf = gdcm::PixelFormat::UINT16; break;
    case nd::DType::i16: pf = gdcm::PixelFormat::INT16; break;
    default: fail(path, "DICOM images are written as 8 or 16 bit integers, got " + std::string(nd::dtype_name(volume.dtype())));
  }
  const nd::Array v = as_volume(volume);
  if (v.size() == 0) fail(path, "the image is empty");
  if (v.dim(1) > 65535 || v.dim(2) > 65535 || v.nbytes() > 0xFFFFFFF0u)
    fail(path, "the image is too large for DICOM");
  gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
  im->SetNumberOfDimensions(v.dim(0) > 1 ? 3 : 2);
  const unsigned dims[3] = {static_cast<unsigned>(v.dim(2)), static_cast<unsigned>(v.dim(1)),
                            static_cast<unsigned>(v.dim(0))};
  im->SetDimensions(dims);
  im->SetPixelFormat(pf);
  im->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
  im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  gdcm::DataElement pixel(gdcm::Tag(0x7fe0, 0x0010));
  pixel.SetByteValue(static_cast<const char*>(v.raw()), static_cast<std::uint32_t>(v.nbytes()));
  im->SetDataElement(pixel);
  gdcm::ImageWriter w;
  w.SetImage(*im);
  gdcm::DataSet& ds = w.GetFile().GetDataSet();
  gdcm::Attribute<0x0008, 0x0016> sop;
  sop.SetValue(gdcm::MediaStorage::GetMSString(gdcm::MediaStorage::OphthalmicTomographyImageStorage));
  ds.Replace(sop.GetAsDataElement());
  gdcm::Attribute<0x0008, 0x0060> modality{"OPT"};
  ds.Replace(modality.GetAsDataElement());
  if (!comments.empty()) {
    gdcm::DataElement de(gdcm::Tag(0x0020, 0x4000));
    de.SetVR(gdcm::VR::LT);
    std::string padded = comments;
    if (padded.size() % 2) padded += ' ';
    de.SetByteValue(padded.data(), static_cast<std::uint32_t>(padded.size()));
    ds.Replace(de);
  }
  // The library writes into memory and the bytes go to disk through checked system calls: its
  // own file writing does not survive a failing disk (it stops on an internal assertion).
  std::ostringstream encoded(std::ios::out | std::ios::binary);
  w.SetStream(encoded);
  if (!w.Write() || !encoded) fail(path, "cannot encode the DICOM file");
  const std::string bytes = std::move(encoded).str();
  AtomicWriter aw(path);
  aw.write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  aw.commit();
}

}  // namespace fileio

using namespace fileio;

std::optional<nd::Array> FileIO::read_dicom_file(const QString& path, bool as_uint8) {
  bool has_pixels = false;
  nd::Array a = read_dicom_pixels(path, as_uint8, nullptr, &has_pixels);
  if (!has_pixels) return std::nullopt;
  return a;
}

void FileIO::write_dicom_file(const QString& path, const nd::Array& volume) {
  write_dicom_pixels(path, volume, {});
}

}  // namespace zolvix
