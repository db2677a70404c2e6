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

#include <cmath>
#include <cstring>
#include <mutex>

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

}  // namespace

nd::Array read_dicom_pixels(const QString& path, bool as_uint8, std::string* comments, bool* has_pixels) {
  const std::int64_t fsize = existing_file_size(path);
  quiet_gdcm();
  if (has_pixels) *has_pixels = false;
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
  AtomicWriter aw(path);
  w.SetFileName(aw.temp_local().c_str());
  if (!w.Write()) fail(path, "cannot write the DICOM file");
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
