// FileIO: the host's tagged record format ".kvd", an HDF5 file.
//
// Layout (docs/file-formats.md): the root group is the top-level mapping and carries the
// attributes "@format" = "zolvix-kvd" and "@version" = 1. A mapping is a group (link and
// attribute creation order tracked and indexed, "@kind" = "dict", "@order" = its keys in
// order); a list is a group with "@kind" = "list" and "@length" whose items are named "0",
// "1", ...; an array is a dataset of its element type (bool as an int8 enum FALSE/TRUE),
// contiguous, or chunked by frames with the deflate filter when it compresses well;
// None, bool, int, float and text are attributes of the group that holds them (None: an
// attribute with a null dataspace). Keys are escaped into HDF5 names: '%' -> %25, '/' -> %2F,
// a leading '@' -> %40, "." -> %2E, NUL -> %00, the empty key -> "%". Reserved names start
// with '@', which no escaped key does.

#include <hdf5.h>
#include <zlib.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_hdf5.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix {
namespace fileio {
namespace {

constexpr const char* kFormat = "zolvix-kvd";
constexpr std::int64_t kVersion = 1;

std::string escape(const std::string& key) {
  if (key.empty()) return "%";
  if (key == ".") return "%2E";
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else if (c == '\0') out += "%00";
    else if (c == '@' && i == 0) out += "%40";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& name) {
  if (name == "%") return {};
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() &&
        std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
      continue;
    }
    out += name[i];
  }
  return out;
}

H5Id string_type(std::size_t n) {
  H5Id t(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(t, std::max<std::size_t>(n, 1));
  H5Tset_strpad(t, H5T_STR_NULLPAD);
  H5Tset_cset(t, H5T_CSET_UTF8);
  return t;
}

// ---- compression -----------------------------------------------------------------------------

/// Arrays smaller than this are stored contiguous, as they are.
constexpr std::int64_t kMinCompressBytes = std::int64_t(16) << 10;
/// A chunk is one frame (a slice along the first axis), or as many frames as make this much.
constexpr std::int64_t kChunkTargetBytes = std::int64_t(256) << 10;
/// Frames above this are not chunked (HDF5 keeps chunks below 4 GiB; the reader accepts chunks
/// up to the size of their data).
constexpr std::int64_t kMaxChunkFrameBytes = std::int64_t(1) << 30;
/// An array is compressed when a sample of its chunks deflates to at most 1/kMinRatio of its
/// size: label maps shrink a hundred- to a thousandfold, noisy intensity data hardly at all
/// and would only load slower.
constexpr int kMinRatio = 8;
/// The quick test deflates kSamplePieces pieces of kSampleBytes spread over each of three
/// chunks.
constexpr std::int64_t kSampleBytes = std::int64_t(16) << 10;
constexpr int kSamplePieces = 4;
/// zlib's fastest level: label maps compress almost as well as at the default level.
constexpr int kDeflateLevel = 1;

/// The chunks of a compressed dataset as they are stored in the file: a zlib stream each, or
/// the chunk's bytes with the filter skipped (mask 1) where deflate would not make it smaller.
struct Chunks {
  struct Stored {
    std::uint32_t mask = 0;
    std::vector<unsigned char> bytes;
  };
  std::vector<hsize_t> dims;
  std::vector<Stored> stored;
};

/// Deflates chunk `i` of `frames` frames each of `frame_bytes` bytes of `a`; the last chunk is
/// padded with zeros to a whole chunk, as HDF5 stores edge chunks. `scratch` holds the output.
Chunks::Stored deflate_chunk(const nd::Array& a, std::int64_t i, std::int64_t frames, std::int64_t frame_bytes,
                             std::vector<unsigned char>& scratch, std::vector<unsigned char>& padded) {
  const std::int64_t chunk_bytes = frames * frame_bytes;
  const std::int64_t first = i * frames, count = std::min(frames, a.dim(0) - first);
  const auto* src = static_cast<const unsigned char*>(a.raw()) + first * frame_bytes;
  if (count < frames) {
    padded.assign(static_cast<std::size_t>(chunk_bytes), 0);
    std::memcpy(padded.data(), src, static_cast<std::size_t>(count * frame_bytes));
    src = padded.data();
  }
  scratch.resize(compressBound(static_cast<uLong>(chunk_bytes)));
  uLongf out = static_cast<uLongf>(scratch.size());
  Chunks::Stored c;
  if (compress2(scratch.data(), &out, src, static_cast<uLong>(chunk_bytes), kDeflateLevel) == Z_OK &&
      out < static_cast<uLongf>(chunk_bytes)) {
    c.bytes.assign(scratch.data(), scratch.data() + out);
  } else {
    c.mask = 1;  // stored as it is: the deflate filter is optional
    c.bytes.assign(src, src + chunk_bytes);
  }
  return c;
}

/// The chunks of `a` compressed, when it is large enough and a quick test (pieces of the
/// first, middle and last chunks) shows that it compresses well; nothing when it is stored
/// contiguous.
std::optional<Chunks> compressed_chunks(const nd::Array& a) {
  if (a.ndim() == 0 || static_cast<std::int64_t>(a.nbytes()) < kMinCompressBytes) return std::nullopt;
  const std::int64_t frame_bytes = static_cast<std::int64_t>(a.nbytes()) / a.dim(0);
  if (frame_bytes > kMaxChunkFrameBytes) return std::nullopt;
  Chunks result;
  result.dims.assign(a.shape().begin(), a.shape().end());
  if (a.ndim() == 1) {
    result.dims[0] = static_cast<hsize_t>(std::min<std::int64_t>(a.dim(0), kChunkTargetBytes / frame_bytes));
  } else {
    result.dims[0] = static_cast<hsize_t>(std::clamp<std::int64_t>((kChunkTargetBytes + frame_bytes - 1) / frame_bytes, 1, a.dim(0)));
  }
  const std::int64_t frames = static_cast<std::int64_t>(result.dims[0]);
  const std::int64_t n = (a.dim(0) + frames - 1) / frames;
  result.stored.resize(static_cast<std::size_t>(n));
  // The quick test: pieces spread over the first, middle and last chunks, deflated alone.
  std::vector<unsigned char> scratch(compressBound(static_cast<uLong>(kSampleBytes)));
  std::uint64_t raw = 0, packed = 0;
  const auto* bytes = static_cast<const unsigned char*>(a.raw());
  for (std::int64_t i : {std::int64_t(0), n / 2, n - 1}) {
    const std::int64_t start = i * frames * frame_bytes;
    const std::int64_t length = std::min(frames, a.dim(0) - i * frames) * frame_bytes;
    for (int k = 0; k < kSamplePieces; ++k) {
      const std::int64_t piece = std::min(kSampleBytes, length);
      const std::int64_t at = start + (length - piece) * k / std::max(kSamplePieces - 1, 1);
      uLongf out = static_cast<uLongf>(scratch.size());
      if (compress2(scratch.data(), &out, bytes + at, static_cast<uLong>(piece), kDeflateLevel) != Z_OK) return std::nullopt;
      raw += static_cast<std::uint64_t>(piece);
      packed += out;
    }
  }
  if (packed * kMinRatio > raw) return std::nullopt;
  const std::int64_t work = static_cast<std::int64_t>(a.nbytes());
  std::vector<std::vector<unsigned char>> scratches(static_cast<std::size_t>(nd::max_threads())), paddeds(scratches.size());
  nd::parallel_for(n, 1, nd::threads_for_bytes(work), [&](std::int64_t begin, std::int64_t end, int slot) {
    for (std::int64_t i = begin; i < end; ++i) {
      result.stored[static_cast<std::size_t>(i)] = deflate_chunk(a, i, frames, frame_bytes, scratches[static_cast<std::size_t>(slot)],
                                                                 paddeds[static_cast<std::size_t>(slot)]);
    }
  });
  return result;
}

// ---- writing ---------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const QString& path) : path_(path) {}

  void check(bool ok, const std::string& what) {
    if (!ok) fail(path_, what + ": " + h5_error());
  }

  H5Id group_plist() {
    H5Id gcpl(H5Pcreate(H5P_GROUP_CREATE), H5Pclose);
    H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_attr_phase_change(gcpl, 0, 0);  // dense attribute storage: texts of any length
    return gcpl;
  }

  void attr_text(hid_t obj, const std::string& name, const std::string& text) {
    H5Id type = string_type(text.size());
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    H5Id a(H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(a.ok(), "cannot create attribute \"" + name + "\"");
    std::string buf = text.empty() ? std::string(1, '\0') : text;
    check(H5Awrite(a, type, buf.data()) >= 0, "cannot write attribute \"" + name + "\"");
  }

  void attr_scalar(hid_t obj, const std::string& name, hid_t type, const void* v) {
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    H5Id a(H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(a.ok(), "cannot create attribute \"" + name + "\"");
    check(H5Awrite(a, type, v) >= 0, "cannot write attribute \"" + name + "\"");
  }

  void attr_none(hid_t obj, const std::string& name) {
    H5Id space(H5Screate(H5S_NULL), H5Sclose);
    H5Id a(H5Acreate2(obj, name.c_str(), H5T_NATIVE_UINT8, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(a.ok(), "cannot create attribute \"" + name + "\"");
  }

  /// Fixed-length texts (NUL-padded to the longest): variable-length texts would live in the
  /// file's global heap, whose reader in the HDF5 library trusts object sizes read from the file
  /// and crashes on a damaged heap.
  void attr_text_list(hid_t obj, const std::string& name, const std::vector<std::string>& texts) {
    std::size_t width = 1;
    for (const auto& t : texts) {
      if (t.find('\0') != std::string::npos) fail(path_, "a key holds a NUL character");
      width = std::max(width, t.size());
    }
    H5Id type = string_type(width);
    const hsize_t n = texts.size();
    H5Id space(n ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_NULL), H5Sclose);
    H5Id a(H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(a.ok(), "cannot create attribute \"" + name + "\"");
    if (!n) return;
    std::string buf(texts.size() * width, '\0');
    for (std::size_t i = 0; i < texts.size(); ++i) std::memcpy(buf.data() + i * width, texts[i].data(), texts[i].size());
    check(H5Awrite(a, type, buf.data()) >= 0, "cannot write attribute \"" + name + "\"");
  }

  void dataset(hid_t parent, const std::string& name, const nd::Array& a) {
    if (!a.valid()) fail(path_, "entry \"" + name + "\" holds an invalid array");
    std::vector<hsize_t> dims(a.shape().begin(), a.shape().end());
    H5Id space(a.ndim() == 0 ? H5Screate(H5S_SCALAR)
                             : H5Screate_simple(a.ndim(), dims.data(), nullptr),
               H5Sclose);
    H5Id btype;
    hid_t type = h5_native_type(a.dtype());
    if (a.dtype() == nd::DType::boolean) {
      btype = h5_bool_type();
      type = btype;
    }
    if (std::optional<Chunks> chunks = compressed_chunks(a)) {
      H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
      check(H5Pset_chunk(dcpl, a.ndim(), chunks->dims.data()) >= 0 && H5Pset_deflate(dcpl, kDeflateLevel) >= 0,
            "cannot set up the compression of dataset \"" + name + "\"");
      H5Id d(H5Dcreate2(parent, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), H5Dclose);
      check(d.ok(), "cannot create dataset \"" + name + "\"");
      std::vector<hsize_t> offset(dims.size(), 0);
      for (std::size_t i = 0; i < chunks->stored.size(); ++i) {
        offset[0] = static_cast<hsize_t>(i) * chunks->dims[0];
        const auto& c = chunks->stored[i];
        check(H5Dwrite_chunk(d, H5P_DEFAULT, c.mask, offset.data(), c.bytes.size(), c.bytes.data()) >= 0,
              "cannot write dataset \"" + name + "\"");
      }
      return;
    }
    H5Id d(H5Dcreate2(parent, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
           H5Dclose);
    check(d.ok(), "cannot create dataset \"" + name + "\"");
    if (a.size() > 0)
      check(H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.raw()) >= 0,
            "cannot write dataset \"" + name + "\"");
  }

  /// Writes `v` as the member `key` of the group `parent`.
  void member(hid_t parent, const std::string& key, const nd::Value& v, int depth) {
    if (depth > kMaxDepth) fail(path_, "the record is nested deeper than " + std::to_string(kMaxDepth));
    const std::string name = escape(key);
    switch (v.kind()) {
      case nd::Value::Kind::None: return attr_none(parent, name);
      case nd::Value::Kind::Bool: {
        H5Id t = h5_bool_type();
        const std::int8_t b = v.as_bool() ? 1 : 0;
        return attr_scalar(parent, name, t, &b);
      }
      case nd::Value::Kind::Int: {
        const std::int64_t i = v.as_int();
        return attr_scalar(parent, name, H5T_NATIVE_INT64, &i);
      }
      case nd::Value::Kind::Float: {
        const double f = v.as_float();
        return attr_scalar(parent, name, H5T_NATIVE_DOUBLE, &f);
      }
      case nd::Value::Kind::Text: return attr_text(parent, name, std::string(v.as_text()));
      case nd::Value::Kind::Array: return dataset(parent, name, v.as_array());
      case nd::Value::Kind::List: {
        H5Id gcpl = group_plist();
        H5Id g(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT), H5Gclose);
        check(g.ok(), "cannot create group \"" + key + "\"");
        attr_text(g, "@kind", "list");
        const std::int64_t n = static_cast<std::int64_t>(v.as_list().size());
        attr_scalar(g, "@length", H5T_NATIVE_INT64, &n);
        std::int64_t i = 0;
        for (const auto& e : v.as_list()) member(g, std::to_string(i++), e, depth + 1);
        return;
      }
      case nd::Value::Kind::Dict: {
        H5Id gcpl = group_plist();
        H5Id g(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT), H5Gclose);
        check(g.ok(), "cannot create group \"" + key + "\"");
        dict_body(g, v.as_dict(), depth + 1);
        return;
      }
    }
  }

  void dict_body(hid_t g, const nd::Dict& d, int depth) {
    attr_text(g, "@kind", "dict");
    attr_text_list(g, "@order", d.keys());
    for (const auto& [k, e] : d) member(g, k, e, depth);
  }

 private:
  QString path_;
};

// ---- reading ---------------------------------------------------------------------------------

/// The .kvd layout on top of the shared HDF5 walk.
class Reader {
 public:
  Reader(const QString& path, H5ReadFile& file) : w_(path, file, "entry") {}

  H5Walk& walk() { return w_; }

  nd::Value group(hid_t g, const std::string& where, int depth) {
    if (depth > kMaxDepth) w_.bad(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    std::string kind = "dict";
    if (w_.has_attr(g, "@kind")) kind = w_.text_attr(g, "@kind", where);
    if (kind == "list") {
      H5Id la(H5Aopen(g, "@length", H5P_DEFAULT), H5Aclose);
      if (!la.ok()) w_.bad(where, "list without length");
      const nd::Value len = w_.attr_value(la, where);
      if (!len.is_int() || len.as_int() < 0) w_.bad(where, "corrupt list length");
      H5G_info_t info{};
      H5Gget_info(g, &info);
      H5O_info_t oinfo{};
      H5Oget_info2(g, &oinfo, H5O_INFO_NUM_ATTRS);
      const std::int64_t n = len.as_int();
      if (n > static_cast<std::int64_t>(info.nlinks + oinfo.num_attrs))
        w_.bad(where, "the list declares " + std::to_string(n) + " items but holds fewer");
      nd::List l;
      l.reserve(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) l.push_back(member(g, std::to_string(i), where, depth));
      return l;
    }
    if (kind != "dict") w_.bad(where, "unknown group kind \"" + kind + "\"");
    nd::Dict d;
    if (w_.has_attr(g, "@order")) {
      for (const auto& key : w_.text_list_attr(g, "@order", where)) {
        if (d.contains(key)) w_.bad(where, "key \"" + key + "\" is listed twice");
        d.set(key, member(g, escape(key), where, depth));
      }
      return d;
    }
    // A group written by another HDF5 writer: links in creation order (or by name), then
    // attributes, skipping our reserved ones.
    for (const auto& n : w_.link_names(g, where)) d.set(unescape(n), member(g, n, where, depth));
    for (const auto& n : w_.attribute_names(g, where))
      if (n.empty() || n[0] != '@') d.set(unescape(n), member(g, n, where, depth));
    return d;
  }

  /// The member named `name` (already escaped) of group g: an attribute or a link.
  nd::Value member(hid_t g, const std::string& name, const std::string& parent, int depth) {
    const std::string where = parent.empty() ? unescape(name) : parent + "/" + unescape(name);
    if (H5Aexists(g, name.c_str()) > 0) {
      H5Id a(H5Aopen(g, name.c_str(), H5P_DEFAULT), H5Aclose);
      if (!a.ok()) w_.bad(where, "cannot open attribute: " + h5_error());
      return w_.attr_value(a, where);
    }
    if (H5Lexists(g, name.c_str(), H5P_DEFAULT) <= 0) w_.bad(where, "listed but missing");
    const H5Member m = w_.open_link(g, name, where);
    if (m.type == H5O_TYPE_DATASET) return w_.dataset(m.id, where);
    if (m.type == H5O_TYPE_GROUP) return group(m.id, where, depth + 1);
    w_.bad(where, "unsupported HDF5 object");
  }

 private:
  H5Walk w_;
};

}  // namespace
}  // namespace fileio

using namespace fileio;

std::optional<nd::Dict> FileIO::read_kvd_file(const QString& path) {
  const OpenedFile opened(path);
  std::lock_guard lock(hdf5_mutex());
  H5Quiet quiet;
  return h5_read_checked(opened, [&]() -> nd::Dict {
    H5ReadFile file(opened, ".kvd file");
    H5Id root(H5Gopen2(file.id(), "/", H5P_DEFAULT), H5Gclose);
    if (!root.ok()) fail(path, "cannot open the root group: " + h5_error());
    Reader r(path, file);
    H5Walk& w = r.walk();
    if (H5Aexists(root, "@format") <= 0) fail(path, "not a .kvd file (no format attribute)");
    if (w.text_attr(root, "@format", "") != kFormat) fail(path, "not a .kvd file (unknown format)");
    H5Id va(H5Aopen(root, "@version", H5P_DEFAULT), H5Aclose);
    if (!va.ok()) fail(path, "the .kvd file has no version");
    const nd::Value version = w.attr_value(va, "");
    if (!version.is_int() || version.as_int() < 1 || version.as_int() > kVersion)
      fail(path, "unsupported .kvd version " + version.repr());
    nd::Value top = r.group(root, "", 0);
    if (!top.is_dict()) fail(path, "the top level of a .kvd file must be a mapping");
    return top.as_dict();
  });
}

namespace fileio {
namespace {

/// The file that HDF5's memory driver builds: the driver allocates and grows it through these
/// callbacks and leaves it to us when it closes the file, complete as the library finishes it
/// (H5Fget_file_image would copy it while the file is still open for writing, with a superblock
/// that this library version leaves with a wrong checksum).
struct MemoryImage {
  void* data = nullptr;
  std::size_t size = 0;
  bool released = false;  // the driver closed the file and left the buffer to us
  MemoryImage() = default;
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;
  ~MemoryImage() { std::free(data); }

  static void* malloc_cb(std::size_t size, H5FD_file_image_op_t, void* u) {
    auto* m = static_cast<MemoryImage*>(u);
    void* p = std::malloc(size);
    if (p && !m->data) m->data = p, m->size = size;
    return p;
  }
  static void* memcpy_cb(void* dest, const void* src, std::size_t size, H5FD_file_image_op_t, void*) {
    return std::memcpy(dest, src, size);
  }
  static void* realloc_cb(void* ptr, std::size_t size, H5FD_file_image_op_t, void* u) {
    auto* m = static_cast<MemoryImage*>(u);
    void* p = std::realloc(ptr, size);
    if (p && (ptr == m->data || !m->data)) m->data = p, m->size = size;
    return p;
  }
  static herr_t free_cb(void* ptr, H5FD_file_image_op_t op, void* u) {
    auto* m = static_cast<MemoryImage*>(u);
    if (ptr && ptr == m->data && op == H5FD_FILE_IMAGE_OP_FILE_CLOSE) m->released = true;
    else if (ptr != m->data) std::free(ptr);
    return 0;
  }
  // Copies of the access property list share this one record.
  static void* udata_copy_cb(void* u) { return u; }
  static herr_t udata_free_cb(void*) { return 0; }

  H5FD_file_image_callbacks_t callbacks() {
    return {malloc_cb, memcpy_cb, realloc_cb, free_cb, udata_copy_cb, udata_free_cb, this};
  }
};

/// The memory driver keeps its buffer a multiple of its increment; the file ends where its
/// superblock says (version 2 or 3, as written here: signature, version, sizes of offsets and
/// lengths, flags, then base address, extension address and end of file address). A layout
/// not recognised keeps the whole buffer, which HDF5 reads as well.
std::int64_t superblock_end(const MemoryImage& image) {
  const auto* b = static_cast<const unsigned char*>(image.data);
  static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  const std::int64_t whole = static_cast<std::int64_t>(image.size);
  if (image.size < 48 || std::memcmp(b, kSignature, 8) != 0 || (b[8] != 2 && b[8] != 3) || b[9] != 8) return whole;
  std::uint64_t base = 0, end = 0;
  std::memcpy(&base, b + 12, 8);  // little-endian, as the platform
  std::memcpy(&end, b + 28, 8);
  if (base != 0 || end < 48 || end > image.size) return whole;
  return static_cast<std::int64_t>(end);
}

}  // namespace
}  // namespace fileio

void FileIO::write_kvd_file(const QString& path, const nd::Dict& data) {
  AtomicWriter aw(path);
  MemoryImage image;
  {
    std::lock_guard lock(hdf5_mutex());
    H5Quiet quiet;
    // HDF5 builds the file in memory and we write it with checked system calls. A disk that
    // fails under HDF5 leaves a file whose close failed registered in the library, which then
    // crashes the process when the library shuts down at exit; in memory nothing fails.
    H5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_fapl_core(fapl, std::size_t(1) << 20, /*backing_store=*/false);
    H5FD_file_image_callbacks_t callbacks = image.callbacks();
    H5Pset_file_image_callbacks(fapl, &callbacks);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
    H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG);
    Writer w(path);
    H5Id fcpl(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
    H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_attr_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    H5Pset_attr_phase_change(fcpl, 0, 0);
    H5Id file(H5Fcreate(aw.temp_local().c_str(), H5F_ACC_TRUNC, fcpl, fapl), H5Fclose);
    w.check(file.ok(), "cannot create the file");
    {
      H5Id root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
      w.attr_text(root, "@format", kFormat);
      w.attr_scalar(root, "@version", H5T_NATIVE_INT64, &kVersion);
      w.dict_body(root, data, 0);
    }
    H5Id closing = std::move(file);
  }
  if (!image.released) fail(path, "cannot finish the file: the HDF5 library kept its image");
  aw.write(image.data, superblock_end(image));
  aw.commit();
}

}  // namespace zolvix
