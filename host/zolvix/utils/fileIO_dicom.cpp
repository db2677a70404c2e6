// FileIO: DICOM images through GDCM (single- and multi-frame, 8 and 16 bit), float pixel data
// read directly.

#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmMediaStorage.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>
#include <gdcmSwapCode.h>
#include <gdcmTransferSyntax.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <set>
#include <string_view>

#include "nd/parallel.h"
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

/// A DICOM text without its padding (trailing spaces and NULs).
std::string without_padding(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string element_text(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return {};
  const gdcm::DataElement& de = ds.GetDataElement(tag);
  const gdcm::ByteValue* bv = de.GetByteValue();
  if (!bv) return {};
  return without_padding(std::string(bv->GetPointer(), bv->GetLength()));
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

/// Reorders colour stored plane by plane (each frame: all first samples, then all second ...)
/// into samples next to each other, as the array's (frames, rows, cols, samples) layout wants.
void interleave_planes(nd::Array& a, std::int64_t frames, std::int64_t pixels, std::int64_t spp) {
  const std::size_t item = nd::itemsize(a.dtype());
  const std::size_t frame_bytes = static_cast<std::size_t>(pixels * spp) * item;
  auto* data = static_cast<std::uint8_t*>(a.raw());
  std::vector<std::uint8_t> planes(frame_bytes);
  for (std::int64_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = data + static_cast<std::size_t>(f) * frame_bytes;
    std::memcpy(planes.data(), frame, frame_bytes);
    for (std::int64_t s = 0; s < spp; ++s)
      for (std::int64_t i = 0; i < pixels; ++i)
        std::memcpy(frame + static_cast<std::size_t>(i * spp + s) * item,
                    planes.data() + static_cast<std::size_t>(s * pixels + i) * item, item);
  }
}

/// Linear rescale of the data range to 0..255 (rounded half to even); a constant image
/// gives zeros.
nd::Array rescale_to_u8(const nd::Array& a) {
  if (a.dtype() == nd::DType::u8) return a;
  const auto [lo, hi] = nd::min_max(a);
  nd::Array out = uninitialised(nd::DType::u8, a.shape());
  auto* o = out.data<std::uint8_t>();
  const double span = hi - lo;
  for (std::int64_t i = 0; i < a.size(); ++i)
    o[i] = span > 0 ? nd::to_u8_rounded((a.get_f64(i) - lo) * 255.0 / span) : 0;
  return out;
}

/// The memory the machine can give a read (memory_available(): the physical and available
/// memory, the control groups' limits and what the process's resource limits leave it, or the
/// lower cap a harness sets), and how a refusal names it.
struct MemoryBound {
  std::int64_t bytes = std::numeric_limits<std::int64_t>::max();
  std::string what;
};

MemoryBound memory_bound() { return {memory_available(), "the memory available to this process"}; }

std::string mib_text(long double bytes) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1Lf MiB", bytes / (1024.0L * 1024.0L));
  return b;
}

/// Refuses `what` of `bytes` (the pixels an image declares, a data set being inflated) when it,
/// held `copies` times over at once, is more than the memory the machine can give.
void check_memory(const QString& path, long double bytes, const std::string& what, int copies = 1) {
  const MemoryBound m = memory_bound();
  if (bytes * copies > static_cast<long double>(m.bytes))
    fail(path, what + " (" + mib_text(bytes) +
                   (copies > 1 ? ", held " + std::to_string(copies) + " times over while it is decoded" : std::string()) +
                   ") would take more than the " + mib_text(static_cast<long double>(m.bytes)) +
                   " this machine can give (" + m.what + ")");
}

/// The value representations of the standard. GDCM reads any other pair of letters as an
/// element without one (implicit), with a length taken from the letters themselves, so such a
/// file is refused before GDCM sees it.
bool known_vr(const char* vr) {
  static const char* const kKnown[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                       "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  for (const char* k : kKnown)
    if (vr[0] == k[0] && vr[1] == k[1]) return true;
  return false;
}

/// Value representations whose length has 32 bits (after two reserved bytes).
bool long_vr(const char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* l : kLong)
    if (vr[0] == l[0] && vr[1] == l[1]) return true;
  return false;
}

/// The value representation that GDCM's public dictionary gives a tag (INVALID when unknown).
gdcm::VR::VRType dictionary_vr(std::uint16_t group, std::uint16_t element) {
  if (group % 2) return gdcm::VR::INVALID;
  static const gdcm::Dict& dict = gdcm::Global::GetInstance().GetDicts().GetPublicDict();
  return dict.GetDictEntry(gdcm::Tag(group, element)).GetVR();
}

/// Bytes per value of the fixed-size value representations; 0 for the others.
std::uint32_t value_size(gdcm::VR::VRType vr) {
  switch (vr) {
    case gdcm::VR::US: case gdcm::VR::SS: case gdcm::VR::US_SS: return 2;
    case gdcm::VR::UL: case gdcm::VR::SL: case gdcm::VR::FL: case gdcm::VR::AT: return 4;
    case gdcm::VR::FD: case gdcm::VR::SV: case gdcm::VR::UV: return 8;
    default: return 0;
  }
}

constexpr std::uint32_t tag_key(std::uint16_t group, std::uint16_t element) {
  return static_cast<std::uint32_t>(group) << 16 | element;
}
constexpr std::uint32_t kRecognitionCode = tag_key(0x0008, 0x0010);
constexpr std::uint32_t kSamplesPerPixel = tag_key(0x0028, 0x0002);
constexpr std::uint32_t kPhotometric = tag_key(0x0028, 0x0004);
constexpr std::uint32_t kPlanarConfiguration = tag_key(0x0028, 0x0006);
constexpr std::uint32_t kNumberOfFrames = tag_key(0x0028, 0x0008);
constexpr std::uint32_t kRows = tag_key(0x0028, 0x0010);
constexpr std::uint32_t kColumns = tag_key(0x0028, 0x0011);
constexpr std::uint32_t kBitsAllocated = tag_key(0x0028, 0x0100);
constexpr std::uint32_t kBitsStored = tag_key(0x0028, 0x0101);
constexpr std::uint32_t kPixelRepresentation = tag_key(0x0028, 0x0103);
constexpr std::uint32_t kRescaleIntercept = tag_key(0x0028, 0x1052);
constexpr std::uint32_t kRescaleSlope = tag_key(0x0028, 0x1053);
constexpr std::uint32_t kImageComments = tag_key(0x0020, 0x4000);
constexpr std::uint32_t kFloatPixelData = tag_key(0x7FE0, 0x0008);
constexpr std::uint32_t kDoublePixelData = tag_key(0x7FE0, 0x0009);
constexpr std::uint32_t kPixelData = tag_key(0x7FE0, 0x0010);
constexpr std::uint32_t kExtendedOffsetTable = tag_key(0x7FE0, 0x0001);

/// A number's text without padding or leading spaces.
std::string trimmed(const std::string& s) {
  const std::string t = without_padding(s);
  return t.substr(std::min(t.find_first_not_of(' '), t.size()));
}

/// An integer string (IS) that holds one positive whole number; 0 for anything else.
std::int64_t positive_integer(const std::string& text) {
  const std::string t = trimmed(text);
  std::size_t i = t.size() > 0 && t[0] == '+' ? 1 : 0;
  if (i == t.size() || t.size() - i > 12) return 0;
  std::int64_t n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    n = n * 10 + (t[i] - '0');
  }
  return n;
}

/// Walks every data element of a DICOM file before GDCM reads it, and refuses what would make
/// GDCM stop the process (failed assertions), overflow its stack or allocate what the file
/// merely claims:
/// - element headers, values, items and fragments that run past the end of the file or of the
///   sequence or item holding them, and delimiters with a length;
/// - value representations outside the standard, or that disagree with the dictionary's for a
///   standard element, and binary values that hold no whole number of values;
/// - sequences of any kind (defined or undefined length, explicit or implicit, inside UN
///   values) nested deeper than kMaxDepth;
/// - samples per pixel other than 1, 3 or 4, bits allocated that GDCM cannot size, a
///   recognition code that names no ACR-NEMA version, run-length fragments whose segment table
///   points outside them;
/// - a missing transfer syntax and those whose layout GDCM only guesses.
/// A deflated data set is inflated (as far as the memory the machine can give) and walked the
/// same way. Compressed frames that lie in several fragments are joined into one fragment each in a
/// copy of the file, which is walked again and which GDCM reads in place of the file (see
/// image_frames).
///
/// The walk also keeps the defined-length values of the top-level data set, which the reader
/// takes from the file itself where GDCM ignores or misreads them.
class DicomWalk {
 public:
  DicomWalk(const QString& path, const std::uint8_t* p, std::int64_t n) : path_(path), p_(p), n_(n) {}

  void run() {
    if (n_ < 132 || std::memcmp(p_ + 128, "DICM", 4) != 0)
      fail(path_, "not a readable DICOM file (no \"DICM\" signature after the 128-byte preamble)");
    // File meta information: explicit VR little endian, group 0002.
    std::int64_t o = 132;
    std::string syntax, media_storage;
    while (o + 4 <= n_ && u16(o, false) == 0x0002) {
      const std::int64_t start = o;
      o = element(o, n_, true, false, 0);
      const std::string value(reinterpret_cast<const char*>(p_ + start + 8), static_cast<std::size_t>(o - start - 8));
      if (u16(start + 2, false) == 0x0010) syntax = without_padding(value);  // transfer syntax UID
      if (u16(start + 2, false) == 0x0002) media_storage = value.c_str();    // SOP class, up to a NUL
    }
    // GDCM also stops the process on a file that ends within the length its file meta group
    // declares, or right after that group.
    if (u16(132, false) == 0x0002 && u16(134, false) == 0x0000) {
      const std::int64_t meta_end = 144 + static_cast<std::int64_t>(u32(140, false));
      if (meta_end > n_) truncated(132);
    }
    if (o >= n_) fail(path_, "truncated DICOM file: no data set after the file meta information");
    if (syntax.empty()) fail(path_, "not a readable DICOM file (its file meta information names no transfer syntax)");
    const gdcm::TransferSyntax ts = gdcm::TransferSyntax::GetTSType(syntax.c_str());
    switch (ts) {
      case gdcm::TransferSyntax::ImplicitVRBigEndianPrivateGE:
      case gdcm::TransferSyntax::ImplicitVRBigEndianACRNEMA:
      case gdcm::TransferSyntax::WeirdPapryus:
      case gdcm::TransferSyntax::CT_private_ELE:
      case gdcm::TransferSyntax::TS_END:
        fail(path_, "unsupported DICOM transfer syntax \"" + printable(syntax) + "\"");
      default: break;
    }
    big_ = ts.GetSwapCode() == gdcm::SwapCode::BigEndian;
    little_uncompressed_ =
        ts == gdcm::TransferSyntax::ImplicitVRLittleEndian || ts == gdcm::TransferSyntax::ExplicitVRLittleEndian;
    deflated_ = ts == gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian;
    rle_ = ts == gdcm::TransferSyntax::RLELossless;
    codestream_ = ts.IsEncapsulated() && !rle_;
    jpeg_ls_ = ts == gdcm::TransferSyntax::JPEGLSLossless || ts == gdcm::TransferSyntax::JPEGLSNearLossless;
    jpeg2000_ = ts == gdcm::TransferSyntax::JPEG2000Lossless || ts == gdcm::TransferSyntax::JPEG2000 ||
                ts == gdcm::TransferSyntax::JPEG2000Part2Lossless || ts == gdcm::TransferSyntax::JPEG2000Part2;
    encapsulated_ = ts.IsEncapsulated();
    const bool explicit_vr = ts.IsExplicit();
    top_level_ = true;
    if (ts == gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian) {
      inflate(o);
      where_ = " of the inflated data set";
      o = 0;
    }
    data_set(o, n_, explicit_vr, 0);
    if (rebuild_) {
      // Some frame lies in several fragments: the data set is walked again as GDCM will read it,
      // with each frame in one fragment, so that every check sees whole frames.
      const Rebuild r = std::move(*rebuild_);
      rebuild_.reset();
      join_frames(r);
      p_ = rebuilt_.data();
      n_ = static_cast<std::int64_t>(rebuilt_.size());
      where_ = " of the file with each frame's fragments joined";
      top_.clear();
      undefined_top_.clear();
      compressed_bytes_ = 0;
      lossy_jpeg_ycc_.reset();
      data_set(o, n_, explicit_vr, 0);
      if (rebuild_) fail(path_, "corrupt DICOM file: the frames of the pixel data cannot be told apart");
    }
    // GDCM decodes run-length data while it reads the file, into a buffer of the size the image
    // elements declare. Run-length and JPEG codes expand at most a few hundred times (a run of
    // 128 bytes in 2, 64 samples in a few bits): compressed data more than kMaxExpansion times
    // smaller than the image cannot be genuine. JPEG-LS runs and JPEG 2000's empty code blocks
    // reach far beyond that in blank images: there the image must fit the memory the machine
    // can give.
    if (undefined_top_.count(kPixelData) && !value(kPixelData)) {
      const std::int64_t frames = std::max<std::int64_t>(1, positive_integer(std::string(value(kNumberOfFrames).value_or(""))));
      const std::int64_t alloc = us(kBitsAllocated).value_or(8);
      const long double frame = static_cast<long double>(us(kRows).value_or(0)) * us(kColumns).value_or(0) *
                                us(kSamplesPerPixel).value_or(1) * ((alloc + 7) / 8);
      const long double declared = frame * frames;
      if (ratio_unbounded()) check_memory(path_, declared, "the image it declares");
      else if (declared > static_cast<long double>(compressed_bytes_ + 1) * kMaxExpansion)
        fail(path_, "compressed pixel data far smaller than the image it declares");
      // GDCM hands decoded pixel data over in one value of 32-bit length (its buffer length
      // wraps past 4 GiB, which read as an inconsistent pixel description), and its JPEG-LS
      // decoder sizes a frame in 32-bit signed arithmetic (past 2 GiB it throws or overflows):
      // such images are refused here, naming that bound.
      if (frame > static_cast<long double>(std::numeric_limits<std::int32_t>::max()))
        fail(path_, "a compressed frame of " + mib_text(frame) + ", more than the 2 GiB GDCM can decode");
      if (declared >= static_cast<long double>(std::numeric_limits<std::uint32_t>::max() - 1))
        fail(path_, "compressed pixel data that decode to " + mib_text(declared) + ", more than the 4 GiB GDCM can decode");
    }
    // GDCM asserts on a file whose meta group names a SOP class it knows to hold no image,
    // unless the data set names an image class.
    auto image_class = [](const std::string& uid) {
      const gdcm::MediaStorage::MSType ms = gdcm::MediaStorage::GetMSType(without_padding(uid).c_str());
      return ms == gdcm::MediaStorage::MS_END ? std::optional<bool>() : gdcm::MediaStorage::IsImage(ms);
    };
    const auto sop = value(tag_key(0x0008, 0x0016));
    if (image_class(media_storage) == false && !(sop && image_class(std::string(*sop).c_str()) == true))
      fail(path_, "not a DICOM image (SOP class \"" + printable(without_padding(media_storage)) + "\")");
    check_palette();
    // GDCM asserts on a planar configuration (its first value) other than 0 or 1 of a colour
    // image: one of several samples per pixel or of a colour photometric interpretation (also
    // without samples per pixel). It does not read the value for grey images.
    const auto pi = value(kPhotometric);
    const gdcm::PhotometricInterpretation::PIType pi_type =
        pi ? gdcm::PhotometricInterpretation::GetPIType(std::string(*pi).c_str()) : gdcm::PhotometricInterpretation::UNKNOWN;
    const bool colour = us(kSamplesPerPixel).value_or(1) != 1 ||
                        (pi_type != gdcm::PhotometricInterpretation::UNKNOWN &&
                         pi_type != gdcm::PhotometricInterpretation::PI_END &&
                         gdcm::PhotometricInterpretation(pi_type).GetSamplesPerPixel() != 1);
    if (const auto planar = value(kPlanarConfiguration); planar && planar->size() >= 2 && colour) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(planar->data());
      const int pc = big_ ? b[0] << 8 | b[1] : b[0] | b[1] << 8;
      if (pc > 1) fail(path_, "unsupported planar configuration: " + std::to_string(pc));
    }
    check_photometric();
  }

  bool big() const { return big_; }
  /// Whether the pixel data's codec can expand beyond any fixed ratio (JPEG-LS, JPEG 2000).
  bool ratio_unbounded() const { return jpeg_ls_ || jpeg2000_; }
  /// For lossy JPEG frames of three components, whether the first one holds YCbCr (else RGB);
  /// nothing for other pixel data.
  std::optional<bool> lossy_jpeg_ycc() const { return lossy_jpeg_ycc_; }
  /// Whether the data set is stored uncompressed in little-endian order (not deflated either):
  /// values lie in the file as they are.
  bool little_uncompressed() const { return little_uncompressed_; }
  /// Whether the data set is deflated (values then lie in the inflated copy, not in the file).
  bool deflated() const { return deflated_; }
  /// Where a value that value() gives lies in the file.
  std::int64_t offset_of(std::string_view v) const { return reinterpret_cast<const std::uint8_t*>(v.data()) - p_; }
  /// A defined-length value of the top-level data set (the first one of a repeated tag).
  std::optional<std::string_view> value(std::uint32_t tag) const {
    const auto it = top_.find(tag);
    if (it == top_.end()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p_ + it->second.first), static_cast<std::size_t>(it->second.second));
  }
  bool has(std::uint32_t tag) const { return top_.count(tag) || undefined_top_.count(tag) || dropped_top_.count(tag); }
  /// The file as GDCM is to read it when the walk joined the fragments of a frame (see
  /// image_frames); empty when the file is read as it is.
  const std::vector<std::uint8_t>& rebuilt() const { return rebuilt_; }
  /// Lets go of the bytes the walk read once GDCM has read them (its image, which it holds, may
  /// be as large): the rewritten file and the inflated data set are freed, and the caller may
  /// free the file's bytes it handed the walk. The top-level values of up to kKeptValueBytes
  /// bytes stay, copied (value() gives them as before, offset_of() no longer tells where they
  /// lay); value() gives nothing for larger ones, which has() still knows.
  void keep_small_values_only() {
    static constexpr std::int64_t kKeptValueBytes = 64 << 10;
    std::vector<std::uint8_t> kept;
    std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> top;
    for (const auto& [tag, at] : top_) {
      if (at.second > kKeptValueBytes) {
        dropped_top_.insert(tag);
        continue;
      }
      top.emplace(tag, std::make_pair(static_cast<std::int64_t>(kept.size()), at.second));
      kept.insert(kept.end(), p_ + at.first, p_ + at.first + at.second);
    }
    kept_ = std::move(kept);
    top_ = std::move(top);
    p_ = kept_.data();
    n_ = static_cast<std::int64_t>(kept_.size());
    std::vector<std::uint8_t>().swap(rebuilt_);
    inflated_.reset();
  }
  /// An unsigned 16-bit value of the top-level data set; nothing when absent or of another size.
  std::optional<std::uint16_t> us(std::uint32_t tag) const {
    const auto v = value(tag);
    if (!v || v->size() != 2) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(v->data());
    return big_ ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }

 private:
  static std::string hex4(std::uint16_t x) {
    char b[5];
    std::snprintf(b, sizeof b, "%04X", x);
    return b;
  }
  static std::string printable(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
  }
  [[noreturn]] void truncated(std::int64_t o) const {
    fail(path_, "truncated or corrupt DICOM file: an element at byte " + std::to_string(o) + where_ +
                    " runs past the end of the file (" + std::to_string(n_) + " bytes)");
  }
  [[noreturn]] void corrupt(const std::string& what, std::int64_t o) const {
    fail(path_, "corrupt DICOM file: " + what + " at byte " + std::to_string(o) + where_);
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

  /// Inflates the deflated data set that starts at `o` and walks it in place of the file. The
  /// data set, pixels and all, must fit the memory the machine can give: that bounds it, not a
  /// ratio to its deflated size (a deflate stream expands at most about 1032 times; the bound
  /// is met by a large file, or a small machine). A buffer the system cannot grow ends it the
  /// same way.
  void inflate(std::int64_t o) {
    const MemoryBound memory = memory_bound();
    // One pass into a buffer that doubles as it fills, never past the bound: realloc moves a
    // large block by remapping its pages, so the data set is neither copied nor held twice.
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail(path_, "cannot inflate the deflated DICOM data set");
    zs.next_in = const_cast<Bytef*>(p_ + o);
    zs.avail_in = static_cast<uInt>(std::min<std::int64_t>(n_ - o, std::numeric_limits<uInt>::max()));
    std::int64_t total = 0, capacity = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (total == capacity) {
        if (capacity >= memory.bytes) break;
        const std::int64_t grown = std::min<std::int64_t>(memory.bytes, std::max<std::int64_t>(capacity * 2, 1 << 20));
        void* bigger = std::realloc(inflated_.get(), static_cast<std::size_t>(grown));
        if (!bigger) break;
        inflated_.release();
        inflated_.reset(static_cast<std::uint8_t*>(bigger));
        capacity = grown;
      }
      const std::int64_t room = std::min<std::int64_t>(capacity - total, 1 << 30);
      zs.next_out = inflated_.get() + total;
      zs.avail_out = static_cast<uInt>(room);
      rc = ::inflate(&zs, Z_NO_FLUSH);
      total += room - static_cast<std::int64_t>(zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc == Z_OK)
      fail(path_, "the deflated data set expands past the " + mib_text(static_cast<long double>(std::min(capacity, memory.bytes))) +
                      " this machine can give (" + memory.what + ")");
    if (rc != Z_STREAM_END) fail(path_, "corrupt DICOM file: the deflated data set is damaged or cut short");
    if (total == 0) fail(path_, "truncated DICOM file: the deflated data set is empty");
    p_ = inflated_.get();
    n_ = total;
  }

  /// The elements between `o` and `end`.
  void data_set(std::int64_t o, std::int64_t end, bool explicit_vr, int depth) {
    while (o < end) o = element(o, end, explicit_vr, big_, depth);
  }

  /// Checks the values that GDCM hands to assertions: samples per pixel other than 1, 3 or 4,
  /// and bits allocated that are no whole number of bytes (GDCM takes 1, 12 and the bit masks
  /// 0x00FF, 0x0FFF and 0xFFFF that some devices write for 8, 12 and 16).
  void check_value(std::uint32_t tag, std::int64_t v, std::uint32_t len, bool big) const {
    if ((tag != kSamplesPerPixel && tag != kBitsAllocated) || len == 0) return;
    const char* name = tag == kSamplesPerPixel ? "samples per pixel" : "bits allocated";
    if (len != 2) corrupt(std::string("a ") + name + " value of " + std::to_string(len) + " bytes", v);
    const std::uint16_t x = u16(v, big);
    const bool ok = tag == kSamplesPerPixel
                        ? (x == 1 || x == 3 || x == 4)
                        : (x == 0 || x == 1 || x == 8 || x == 12 || x == 16 || x == 32 || x == 64 || x == 0x00FF ||
                           x == 0x0FFF || x == 0xFFFF);
    if (!ok) fail(path_, std::string("unsupported ") + name + ": " + std::to_string(x));
  }

  /// GDCM asserts when fewer bits are stored than allocated in 8, 12 or 32 (it masks only
  /// 16-bit values), on signed 1-bit pixels and on palette images without a palette, and
  /// decodes packed 12-bit pixels only in the exact length it computes: all are refused before
  /// the image's pixel data.
  void check_pixel_format(bool native) const {
    auto bits = [](std::uint16_t x) -> int { return x == 0x00FF ? 8 : x == 0x0FFF ? 12 : x == 0xFFFF ? 16 : x; };
    const auto alloc = us(kBitsAllocated), stored = us(kBitsStored);
    if (!alloc) return;
    const int a = bits(*alloc), s = stored ? bits(*stored) : a;
    if (a == 1 && us(kPixelRepresentation).value_or(0) != 0)
      fail(path_, "unsupported DICOM pixel format: signed 1-bit pixels");
    check_palette();
    if (native && a == 12) fail(path_, "unsupported DICOM pixel format: packed 12-bit pixels");
    if ((a == 8 || a == 12 || a == 32) && s != 0 && s < a)
      fail(path_, "unsupported DICOM pixel format: " + std::to_string(s) + " bits stored in " + std::to_string(a) +
                      " allocated");
  }

  /// GDCM asserts on a palette image without its palette (also when the value is cut short, as
  /// "PALETTE COLO", or the file holds no pixel data); with one, the reader would give the
  /// palette indices as grey values.
  void check_palette() const {
    if (const auto pi = value(kPhotometric);
        pi && (gdcm::PhotometricInterpretation::GetPIType(std::string(*pi).c_str()) ==
                   gdcm::PhotometricInterpretation::PALETTE_COLOR ||
               without_padding(std::string(*pi)).rfind("PALETTE", 0) == 0))
      fail(path_, "unsupported DICOM image: palette colour (PALETTE COLOR) images are not read");
  }

  /// An image is read as grey or as RGB values; its photometric interpretation says what its
  /// samples are. MONOCHROME1 and MONOCHROME2 (one sample) and RGB are read as they are, YBR_FULL
  /// and YBR_FULL_422 (three samples) are converted to RGB after decoding, and YBR_ICT and
  /// YBR_RCT come out of a JPEG 2000 decoder as RGB. Every other value would give a wrong image
  /// without a word (GDCM takes an unknown value for RGB and hands other colour spaces over as
  /// they are stored) or stop the process inside GDCM (YBR_ICT and YBR_PARTIAL_420 outside their
  /// code streams, YBR_FULL_422 in run-length data), so it is refused: YBR_PARTIAL_422 and _420,
  /// HSV, ARGB, CMYK, and samples per pixel that disagree with the value. Without the element an
  /// image of one sample is grey, as GDCM reads it.
  void check_photometric() const {
    if (!has(kPixelData) && !has(kFloatPixelData) && !has(kDoublePixelData)) return;
    const auto stated = value(kPhotometric);
    const std::string pi = stated ? trimmed(std::string(*stated)) : std::string();
    const std::uint16_t spp = us(kSamplesPerPixel).value_or(1);
    if (pi.empty()) {
      if (spp != 1)
        fail(path_, "unsupported DICOM image: " + std::to_string(spp) +
                        " samples per pixel without a photometric interpretation");
      return;
    }
    static const std::pair<const char*, std::uint16_t> kRead[] = {
        {"MONOCHROME1", 1}, {"MONOCHROME2", 1}, {"RGB", 3}, {"YBR_FULL", 3}, {"YBR_FULL_422", 3},
        {"YBR_ICT", 3},     {"YBR_RCT", 3}};
    const auto* known = std::find_if(std::begin(kRead), std::end(kRead), [&](const auto& k) { return pi == k.first; });
    const std::string named = "photometric interpretation \"" + printable(pi) + "\"";
    if (known == std::end(kRead))
      fail(path_, "unsupported DICOM image: " + named +
                      " (MONOCHROME1, MONOCHROME2, RGB, YBR_FULL and YBR_FULL_422 images are read)");
    if (spp != known->second)
      fail(path_, "unsupported DICOM image: " + named + " with " + std::to_string(spp) +
                      (spp == 1 ? " sample" : " samples") + " per pixel");
    const bool ybr = pi == "YBR_FULL" || pi == "YBR_FULL_422";
    if ((pi == "YBR_ICT" || pi == "YBR_RCT") && !jpeg2000_)
      fail(path_, "unsupported DICOM image: " + named + " outside JPEG 2000 compressed pixel data");
    if (ybr && us(kPixelRepresentation).value_or(0) != 0)
      fail(path_, "unsupported DICOM image: " + named + " with signed samples");
    if (pi != "YBR_FULL_422") return;
    if (rle_) fail(path_, "unsupported DICOM image: " + named + " in run-length compressed pixel data");
    if (encapsulated_) return;
    // Stored as it is: two luminance samples share one pair of blue and red ones.
    if (us(kBitsAllocated).value_or(0) != 8)
      fail(path_, "unsupported DICOM image: " + named + " stored uncompressed in other than 8 bits allocated");
    if (us(kPlanarConfiguration).value_or(0) != 0)
      fail(path_, "unsupported DICOM image: " + named + " stored plane by plane");
    if (us(kColumns).value_or(0) % 2 != 0)
      fail(path_, "unsupported DICOM image: " + named + " with an odd number of columns");
  }

  /// Reads the element at `o`, which must end by `end`; gives the offset after it.
  std::int64_t element(std::int64_t o, std::int64_t end, bool explicit_vr, bool big, int depth) {
    const std::uint16_t group = u16(o, big), elem = u16(o + 2, big);
    if (group == 0xFFFE) corrupt("a sequence item or delimiter outside a sequence", o);
    const std::uint32_t tag = tag_key(group, elem);
    char vr[2] = {'U', 'N'};
    std::uint32_t len = 0;
    std::int64_t hdr = 8;
    if (explicit_vr) {
      need(o, 6);
      vr[0] = static_cast<char>(p_[o + 4]);
      vr[1] = static_cast<char>(p_[o + 5]);
      if (vr[0] < 'A' || vr[0] > 'Z' || vr[1] < 'A' || vr[1] > 'Z') corrupt("no value representation", o + 4);
      if (!known_vr(vr)) corrupt("unknown value representation \"" + std::string(vr, 2) + "\"", o + 4);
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
    if (v > end) truncated(o);
    // GDCM reads the values it needs with the dictionary's value representation and asserts
    // that the file's agrees; a binary value must hold a whole number of values.
    const gdcm::VR::VRType known = dictionary_vr(group, elem);
    const gdcm::VR::VRType stated = explicit_vr ? gdcm::VR::GetVRType(std::string(vr, 2).c_str()) : known;
    if (explicit_vr && known != gdcm::VR::INVALID && known != gdcm::VR::VR_END && !gdcm::VR(known).Compatible(stated))
      corrupt("element (" + hex4(group) + "," + hex4(elem) + ") with value representation \"" + std::string(vr, 2) +
                  "\" instead of \"" + gdcm::VR::GetVRString(known) + "\"",
              o);
    // (A UN value is read as the dictionary's representation.)
    if (const std::uint32_t size = value_size(stated == gdcm::VR::UN ? known : stated);
        size && len != 0xFFFFFFFFu && len % size)
      corrupt("element (" + hex4(group) + "," + hex4(elem) + ") of " + std::to_string(len) + " bytes, no whole number of " +
                  std::to_string(size) + "-byte values",
              o);
    const bool sq = explicit_vr && vr[0] == 'S' && vr[1] == 'Q';
    const bool un = explicit_vr && vr[0] == 'U' && vr[1] == 'N';
    const bool pixels = tag == kPixelData;
    if (pixels && top_level_ && depth == 0) check_pixel_format(len != 0xFFFFFFFFu);
    if (len != 0xFFFFFFFFu) {
      need(v, len);
      if (v + len > end) corrupt("an element that runs past the end of the sequence item holding it", o);
      if (top_level_ && depth == 0) {
        top_.emplace(tag, std::make_pair(v, static_cast<std::int64_t>(len)));
        // GDCM asserts that the retired recognition code names an ACR-NEMA version.
        if (tag == kRecognitionCode) {
          const std::string_view code(reinterpret_cast<const char*>(p_ + v), len);
          if (code.substr(0, 8) != "ACR-NEMA" && code.substr(0, 7) != "ACRNEMA" && code.substr(0, 8) != "MIPS 2.0")
            corrupt("a recognition code that names no ACR-NEMA version", v);
        }
      }
      check_value(tag, v, len, big);
      if (sq) {
        sequence(v, v + len, true, explicit_vr, big, depth + 1, false);
      } else if ((!explicit_vr || un) && len >= 8) {
        // GDCM takes an implicit (or UN) value that starts with an item tag for a sequence of
        // implicit items, and one that starts with a byte-swapped item tag for a sequence in
        // the other byte order.
        const std::uint16_t g = u16(v, big), e = u16(v + 2, big);
        if (g == 0xFFFE && e == 0xE000) {
          if (pixels) corrupt("pixel data that starts with a sequence item", v);
          sequence(v, v + len, true, false, big, depth + 1, false);
        } else if (!explicit_vr && ((g == 0xFEFF && e == 0x00E0) || (g == 0x3F3F && e == 0x3F00))) {
          corrupt("a sequence item in the other byte order", v);
        }
      }
      return v + len;
    }
    if (top_level_ && depth == 0) undefined_top_.insert(tag);
    // Only compressed pixel data lies in fragments, with an undefined length; a native (or
    // deflated) transfer syntax holds its pixels in one value of defined length.
    if (pixels && !sq && !un && !encapsulated_)
      corrupt("pixel data of undefined length in an uncompressed transfer syntax", o);
    if (pixels && !sq && !un) return sequence(v, end, false, explicit_vr, big, depth + 1, true);
    if (explicit_vr && !sq && !un) corrupt("undefined length", o);
    // The items of an undefined-length UN are implicit VR.
    return sequence(v, end, false, sq, big, depth + 1, false);
  }

  /// GDCM decodes run-length fragments (already while reading the file) with the segment
  /// offsets of their header as they stand: the header must hold 1 to 15 segments that start
  /// after it, in increasing order, inside the fragment.
  void rle_fragment(std::int64_t q, std::uint32_t len, int depth) const {
    if (len < 64) corrupt("a run-length fragment shorter than its 64-byte header", q);
    if (depth == 1) {  // the image's own data: GDCM decodes 8, 16 or 32 bits allocated only
      const auto alloc = us(kBitsAllocated);
      const int bits = !alloc ? 0 : *alloc == 0x00FF ? 8 : *alloc == 0xFFFF ? 16 : *alloc;
      if (bits != 8 && bits != 16 && bits != 32)
        corrupt("run-length data of " + std::to_string(bits) + " bits allocated", q);
    }
    const std::uint32_t segments = u32(q, false);
    if (segments < 1 || segments > 15) corrupt("a run-length fragment of " + std::to_string(segments) + " segments", q);
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < segments; ++i) {
      const std::uint32_t off = u32(q + 4 + 4 * i, false);
      if ((i == 0 && off != 64) || (i > 0 && off <= last) || off >= len)
        corrupt("a run-length segment offset outside its fragment", q);
      last = off;
    }
  }

  /// GDCM decodes a JPEG, JPEG-LS or JPEG 2000 frame into a buffer sized from the image
  /// elements and asserts that the decoded frame fills it: a fragment that starts a frame must
  /// describe the rows, columns, samples and bytes per sample of the data set.
  void codestream_fragment(std::int64_t q, std::uint32_t len) const {
    std::int64_t end = q + len;
    // A JP2 file is decoded from the code stream in its boxes: that stream must pass the same
    // checks, and the file's own description of the image must not say otherwise.
    Jp2Header jp2;
    if (starts_jp2(q, len)) {
      jp2 = jp2_boxes(q, end);
      q = jp2.codestream;
      end = jp2.codestream_end;
      if (!(end - q >= 4 && u16(q, true) == 0xFF4F && u16(q + 2, true) == 0xFF51))
        corrupt("a JP2 frame whose code stream box holds no JPEG 2000 code stream", q);
    }
    auto be16 = [&](std::int64_t at) { return at + 2 <= end ? u16(at, true) : -1; };
    auto be32 = [&](std::int64_t at) { return at + 4 <= end ? static_cast<std::int64_t>(u32(at, true)) : -1; };
    std::int64_t height = -1, width = -1, samples = -1, bits = -1;
    if (be16(q) == 0xFFD8 && !jpeg_ls_) {
      jpeg_header(q, end, height, width, samples, bits);
    } else if (be16(q) == 0xFFD8) {  // JPEG-LS: the frame header (SOF55) before the scan
      std::int64_t at = q + 2;
      while (true) {
        const int marker = be16(at);
        if (marker < 0xFF00) corrupt("a compressed frame without a frame header", q);
        if (marker == 0xFFDA || marker == 0xFFD9) corrupt("a compressed frame without a frame header", q);
        const bool sof = (marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 &&
                          marker != 0xFFCC) ||
                         marker == 0xFFF7;
        if (sof) {
          bits = at + 5 <= end ? p_[at + 4] : -1;
          height = be16(at + 5);
          width = be16(at + 7);
          samples = at + 10 <= end ? p_[at + 9] : -1;
          break;
        }
        if (marker == 0xFFFF) {  // fill byte
          ++at;
          continue;
        }
        const int seg = be16(at + 2);
        if (seg < 2) corrupt("a compressed frame without a frame header", q);
        at += 2 + seg;
      }
    } else if (be16(q) == 0xFF4F && be16(q + 2) == 0xFF51) {  // JPEG 2000 code stream: SIZ
      const std::int64_t x = be32(q + 8), y = be32(q + 12), x0 = be32(q + 16), y0 = be32(q + 20);
      samples = be16(q + 40);
      if (x >= 0 && y >= 0 && x0 >= 0 && y0 >= 0) {
        width = x - x0;
        height = y - y0;
      }
      bits = q + 43 <= end ? (p_[q + 42] & 0x7F) + 1 : -1;
      j2k_markers(q, end);
      if (jp2.ihdr >= 0 && (jp2.height != height || jp2.width != width || jp2.components != samples))
        corrupt("a JP2 frame whose image header (" + std::to_string(jp2.width) + " x " + std::to_string(jp2.height) + ", " +
                    std::to_string(jp2.components) + " components) differs from its code stream",
                jp2.ihdr);
    } else {
      return;  // the continuation of a frame
    }
    const auto rows = us(kRows), cols = us(kColumns), spp = us(kSamplesPerPixel), alloc = us(kBitsAllocated);
    const std::string stream = std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(samples) +
                               " samples of " + std::to_string(bits) + " bits";
    if (height < 0 || width < 0 || samples < 0 || bits < 1)
      corrupt("a compressed frame with a cut-off frame header", q);
    if (!rows || !cols) corrupt("compressed frames (" + stream + ") without rows and columns", q);
    if (*rows != height || *cols != width || samples != spp.value_or(1))
      corrupt("a compressed frame (" + stream + ") that differs from the image elements", q);
    // The decoders write the frame's samples into the bytes per sample of the bits allocated
    // (12 in 2 bytes): a frame of other bytes per sample (16-bit samples in 64 bits allocated,
    // say) stops the process in GDCM's JPEG header reader.
    if (alloc) {
      const int a = *alloc == 0x00FF ? 8 : *alloc == 0x0FFF ? 12 : *alloc == 0xFFFF ? 16 : *alloc;
      const std::int64_t alloc_bytes = a == 12 ? 2 : a % 8 == 0 ? a / 8 : 0;
      if ((bits + 7) / 8 != alloc_bytes)
        corrupt("a compressed frame (" + stream + ") in " + std::to_string(a) + " bits allocated", q);
    }
  }

  /// GDCM stops the process when the JPEG library cannot read the header of a frame (any error
  /// up to the first scan): the markers from SOI to SOS must follow the grammar that library
  /// enforces, inside the fragment. Gives the frame's size, components and precision.
  void jpeg_header(std::int64_t q, std::int64_t end, std::int64_t& height, std::int64_t& width,
                   std::int64_t& samples, std::int64_t& bits) const {
    const std::string bad = "a JPEG frame header that the decoder cannot read";
    auto byte = [&](std::int64_t at) -> int {
      if (at >= end) corrupt(bad, q);
      return p_[at];
    };
    auto be16 = [&](std::int64_t at) { return byte(at) << 8 | byte(at + 1); };
    std::vector<int> ids;  // component identifiers of the frame
    bool lossy = false, jfif = false;
    int adobe_transform = -1;
    std::int64_t at = q + 2;
    while (true) {
      if (byte(at) != 0xFF) corrupt(bad, q);
      while (byte(at) == 0xFF) ++at;  // fill bytes
      const int m = byte(at++);
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // TEM, RSTn: no segment
      const std::int64_t len = be16(at);
      if (len < 2 || at + len > end) corrupt(bad, q);
      const std::int64_t seg_end = at + len;
      std::int64_t v = at + 2;
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {  // SOFn
        if (!ids.empty()) corrupt(bad, q);
        const bool lossless = m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF;
        lossy = !lossless;
        bits = byte(v);
        height = be16(v + 1);
        width = be16(v + 3);
        samples = byte(v + 5);
        if (len != 8 + 3 * samples || samples < 1 || samples > 10 || height < 1 || width < 1 || height > 65500 ||
            width > 65500 || (lossless ? (bits < 2 || bits > 16) : (bits != 8 && bits != 12)))
          corrupt(bad, q);
        for (std::int64_t c = 0; c < samples; ++c) {
          const int sampling = byte(v + 7 + 3 * c), table = byte(v + 8 + 3 * c);
          if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 || (sampling & 15) > 4 || table > 3)
            corrupt(bad, q);
          ids.push_back(byte(v + 6 + 3 * c));
        }
      } else if (m == 0xC4) {  // DHT: tables of at most 256 codes each
        std::int64_t rest = len - 2;
        while (rest > 16) {
          const int index = byte(v);
          if ((index & ~0x13) != 0) corrupt(bad, q);
          std::int64_t count = 0;
          for (int i = 1; i <= 16; ++i) count += byte(v + i);
          rest -= 17;
          if (count > 256 || count > rest) corrupt(bad, q);
          rest -= count;
          v += 17 + count;
        }
        if (rest != 0) corrupt(bad, q);
      } else if (m == 0xDB) {  // DQT: 64 entries of 1 or 2 bytes per table
        std::int64_t rest = len - 2;
        while (rest > 0) {
          const int n = byte(v);
          if ((n & 15) > 3) corrupt(bad, q);
          const std::int64_t size = 1 + 64 * ((n >> 4) ? 2 : 1);
          rest -= size;
          v += size;
        }
        if (rest != 0) corrupt(bad, q);
      } else if (m == 0xDD) {  // DRI
        if (len != 4) corrupt(bad, q);
      } else if (m == 0xCC) {  // DAC: pairs of table and value
        if ((len - 2) % 2) corrupt(bad, q);
        for (; v < seg_end; v += 2)
          if (byte(v) >= 32) corrupt(bad, q);
      } else if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {  // APPn, COM
        if (m == 0xE0 && len >= 14 && std::memcmp(p_ + v, "JFIF\0", 5) == 0) jfif = true;
        if (m == 0xEE && len >= 14 && std::memcmp(p_ + v, "Adobe", 5) == 0) adobe_transform = byte(v + 11);
      } else if (m == 0xDA) {  // SOS: the first scan ends the header
        const int n = byte(v);
        if (ids.empty() || n < 1 || n > 4 || len != 6 + 2 * n) corrupt(bad, q);
        for (int c = 0; c < n; ++c)
          if (std::find(ids.begin(), ids.end(), byte(v + 1 + 2 * c)) == ids.end()) corrupt(bad, q);
        // The colour space of three components of a lossy frame, as the JPEG library takes it:
        // YCbCr with a JFIF marker, as an Adobe marker's transform says, else RGB only for the
        // component identifiers 'R', 'G', 'B'.
        if (lossy && ids.size() == 3 && !lossy_jpeg_ycc_) {
          if (jfif) lossy_jpeg_ycc_ = true;
          else if (adobe_transform >= 0) lossy_jpeg_ycc_ = adobe_transform != 0;
          else lossy_jpeg_ycc_ = !(ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B');
        }
        return;
      } else {  // SOI again, EOI before a scan, or a marker the library does not know
        corrupt(bad, q);
      }
      at = seg_end;
    }
  }

  /// GDCM walks the marker segments of a JPEG 2000 code stream (the main header and the
  /// tile-part header up to SOD) by their lengths, without checking them against the fragment:
  /// each segment it steps over must lie inside the fragment, and a COD segment must hold the
  /// bytes it reads.
  void j2k_markers(std::int64_t q, std::int64_t end) const {
    const std::string bad = "a JPEG 2000 code stream whose markers run past its fragment";
    std::int64_t at = q;
    while (at + 2 <= end) {
      const std::uint16_t marker = u16(at, true);
      if (marker == 0xFF93) return;  // SOD: the tile data follows
      // Markers without a segment: SOC, EOC, 0xFF30-0xFF3F and EPH.
      if (marker == 0xFF4F || marker == 0xFFD9 || marker == 0xFF92 || (marker >= 0xFF30 && marker <= 0xFF3F)) {
        at += 2;
        continue;
      }
      if (at + 4 > end) return;
      const std::uint16_t seg = u16(at + 2, true);
      if (seg < 2) return;  // GDCM stops there
      if (at + 2 + seg > end || (marker == 0xFF52 && seg < 12)) corrupt(bad, q);
      at += 2 + seg;
    }
  }

  /// What the boxes at the start of a JP2 frame tell: where its code stream lies in the
  /// fragment, and the image header box's size and components (ihdr -1: no such box).
  struct Jp2Header {
    std::int64_t codestream = 0, codestream_end = 0;
    std::int64_t ihdr = -1, height = -1, width = -1, components = -1;
  };

  static constexpr std::uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                      0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

  bool starts_jp2(std::int64_t q, std::int64_t len) const {
    return len >= 12 && std::memcmp(p_ + q, kJp2Signature, 12) == 0;
  }

  /// Walks the boxes of a JP2 frame that starts at `q` up to its contiguous code stream box
  /// (jp2c), whose contents are the code stream the decoder reads; that box may run on into the
  /// next fragments, every box before it lies inside this one. A palette or component mapping
  /// in the header box would make the decoder give other components than the code stream
  /// holds, which no DICOM image describes: such frames are refused.
  Jp2Header jp2_boxes(std::int64_t q, std::int64_t end) const {
    const std::string bad = "a JP2 frame whose boxes run past its fragment";
    Jp2Header h;
    // One box at `at`: its type, and where its contents start and end (LBox 0: at `limit`;
    // 1: a 64-bit length follows the type). A box longer than `limit` is cut there; whether it
    // was is the result.
    auto box = [&](std::int64_t at, std::int64_t limit, std::uint32_t& type, std::int64_t& body,
                   std::int64_t& box_end) {
      if (at + 8 > limit) corrupt(bad, q);
      const std::uint64_t lbox = u32(at, true);
      type = u32(at + 4, true);
      body = at + 8;
      std::uint64_t length = lbox;
      if (lbox == 1) {
        if (at + 16 > limit) corrupt(bad, q);
        length = (static_cast<std::uint64_t>(u32(at + 8, true)) << 32) | u32(at + 12, true);
        body = at + 16;
      } else if (lbox == 0) {
        length = static_cast<std::uint64_t>(limit - at);
      }
      if (length < static_cast<std::uint64_t>(body - at)) corrupt(bad, q);
      const bool cut = length > static_cast<std::uint64_t>(limit - at);
      box_end = cut ? limit : at + static_cast<std::int64_t>(length);
      return cut;
    };
    constexpr std::uint32_t kJp2c = 0x6A703263, kJp2h = 0x6A703268, kIhdr = 0x69686472, kPclr = 0x70636C72,
                            kCmap = 0x636D6170;
    std::int64_t at = q;
    while (true) {
      std::uint32_t type = 0;
      std::int64_t body = 0, box_end = 0;
      const bool cut = box(at, end, type, body, box_end);
      if (type == kJp2c) {
        h.codestream = body;
        h.codestream_end = box_end;
        return h;
      }
      if (cut) corrupt(bad, q);
      if (type == kJp2h) {
        for (std::int64_t sub = body; sub < box_end;) {
          std::uint32_t sub_type = 0;
          std::int64_t sub_body = 0, sub_end = 0;
          if (box(sub, box_end, sub_type, sub_body, sub_end)) corrupt(bad, q);
          if (sub_type == kPclr || sub_type == kCmap) corrupt("a JP2 frame with a palette", sub);
          if (sub_type == kIhdr) {
            if (sub_end - sub_body < 14) corrupt(bad, q);
            h.ihdr = sub;
            h.height = u32(sub_body, true);
            h.width = u32(sub_body + 4, true);
            h.components = u16(sub_body + 8, true);
          }
          sub = sub_end;
        }
      }
      if (box_end >= end) corrupt("a JP2 frame without a code stream box in its fragment", q);
      at = box_end;
    }
  }

  /// Whether the fragment at `q` (of `len` bytes) starts a compressed frame: a JPEG or JPEG-LS
  /// start of image (FF D8), a JPEG 2000 code stream (SOC and SIZ, FF 4F FF 51) or the
  /// signature box of a JP2 file.
  bool starts_frame(std::int64_t q, std::int64_t len) const {
    const std::uint8_t* b = p_ + q;
    return (len >= 2 && b[0] == 0xFF && b[1] == 0xD8) ||
           (len >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) || starts_jp2(q, len);
  }

  /// Reads the items of a sequence (or the fragments of encapsulated pixel data) from `o`:
  /// up to `end` when the sequence has a defined length, else up to the sequence delimiter,
  /// which must come before `end`. Gives the offset after the sequence.
  std::int64_t sequence(std::int64_t o, std::int64_t end, bool defined, bool item_explicit, bool big, int depth,
                        bool fragments) {
    if (depth > kMaxDepth)
      fail(path_, "DICOM sequences nested deeper than " + std::to_string(kMaxDepth) + " levels");
    std::int64_t q = o;
    // The fragments of the image's own pixel data (after its offset table), checked once all
    // are known, frame by frame.
    const bool image = fragments && depth == 1;
    std::vector<Fragment> image_fragments;
    bool fragment_seen = false;  // an item after the offset table
    while (true) {
      if (defined && q == end) return q;
      need(q, 8);
      if (q + 8 > end) corrupt("a sequence item that runs past the end of its sequence", q);
      const std::uint16_t g = u16(q, big), e = u16(q + 2, big);
      const std::uint32_t ilen = u32(q + 4, big);
      if (g != 0xFFFE || (e != 0xE000 && e != 0xE0DD)) corrupt("no sequence item", q);
      if (e == 0xE0DD) {
        if (defined) corrupt("a sequence delimiter inside a sequence of defined length", q);
        // GDCM takes the length of the delimiter that ends pixel data fragments for a fragment.
        if (ilen != 0) corrupt("a sequence delimiter with a length of " + std::to_string(ilen), q);
        // GDCM takes the first item for the offset table, whatever it holds, and asserts on a
        // fragment index past the fragments when no fragment follows it.
        if (fragments && depth == 1 && !fragment_seen)
          corrupt("compressed pixel data without a fragment after its offset table", o);
        if (image) image_frames(o, q + 8, image_fragments);
        return q + 8;
      }
      q += 8;
      if (ilen != 0xFFFFFFFFu) {
        need(q, ilen);
        if (q + ilen > end) corrupt("a sequence item that runs past the end of its sequence", q - 8);
        if (fragments && depth == 1) compressed_bytes_ += ilen;
        if (!fragments) {
          data_set(q, q + ilen, item_explicit, depth);
        } else if (q - 8 != o) {  // the first item is the offset table
          fragment_seen = true;
          if (image) image_fragments.push_back({q, ilen});
          else if (rle_) rle_fragment(q, ilen, depth);
        }
        q += ilen;
        continue;
      }
      if (fragments) corrupt("a pixel data fragment of undefined length", q - 8);
      // An item of undefined length: elements up to the item delimiter.
      while (true) {
        need(q, 4);
        if (q + 4 > end) corrupt("a sequence item that runs past the end of its sequence", q);
        if (u16(q, big) == 0xFFFE && u16(q + 2, big) == 0xE00D) break;
        q = element(q, end, item_explicit, big, depth);
      }
      if (const std::uint32_t dlen = u32(q + 4, big); dlen != 0)
        corrupt("an item delimiter with a length of " + std::to_string(dlen), q);
      q += 8;
    }
  }

  /// One fragment of encapsulated pixel data: where its value starts and its length.
  struct Fragment {
    std::int64_t at;
    std::uint32_t length;
  };

  /// Whether the fragment at `at` (of `len` bytes) ends a JPEG, JPEG-LS or JPEG 2000 code
  /// stream: an end-of-image (or end-of-code-stream) marker FF D9, maybe padded with a NUL.
  bool ends_frame(std::int64_t at, std::int64_t len) const {
    const std::uint8_t* b = p_ + at;
    return (len >= 2 && b[len - 2] == 0xFF && b[len - 1] == 0xD9) ||
           (len >= 3 && b[len - 3] == 0xFF && b[len - 2] == 0xD9 && b[len - 1] == 0x00);
  }

  /// The image's pixel data, from its offset table item at `o` to `end` (after the sequence
  /// delimiter), with `fragments`: a frame may lie in several fragments. Which fragment starts
  /// which frame is found as the standard says (frame_starts); when a frame lies in more than
  /// one, the walk ends here and the data set is walked again, and read, with the fragments of
  /// each frame joined into one (GDCM decodes each fragment as a frame of its own, or asserts).
  /// Otherwise each fragment, a frame or part of one as GDCM takes it, is checked as stored.
  void image_frames(std::int64_t o, std::int64_t end, const std::vector<Fragment>& fragments) {
    if (const auto starts = frame_starts(o, fragments)) {
      if (rebuild_) corrupt("a second pixel data element", o);
      rebuild_ = Rebuild{o, end, fragments, *starts};
      return;
    }
    // GDCM asserts that each JPEG-LS frame holds its end-of-image marker: the last fragment of
    // every frame (the one before the next frame's start, or the last one) must hold a 0xD9.
    std::int64_t last_fragment = -1, last_length = 0;
    std::int64_t frame = 0;  // frames started so far
    auto check_ls_end = [&] {
      if (last_fragment >= 0 && !std::memchr(p_ + last_fragment, 0xD9, static_cast<std::size_t>(last_length)))
        corrupt("a JPEG-LS frame without its end-of-image marker", last_fragment);
    };
    for (const Fragment& fr : fragments) {
      if (rle_) {
        rle_fragment(fr.at, fr.length, 1);
      } else if (codestream_) {
        const bool starts = starts_frame(fr.at, fr.length);
        if (jpeg_ls_ && starts) check_ls_end();
        if (starts || frame == 0) ++frame;
        // GDCM asserts on a JPEG image with data after the end of a frame: a fragment that does
        // not start a frame must continue one whose code stream has not ended.
        if (!jpeg_ls_ && !starts && last_fragment >= 0 && ends_frame(last_fragment, last_length))
          after_end(fr.length, frame, fr.at);
        codestream_fragment(fr.at, fr.length);
        last_fragment = fr.at;
        last_length = fr.length;
      }
    }
    if (jpeg_ls_) check_ls_end();
  }

  /// The fragment that starts each frame of the image's pixel data (offset table item at `o`),
  /// when some frame lies in more than one fragment; nothing when each fragment is a frame, or
  /// the frames cannot be told apart (GDCM then takes the fragments as it does). As the standard
  /// says: the Basic Offset Table, else the Extended Offset Table, else for one frame all the
  /// fragments; several frames without a table are told apart by their code streams, each
  /// followed through its markers (starts_by_code_streams), else by the fragments' bytes alone:
  /// a fragment that starts one (JPEG SOI, JPEG 2000 SOC and SIZ, a JP2 signature) or follows
  /// one that ends one (EOI or EOC) starts a frame. An offset table must give one offset per
  /// frame, each the start of a fragment item, in order from the first one at 0.
  std::optional<std::vector<std::size_t>> frame_starts(std::int64_t o, const std::vector<Fragment>& fragments) const {
    // A number of frames that is no positive whole number: GDCM reads one frame (and the reader
    // refuses the file after reading it).
    const auto stated = value(kNumberOfFrames);
    const std::int64_t frames = stated ? std::max<std::int64_t>(1, positive_integer(std::string(*stated))) : 1;
    // With one fragment per frame GDCM decodes each fragment as a frame and reads no offset
    // table: a table that contradicts the fragments (a first offset other than 0 included) is
    // then left as it is, not refused, since nothing of the pixels depends on it.
    if (!encapsulated_ || static_cast<std::int64_t>(fragments.size()) == frames) return std::nullopt;
    // Offsets count from the first fragment's item tag, right after the offset table item.
    const std::int64_t first_item = fragments.front().at - 8;
    auto from_table = [&](const std::vector<std::uint64_t>& offsets, const std::string& name, std::int64_t at) {
      if (static_cast<std::int64_t>(offsets.size()) != frames)
        corrupt(name + " of " + std::to_string(offsets.size()) + " offsets for " + std::to_string(frames) +
                    (frames == 1 ? " frame" : " frames"),
                at);
      std::vector<std::size_t> starts;
      std::size_t next = 0;  // the first fragment the next offset may name
      for (const std::uint64_t off : offsets) {
        const auto it = std::lower_bound(fragments.begin() + static_cast<std::ptrdiff_t>(next), fragments.end(), off,
                                         [&](const Fragment& fr, std::uint64_t x) {
                                           return static_cast<std::uint64_t>(fr.at - 8 - first_item) < x;
                                         });
        if (starts.empty() && off != 0)
          corrupt(name + " whose first offset is " + std::to_string(off) +
                      ", not 0: the first frame starts at the first fragment",
                  at);
        if (it == fragments.end() || static_cast<std::uint64_t>(it->at - 8 - first_item) != off)
          corrupt(name + " whose offset " + std::to_string(off) + " starts no fragment after the one before", at);
        starts.push_back(static_cast<std::size_t>(it - fragments.begin()));
        next = starts.back() + 1;
      }
      return starts;
    };
    const std::uint32_t table = u32(o + 4, false);
    if (table > 0) {
      if (table % 4) corrupt("a basic offset table of " + std::to_string(table) + " bytes, no whole number of offsets", o);
      std::vector<std::uint64_t> offsets;
      for (std::uint32_t i = 0; i < table; i += 4) offsets.push_back(u32(o + 8 + i, false));
      return from_table(offsets, "a basic offset table", o);
    }
    if (const auto extended = value(kExtendedOffsetTable); extended && !extended->empty()) {
      const std::int64_t at = offset_of(*extended);
      if (extended->size() % 8)
        corrupt("an extended offset table of " + std::to_string(extended->size()) + " bytes, no whole number of offsets",
                at);
      std::vector<std::uint64_t> offsets;
      for (std::size_t i = 0; i < extended->size(); i += 8)
        offsets.push_back(static_cast<std::uint64_t>(u32(at + static_cast<std::int64_t>(i) + 4, false)) << 32 |
                          u32(at + static_cast<std::int64_t>(i), false));
      return from_table(offsets, "an extended offset table", at);
    }
    if (frames == 1) return std::vector<std::size_t>{0};
    if (!codestream_) return std::nullopt;  // run-length data: one fragment per frame
    if (auto starts = starts_by_code_streams(fragments, frames)) return starts;
    // Otherwise by the fragments' first and last bytes alone.
    // An empty fragment holds no code stream: it stays with the frame before it (the first
    // frame, before any data).
    std::vector<std::size_t> starts{0};
    std::optional<std::size_t> last;  // the last fragment that holds data
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      if (fragments[i].length == 0) continue;
      if (last && (starts_frame(fragments[i].at, fragments[i].length) ||
                   ends_frame(fragments[*last].at, fragments[*last].length)))
        starts.push_back(i);
      last = i;
    }
    if (static_cast<std::int64_t>(starts.size()) != frames) return std::nullopt;
    return starts;
  }

  /// The pixel data to join frame by frame: its offset table item at `o`, the end of its
  /// sequence, its fragments and the one that starts each frame.
  struct Rebuild {
    std::int64_t o = 0, end = 0;
    std::vector<Fragment> fragments;
    std::vector<std::size_t> starts;
  };

  /// Where the code stream of a JPEG or JPEG-LS frame (`n` bytes at `b`, from its start of
  /// image) ends: the offset after its end-of-image marker. Marker segments are stepped over by
  /// their lengths, so that bytes FF D9 inside them (a comment, a table) do not count; in the
  /// entropy-coded data FF is followed by a stuffed 00, a restart marker or a fill byte, in
  /// JPEG-LS by a byte below 0x80. Nothing when no end is found.
  template <class Byte>
  static std::optional<std::int64_t> jpeg_stream_end(const Byte& byte, bool ls) {
    std::int64_t at = 2;
    while (true) {
      const int b0 = byte(at), m = byte(at + 1);
      if (m < 0) return std::nullopt;
      if (b0 != 0xFF || m == 0xFF) {  // entropy-coded data or a fill byte
        ++at;
        continue;
      }
      if (m == 0xD9) return at + 2;
      if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || (ls && m < 0x80)) {
        at += 2;
        continue;
      }
      const int l0 = byte(at + 2), l1 = byte(at + 3);
      if (l1 < 0) return std::nullopt;
      const std::int64_t len = l0 << 8 | l1;
      if (len < 2) return std::nullopt;
      at += 2 + len;
    }
  }

  /// Where a JPEG 2000 code stream (from its SOC) ends: the offset after its end-of-code-stream
  /// marker, found by stepping over the main header's marker segments by their lengths and over
  /// each tile-part by the length its SOT segment gives (a last tile-part of length 0 runs to
  /// the EOC, which its packet data cannot hold). Nothing when no end is found.
  template <class Byte>
  static std::optional<std::int64_t> j2k_stream_end(const Byte& byte) {
    auto be16 = [&](std::int64_t at) {
      const int a = byte(at), b = byte(at + 1);
      return a < 0 || b < 0 ? -1 : a << 8 | b;
    };
    if (be16(0) != 0xFF4F) return std::nullopt;
    std::int64_t at = 2;
    while (true) {  // the main header, up to the first SOT
      const int m = be16(at);
      if (m == 0xFF90) break;
      if (m < 0xFF00) return std::nullopt;
      const int len = be16(at + 2);
      if (len < 2) return std::nullopt;
      at += 2 + len;
    }
    while (true) {
      const int m = be16(at);
      if (m == 0xFFD9) return at + 2;
      if (m != 0xFF90) return std::nullopt;
      const int hi = be16(at + 6), lo = be16(at + 8);
      if (hi < 0 || lo < 0) return std::nullopt;
      const std::int64_t psot = static_cast<std::int64_t>(hi) << 16 | lo;
      if (psot == 0) {
        for (std::int64_t k = at + 12; byte(k + 1) >= 0; ++k)
          if (byte(k) == 0xFF && byte(k + 1) == 0xD9) return k + 2;
        return std::nullopt;
      }
      if (psot < 14) return std::nullopt;
      at += psot;
    }
  }

  /// The bytes of the image's fragments read as one stream from fragment `first` on, as a
  /// frame's code stream runs on from one fragment into the next: the byte at stream offset k,
  /// -1 past the last fragment. `prefix` holds where each fragment starts in the joined bytes
  /// (and their total last).
  struct FragmentStream {
    const std::uint8_t* p;
    const std::vector<Fragment>& fragments;
    const std::vector<std::int64_t>& prefix;
    std::int64_t base;
    mutable std::size_t cur = 0;
    int operator()(std::int64_t k) const {
      const std::int64_t g = base + k;
      if (k < 0 || g >= prefix.back()) return -1;
      if (g < prefix[cur] || g >= prefix[cur + 1])
        cur = static_cast<std::size_t>(std::upper_bound(prefix.begin(), prefix.end(), g) - prefix.begin() - 1);
      return p[fragments[cur].at + (g - prefix[cur])];
    }
  };

  /// The fragment that starts each frame of a multi-frame image without an offset table, found
  /// by following each frame's code stream (JPEG, JPEG-LS, JPEG 2000) through its marker
  /// segments across the fragments, so that a fragment cut inside a segment continues the
  /// frame: the frame ends in the fragment that holds its end marker, which must end there (or
  /// be followed by one padding NUL), and the next one starts at the next fragment that holds
  /// data; data after the last one is refused. Nothing when some code stream cannot be
  /// followed or the frames come out fewer.
  std::optional<std::vector<std::size_t>> starts_by_code_streams(const std::vector<Fragment>& fragments,
                                                                  std::int64_t frames) const {
    std::vector<std::int64_t> prefix{0};
    for (const Fragment& fr : fragments) prefix.push_back(prefix.back() + fr.length);
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (true) {
      std::size_t d = i;
      while (d < fragments.size() && fragments[d].length == 0) ++d;
      if (d == fragments.size()) break;  // empty fragments stay with the frame before
      // Every frame's code stream ended, and data follows.
      if (static_cast<std::int64_t>(starts.size()) == frames) after_end(prefix.back() - prefix[d], frames, fragments[d].at);
      starts.push_back(starts.empty() ? 0 : d);
      const FragmentStream byte{p_, fragments, prefix, prefix[d]};
      std::optional<std::int64_t> end;
      if (byte(0) == 0xFF && byte(1) == 0xD8) end = jpeg_stream_end(byte, jpeg_ls_);
      else if (byte(0) == 0xFF && byte(1) == 0x4F) end = j2k_stream_end(byte);
      if (!end) return std::nullopt;
      const std::int64_t g = prefix[d] + *end;
      const std::size_t e = static_cast<std::size_t>(std::upper_bound(prefix.begin(), prefix.end(), g - 1) - prefix.begin() - 1);
      const std::int64_t rest = prefix[e + 1] - g;
      if (rest > 1 || (rest == 1 && byte(*end) != 0)) return std::nullopt;
      i = e + 1;
    }
    if (static_cast<std::int64_t>(starts.size()) != frames) return std::nullopt;
    return starts;
  }

  /// The code streams of the transfer syntax, as the decoder GDCM picks by it takes them.
  std::string codec() const { return jpeg2000_ ? "JPEG 2000" : jpeg_ls_ ? "JPEG-LS" : "JPEG"; }

  /// Refuses data after the end of the code stream of frame `frame` (counted from 1): `bytes`
  /// of it, the first at `at`.
  [[noreturn]] void after_end(std::int64_t bytes, std::int64_t frame, std::int64_t at) const {
    corrupt(std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " after the end of the " + codec() +
                " code stream of frame " + std::to_string(frame),
            at);
  }

  /// Refuses a frame of several fragments (`first` to `stop`, its bytes joined at `b`) whose
  /// code stream ends before a later fragment that holds data: two code streams, or data after
  /// one, which no decoder reads as one frame.
  void check_frame_end(const Rebuild& r, std::size_t first, std::size_t stop, const std::uint8_t* b,
                       std::int64_t n) const {
    if (!codestream_ || stop - first < 2) return;
    const bool soi = n >= 2 && b[0] == 0xFF && b[1] == 0xD8, soc = n >= 2 && b[0] == 0xFF && b[1] == 0x4F;
    const auto byte = [&](std::int64_t k) { return k < n ? static_cast<int>(b[k]) : -1; };
    const std::optional<std::int64_t> end =
        soi ? jpeg_stream_end(byte, jpeg_ls_) : soc ? j2k_stream_end(byte) : std::nullopt;
    std::int64_t rel = r.fragments[first].length;  // where fragment i starts in the frame
    std::size_t last = first;                      // the last fragment before i that holds data
    for (std::size_t i = first + 1; i < stop; rel += r.fragments[i].length, ++i) {
      const Fragment& fr = r.fragments[i];
      if (fr.length == 0) continue;
      // A code stream that could not be followed (a JP2 file, say): an end-of-code-stream marker
      // at the end of a fragment.
      const bool ended = end ? *end <= rel : !soi && ends_frame(r.fragments[last].at, r.fragments[last].length);
      if (ended) {
        std::int64_t frame = 0;
        while (frame + 1 < static_cast<std::int64_t>(r.starts.size()) && r.starts[frame + 1] <= first) ++frame;
        after_end(n - rel, frame + 1, fr.at);  // (a padding NUL after the end not counted)
      }
      last = i;
    }
  }

  /// The file with the image's pixel data rewritten as an empty offset table and one fragment
  /// per frame (its fragments joined, with a NUL after an odd length), everything else as it is.
  void join_frames(const Rebuild& r) {
    std::int64_t bytes = r.o + 8 + (n_ - r.end) + 8;
    for (const Fragment& fr : r.fragments) bytes += fr.length;
    bytes += 9 * static_cast<std::int64_t>(r.starts.size());
    rebuilt_.reserve(static_cast<std::size_t>(bytes));
    rebuilt_.assign(p_, p_ + r.o);
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) rebuilt_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto item = [&](std::uint16_t element, std::uint32_t length) {
      put32(0xFFFEu | static_cast<std::uint32_t>(element) << 16);
      put32(length);
    };
    item(0xE000, 0);  // an empty offset table
    for (std::size_t f = 0; f < r.starts.size(); ++f) {
      const std::size_t stop = f + 1 < r.starts.size() ? r.starts[f + 1] : r.fragments.size();
      std::uint64_t length = 0;
      for (std::size_t i = r.starts[f]; i < stop; ++i) length += r.fragments[i].length;
      const std::uint64_t padded = length + length % 2;
      if (padded > 0xFFFFFFFEu) fail(path_, "a compressed frame of more than 4 GB");
      item(0xE000, static_cast<std::uint32_t>(padded));
      const std::size_t frame_at = rebuilt_.size();
      for (std::size_t i = r.starts[f]; i < stop; ++i)
        rebuilt_.insert(rebuilt_.end(), p_ + r.fragments[i].at, p_ + r.fragments[i].at + r.fragments[i].length);
      check_frame_end(r, r.starts[f], stop, rebuilt_.data() + frame_at, static_cast<std::int64_t>(length));
      if (padded != length) rebuilt_.push_back(0);
    }
    item(0xE0DD, 0);
    joined_end_ = static_cast<std::int64_t>(rebuilt_.size());
    rebuilt_.insert(rebuilt_.end(), p_ + r.end, p_ + n_);
  }

  QString path_;
  const std::uint8_t* p_;
  std::int64_t n_;
  struct FreeDeleter {
    void operator()(std::uint8_t* b) const { std::free(b); }
  };
  std::unique_ptr<std::uint8_t, FreeDeleter> inflated_;  // the inflated data set (realloc'd)
  std::string where_;
  bool big_ = false;
  bool little_uncompressed_ = false;
  bool deflated_ = false;
  bool rle_ = false;
  bool codestream_ = false;
  bool jpeg_ls_ = false;
  bool jpeg2000_ = false;
  bool encapsulated_ = false;
  mutable std::optional<bool> lossy_jpeg_ycc_;
  bool top_level_ = false;
  std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> top_;
  std::set<std::uint32_t> undefined_top_;
  std::int64_t compressed_bytes_ = 0;  // the fragments of the image's pixel data
  std::optional<Rebuild> rebuild_;     // the pixel data to walk again with its frames joined
  std::vector<std::uint8_t> rebuilt_;  // the file so rewritten
  std::int64_t joined_end_ = 0;           // where the pixel data ends in the rewritten file
  std::vector<std::uint8_t> kept_;        // the small top-level values, once the rest is let go
  std::set<std::uint32_t> dropped_top_;   // the larger ones, let go
};

/// A seekable input stream buffer over bytes in memory, for GDCM to read the bytes the walk
/// checked (the reader's copy of the file, or the file the walk rewrote).
class DicomMemoryBuffer : public std::streambuf {
 public:
  DicomMemoryBuffer(const std::uint8_t* bytes, std::int64_t n) {
    char* b = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    setg(b, b, b + n);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : size;
    if (off < -base || off > size - base) return pos_type(off_type(-1));
    setg(eback(), eback() + base + off, egptr());
    return pos_type(base + off);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

/// A value of the top-level data set as text, without trailing spaces and NULs.
std::string value_text(const DicomWalk& walk, std::uint32_t tag) {
  const auto v = walk.value(tag);
  return v ? without_padding(std::string(*v)) : std::string();
}

/// The number of frames (0028,0008) as the file states it: nothing when the element is absent,
/// 0 when it is present but no positive whole number (empty, 0, negative, not a number).
std::optional<std::int64_t> stated_frames(const DicomWalk& walk) {
  if (!walk.value(kNumberOfFrames)) return std::nullopt;
  return positive_integer(value_text(walk, kNumberOfFrames));
}

/// The frame count of the pixel data itself (uncompressed, `bytes` stored, `frame_bytes` per
/// frame), when it holds a whole number of frames (the value may carry one padding byte).
std::optional<std::int64_t> frames_in_data(std::int64_t bytes, std::int64_t frame_bytes) {
  if (frame_bytes <= 0) return std::nullopt;
  const std::int64_t n = bytes / frame_bytes;
  const std::int64_t rest = bytes - n * frame_bytes;
  if (n < 1 || !(rest == 0 || (rest == 1 && (n * frame_bytes) % 2 == 1))) return std::nullopt;
  return n;
}

[[noreturn]] void bad_frame_count(const QString& path, const DicomWalk& walk) {
  fail(path, "the number of frames \"" + trimmed(value_text(walk, kNumberOfFrames)).substr(0, 32) +
                 "\" is no positive whole number, and the pixel data holds no whole number of frames");
}

/// A decimal string of the top-level data set (rescale slope or intercept), or `fallback` when
/// the element is absent or empty; a value that is no finite number is an error.
double decimal_value(const QString& path, const DicomWalk& walk, std::uint32_t tag, const char* name,
                     double fallback) {
  const std::string t = trimmed(value_text(walk, tag));
  if (t.empty()) return fallback;
  const char* b = t.c_str();
  char* e = nullptr;
  const double d = std::strtod(b, &e);
  if (e == b || *e != '\0' || !std::isfinite(d) || t.find_first_of("xXnN") != std::string::npos)
    fail(path, std::string("the rescale ") + name + " \"" + t.substr(0, 32) + "\" is not a number");
  return d;
}

/// The matrix of YBR_FULL as the DICOM standard defines it from RGB (after CCIR 601-2), offsets
/// apart: Y = .2990 R + .5870 G + .1140 B, Cb = -.1687 R - .3313 G + .5000 B + 128,
/// Cr = .5000 R - .4187 G - .0813 B + 128 for 8-bit samples.
constexpr double kYbrFromRgb[3][3] = {{.2990, .5870, .1140}, {-.1687, -.3313, .5000}, {.5000, -.4187, -.0813}};

/// The inverse of a 3 x 3 matrix (its adjugate over its determinant).
constexpr std::array<std::array<double, 3>, 3> inverse3(const double (&m)[3][3]) {
  std::array<std::array<double, 3>, 3> r{};
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of m[j][i]: the minor without row j and column i, signed.
      const int r0 = j == 0 ? 1 : 0, r1 = j == 2 ? 1 : 2, c0 = i == 0 ? 1 : 0, c1 = i == 2 ? 1 : 2;
      const double minor = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
      r[i][j] = ((i + j) % 2 ? -minor : minor) / det;
    }
  return r;
}

/// YBR_FULL samples (Y, Cb, Cr last, unsigned, `bits_stored` of them used) to RGB in place: the
/// standard's equations solved for R, G and B, the offset of Cb and Cr being half the range of
/// the samples (128 for 8 bits). Results are rounded half to even and kept inside the range.
void ybr_full_to_rgb(nd::Array& a, unsigned bits_stored) {
  static constexpr auto kRgbFromYbr = inverse3(kYbrFromRgb);
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
      const unsigned bits = bits_stored > 0 && bits_stored <= sizeof(T) * 8 ? bits_stored : sizeof(T) * 8;
      const double top = static_cast<double>((std::uint64_t(1) << bits) - 1);
      const double half = static_cast<double>(std::uint64_t(1) << (bits - 1));
      T* p = a.data<T>();
      const std::int64_t pixels = a.size() / 3;
      for (std::int64_t i = 0; i < pixels; ++i) {
        T* px = p + 3 * i;
        const double ybr[3] = {static_cast<double>(px[0]), px[1] - half, px[2] - half};
        for (int c = 0; c < 3; ++c) {
          const double v = kRgbFromYbr[c][0] * ybr[0] + kRgbFromYbr[c][1] * ybr[1] + kRgbFromYbr[c][2] * ybr[2];
          px[c] = static_cast<T>(std::clamp(std::nearbyint(v), 0.0, top));
        }
      }
    }
  });
}

/// What every image goes through after decoding: MONOCHROME1 inverted, colour to grey and
/// the range rescale for 8-bit results, else the modality rescale (slope and intercept).
nd::Array finish_pixels(nd::Array a, bool monochrome1, unsigned bits_stored, std::int64_t spp, bool as_uint8,
                        double slope, double intercept) {
  if (monochrome1) invert_monochrome1(a, bits_stored);
  if (spp == 3 && as_uint8) a = colour_to_grey(a);
  if (as_uint8) return rescale_to_u8(a);
  if (slope != 1.0 || intercept != 0.0) {
    nd::Array f = uninitialised(nd::DType::f32, a.shape());
    auto* o = f.data<float>();
    for (std::int64_t i = 0; i < a.size(); ++i) o[i] = static_cast<float>(a.get_f64(i) * slope + intercept);
    return f;
  }
  return a;
}

/// The first `size` bytes of the file open as `fd` (all of it when it was opened), read into
/// memory of the reader's own: a failed read is a read error, and a file that holds fewer bytes
/// by now was shortened meanwhile (the rule every reader follows, see fail_read).
nd::Array read_file_bytes(const QString& path, int fd, std::int64_t size) {
  check_memory(path, static_cast<long double>(size), "the file");
  nd::Array bytes = uninitialised(nd::DType::u8, {size});
  auto* out = bytes.data<std::uint8_t>();
  for (std::int64_t got = 0; got < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - got, std::int64_t(1) << 30));
    const ssize_t k = ::pread(fd, out + got, want, static_cast<off_t>(got));
    if (k < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      fail_read(path, fd, size, got, size - got, err > 0 ? err : EIO);
    }
    if (k == 0) fail_read(path, fd, size, got, size - got, 0);
    got += k;
  }
  return bytes;
}

/// Float Pixel Data (7FE0,0008) and Double Float Pixel Data (7FE0,0009), which GDCM does not
/// decode: one sample per pixel, frames x rows x columns in the byte order of the data set.
nd::Array read_float_pixels(const QString& path, const DicomWalk& walk, bool as_uint8, double slope,
                            double intercept) {
  const bool single = walk.value(kFloatPixelData).has_value();
  const std::string_view data = *walk.value(single ? kFloatPixelData : kDoublePixelData);
  const nd::DType dt = single ? nd::DType::f32 : nd::DType::f64;
  const std::int64_t item = single ? 4 : 8;
  const auto rows = walk.us(kRows), cols = walk.us(kColumns);
  if (!rows || !cols) fail(path, "the float DICOM image states no rows or columns");
  if (const auto spp = walk.us(kSamplesPerPixel); spp && *spp != 1)
    fail(path, "unsupported samples per pixel for float pixel data: " + std::to_string(*spp));
  const std::int64_t frame_bytes = checked_bytes(path, {*rows, *cols}, static_cast<std::size_t>(item));
  if (frame_bytes == 0) fail(path, "the DICOM image has no pixels");
  std::int64_t frames = stated_frames(walk).value_or(1);
  if (frames == 0) {
    const auto n = frames_in_data(static_cast<std::int64_t>(data.size()), frame_bytes);
    if (!n) bad_frame_count(path, walk);
    frames = *n;
  }
  nd::Shape shape;
  if (frames > 1) shape.push_back(frames);
  shape.push_back(*rows);
  shape.push_back(*cols);
  const std::int64_t bytes = checked_bytes(path, shape, static_cast<std::size_t>(item));
  if (static_cast<std::int64_t>(data.size()) < bytes)
    fail(path, "truncated pixel data: " + std::to_string(data.size()) + " bytes stored, " + std::to_string(bytes) +
                   " declared");
  nd::Array a = uninitialised(dt, shape);
  auto* out = static_cast<std::uint8_t*>(a.raw());
  std::memcpy(out, data.data(), static_cast<std::size_t>(bytes));
  if (walk.big())
    for (std::int64_t i = 0; i < bytes; i += item) std::reverse(out + i, out + i + item);
  const bool mono1 = trimmed(value_text(walk, kPhotometric)) == "MONOCHROME1";
  return finish_pixels(std::move(a), mono1, 0, 1, as_uint8, slope, intercept);
}

/// One 16-bit sample as GDCM decodes uncompressed ones: in the host's byte order (`Swap`: stored
/// big-endian) with only the low bits kept (`mask`), sign-extended from the highest of them for
/// signed pixels (`Signed`, `shift` = 16 - the bits stored); the bits above may hold overlays or
/// anything else.
template <bool Swap, bool Signed>
inline std::uint16_t stored_sample(std::uint16_t v, std::uint16_t mask, unsigned shift) {
  if constexpr (Swap) v = static_cast<std::uint16_t>(v >> 8 | v << 8);
  if constexpr (Signed)
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v << shift)) >> shift);
  else
    return static_cast<std::uint16_t>(v & mask);
}

/// stored_sample() over `n` samples from `in` (any alignment) into `out`, or in place when `in`
/// is null: branch-free loops over separate or identical memory, which the compiler vectorises.
template <bool Swap, bool Signed>
void stored_bits_loop(const std::uint8_t* in, std::uint16_t* out, std::int64_t n, unsigned bits) {
  const auto mask = static_cast<std::uint16_t>((1u << bits) - 1u);
  const unsigned shift = 16 - bits;
  if (!in) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = stored_sample<Swap, Signed>(out[i], mask, shift);
    return;
  }
  std::uint16_t* __restrict o = out;
  const std::uint8_t* __restrict p = in;
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    o[i] = stored_sample<Swap, Signed>(v, mask, shift);
  }
}

/// Kept out of its caller, where the compiler could no longer tell that the loops touch nothing
/// but the samples and left them unvectorised (four times slower).
[[gnu::noinline]] void stored_bits(const std::uint8_t* in, std::uint16_t* out, std::int64_t n, unsigned bits, bool sign,
                                   bool swap) {
  if (swap) sign ? stored_bits_loop<true, true>(in, out, n, bits) : stored_bits_loop<true, false>(in, out, n, bits);
  else sign ? stored_bits_loop<false, true>(in, out, n, bits) : stored_bits_loop<false, false>(in, out, n, bits);
}

/// Plain grey pixel data, which the reader decodes itself as GDCM would, from the reader's copy
/// of the file (`file`) as it lies there or from the inflated data set (the library reads the
/// whole data set into memory of its own first, and then copies the pixels out): uncompressed
/// data of one sample per pixel, MONOCHROME1 or 2, in little-endian order (also deflated) or in
/// big-endian order (16-bit samples in pixel data OW, 8-bit ones in OB), 8 bits allocated and
/// stored or 16 allocated and 1 to 16 stored with the high bit one below the bits stored, with
/// a defined length that holds the declared frames, and no functional groups (whose rescale the
/// library would apply). Of 16-bit samples only the bits stored are kept, sign-extended for
/// signed pixels, as the library gives them. Nothing for any other image, which goes through
/// the library as before. Where the pixels lie at a whole number of elements into the file's
/// copy and make up nearly all of it, the array is that memory itself (no second copy, the few
/// other bytes of the file kept with it; samples with unused bits or in another byte order are
/// decoded in place); else they are decoded (or copied) into an array of their own, and the copy
/// of the file goes.
std::optional<nd::Array> read_plain_pixels(const QString& path, const DicomWalk& walk, const nd::Array& file,
                                           bool as_uint8, bool own_rescale, double slope, double intercept) {
  const auto pixels = walk.value(kPixelData);
  if (!(walk.little_uncompressed() || walk.deflated() || walk.big()) || !pixels || walk.has(kFloatPixelData) ||
      walk.has(kDoublePixelData))
    return {};
  if (walk.has(tag_key(0x5200, 0x9229)) || walk.has(tag_key(0x5200, 0x9230))) return {};
  const auto rows = walk.us(kRows), cols = walk.us(kColumns), spp = walk.us(kSamplesPerPixel);
  const auto alloc = walk.us(kBitsAllocated), stored = walk.us(kBitsStored), high = walk.us(tag_key(0x0028, 0x0102));
  const auto sign = walk.us(kPixelRepresentation);
  if (!rows || !cols || *rows == 0 || *cols == 0 || spp != std::uint16_t(1) || !alloc ||
      (*alloc != 8 && *alloc != 16) || !stored || *stored == 0 || *stored > *alloc || (*alloc == 8 && *stored != 8) ||
      high != std::uint16_t(*stored - 1) || !sign || *sign > 1)
    return {};
  const auto* from = reinterpret_cast<const std::uint8_t*>(pixels->data());
  const std::uint8_t* const file_begin = file.data<std::uint8_t>();
  const bool in_file = !walk.deflated() && from >= file_begin && from < file_begin + file.nbytes();
  // Big-endian: 16-bit samples in an OW value, 8-bit ones in an OB value (the explicit VR lies
  // 8 bytes before the value).
  if (walk.big() && (!in_file || from - file_begin < 8 || std::memcmp(from - 8, *alloc == 16 ? "OW" : "OB", 2) != 0))
    return {};
  const std::string pi = trimmed(value_text(walk, kPhotometric));
  if (pi != "MONOCHROME2" && pi != "MONOCHROME1") return {};
  const auto frames = stated_frames(walk).value_or(1);
  if (frames < 1) return {};
  const nd::DType dt = *alloc == 8 ? (*sign ? nd::DType::i8 : nd::DType::u8) : (*sign ? nd::DType::i16 : nd::DType::u16);
  nd::Shape shape;
  if (frames > 1) shape.push_back(frames);
  shape.push_back(*rows);
  shape.push_back(*cols);
  const std::int64_t bytes = checked_bytes(path, shape, nd::itemsize(dt));
  if (static_cast<std::int64_t>(pixels->size()) < bytes) return {};
  const bool decode = *alloc == 16 && (*stored < 16 || walk.big());
  nd::Array a;
  // The view keeps the whole copy alive for as long as the volume stays open: only when the
  // other bytes of the file are few beside the pixels (at most 1/32 of them, or 64 KiB).
  const std::int64_t other = static_cast<std::int64_t>(file.nbytes()) - bytes;
  const bool adopt = in_file && (from - file_begin) % static_cast<std::int64_t>(nd::itemsize(dt)) == 0 &&
                     other <= std::max<std::int64_t>(64 << 10, bytes / 32);
  if (adopt) {
    a = nd::Array::adopt(dt, shape, std::make_shared<nd::Array>(file), const_cast<std::uint8_t*>(from));
  } else {
    a = uninitialised(dt, shape);
    if (!decode) std::memcpy(a.raw(), from, static_cast<std::size_t>(bytes));
  }
  if (decode) {
    // A memory-bound pass: a volume's samples on the threads the bytes warrant.
    auto* out = static_cast<std::uint16_t*>(a.raw());
    nd::parallel_for_bytes(a.size(), 2, [&](std::int64_t begin, std::int64_t end) {
      stored_bits(adopt ? nullptr : from + 2 * begin, out + begin, end - begin, *stored, *sign == 1, walk.big());
    });
  }
  return finish_pixels(std::move(a), pi == "MONOCHROME1", *stored, 1, as_uint8, own_rescale ? slope : 1.0,
                       own_rescale ? intercept : 0.0);
}

std::atomic<std::int64_t> library_decodes{0};

}  // namespace

std::int64_t dicom_library_decodes() { return library_decodes.load(); }

nd::Array read_dicom_pixels(const QString& path, bool as_uint8, std::string* comments, bool* has_pixels) {
  existing_file_size(path);  // a missing file or a folder is named as such
  quiet_gdcm();
  if (has_pixels) *has_pixels = false;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) fail(path, "cannot open: " + f.errorString().toStdString());
  struct stat st {};
  if (::fstat(f.handle(), &st) != 0) fail(path, "cannot read: " + errno_text(errno));
  const std::int64_t fsize = st.st_size;
  if (fsize < 132) fail(path, "not a readable DICOM file (too short for the preamble and \"DICM\" signature)");
  // The walk, the pixel copy and GDCM all read one copy of the file in memory of the reader's
  // own, never the file or a map of it: another program that shortens or rewrites the file
  // meanwhile can neither fault the process (a page of a map past the file's new end) nor hand
  // GDCM bytes other than those the walk checked.
  nd::Array file = read_file_bytes(path, f.handle(), fsize);
  f.close();
  DicomWalk walk(path, file.data<std::uint8_t>(), fsize);
  walk.run();
  // GDCM ignores the modality rescale of some image classes (ophthalmic tomography among them):
  // the top-level Rescale Slope and Intercept are taken from the file; without them, what GDCM
  // finds (the functional groups of enhanced images).
  const bool own_rescale = walk.value(kRescaleSlope) || walk.value(kRescaleIntercept);
  const double slope = decimal_value(path, walk, kRescaleSlope, "slope", 1.0);
  const double intercept = decimal_value(path, walk, kRescaleIntercept, "intercept", 0.0);
  if (slope == 0.0) fail(path, "the rescale slope is 0, which would erase the image");
  if (!walk.has(kPixelData) && (walk.value(kFloatPixelData) || walk.value(kDoublePixelData))) {
    if (comments) *comments = value_text(walk, kImageComments);
    nd::Array a = read_float_pixels(path, walk, as_uint8, slope, intercept);
    if (has_pixels) *has_pixels = true;
    return a;
  }
  if (auto a = read_plain_pixels(path, walk, file, as_uint8, own_rescale, slope, intercept)) {
    if (comments) *comments = value_text(walk, kImageComments);
    if (has_pixels) *has_pixels = true;
    return std::move(*a);
  }
  // GDCM reads the copy of the file, or the walk's rewrite of it with each frame in one fragment.
  const std::vector<std::uint8_t>& rebuilt = walk.rebuilt();
  const std::uint8_t* gdcm_bytes = rebuilt.empty() ? file.data<std::uint8_t>() : rebuilt.data();
  const std::int64_t gdcm_size = rebuilt.empty() ? fsize : static_cast<std::int64_t>(rebuilt.size());
  DicomMemoryBuffer image_buffer(gdcm_bytes, gdcm_size), plain_buffer(gdcm_bytes, gdcm_size);
  std::istream image_stream(&image_buffer), plain_stream(&plain_buffer);
  gdcm::ImageReader r;
  r.SetStream(image_stream);
  ++library_decodes;
  if (!r.Read()) {
    gdcm::Reader plain;
    plain.SetStream(plain_stream);
    if (!plain.Read()) fail(path, "not a readable DICOM file (wrong format, truncated or corrupt)");
    if (plain.GetFile().GetDataSet().FindDataElement(gdcm::Tag(0x7fe0, 0x0010)))
      fail(path, "the DICOM image cannot be decoded (unsupported or corrupt pixel data)");
    if (comments) *comments = element_text(plain.GetFile().GetDataSet(), gdcm::Tag(0x0020, 0x4000));
    return {};
  }
  // GDCM holds what it read: the copies of the file go.
  walk.keep_small_values_only();
  file = nd::Array();
  const gdcm::DataSet& ds = r.GetFile().GetDataSet();
  if (comments) *comments = element_text(ds, gdcm::Tag(0x0020, 0x4000));
  gdcm::Image& im = r.GetImage();
  const gdcm::PixelFormat pf = im.GetPixelFormat();
  nd::DType dt{};
  if (!pixel_dtype(pf, dt)) fail(path, "unsupported DICOM pixel format " + std::string(pf.GetScalarTypeAsString()));
  const std::int64_t spp = pf.GetSamplesPerPixel();
  if (spp != 1 && spp != 3) fail(path, "unsupported samples per pixel: " + std::to_string(spp));
  const gdcm::DataElement& pixel = ds.GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
  const gdcm::ByteValue* bv = pixel.GetByteValue();
  // YBR_FULL and YBR_FULL_422 samples (the walk let through only those it can convert) become
  // RGB after decoding. YBR_FULL_422 stored as it is holds two samples a pixel (Y1 Y2 Cb Cr for
  // two pixels), which GDCM spreads to three. Lossy JPEG frames come out of GDCM as their code
  // stream holds them, in the colour space the stream states, whatever the photometric
  // interpretation says (GDCM's own encoder labels its YCbCr frames RGB).
  const std::string photometric = trimmed(value_text(walk, kPhotometric));
  const auto jpeg_ycc = walk.lossy_jpeg_ycc();
  const bool ybr = spp == 3 && (jpeg_ycc ? *jpeg_ycc : photometric == "YBR_FULL" || photometric == "YBR_FULL_422");
  const std::int64_t stored_spp = bv && spp == 3 && photometric == "YBR_FULL_422" ? 2 : spp;
  // A number of frames that is no positive whole number: GDCM reads one frame. Uncompressed
  // pixel data that holds a whole number of frames gives that count; anything else is refused.
  if (stated_frames(walk) == std::int64_t(0)) {
    const std::int64_t frame_bytes = checked_bytes(
        path, {static_cast<std::int64_t>(im.GetDimension(1)), static_cast<std::int64_t>(im.GetDimension(0)), stored_spp},
        nd::itemsize(dt));
    const bool whole_bytes = pf.GetBitsAllocated() % 8 == 0 && nd::itemsize(dt) * 8 == pf.GetBitsAllocated();
    const auto n = bv && whole_bytes ? frames_in_data(static_cast<std::int64_t>(bv->GetLength()), frame_bytes)
                                     : std::nullopt;
    if (!n) bad_frame_count(path, walk);
    im.SetNumberOfDimensions(*n > 1 ? 3 : 2);
    if (*n > 1) im.SetDimension(2, static_cast<unsigned>(*n));
  }
  const unsigned* d = im.GetDimensions();
  const unsigned ndims = im.GetNumberOfDimensions();
  const std::int64_t cols = d[0], rows = d[1], frames = ndims >= 3 ? d[2] : 1;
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
  if (bv) {
    const std::int64_t stored = bytes / spp * stored_spp;
    if (static_cast<std::int64_t>(bv->GetLength()) < stored)
      fail(path, "truncated pixel data: " + std::to_string(bv->GetLength()) + " bytes stored, " +
                     std::to_string(stored) + " declared");
  } else if (const gdcm::SequenceOfFragments* sf = pixel.GetSequenceOfFragments()) {
    if (!walk.ratio_unbounded() && static_cast<std::int64_t>(sf->ComputeByteLength()) * kMaxExpansion < bytes)
      fail(path, "compressed pixel data far smaller than the image it declares");
  } else {
    fail(path, "the DICOM file holds no pixel data");
  }
  // (Deflated data sets: their pixels were inflated, and bounded, with the data set.)
  // While GDCM decodes, the decoder's output, GDCM's copy of it and the array read are held
  // at once: the image must fit the memory the machine can give three times over.
  if (walk.ratio_unbounded())
    check_memory(path, static_cast<long double>(bytes), "the image it declares", 3);
  else if (bytes > fsize * kMaxExpansion) fail(path, "the image declares more data than the file can hold");
  // GDCM's JPEG-LS decoder asserts (stopping the process) when the data it decodes as one frame
  // holds no end-of-image marker byte. With several frames and as many fragments it decodes
  // each fragment as a frame, otherwise all fragments together.
  if (const gdcm::SequenceOfFragments* sf = pixel.GetSequenceOfFragments();
      sf && (im.GetTransferSyntax() == gdcm::TransferSyntax::JPEGLSLossless ||
             im.GetTransferSyntax() == gdcm::TransferSyntax::JPEGLSNearLossless)) {
    const auto holds_end = [](const gdcm::Fragment& fragment) {
      const gdcm::ByteValue* v = fragment.GetByteValue();
      return v && v->GetLength() > 0 && std::memchr(v->GetPointer(), 0xD9, v->GetLength()) != nullptr;
    };
    const std::size_t n = sf->GetNumberOfFragments();
    bool any = false, each = n > 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool ends = holds_end(sf->GetFragment(static_cast<unsigned>(i)));
      any = any || ends;
      each = each && ends;
    }
    if (frames > 1 && n == static_cast<std::size_t>(frames) ? !each : !any)
      fail(path, "corrupt DICOM file: a JPEG-LS frame (one fragment of several frames) without its end-of-image marker");
  }
  // GDCM's JPEG decoder decodes each fragment as a frame of its own. A fragment past the frame
  // count that fails to decode is skipped only when there are as many fragments as image
  // dimensions (2 or 3); in any other case the decoder asserts, stopping the process. The walk
  // joins the fragments of each frame where the offset tables or the code streams tell the
  // frames apart; any other file with more fragments than frames is refused unless GDCM takes
  // it as it is.
  if (const gdcm::SequenceOfFragments* sf = pixel.GetSequenceOfFragments()) {
    const gdcm::TransferSyntax::TSType ts = im.GetTransferSyntax();
    const bool jpeg = ts == gdcm::TransferSyntax::JPEGBaselineProcess1 || ts == gdcm::TransferSyntax::JPEGExtendedProcess2_4 ||
                      ts == gdcm::TransferSyntax::JPEGExtendedProcess3_5 ||
                      ts == gdcm::TransferSyntax::JPEGSpectralSelectionProcess6_8 ||
                      ts == gdcm::TransferSyntax::JPEGFullProgressionProcess10_12 ||
                      ts == gdcm::TransferSyntax::JPEGLosslessProcess14 ||
                      ts == gdcm::TransferSyntax::JPEGLosslessProcess14_1;
    const std::size_t n = sf->GetNumberOfFragments();
    if (jpeg && n > static_cast<std::size_t>(frames) && n != ndims)
      fail(path, "corrupt or unsupported DICOM file: " + std::to_string(n) + " JPEG fragments for " +
                     std::to_string(frames) + (frames == 1 ? " frame" : " frames"));
  }
  nd::Array a = uninitialised(dt, shape);
  if (!im.GetBuffer(static_cast<char*>(a.raw()))) fail(path, "cannot decode the pixel data (corrupt or unsupported)");
  // GDCM hands uncompressed colour over as it is stored, also plane by plane (Planar
  // Configuration 1); its decoders of compressed data give the samples of a pixel together.
  if (spp > 1 && bv && im.GetPlanarConfiguration() == 1) interleave_planes(a, frames, rows * cols, spp);
  if (ybr) ybr_full_to_rgb(a, pf.GetBitsStored());
  if (has_pixels) *has_pixels = true;
  return finish_pixels(std::move(a), im.GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::MONOCHROME1,
                       pf.GetBitsStored(), spp, as_uint8, own_rescale ? slope : im.GetSlope(),
                       own_rescale ? intercept : im.GetIntercept());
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
