// FileIO: the host's tagged record format ".kvd", an HDF5 file.
//
// Layout (docs/file-formats.md): the root group is the top-level mapping and carries the
// attributes "@format" = "zolvix-kvd" and "@version" = 1. A mapping is a group (link and
// attribute creation order tracked and indexed, "@kind" = "dict", "@order" = its keys in
// order); a list is a group with "@kind" = "list" and "@length" whose items are named "0",
// "1", ...; an array is a dataset of its element type (bool as an int8 enum FALSE/TRUE);
// None, bool, int, float and text are attributes of the group that holds them (None: an
// attribute with a null dataspace). Keys are escaped into HDF5 names: '%' -> %25, '/' -> %2F,
// a leading '@' -> %40, "." -> %2E, NUL -> %00, the empty key -> "%". Reserved names start
// with '@', which no escaped key does.

#include <hdf5.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix {
namespace fileio {
namespace {

constexpr const char* kFormat = "zolvix-kvd";
constexpr std::int64_t kVersion = 1;
/// Chunks up to this size are accepted whatever the size of their dataset.
constexpr std::int64_t kMaxChunkBytes = std::int64_t(64) << 20;

/// Closes an HDF5 identifier with the matching function.
class H5Id {
 public:
  H5Id() = default;
  H5Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  H5Id& operator=(H5Id&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(close_, o.close_);
    return *this;
  }
  ~H5Id() {
    if (id_ >= 0 && close_) close_(id_);
  }
  operator hid_t() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

/// Silences HDF5's automatic error printing for this thread and collects the innermost
/// message of the error stack for our own error text.
struct H5Quiet {
  H5Quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
};

std::string h5_error() {
  std::string msg;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
        auto* m = static_cast<std::string*>(data);
        if (m->empty() && e->desc) *m = e->desc;
        return 0;
      },
      &msg);
  H5Eclear2(H5E_DEFAULT);
  return msg.empty() ? std::string("HDF5 error") : msg;
}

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

hid_t native_type(nd::DType t) {
  switch (t) {
    case nd::DType::u8: return H5T_NATIVE_UINT8;
    case nd::DType::u16: return H5T_NATIVE_UINT16;
    case nd::DType::u32: return H5T_NATIVE_UINT32;
    case nd::DType::u64: return H5T_NATIVE_UINT64;
    case nd::DType::i8: return H5T_NATIVE_INT8;
    case nd::DType::i16: return H5T_NATIVE_INT16;
    case nd::DType::i32: return H5T_NATIVE_INT32;
    case nd::DType::i64: return H5T_NATIVE_INT64;
    case nd::DType::f32: return H5T_NATIVE_FLOAT;
    case nd::DType::f64: return H5T_NATIVE_DOUBLE;
    case nd::DType::boolean: return H5T_NATIVE_INT8;
  }
  return H5T_NATIVE_UINT8;
}

/// The int8 enum {FALSE = 0, TRUE = 1} used for booleans (as other HDF5 tools write them).
H5Id bool_type() {
  H5Id t(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
  std::int8_t v = 0;
  H5Tenum_insert(t, "FALSE", &v);
  v = 1;
  H5Tenum_insert(t, "TRUE", &v);
  return t;
}

H5Id string_type(std::size_t n) {
  H5Id t(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(t, std::max<std::size_t>(n, 1));
  H5Tset_strpad(t, H5T_STR_NULLPAD);
  H5Tset_cset(t, H5T_CSET_UTF8);
  return t;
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
    hid_t type = native_type(a.dtype());
    if (a.dtype() == nd::DType::boolean) {
      btype = bool_type();
      type = btype;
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
        H5Id t = bool_type();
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
      case nd::Value::Kind::Text: return attr_text(parent, name, v.as_text());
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

class Reader {
 public:
  Reader(const QString& path, std::int64_t file_size) : path_(path), file_size_(file_size) {}

  [[noreturn]] void bad(const std::string& where, const std::string& what) {
    fail(path_, (where.empty() ? std::string() : "entry \"" + where + "\": ") + what);
  }

  bool has_attr(hid_t obj, const char* name) { return H5Aexists(obj, name) > 0; }

  std::string text_attr(hid_t obj, const char* name, const std::string& where) {
    H5Id a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
    if (!a.ok()) bad(where, std::string("missing attribute ") + name);
    const nd::Value v = attr_value(a, where);
    if (!v.is_text()) bad(where, std::string("attribute ") + name + " is not a text");
    return v.as_text();
  }

  std::vector<std::string> text_list_attr(hid_t obj, const char* name, const std::string& where) {
    H5Id a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
    if (!a.ok()) bad(where, std::string("missing attribute ") + name);
    H5Id space(H5Aget_space(a), H5Sclose);
    if (H5Sget_simple_extent_type(space) == H5S_NULL) return {};
    H5Id ftype(H5Aget_type(a), H5Tclose);
    if (H5Tget_class(ftype) != H5T_STRING || H5Sget_simple_extent_ndims(space) != 1)
      bad(where, std::string("attribute ") + name + " is not a list of texts");
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    if (n > static_cast<hsize_t>(file_size_)) bad(where, "corrupt key list");
    if (H5Tis_variable_str(ftype) <= 0) {  // fixed-length texts, as this host writes them
      const std::size_t width = H5Tget_size(ftype);
      if (width == 0 || width > static_cast<std::size_t>(file_size_) ||
          n * width > static_cast<hsize_t>(file_size_))
        bad(where, "corrupt key list");
      std::string buf(static_cast<std::size_t>(n) * width, '\0');
      if (H5Aread(a, ftype, buf.data()) < 0) bad(where, "cannot read the key list: " + h5_error());
      std::vector<std::string> out;
      for (std::size_t i = 0; i < n; ++i) {
        std::string t = buf.substr(i * width, width);
        t.resize(std::strlen(t.c_str()));
        out.push_back(std::move(t));
      }
      return out;
    }
    // The character set of the file's type: HDF5 converts no texts between character sets.
    H5Id mtype(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(mtype, H5T_VARIABLE);
    H5Tset_cset(mtype, H5Tget_cset(ftype));
    std::vector<char*> ptrs(n, nullptr);
    if (H5Aread(a, mtype, ptrs.data()) < 0) bad(where, "cannot read the key list: " + h5_error());
    std::vector<std::string> out;
    for (auto* p : ptrs) out.emplace_back(p ? p : "");
    H5Dvlen_reclaim(mtype, space, H5P_DEFAULT, ptrs.data());
    return out;
  }

  nd::Value attr_value(hid_t a, const std::string& where) {
    H5Id space(H5Aget_space(a), H5Sclose);
    const H5S_class_t sclass = H5Sget_simple_extent_type(space);
    if (sclass == H5S_NULL) return {};
    H5Id ftype(H5Aget_type(a), H5Tclose);
    const H5T_class_t tclass = H5Tget_class(ftype);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (tclass == H5T_STRING) {
      if (n != 1) bad(where, "text attributes must be scalars");
      if (H5Tis_variable_str(ftype) > 0) {
        H5Id mtype(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mtype, H5T_VARIABLE);
        H5Tset_cset(mtype, H5Tget_cset(ftype));
        char* p = nullptr;
        if (H5Aread(a, mtype, &p) < 0) bad(where, "cannot read text: " + h5_error());
        std::string s = p ? p : "";
        H5free_memory(p);
        return s;
      }
      const std::size_t size = H5Tget_size(ftype);
      if (size > static_cast<std::size_t>(file_size_)) bad(where, "corrupt text length");
      std::string s(size, '\0');
      if (H5Aread(a, ftype, s.data()) < 0) bad(where, "cannot read text: " + h5_error());
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    }
    if (sclass != H5S_SCALAR) {
      // Array-valued attributes (from other writers) become arrays.
      const int rank = H5Sget_simple_extent_ndims(space);
      if (rank < 0 || rank > 32) bad(where, "corrupt attribute shape");
      std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
      H5Sget_simple_extent_dims(space, dims.data(), nullptr);
      nd::Shape shape(dims.begin(), dims.end());
      const nd::DType dt = element_type(ftype, where);
      if (checked_bytes(path_, shape, nd::itemsize(dt)) > file_size_) bad(where, "attribute larger than the file");
      nd::Array arr(dt, shape);
      hid_t mt = native_type(dt);
      H5Id bt;
      if (dt == nd::DType::boolean) bt = bool_type(), mt = bt;
      if (arr.size() && H5Aread(a, mt, arr.raw()) < 0) bad(where, "cannot read attribute: " + h5_error());
      return arr;
    }
    const nd::DType dt = element_type(ftype, where);
    if (dt == nd::DType::boolean) {
      H5Id bt = bool_type();
      std::int8_t b = 0;
      if (H5Aread(a, bt, &b) < 0) bad(where, "cannot read bool: " + h5_error());
      return b != 0;
    }
    if (nd::is_floating(dt)) {
      double f = 0;
      if (H5Aread(a, H5T_NATIVE_DOUBLE, &f) < 0) bad(where, "cannot read number: " + h5_error());
      return f;
    }
    if (dt == nd::DType::u64) {
      std::uint64_t u = 0;
      if (H5Aread(a, H5T_NATIVE_UINT64, &u) < 0) bad(where, "cannot read number: " + h5_error());
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    std::int64_t i = 0;
    if (H5Aread(a, H5T_NATIVE_INT64, &i) < 0) bad(where, "cannot read number: " + h5_error());
    return i;
  }

  nd::DType element_type(hid_t ftype, const std::string& where) {
    const H5T_class_t c = H5Tget_class(ftype);
    const std::size_t size = H5Tget_size(ftype);
    if (c == H5T_ENUM) {
      if (H5Tget_nmembers(ftype) == 2 && size == 1) return nd::DType::boolean;
      bad(where, "unsupported enumeration type");
    }
    if (c == H5T_FLOAT) {
      if (size == 4) return nd::DType::f32;
      if (size == 8) return nd::DType::f64;
      bad(where, "unsupported float size " + std::to_string(size));
    }
    if (c == H5T_INTEGER) {
      const bool is_signed = H5Tget_sign(ftype) == H5T_SGN_2;
      switch (size) {
        case 1: return is_signed ? nd::DType::i8 : nd::DType::u8;
        case 2: return is_signed ? nd::DType::i16 : nd::DType::u16;
        case 4: return is_signed ? nd::DType::i32 : nd::DType::u32;
        case 8: return is_signed ? nd::DType::i64 : nd::DType::u64;
        default: bad(where, "unsupported integer size " + std::to_string(size));
      }
    }
    bad(where, "unsupported element type (HDF5 class " + std::to_string(static_cast<int>(c)) + ")");
  }

  nd::Array dataset(hid_t parent, const std::string& name, const std::string& where) {
    H5Id d(H5Dopen2(parent, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!d.ok()) bad(where, "cannot open dataset: " + h5_error());
    H5Id ftype(H5Dget_type(d), H5Tclose);
    const nd::DType dt = element_type(ftype, where);
    H5Id space(H5Dget_space(d), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0 || rank > 32) bad(where, "corrupt dataset shape");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    nd::Shape shape;
    for (auto x : dims) {
      if (x > static_cast<hsize_t>(std::numeric_limits<std::int64_t>::max())) bad(where, "corrupt dataset shape");
      shape.push_back(static_cast<std::int64_t>(x));
    }
    const std::int64_t nbytes = checked_bytes(path_, shape, nd::itemsize(dt));
    // The data must be in the file: uncompressed storage holds every byte, compressed
    // storage cannot expand beyond kMaxExpansion.
    const std::int64_t stored = static_cast<std::int64_t>(H5Dget_storage_size(d));
    H5Id dcpl(H5Dget_create_plist(d), H5Pclose);
    // Data kept in other files (external storage, virtual datasets) is never read.
    if (H5Pget_external_count(dcpl) > 0 || H5Pget_layout(dcpl) == H5D_VIRTUAL)
      bad(where, "the data lies in other files; this is not read");
    const bool filtered = H5Pget_nfilters(dcpl) > 0;
    if (stored > file_size_) bad(where, "truncated: the data lies past the end of the file");
    // A chunk is read whole (and a filtered one decoded whole) even when the dataset uses a
    // small part of it: chunks far larger than the data would make a small file cost
    // gigabytes. A chunk no larger than the data, or than kMaxChunkBytes, is accepted.
    if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
      hsize_t cdims[32];
      const int crank = H5Pget_chunk(dcpl, 32, cdims);
      if (crank < 0 || crank > 32) bad(where, "corrupt chunk shape");
      std::int64_t chunk_bytes = static_cast<std::int64_t>(nd::itemsize(dt));
      for (int i = 0; i < crank; ++i)
        if (cdims[i] > static_cast<hsize_t>(std::numeric_limits<std::int64_t>::max()) ||
            __builtin_mul_overflow(chunk_bytes, static_cast<std::int64_t>(cdims[i]), &chunk_bytes))
          bad(where, "corrupt chunk shape");
      if (chunk_bytes > std::max(nbytes, kMaxChunkBytes))
        bad(where, "corrupt: its chunks of " + std::to_string(chunk_bytes) + " bytes are far larger than its " +
                       std::to_string(nbytes) + " bytes of data");
    }
    if (nbytes > 0) {
      const std::int64_t limit = filtered ? stored * kMaxExpansion : stored;
      if (nbytes > limit)
        bad(where, "declares " + nd::shape_str(shape) + " " + std::string(nd::dtype_name(dt)) + " (" +
                       std::to_string(nbytes) + " bytes) but the file stores " + std::to_string(stored));
    }
    nd::Array a = uninitialised(dt, shape);
    hid_t mt = native_type(dt);
    H5Id bt;
    if (dt == nd::DType::boolean) bt = bool_type(), mt = bt;
    if (a.size() && H5Dread(d, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.raw()) < 0)
      bad(where, "cannot read data: " + h5_error());
    return a;
  }

  nd::Value group(hid_t g, const std::string& where, int depth) {
    if (depth > kMaxDepth) bad(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    std::string kind = "dict";
    if (has_attr(g, "@kind")) kind = text_attr(g, "@kind", where);
    if (kind == "list") {
      H5Id la(H5Aopen(g, "@length", H5P_DEFAULT), H5Aclose);
      if (!la.ok()) bad(where, "list without length");
      const nd::Value len = attr_value(la, where);
      if (!len.is_int() || len.as_int() < 0) bad(where, "corrupt list length");
      H5G_info_t info{};
      H5Gget_info(g, &info);
      H5O_info_t oinfo{};
      H5Oget_info2(g, &oinfo, H5O_INFO_NUM_ATTRS);
      const std::int64_t n = len.as_int();
      if (n > static_cast<std::int64_t>(info.nlinks + oinfo.num_attrs))
        bad(where, "the list declares " + std::to_string(n) + " items but holds fewer");
      nd::List l;
      l.reserve(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) l.push_back(member(g, std::to_string(i), where, depth));
      return l;
    }
    if (kind != "dict") bad(where, "unknown group kind \"" + kind + "\"");
    nd::Dict d;
    if (has_attr(g, "@order")) {
      for (const auto& key : text_list_attr(g, "@order", where)) {
        if (d.contains(key)) bad(where, "key \"" + key + "\" is listed twice");
        d.set(key, member(g, escape(key), where, depth));
      }
      return d;
    }
    // A group written by another HDF5 writer: links in creation order (or by name), then
    // attributes, skipping our reserved ones.
    std::vector<std::string> names;
    auto collect = [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
      static_cast<std::vector<std::string>*>(data)->push_back(name);
      return 0;
    };
    H5Id gcpl(H5Gget_create_plist(g), H5Pclose);
    unsigned order_flags = 0;
    H5Pget_link_creation_order(gcpl, &order_flags);
    const H5_index_t idx = (order_flags & H5P_CRT_ORDER_INDEXED) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
    if (H5Literate(g, idx, H5_ITER_INC, nullptr, collect, &names) < 0) bad(where, "cannot list the group: " + h5_error());
    for (const auto& n : names) d.set(unescape(n), member(g, n, where, depth));
    std::vector<std::string> attrs;
    auto collect_attr = [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
      if (name[0] != '@') static_cast<std::vector<std::string>*>(data)->push_back(name);
      return 0;
    };
    H5Aiterate2(g, H5_INDEX_NAME, H5_ITER_INC, nullptr, collect_attr, &attrs);
    for (const auto& n : attrs) d.set(unescape(n), member(g, n, where, depth));
    return d;
  }

  /// The member named `name` (already escaped) of group g: an attribute or a link.
  nd::Value member(hid_t g, const std::string& name, const std::string& parent, int depth) {
    const std::string where = parent.empty() ? unescape(name) : parent + "/" + unescape(name);
    if (H5Aexists(g, name.c_str()) > 0) {
      H5Id a(H5Aopen(g, name.c_str(), H5P_DEFAULT), H5Aclose);
      if (!a.ok()) bad(where, "cannot open attribute: " + h5_error());
      return attr_value(a, where);
    }
    if (H5Lexists(g, name.c_str(), H5P_DEFAULT) <= 0) bad(where, "listed but missing");
    H5L_info_t link{};
    if (H5Lget_info(g, name.c_str(), &link, H5P_DEFAULT) < 0) bad(where, "cannot inspect: " + h5_error());
    if (link.type != H5L_TYPE_HARD) bad(where, "soft and external links are not followed");
    H5O_info_t info{};
    if (H5Oget_info_by_name2(g, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
      bad(where, "cannot inspect: " + h5_error());
    // An object reached twice (a cycle, or one dataset linked many times) could make the
    // reader walk without end or allocate far more than the file holds.
    if (!objects_.insert(info.addr).second) bad(where, "the object occurs more than once (cycle or shared link)");
    if (info.type == H5O_TYPE_DATASET) return dataset(g, name, where);
    if (info.type == H5O_TYPE_GROUP) {
      H5Id sub(H5Gopen2(g, name.c_str(), H5P_DEFAULT), H5Gclose);
      if (!sub.ok()) bad(where, "cannot open group: " + h5_error());
      return group(sub, where, depth + 1);
    }
    bad(where, "unsupported HDF5 object");
  }

 private:
  QString path_;
  std::int64_t file_size_;
  std::set<haddr_t> objects_;
};

/// Size of lengths (bytes) declared by the superblock found at 0, 512, 1024, ...; 8 when
/// none is found (the library then refuses the file anyway).
std::size_t hdf5_length_size(const std::uint8_t* data, std::int64_t size) {
  static const std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (std::int64_t at = 0; at + 16 <= size; at = at ? at * 2 : 512) {
    if (std::memcmp(data + at, kSignature, 8) != 0) continue;
    const std::uint8_t version = data[at + 8];
    const std::uint8_t lengths = version < 2 ? data[at + 14] : data[at + 10];
    return lengths;
  }
  return 8;
}

}  // namespace

void check_hdf5_global_heaps(const QString& path, std::int64_t file_size) {
  if (file_size < 16) return;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) fail(path, "cannot open: " + f.errorString().toStdString());
  const std::uint8_t* data = f.map(0, file_size);
  QByteArray copy;
  if (!data) {  // files that cannot be mapped are read
    copy = f.readAll();
    if (copy.size() != file_size) fail(path, "read error");
    data = reinterpret_cast<const std::uint8_t*>(copy.constData());
  }
  const std::size_t lengths = hdf5_length_size(data, file_size);
  if (lengths != 2 && lengths != 4 && lengths != 8) return;  // refused by the library when opened
  auto length_at = [&](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < lengths; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  };
  const std::uint64_t header = 8 + lengths;      // "GCOL", version, 3 reserved, collection size
  const std::uint64_t object_header = 8 + lengths;  // index, references, 4 reserved, object size
  const std::uint8_t* end_of_file = data + file_size;
  for (const std::uint8_t* p = data; (p = static_cast<const std::uint8_t*>(
                                           memmem(p, static_cast<std::size_t>(end_of_file - p), "GCOL", 4)));
       p += 4) {
    const std::uint64_t room = static_cast<std::uint64_t>(end_of_file - p);
    if (room < header || p[4] != 1) continue;  // no collection the library would load
    const std::uint64_t size = length_at(p + 8);
    const std::string where = "the variable-length data store at byte " + std::to_string(p - data);
    if (size < header || size > room) fail(path, "corrupt: " + where + " does not fit the file");
    // Walk the objects as the library does, each must end inside the collection.
    std::uint64_t at = header;
    while (at < size) {
      if (size - at < object_header) break;  // a tail too short for an object is free space
      const std::uint16_t index = static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
      const std::uint64_t object = length_at(p + at + 8);
      if (object > size - at) fail(path, "corrupt: " + where + " holds an object larger than itself");
      const std::uint64_t need = index == 0 ? object : object_header + (object + 7) / 8 * 8;
      if (need < object_header || need > size - at)
        fail(path, "corrupt: " + where + " holds an object larger than itself");
      at += need;
    }
  }
}

}  // namespace fileio

using namespace fileio;

std::optional<nd::Dict> FileIO::read_kvd_file(const QString& path) {
  const std::int64_t fsize = existing_file_size(path);
  std::lock_guard lock(hdf5_mutex());
  H5Quiet quiet;
  const std::string local = local_path(path);
  if (H5Fis_hdf5(local.c_str()) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    fail(path, "not a .kvd file (no HDF5 signature)");
  }
  check_hdf5_global_heaps(path, fsize);
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG);
  H5Id file(H5Fopen(local.c_str(), H5F_ACC_RDONLY, fapl), H5Fclose);
  if (!file.ok()) fail(path, "cannot open the .kvd file (truncated or corrupt): " + h5_error());
  H5Id root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
  if (!root.ok()) fail(path, "cannot open the root group: " + h5_error());
  Reader r(path, fsize);
  if (H5Aexists(root, "@format") <= 0) fail(path, "not a .kvd file (no format attribute)");
  if (r.text_attr(root, "@format", "") != kFormat) fail(path, "not a .kvd file (unknown format)");
  H5Id va(H5Aopen(root, "@version", H5P_DEFAULT), H5Aclose);
  if (!va.ok()) fail(path, "the .kvd file has no version");
  const nd::Value version = r.attr_value(va, "");
  if (!version.is_int() || version.as_int() < 1 || version.as_int() > kVersion)
    fail(path, "unsupported .kvd version " + version.repr());
  nd::Value top = r.group(root, "", 0);
  if (!top.is_dict()) fail(path, "the top level of a .kvd file must be a mapping");
  return top.as_dict();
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
