// FileIO: MAT files. v5 files are written by our own element writer (fileIO_mat5.cpp) and read
// directly where their layout allows, else through matio after a walk of their elements; v7.3
// files (very large records) are written by matio with their large arrays added through HDF5,
// and read by our own HDF5 walk (fileIO_mat73.cpp).
//
// Value mapping (docs/file-formats.md): mapping <-> 1x1 struct, list <-> 1xN cell, text <->
// char row (UTF-16), int <-> 1x1 int64, float <-> 1x1 double, bool <-> 1x1 logical, None <->
// 0x0 double, array <-> numeric/logical array with the same dimensions (MATLAB sees the
// same (frames, depth, width); the data is reordered to column-major). Keys that are no valid
// MATLAB names are stored under a sanitised field name, and a hidden 2xN cell "ZOLVIX_KEYS"
// beside them lists {field name; original key} in the mapping's order.

#include <matio.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_hdf5.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix {
namespace fileio {
namespace {

constexpr const char* kKeysField = kMatKeysField;

thread_local std::string t_mat_error;

void mat_log(int level, char* message) {
  if (message && level <= 2) t_mat_error = message;  // errors and criticals
}

void init_matio_log() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("zolvix", mat_log); });
}

struct VarFree {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using VarPtr = std::unique_ptr<matvar_t, VarFree>;
struct MatClose {
  void operator()(mat_t* m) const { Mat_Close(m); }
};
using MatPtr = std::unique_ptr<mat_t, MatClose>;

bool valid_matlab_name(const std::string& s) {
  if (s.empty() || s.size() > 63 || s == kKeysField) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0])) || static_cast<unsigned char>(s[0]) > 127) return false;
  for (unsigned char c : s)
    if (c > 127 || !(std::isalnum(c) || c == '_')) return false;
  return true;
}

/// A MAT logical array is stored as bytes, and any nonzero byte is true (other programs write
/// bytes other than 1); a bool array must hold 0 and 1 only. `a` owns its contiguous buffer.
void normalise_logical(nd::Array& a) {
  if (a.dtype() != nd::DType::boolean) return;
  auto* p = static_cast<unsigned char*>(a.raw());
  const std::size_t n = a.nbytes();
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] != 0;
}

}  // namespace

std::vector<std::string> mat_field_names(const std::vector<std::string>& keys, bool& renamed) {
  renamed = false;
  std::set<std::string> used;
  for (const auto& k : keys)
    if (valid_matlab_name(k)) used.insert(k);
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (valid_matlab_name(k)) {
      out.push_back(k);
      continue;
    }
    renamed = true;
    std::string base;
    for (unsigned char c : k) base += (c < 128 && (std::isalnum(c) || c == '_')) ? static_cast<char>(c) : '_';
    if (base.empty() || !std::isalpha(static_cast<unsigned char>(base[0]))) base = "x" + base;
    base = base.substr(0, 55);
    std::string cand = base;
    for (int n = 1; used.count(cand) || cand == kKeysField; ++n) cand = base + "_" + std::to_string(n);
    used.insert(cand);
    out.push_back(cand);
  }
  return out;
}


nd::Value mat_scalar(const nd::Array& one) {
  const nd::DType dt = one.dtype();
  if (dt == nd::DType::boolean) return one.get_i64(0) != 0;
  if (nd::is_floating(dt)) return one.get_f64(0);
  if (dt == nd::DType::u64 && one.data<std::uint64_t>()[0] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return one.get_f64(0);
  return one.get_i64(0);
}

nd::Dict mat_members(const std::vector<std::string>& fields,
                     const std::vector<std::pair<std::string, std::string>>& keys, const std::string& where,
                     const std::function<nd::Value(std::size_t, const std::string&)>& read) {
  const auto join = [&](const std::string& key) { return where.empty() ? key : where + "." + key; };
  nd::Dict d;
  std::vector<bool> used(fields.size(), false);
  if (!keys.empty()) {
    // Each entry of the key table takes the first field of its name not taken yet: the fields
    // of each name in file order, found by name (a search through all fields per entry was
    // quadratic in a struct's keys).
    struct Named {
      std::vector<std::size_t> at;
      std::size_t next = 0;
    };
    std::unordered_map<std::string_view, Named> by_name;
    for (std::size_t j = 0; j < fields.size(); ++j) by_name[fields[j]].at.push_back(j);
    for (const auto& [fname, key] : keys) {
      const auto it = by_name.find(fname);
      if (it == by_name.end() || it->second.next == it->second.at.size()) continue;
      const std::size_t j = it->second.at[it->second.next++];
      used[j] = true;
      d.set(key, read(j, join(key)));
    }
  }
  for (std::size_t j = 0; j < fields.size(); ++j)
    if (!used[j]) d.set(fields[j], read(j, join(fields[j])));
  return d;
}

const char* matlab_class(nd::DType dt) {
  switch (dt) {
    case nd::DType::u8: return "uint8";
    case nd::DType::u16: return "uint16";
    case nd::DType::u32: return "uint32";
    case nd::DType::u64: return "uint64";
    case nd::DType::i8: return "int8";
    case nd::DType::i16: return "int16";
    case nd::DType::i32: return "int32";
    case nd::DType::i64: return "int64";
    case nd::DType::f32: return "single";
    case nd::DType::f64: return "double";
    case nd::DType::boolean: return "logical";
  }
  return "double";
}

std::optional<std::string> value_outside_class(const nd::Array& stored, nd::DType cls) {
  if (cls == nd::DType::f64 || cls == stored.dtype()) return std::nullopt;
  // The class's range: integers from lo to hi (logical in bytes), single up to its largest value.
  std::int64_t lo = 0;
  std::uint64_t hi = 0;
  switch (cls) {
    case nd::DType::i8: lo = INT8_MIN, hi = INT8_MAX; break;
    case nd::DType::u8: case nd::DType::boolean: hi = UINT8_MAX; break;
    case nd::DType::i16: lo = INT16_MIN, hi = INT16_MAX; break;
    case nd::DType::u16: hi = UINT16_MAX; break;
    case nd::DType::i32: lo = INT32_MIN, hi = INT32_MAX; break;
    case nd::DType::u32: hi = UINT32_MAX; break;
    case nd::DType::i64: lo = INT64_MIN, hi = INT64_MAX; break;
    case nd::DType::u64: hi = UINT64_MAX; break;
    default: break;
  }
  std::optional<std::string> found;
  nd::dispatch(stored.dtype(), [&](auto tag) {
    using S = typename decltype(tag)::type;
    const S* p = stored.data<S>();
    const std::int64_t n = stored.size();
    for (std::int64_t i = 0; i < n && !found; ++i) {
      const S v = p[i];
      bool fits = true;
      if constexpr (std::is_same_v<S, bool>) {
        fits = true;
      } else if constexpr (std::is_floating_point_v<S>) {
        const double d = static_cast<double>(v);
        if (cls == nd::DType::f32) {
          fits = !std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max();
        } else {
          // 2^63 and 2^64 are exact doubles; the other bounds are exact too.
          const double above = cls == nd::DType::i64 ? 9223372036854775808.0
                               : cls == nd::DType::u64 ? 18446744073709551616.0
                                                       : static_cast<double>(hi) + 1.0;
          fits = std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(lo) && d < above;
        }
        if (!fits) found = nd::Value(d).repr();
      } else {
        if (cls != nd::DType::f32) {
          if constexpr (std::is_signed_v<S>)
            fits = static_cast<std::int64_t>(v) >= lo && (v < 0 || static_cast<std::uint64_t>(v) <= hi);
          else
            fits = static_cast<std::uint64_t>(v) <= hi;
        }
        if (!fits) found = std::to_string(v);
      }
    }
  });
  return found;
}

namespace {

class MatWriter {
 public:
  explicit MatWriter(const QString& path) : path_(path) {}

  matvar_t* text(const char* name, const std::string& s) {
    const QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    size_t dims[2] = {q.isEmpty() ? size_t(0) : size_t(1), static_cast<size_t>(q.size())};
    keep_.emplace_back(q.size() * 2 + 2);
    std::memcpy(keep_.back().data(), q.utf16(), static_cast<std::size_t>(q.size()) * 2);
    return Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT16, 2, dims, keep_.back().data(), MAT_F_DONT_COPY_DATA);
  }

  /// `where`: the HDF5 path the array will have, empty when it is not known (inside a cell).
  matvar_t* array(const char* name, const nd::Array& a, const std::string& where) {
    static const std::pair<matio_classes, matio_types> kinds[] = {
        {MAT_C_UINT8, MAT_T_UINT8},   {MAT_C_UINT16, MAT_T_UINT16}, {MAT_C_UINT32, MAT_T_UINT32},
        {MAT_C_UINT64, MAT_T_UINT64}, {MAT_C_INT8, MAT_T_INT8},     {MAT_C_INT16, MAT_T_INT16},
        {MAT_C_INT32, MAT_T_INT32},   {MAT_C_INT64, MAT_T_INT64},   {MAT_C_SINGLE, MAT_T_SINGLE},
        {MAT_C_DOUBLE, MAT_T_DOUBLE}, {MAT_C_UINT8, MAT_T_UINT8}};
    const auto [cls, typ] = kinds[static_cast<int>(a.dtype())];
    std::vector<size_t> dims;
    if (a.ndim() == 0) dims = {1, 1};
    else if (a.ndim() == 1) dims = {1, static_cast<size_t>(a.dim(0))};
    else for (auto d : a.shape()) dims.push_back(static_cast<size_t>(d));
    // A large array gets a one-element placeholder of its class; its dataset is written
    // afterwards a run of planes at a time (write_mat73_arrays), without a reordered copy.
    if (!where.empty() && a.nbytes() >= kLargeArray) {
      large_.emplace_back(where, a);
      const std::vector<size_t> one{1, 1};
      nd::Array zero(a.dtype(), {1});
      arrays_.push_back(zero);
      return Mat_VarCreate(name, cls, typ, 2, const_cast<size_t*>(one.data()), zero.raw(),
                           MAT_F_DONT_COPY_DATA | (a.dtype() == nd::DType::boolean ? MAT_F_LOGICAL : 0));
    }
    // Column-major data: the array with its axes reversed, in row-major order.
    nd::Array cm = reverse_axes(a);
    arrays_.push_back(cm);
    return Mat_VarCreate(name, cls, typ, static_cast<int>(dims.size()), dims.data(), cm.size() ? cm.raw() : nullptr,
                         MAT_F_DONT_COPY_DATA | (a.dtype() == nd::DType::boolean ? MAT_F_LOGICAL : 0));
  }

  matvar_t* value(const char* name, const nd::Value& v, int depth, const std::string& where) {
    if (depth > kMaxDepth) fail(path_, "the record is nested deeper than " + std::to_string(kMaxDepth));
    switch (v.kind()) {
      case nd::Value::Kind::None: {
        size_t dims[2] = {0, 0};
        return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, nullptr, 0);
      }
      case nd::Value::Kind::Bool: {
        size_t dims[2] = {1, 1};
        std::uint8_t b = v.as_bool() ? 1 : 0;
        return Mat_VarCreate(name, MAT_C_UINT8, MAT_T_UINT8, 2, dims, &b, MAT_F_LOGICAL);
      }
      case nd::Value::Kind::Int: {
        size_t dims[2] = {1, 1};
        std::int64_t i = v.as_int();
        return Mat_VarCreate(name, MAT_C_INT64, MAT_T_INT64, 2, dims, &i, 0);
      }
      case nd::Value::Kind::Float: {
        size_t dims[2] = {1, 1};
        double f = v.as_float();
        return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &f, 0);
      }
      case nd::Value::Kind::Text: return text(name, std::string(v.as_text()));
      case nd::Value::Kind::Array: {
        if (!v.as_array().valid()) fail(path_, "an invalid array cannot be written");
        return array(name, v.as_array(), where);
      }
      case nd::Value::Kind::List: {
        const auto& l = v.as_list();
        size_t dims[2] = {1, l.size()};
        matvar_t* cell = Mat_VarCreate(name, MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0);
        if (!cell) fail(path_, "cannot create a cell array");
        VarPtr guard(cell);
        for (std::size_t i = 0; i < l.size(); ++i) {
          matvar_t* e = value(nullptr, l[i], depth + 1, "");
          if (!e) fail(path_, "cannot store a list item");
          Mat_VarSetCell(cell, static_cast<int>(i), e);
        }
        return guard.release();
      }
      case nd::Value::Kind::Dict: return structure(name, v.as_dict(), depth, where);
    }
    return nullptr;
  }

  matvar_t* structure(const char* name, const nd::Dict& d, int depth, const std::string& where) {
    const auto keys = d.keys();
    bool renamed = false;
    auto fields = mat_field_names(keys, renamed);
    std::vector<const char*> fptr;
    for (const auto& f : fields) fptr.push_back(f.c_str());
    if (renamed) fptr.push_back(kKeysField);
    size_t dims[2] = {1, 1};
    matvar_t* s = Mat_VarCreateStruct(name, 2, dims, fptr.empty() ? nullptr : fptr.data(),
                                      static_cast<unsigned>(fptr.size()));
    if (!s) fail(path_, "cannot create a structure");
    VarPtr guard(s);
    std::size_t i = 0;
    for (const auto& [k, e] : d) {
      matvar_t* f = value(nullptr, e, depth + 1, where.empty() ? where : where + "/" + fields[i]);
      if (!f) fail(path_, "cannot store entry \"" + k + "\"");
      Mat_VarSetStructFieldByIndex(s, i++, 0, f);
    }
    if (renamed) Mat_VarSetStructFieldByIndex(s, i, 0, key_table(nullptr, fields, keys));
    return guard.release();
  }

  matvar_t* key_table(const char* name, const std::vector<std::string>& fields,
                      const std::vector<std::string>& keys) {
    size_t dims[2] = {2, fields.size()};
    matvar_t* cell = Mat_VarCreate(name, MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Mat_VarSetCell(cell, static_cast<int>(2 * i), text(nullptr, fields[i]));
      Mat_VarSetCell(cell, static_cast<int>(2 * i + 1), text(nullptr, keys[i]));
    }
    return cell;
  }

  /// The large arrays and their HDF5 paths.
  const std::vector<std::pair<std::string, nd::Array>>& large() const { return large_; }

 private:
  static constexpr std::size_t kLargeArray = std::size_t(1) << 20;
  QString path_;
  std::vector<std::vector<char>> keep_;  // text data handed to matio without copies
  std::vector<nd::Array> arrays_;        // column-major array data handed to matio
  std::vector<std::pair<std::string, nd::Array>> large_;
};

// ---- reading ---------------------------------------------------------------------------------

nd::DType dtype_of_class(matio_classes c, bool& ok) {
  ok = true;
  switch (c) {
    case MAT_C_DOUBLE: return nd::DType::f64;
    case MAT_C_SINGLE: return nd::DType::f32;
    case MAT_C_INT8: return nd::DType::i8;
    case MAT_C_UINT8: return nd::DType::u8;
    case MAT_C_INT16: return nd::DType::i16;
    case MAT_C_UINT16: return nd::DType::u16;
    case MAT_C_INT32: return nd::DType::i32;
    case MAT_C_UINT32: return nd::DType::u32;
    case MAT_C_INT64: return nd::DType::i64;
    case MAT_C_UINT64: return nd::DType::u64;
    default: ok = false; return nd::DType::u8;
  }
}

std::int64_t numel(const matvar_t* v) {
  std::int64_t n = 1;
  for (int i = 0; i < v->rank; ++i)
    if (__builtin_mul_overflow(n, static_cast<std::int64_t>(v->dims[i]), &n)) return -1;
  return n;
}

/// Bytes a variable declares (from its header), recursing into structs and cells whose
/// member headers are present; -1 when the count overflows.
std::int64_t declared_bytes(const matvar_t* v, int depth = 0) {
  if (!v || depth > kMaxDepth) return 0;
  const std::int64_t n = numel(v);
  if (n < 0 || v->rank < 0 || v->rank > 32) return -1;
  if (v->class_type == MAT_C_STRUCT || v->class_type == MAT_C_CELL) {
    std::int64_t total = n * static_cast<std::int64_t>(sizeof(void*));
    if (v->data) {
      const std::int64_t members =
          v->class_type == MAT_C_CELL ? n : n * static_cast<std::int64_t>(Mat_VarGetNumberOfFields(const_cast<matvar_t*>(v)));
      auto** m = static_cast<matvar_t**>(v->data);
      for (std::int64_t i = 0; i < members; ++i) {
        const std::int64_t b = declared_bytes(m[i], depth + 1);
        if (b < 0 || __builtin_add_overflow(total, b, &total)) return -1;
      }
    }
    return total;
  }
  std::int64_t size = static_cast<std::int64_t>(Mat_SizeOfClass(v->class_type));
  if (size == 0) size = 1;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(n, size * (v->isComplex ? 2 : 1), &bytes)) return -1;
  return bytes;
}

/// Inflates raw deflate data in[0, n) into out[0, cap) (out nullptr: into `scratch`, counted
/// only), adding the output to `adler` when it is given. The size of the output, or -1 unless the data is one
/// whole piece: it ends the stream when `last`, else it ends on a block boundary (as a sync
/// flush leaves it); -1 also when the output exceeds `cap`.
std::int64_t inflate_piece(const unsigned char* in, std::size_t n, bool last, unsigned char* out, std::size_t cap,
                           uLong* adler, std::vector<unsigned char>& scratch) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(n);
  std::size_t total = 0;
  int rc = Z_OK, state = 0;
  while (true) {
    unsigned char* dst = out ? out + total : scratch.data();
    const std::size_t room = out ? cap - total : scratch.size();
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
    const uInt before = z.avail_out, in_before = z.avail_in;
    // Stopping at the end of each block tells whether the data ends on a block boundary.
    rc = inflate(&z, Z_BLOCK);
    const std::size_t produced = before - z.avail_out;
    if (adler) *adler = mat_adler32(static_cast<std::uint32_t>(*adler), dst, produced);
    total += produced;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) || total > cap) break;
    if (produced == 0 && z.avail_in == in_before) break;  // no progress: input used up, or no room left
    state = z.data_type;  // a call without progress does not tell where it stands
  }
  const bool whole = z.avail_in == 0 && total <= cap &&
                     (last ? rc == Z_STREAM_END : (rc == Z_OK || rc == Z_BUF_ERROR) && (state & 128) != 0);
  inflateEnd(&z);
  return whole ? static_cast<std::int64_t>(total) : -1;
}

/// The bytes of one top-level v5 element in order: straight from the file, or inflated from
/// its compressed stream. Inflating checks what matio does not: matio ignores the checksum and
/// returns damaged values as if they were read, and fills a stream that stops early with zeros.
///
/// A stream made of pieces that were compressed apart (our writer makes them: each ends with a
/// sync flush and refers to nothing before it) is inflated by several threads, a batch of
/// pieces at a time, once a first pass has found every piece whole and the checksum right.
class ElementBytes {
 public:
  /// `fsize`: the size of the file when its read began, which the element [start, start +
  /// size) lies in.
  ElementBytes(const QString& path, QFile& f, std::int64_t fsize, std::int64_t start, std::int64_t size, bool compressed,
               int index)
      : path_(path), f_(f), fsize_(fsize), left_(size), compressed_(compressed), what_("variable " + std::to_string(index)) {
    if (!f_.seek(start)) fail_read(path_, f_, fsize_, start, size);
    if (compressed_) {
      if (size >= kMinPieces && size <= kMaxPiecesInput && find_pieces(size)) return;
      std::vector<unsigned char>().swap(zbuf_);
      if (!f_.seek(start)) fail_read(path_, f_, fsize_, start, size);
      if (inflateInit(&z_) != Z_OK) fail(path_, "cannot start decompression");
      z_open_ = true;
      in_.resize(1 << 16);
      out_.resize(1 << 18);
    }
  }
  ~ElementBytes() {
    if (z_open_) inflateEnd(&z_);
  }
  ElementBytes(const ElementBytes&) = delete;
  ElementBytes& operator=(const ElementBytes&) = delete;

  std::int64_t position() const { return pos_; }
  bool compressed() const { return compressed_; }

  /// The next n bytes into dst (nullptr: skipped); false when the element ends first.
  bool take(void* dst, std::int64_t n) {
    auto* d = static_cast<char*>(dst);
    if (!compressed_) {
      if (n > left_) return false;
      const qint64 at = f_.pos();
      if (d) {
        if (f_.read(d, n) != n) fail_read(path_, f_, fsize_, at, n);
      } else if (!f_.seek(at + n)) {
        fail_read(path_, f_, fsize_, at, n);
      }
      left_ -= n;
      pos_ += n;
      return true;
    }
    while (n > 0) {
      if (have_ == used_ && !refill(n)) return false;
      const std::int64_t k = std::min<std::int64_t>(n, static_cast<std::int64_t>(have_ - used_));
      if (d) {
        std::memcpy(d, out_.data() + used_, static_cast<std::size_t>(k));
        d += k;
      }
      used_ += static_cast<std::size_t>(k);
      n -= k;
      pos_ += k;
    }
    return true;
  }

  /// The next n bytes of data stored as it is, read by read(fd, offset) (the open file and
  /// where they start in it; it gives 0, or as read_reversed does the errno of a read that
  /// failed or kReadEnded) instead of through the stream. False when the element ends first.
  template <class Read>
  bool take_at(std::int64_t n, Read&& read) {
    if (compressed_) throw std::logic_error("take_at: compressed data");
    if (n > left_) return false;
    const qint64 at = f_.pos();
    if (f_.handle() < 0) fail(path_, "read error: the file has no descriptor");
    if (const int r = read(f_.handle(), static_cast<std::int64_t>(at)); r != 0)
      fail_read(path_, f_.handle(), fsize_, at, n, r > 0 ? r : 0);
    if (!f_.seek(at + n)) fail_read(path_, f_, fsize_, at, n);
    left_ -= n;
    pos_ += n;
    return true;
  }

  /// Whether the stream is read by pieces, which take_parts hands on from several threads.
  bool by_pieces() const { return by_pieces_; }

  /// The next n bytes, handed to sink(at, data, len) in parts (`at` counts from the first of
  /// the n bytes), not in order: the whole pieces among them are inflated by several threads,
  /// each into a buffer of its own, and handed on from there, so that sink runs on several
  /// threads at once. False when the element ends first.
  template <class Sink>
  bool take_parts(std::int64_t n, Sink&& sink) {
    if (!by_pieces_) return false;
    std::int64_t at = 0;
    while (at < n) {
      if (have_ > used_) {  // the rest of a piece inflated before
        const std::int64_t k = std::min<std::int64_t>(n - at, static_cast<std::int64_t>(have_ - used_));
        sink(at, out_.data() + used_, k);
        used_ += static_cast<std::size_t>(k);
        pos_ += k;
        at += k;
        continue;
      }
      std::size_t end = next_;
      std::int64_t total = 0;
      std::vector<std::int64_t> starts;
      while (end < pieces_.size() && total + pieces_[end].out <= n - at) {
        starts.push_back(at + total);
        total += pieces_[end++].out;
      }
      if (end == next_) {  // a piece that reaches past the n bytes: through out_
        if (!refill_pieces(n - at)) return false;
        continue;
      }
      const int threads = std::max(1, nd::max_threads());
      if (part_bufs_.size() < static_cast<std::size_t>(threads)) part_bufs_.resize(static_cast<std::size_t>(threads));
      std::atomic<bool> ok{true};
      const std::size_t first = next_;
      nd::parallel_for(static_cast<std::int64_t>(end - first), 1, threads, [&](std::int64_t b, std::int64_t e, int slot) {
        auto& buf = part_bufs_[static_cast<std::size_t>(slot)];
        for (std::int64_t i = b; i < e && ok; ++i) {
          const Piece& p = pieces_[first + static_cast<std::size_t>(i)];
          buf.resize(static_cast<std::size_t>(std::max<std::int64_t>(p.out, 1)));
          std::vector<unsigned char> none;  // the checksum was checked in the first pass
          if (inflate_piece(zbuf_.data() + p.begin, p.end - p.begin, first + static_cast<std::size_t>(i) + 1 == pieces_.size(),
                            buf.data(), buf.size(), nullptr, none) != p.out) {
            ok = false;
            return;
          }
          sink(starts[static_cast<std::size_t>(i)], buf.data(), p.out);
        }
      });
      if (!ok) fail(path_, "corrupt: the compressed data of " + what_ + " is damaged");
      next_ = end;
      pos_ += total;
      at += total;
    }
    return true;
  }

  /// Inflates what is left, so that a damaged or cut-off stream is an error.
  void finish() {
    if (!compressed_ || by_pieces_) return;  // pieces were checked whole before any was served
    while (refill(std::numeric_limits<std::int64_t>::max())) used_ = have_;
    if (!ended_) fail(path_, "truncated or corrupt: the compressed data of " + what_ + " ends early");
  }

 private:
  static constexpr std::int64_t kMinPieces = std::int64_t(1) << 16;
  static constexpr std::int64_t kMaxPiecesInput = std::int64_t(256) << 20;
  static constexpr std::int64_t kMaxPieceOutput = std::int64_t(16) << 20;
  struct Piece {
    std::size_t begin = 0, end = 0;  // in zbuf_
    std::int64_t out = 0;            // bytes it inflates to
    uLong adler = 0;
  };

  /// Reads the compressed stream and checks whether it is made of whole pieces (split after
  /// each sync-flush marker 00 00 FF FF) whose output matches the checksum at its end.
  bool find_pieces(std::int64_t size) {
    zbuf_.resize(static_cast<std::size_t>(size));
    const qint64 at = f_.pos();
    if (f_.read(reinterpret_cast<char*>(zbuf_.data()), size) != size) fail_read(path_, f_, fsize_, at, size);
    const unsigned char* z = zbuf_.data();
    const std::size_t n = zbuf_.size(), body_end = n - 4;
    // A zlib header without a preset dictionary.
    if ((z[0] & 0x0F) != 8 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20)) return false;
    std::vector<Piece> pieces{Piece{2, 0}};
    for (std::size_t i = 2; i + 4 < body_end; ++i)
      if (z[i] == 0 && z[i + 1] == 0 && z[i + 2] == 0xFF && z[i + 3] == 0xFF) {
        pieces.back().end = i + 4;
        pieces.push_back(Piece{i + 4, 0});
      }
    pieces.back().end = body_end;
    if (pieces.size() < 2) return false;
    std::atomic<bool> whole{true};
    const int threads = std::max(1, nd::max_threads());
    std::vector<std::vector<unsigned char>> scratch(static_cast<std::size_t>(threads));
    nd::parallel_for(static_cast<std::int64_t>(pieces.size()), 1, threads, [&](std::int64_t b, std::int64_t e, int slot) {
      auto& buf = scratch[static_cast<std::size_t>(slot)];
      buf.resize(1 << 18);
      for (std::int64_t i = b; i < e && whole; ++i) {
        Piece& p = pieces[static_cast<std::size_t>(i)];
        p.adler = adler32(0, nullptr, 0);
        p.out = inflate_piece(z + p.begin, p.end - p.begin, i + 1 == static_cast<std::int64_t>(pieces.size()), nullptr,
                              kMaxPieceOutput, &p.adler, buf);
        if (p.out < 0) whole = false;
      }
    });
    if (!whole) return false;
    uLong adler = adler32(0, nullptr, 0);
    for (const Piece& p : pieces) adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.out));
    const uLong stored = (uLong(z[body_end]) << 24) | (uLong(z[body_end + 1]) << 16) | (uLong(z[body_end + 2]) << 8) | z[body_end + 3];
    if (adler != stored) return false;
    pieces_ = std::move(pieces);
    by_pieces_ = true;
    return true;
  }

  /// The next batch of pieces, inflated by several threads into out_.
  bool refill_pieces(std::int64_t wanted) {
    have_ = used_ = 0;
    while (have_ == 0 && next_ < pieces_.size()) {
      const int threads = std::max(1, nd::max_threads());
      std::size_t end = next_, total = 0;
      while (end < pieces_.size() &&
             (end == next_ || (end - next_ < static_cast<std::size_t>(threads) && static_cast<std::int64_t>(total) < wanted &&
                               total + static_cast<std::size_t>(pieces_[end].out) <= (std::size_t(8) << 20))))
        total += static_cast<std::size_t>(pieces_[end++].out);
      out_.resize(total);
      std::vector<std::size_t> at(end - next_ + 1, 0);
      for (std::size_t i = next_; i < end; ++i) at[i - next_ + 1] = at[i - next_] + static_cast<std::size_t>(pieces_[i].out);
      std::atomic<bool> ok{true};
      std::vector<unsigned char> unused;
      nd::parallel_for(static_cast<std::int64_t>(end - next_), 1, threads, [&](std::int64_t b, std::int64_t e, int) {
        for (std::int64_t i = b; i < e; ++i) {
          const Piece& p = pieces_[next_ + static_cast<std::size_t>(i)];
          std::vector<unsigned char> none;  // the checksum was checked in the first pass
          if (inflate_piece(zbuf_.data() + p.begin, p.end - p.begin, next_ + i + 1 == pieces_.size(),
                            out_.data() + at[static_cast<std::size_t>(i)], static_cast<std::size_t>(p.out), nullptr,
                            none) != p.out)
            ok = false;
        }
      });
      if (!ok) fail(path_, "corrupt: the compressed data of " + what_ + " is damaged");
      next_ = end;
      have_ = total;
    }
    return have_ > 0;
  }

  /// `wanted`: the bytes the caller needs at least; pieces beyond them are left for later
  /// (take_parts places them straight from the threads).
  bool refill(std::int64_t wanted) {
    if (by_pieces_) return refill_pieces(wanted);
    if (ended_) return false;
    have_ = used_ = 0;
    while (have_ == 0) {
      if (z_.avail_in == 0 && left_ > 0) {
        const qint64 at = f_.pos();
        const std::int64_t want = std::min<std::int64_t>(left_, static_cast<std::int64_t>(in_.size()));
        const qint64 got = f_.read(reinterpret_cast<char*>(in_.data()), want);
        if (got <= 0) fail_read(path_, f_, fsize_, at, want);
        left_ -= got;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        fail(path_, "corrupt: the compressed data of " + what_ + " is damaged" +
                        (z_.msg ? std::string(" (") + z_.msg + ")" : std::string()));
      have_ = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // All input given and nothing came out: inflate has nothing more to give.
      if (have_ == 0 && z_.avail_in == 0 && left_ == 0) break;
    }
    return have_ > 0;
  }

  const QString& path_;
  QFile& f_;
  std::int64_t fsize_;  // the size of the file when its read began
  std::int64_t left_;  // bytes of the element still in the file
  std::int64_t pos_ = 0;
  bool compressed_;
  std::string what_;
  z_stream z_{};
  bool z_open_ = false, ended_ = false;
  std::vector<unsigned char> in_, out_;
  std::size_t have_ = 0, used_ = 0;
  std::vector<unsigned char> zbuf_;  // the whole compressed stream, when it is read by pieces
  std::vector<Piece> pieces_;
  bool by_pieces_ = false;
  std::size_t next_ = 0;  // the next piece to inflate
  std::vector<std::vector<unsigned char>> part_bufs_;  // take_parts: one buffer per thread
};

/// The tags and data of the elements inside one top-level v5 variable, read in order.
class V5Elements {
 public:
  V5Elements(ElementBytes& in, bool swap) : in_(in), swap_(swap) {}
  virtual ~V5Elements() = default;

 protected:
  struct Tag {
    std::uint32_t type = 0;
    std::int64_t bytes = 0;
    bool small = false;  // 1..4 data bytes packed into the tag itself
  };

  [[noreturn]] virtual void bad(const std::string& what) = 0;
  [[noreturn]] void truncated() {
    bad("its data ends early (truncated or corrupt)");
    __builtin_unreachable();
  }

  std::uint32_t word(std::uint32_t w) const { return swap_ ? __builtin_bswap32(w) : w; }

  static std::int64_t type_size(std::uint32_t type) {
    switch (type) {
      case 1: case 2: case 16: return 1;  // int8, uint8, utf8
      case 3: case 4: case 17: return 2;  // int16, uint16, utf16
      case 5: case 6: case 7: case 18: return 4;  // int32, uint32, single, utf32
      case 9: case 12: case 13: return 8;  // double, int64, uint64
      default: return 0;
    }
  }

  /// The element type of a numeric array of v5 class `cls` (6 double .. 15 uint64) and the
  /// data type MATLAB stores it in; nothing for the other classes.
  static std::optional<std::pair<nd::DType, std::uint32_t>> numeric_class(unsigned cls) {
    static const std::pair<nd::DType, std::uint32_t> kClasses[] = {
        {nd::DType::f64, 9},  {nd::DType::f32, 7}, {nd::DType::i8, 1},   {nd::DType::u8, 2}, {nd::DType::i16, 3},
        {nd::DType::u16, 4}, {nd::DType::i32, 5}, {nd::DType::u32, 6}, {nd::DType::i64, 12}, {nd::DType::u64, 13}};
    if (cls < 6 || cls > 15) return std::nullopt;
    return kClasses[cls - 6];
  }

  /// The element type of numeric data type `type`; nothing for the others (texts, matrices).
  static std::optional<nd::DType> stored_dtype(std::uint32_t type) {
    switch (type) {
      case 1: return nd::DType::i8;
      case 2: return nd::DType::u8;
      case 3: return nd::DType::i16;
      case 4: return nd::DType::u16;
      case 5: return nd::DType::i32;
      case 6: return nd::DType::u32;
      case 7: return nd::DType::f32;
      case 9: return nd::DType::f64;
      case 12: return nd::DType::i64;
      case 13: return nd::DType::u64;
      default: return std::nullopt;
    }
  }

  /// Bytes of one element of an array of v5 class `cls` as it is held once read: the numeric
  /// classes their width, characters a UTF-16 unit, cells, structs and objects a member each.
  /// A sparse array stores only its nonzero values, whatever its dimensions: 1.
  static std::size_t class_bytes(unsigned cls) {
    switch (cls) {
      case 5: case 8: case 9: return 1;  // sparse, int8, uint8
      case 4: case 10: case 11: return 2;  // char, int16, uint16
      case 7: case 12: case 13: return 4;  // single, int32, uint32
      default: return 8;  // double, int64, uint64; cells, structs and objects hold a pointer each
    }
  }

  /// The number of elements that the `n` dimensions at `d` (as stored) declare for an array of
  /// class `cls`. Lengths that no array can have (negative, or whose non-zero lengths times the
  /// element size exceed a byte count, also beside a length of 0) are a FileIOError.
  std::int64_t element_count(const QString& path, unsigned cls, const std::int32_t* d, std::int64_t n,
                             std::vector<std::int64_t>* dims = nullptr) const {
    nd::Shape shape;
    for (std::int64_t i = 0; i < n; ++i) shape.push_back(static_cast<std::int32_t>(word(static_cast<std::uint32_t>(d[i]))));
    const std::size_t item = class_bytes(cls);
    const std::int64_t count = checked_bytes(path, shape, item) / static_cast<std::int64_t>(item);
    if (dims) dims->assign(shape.begin(), shape.end());
    return count;
  }

  Tag tag(std::int64_t end) {
    if (in_.position() + 8 > end) bad("corrupt element sizes");
    std::uint32_t w[2];
    if (!in_.take(w, 8)) truncated();
    Tag t;
    const std::uint32_t first = word(w[0]);
    if (first >> 16) {  // small data element: size in the upper half, data in the second word
      t.type = first & 0xFFFF;
      t.bytes = first >> 16;
      t.small = true;
      if (t.bytes > 4) bad("corrupt element sizes");
      small_data_ = w[1];
    } else {
      t.type = first;
      t.bytes = word(w[1]);
    }
    return t;
  }

  /// The padded length of an element's data.
  static std::int64_t padded(const Tag& t) { return t.small ? 0 : (t.bytes + 7) / 8 * 8; }

  void data(const Tag& t, void* dst, std::int64_t end) {
    if (t.small) {
      std::memcpy(dst, &small_data_, static_cast<std::size_t>(t.bytes));
      return;
    }
    if (in_.position() + padded(t) > end) bad("corrupt element sizes");
    if (!in_.take(dst, t.bytes) || !in_.take(nullptr, padded(t) - t.bytes)) truncated();
  }

  void skip(const Tag& t, std::int64_t end) {
    if (in_.position() + padded(t) > end) bad("corrupt element sizes");
    if (!in_.take(nullptr, padded(t))) truncated();
  }

  ElementBytes& in_;
  bool swap_;
  std::uint32_t small_data_ = 0;
};

/// Walks the element tree of one top-level v5 variable before matio reads it: nesting deeper
/// than kMaxDepth is refused (matio reads nested cells and structs by recursion, and a file
/// nested many thousand levels deep overflowed the stack), and so is a numeric or character
/// array whose data holds fewer values than its dimensions declare (matio pads those with
/// zeros).
class V5Scan : public V5Elements {
 public:
  V5Scan(const QString& path, ElementBytes& in, bool swap, int index)
      : V5Elements(in, swap), path_(path), index_(index) {}

  /// The matrix element whose data is `size` bytes long, at the given nesting level.
  void matrix(std::int64_t size, int depth) {
    if (size == 0) return;  // an empty cell or field
    if (depth > kMaxDepth) bad("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::int64_t end = in_.position() + size;
    const Tag flags_tag = tag(end);
    if (flags_tag.type != 6 || flags_tag.bytes != 8) bad("corrupt array flags");
    std::uint32_t flags[2];
    data(flags_tag, flags, end);
    const unsigned cls = word(flags[0]) & 0xFF;
    const bool complex = (word(flags[0]) & 0x0800) != 0;
    const bool logical = (word(flags[0]) & 0x0200) != 0;
    const Tag dims_tag = tag(end);
    if (dims_tag.type != 5 || dims_tag.bytes % 4 != 0 || dims_tag.bytes > 32 * 4) bad("corrupt dimensions");
    std::int32_t dims[32];
    data(dims_tag, dims, end);
    const std::int64_t numel = element_count(path_, cls, dims, dims_tag.bytes / 4);
    const Tag name_tag = tag(end);
    std::string name(static_cast<std::size_t>(std::min<std::int64_t>(name_tag.bytes, 64)), '\0');
    if (name_tag.bytes <= 64) data(name_tag, name.data(), end);
    else skip(name_tag, end);
    if (depth == 0) name_ = name;
    switch (cls) {
      case 1:  // cell
        while (in_.position() < end) matrix(member(end), depth + 1);
        break;
      case 3:  // object: its class name, then the fields as in a struct
        skip(tag(end), end);
        [[fallthrough]];
      case 2: {  // struct
        skip(tag(end), end);  // the field name length
        skip(tag(end), end);  // the field names
        while (in_.position() < end) matrix(member(end), depth + 1);
        break;
      }
      case 4:
      case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: {
        // Character and numeric arrays: the real part, then the imaginary part when complex.
        for (int part = 0; part < (complex ? 2 : 1); ++part) {
          if (numel == 0 && in_.position() >= end) break;
          const Tag t = tag(end);
          const std::int64_t width = type_size(t.type);
          if (width == 0) bad("unknown data type " + std::to_string(t.type));
          if (t.bytes / width < numel)
            bad("declares " + std::to_string(numel) + " values, more than the file can hold (its data holds " +
                std::to_string(t.bytes / width) + "; truncated or corrupt)");
          values(t, cls, logical, end);
        }
        break;
      }
      default: break;  // sparse arrays and others: matio refuses or skips them
    }
    if (in_.position() > end) bad("corrupt element sizes");
    if (!in_.take(nullptr, end - in_.position())) truncated();
  }

  /// The data element `t` of a numeric or character array of class `cls`: passed over when
  /// numbers are stored in their class's own type, else read and every value checked against
  /// the class. matio converts them with plain casts, undefined for a value outside an integer
  /// class (300.5 and -1 in a uint8 array came back as 44 and 255) and cutting fractions off.
  void values(const Tag& t, unsigned cls, bool logical, std::int64_t end) {
    const auto own = numeric_class(cls);
    if (!own || t.type == own->second) {
      skip(t, end);
      return;
    }
    const nd::DType cls_dt = logical ? nd::DType::boolean : own->first;
    const auto stored = stored_dtype(t.type);
    if (!stored)
      bad(std::string("its ") + matlab_class(cls_dt) + " values are stored as data type " + std::to_string(t.type) +
          ", which holds no numbers");
    const std::int64_t item = static_cast<std::int64_t>(nd::itemsize(*stored));
    const auto check = [&](nd::Array& chunk) {
      if (swap_ && item > 1) {
        auto* b = static_cast<unsigned char*>(chunk.raw());
        for (std::int64_t i = 0; i < chunk.size(); ++i) std::reverse(b + i * item, b + (i + 1) * item);
      }
      if (const auto v = value_outside_class(chunk, cls_dt))
        bad("the value " + *v + ", stored as " + matlab_class(*stored) + ", does not fit its class " +
            matlab_class(cls_dt));
    };
    const std::int64_t count = t.bytes / item;
    if (t.small) {
      nd::Array chunk(*stored, {count});
      std::memcpy(chunk.raw(), &small_data_, static_cast<std::size_t>(count * item));
      check(chunk);
      return;
    }
    if (in_.position() + padded(t) > end) bad("corrupt element sizes");
    constexpr std::int64_t kChunk = 1 << 16;
    for (std::int64_t done = 0; done < count;) {
      nd::Array chunk(*stored, {std::min(kChunk, count - done)});
      if (!in_.take(chunk.raw(), chunk.size() * item)) truncated();
      check(chunk);
      done += chunk.size();
    }
    if (!in_.take(nullptr, padded(t) - count * item)) truncated();
  }

  /// The next element of a cell or struct, which must be a matrix; its size.
  std::int64_t member(std::int64_t end) {
    const Tag t = tag(end);
    if (t.type != 14) bad("a cell or struct member is no array (corrupt file)");
    if (t.small) bad("corrupt element sizes");
    return t.bytes;
  }

  /// The tag of an element that starts the variable (type and size, no padding consumed).
  std::pair<std::uint32_t, std::uint32_t> first_tag() {
    std::uint32_t w[2];
    if (!in_.take(w, 8)) truncated();
    return {word(w[0]), word(w[1])};
  }

 private:
  [[noreturn]] void bad(const std::string& what) override {
    fail(path_, "variable " + (name_.empty() ? std::to_string(index_) : "\"" + name_ + "\"") + ": " + what);
  }

  const QString& path_;
  int index_;
  std::string name_;
};

/// Walks the top-level elements of a v5 file: each must end inside the file, and each variable
/// must pass V5Scan (compressed ones are inflated for it). Gives the number of elements.
int check_v5_elements(const OpenedFile& file, bool swap) {
  const QString& path = file.path();
  const std::int64_t fsize = file.size();
  QFile f;
  file.open(f);
  std::int64_t pos = 128;
  int index = 0;
  while (pos + 8 <= fsize) {
    std::uint32_t tag[2];
    if (!f.seek(pos) || f.read(reinterpret_cast<char*>(tag), 8) != 8) fail_read(path, f, fsize, pos, 8);
    if (swap) {
      tag[0] = __builtin_bswap32(tag[0]);
      tag[1] = __builtin_bswap32(tag[1]);
    }
    std::int64_t len = tag[1];
    if (tag[0] != 15) len = (len + 7) / 8 * 8;  // uncompressed elements are padded to 8 bytes
    if (pos + 8 + static_cast<std::int64_t>(tag[1]) > fsize)
      fail(path, "truncated: variable " + std::to_string(index + 1) + " needs " + std::to_string(tag[1]) +
                     " bytes, the file ends after " + std::to_string(fsize - pos - 8));
    if (tag[0] == 15 || tag[0] == 14) {
      ElementBytes in(path, f, fsize, pos + 8, tag[1], tag[0] == 15, index + 1);
      V5Scan scan(path, in, swap, index + 1);
      if (tag[0] == 14) {
        scan.matrix(tag[1], 0);
      } else {
        const auto [type, size] = scan.first_tag();
        if (type == 14) scan.matrix(size, 0);
        in.finish();
      }
    }
    pos += 8 + len;
    ++index;
  }
  return index;
}

/// Where the direct reader leaves a file to the general path.
struct NotDirect {};

/// Reads the variables of a little-endian v5 file straight into our values: array data goes
/// from the file (or from its inflated stream) a block of planes at a time into the reordered
/// array, with no copy in between. It takes the layouts that our writer makes and that are
/// common elsewhere (numeric, logical and character rows, cells, 1x1 structs); at anything
/// else, and at any doubt about the file, it gives up (NotDirect) and the general path reads
/// the file with its own checks and messages.
class V5Direct : public V5Elements {
 public:
  V5Direct(ElementBytes& in, const QString& path) : V5Elements(in, false), path_(path) {}

  struct Header {
    unsigned cls = 0;
    bool logical = false, complex = false;
    std::vector<std::int64_t> dims;
    std::int64_t numel = 1;
    std::string name;
    std::int64_t end = 0;  // where the matrix element ends in the stream
  };

  /// The start of a matrix element whose data is `size` bytes long.
  Header header(std::int64_t size) {
    Header h;
    h.end = in_.position() + size;
    const Tag ft = tag(h.end);
    if (ft.type != 6 || ft.bytes != 8) bad("");
    std::uint32_t flags[2];
    data(ft, flags, h.end);
    h.cls = flags[0] & 0xFF;
    h.logical = (flags[0] & 0x200) != 0;
    h.complex = (flags[0] & 0x800) != 0;
    const Tag dt = tag(h.end);
    if (dt.type != 5 || dt.bytes % 4 != 0 || dt.bytes < 8 || dt.bytes > 32 * 4) bad("");
    std::int32_t d[32];
    data(dt, d, h.end);
    h.numel = element_count(path_, h.cls, d, dt.bytes / 4, &h.dims);
    const Tag nt = tag(h.end);
    if (nt.type != 1 || nt.bytes > 64) bad("");
    h.name.resize(static_cast<std::size_t>(nt.bytes));
    data(nt, h.name.data(), h.end);
    return h;
  }

  nd::Value value(const Header& h, int depth) {
    if (depth > kMaxDepth || h.complex) bad("");
    nd::Value v;
    switch (h.cls) {
      case 1: v = cell(h, depth); break;
      case 2: v = structure(h, depth); break;
      case 4: v = chars(h); break;
      default: v = numeric(h); break;
    }
    end(h);
    return v;
  }

  /// The {field name, original key} pairs of a key table (a 2xN cell of texts).
  std::vector<std::pair<std::string, std::string>> key_table(const Header& h, int depth) {
    if (h.cls != 1 || h.complex || h.dims.size() != 2 || h.dims[0] != 2) bad("");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::int64_t i = 0; i < h.dims[1]; ++i) {
      const nd::Value f = member(h, depth + 1), k = member(h, depth + 1);
      if (!f.is_text() || !k.is_text()) bad("");
      pairs.emplace_back(f.as_text(), k.as_text());
    }
    end(h);
    return pairs;
  }

 private:
  [[noreturn]] void bad(const std::string&) override { throw NotDirect{}; }

  void end(const Header& h) {
    if (in_.position() > h.end || !in_.take(nullptr, h.end - in_.position())) bad("");
  }

  /// The next element of a cell or struct, which must be a matrix.
  nd::Value member(const Header& outer, int depth) {
    const Tag t = tag(outer.end);
    // A member ends inside its parent: every size below is then bounded by the variable's.
    if (t.type != 14 || t.small || t.bytes == 0 || in_.position() + t.bytes > outer.end) bad("");
    return value(header(t.bytes), depth);
  }

  nd::Value cell(const Header& h, int depth) {
    std::vector<nd::Value> items;
    for (std::int64_t i = 0; i < h.numel; ++i) items.push_back(member(h, depth + 1));
    nd::List l;
    if (!(h.dims.size() == 2 && h.dims[0] > 1 && h.dims[1] > 1)) {
      for (auto& v : items) l.push_back(std::move(v));
      return l;
    }
    // A cell matrix: a list of its rows (the elements are stored column by column).
    const std::int64_t rows = h.dims[0], cols = h.dims[1];
    for (std::int64_t r = 0; r < rows; ++r) {
      nd::List row;
      for (std::int64_t c = 0; c < cols; ++c) row.push_back(std::move(items[static_cast<std::size_t>(r + rows * c)]));
      l.push_back(std::move(row));
    }
    return l;
  }

  nd::Value structure(const Header& h, int depth) {
    if (h.numel != 1) bad("");
    const Tag lt = tag(h.end);
    if (lt.type != 5 || lt.bytes != 4) bad("");
    std::int32_t width = 0;
    data(lt, &width, h.end);
    const Tag nt = tag(h.end);
    if (width <= 0 || width > 4096 || nt.type != 1 || nt.bytes % width != 0 || in_.position() + padded(nt) > h.end) bad("");
    std::string all(static_cast<std::size_t>(nt.bytes), '\0');
    data(nt, all.data(), h.end);
    std::vector<std::string> fields;
    std::vector<nd::Value> values;
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::int64_t i = 0; i < nt.bytes / width; ++i) {
      const char* at = all.data() + i * width;
      const std::string name(at, strnlen(at, static_cast<std::size_t>(width)));
      const Tag t = tag(h.end);
      if (t.type != 14 || t.small || t.bytes == 0 || in_.position() + t.bytes > h.end) bad("");
      const Header m = header(t.bytes);
      if (name == kMatKeysField) {
        keys = key_table(m, depth + 1);
        continue;
      }
      fields.push_back(name);
      values.push_back(value(m, depth + 1));
    }
    return mat_members(fields, keys, "", [&](std::size_t j, const std::string&) { return std::move(values[j]); });
  }

  nd::Value chars(const Header& h) {
    if (h.dims.size() != 2 || h.dims[0] > 1) bad("");  // character matrices: the general path
    if (in_.position() >= h.end) return std::string();
    const Tag t = tag(h.end);
    if ((t.type != 4 && t.type != 17) || t.bytes != h.numel * 2 || in_.position() + padded(t) > h.end) bad("");
    std::vector<char16_t> units(static_cast<std::size_t>(h.numel) + 1);
    data(t, units.data(), h.end);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(h.numel)).toStdString();
  }

  nd::Value numeric(const Header& h) {
    const auto own = numeric_class(h.cls);
    if (!own) bad("");
    auto [dt, type] = *own;
    if (h.logical) {
      if (dt != nd::DType::u8) bad("");
      dt = nd::DType::boolean;
    }
    const nd::Shape shape(h.dims.begin(), h.dims.end());
    const std::int64_t bytes = checked_bytes(path_, shape, nd::itemsize(dt));
    if (h.numel == 0 && h.dims.size() == 2 && h.dims[0] == 0 && h.dims[1] == 0 && h.cls == 6 && !h.logical) {
      if (in_.position() < h.end && tag(h.end).bytes != 0) bad("");
      return {};
    }
    if (h.numel == 0) {
      if (in_.position() < h.end && tag(h.end).bytes != 0) bad("");
      return nd::Array(dt, shape);
    }
    const Tag t = tag(h.end);
    if (t.type != type || t.bytes != bytes || in_.position() + padded(t) > h.end) bad("");
    if (h.dims.size() == 2 && h.numel == 1) {  // MATLAB scalars
      nd::Array one(dt, {1});
      data(t, one.raw(), h.end);
      normalise_logical(one);
      return mat_scalar(one);
    }
    if (t.small) {
      nd::Array cm(dt, nd::Shape(shape.rbegin(), shape.rend()));
      data(t, cm.raw(), h.end);
      normalise_logical(cm);
      return reverse_axes(cm);
    }
    const ReversedLayout l = reversed_layout(shape, nd::itemsize(dt));
    if (l.kind == ReversedLayout::Kind::general) {
      nd::Array cm = nd::Array::uninitialized(dt, nd::Shape(shape.rbegin(), shape.rend()));
      if (!in_.take(cm.raw(), bytes)) truncated();
      normalise_logical(cm);
      return reverse_axes(cm);
    }
    if (!in_.compressed()) {
      // Stored as it is: read and reordered a run of planes at a time on several threads.
      nd::Array out = nd::Array::uninitialized(dt, shape);
      if (!in_.take_at(bytes, [&](int fd, std::int64_t at) { return read_reversed(fd, at, l, out.raw()); })) truncated();
      normalise_logical(out);
      return out;
    }
    if (l.kind == ReversedLayout::Kind::same) {
      nd::Array out = nd::Array::uninitialized(dt, shape);
      if (!in_.take(out.raw(), bytes)) truncated();
      normalise_logical(out);
      return out;
    }
    // Compressed arrays are mostly label maps, mostly zeros: into a zero-filled array (fresh
    // pages, no pass of its own), only the nonzero blocks are written.
    const bool zeroed = in_.compressed();
    nd::Array out = zeroed ? nd::Array::zeros(dt, shape) : nd::Array::uninitialized(dt, shape);
    // Pieces of a compressed stream: inflated by several threads, each piece placed straight
    // from the thread's own buffer.
    if (in_.by_pieces()) {
      if (!in_.take_parts(bytes, [&](std::int64_t at, const unsigned char* p, std::int64_t n) {
            scatter_reversed_bytes(l, p, out.raw(), at, n, zeroed);
          }))
        truncated();
      normalise_logical(out);
      return out;
    }
    // A block of whole planes of the column-major order at a time.
    constexpr std::int64_t kBlock = std::int64_t(4) << 20;
    const std::int64_t plane = l.A * l.B * static_cast<std::int64_t>(l.item);
    const std::int64_t per = std::max<std::int64_t>(1, kBlock / plane);
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<std::size_t>(std::min(per, l.C) * plane)]);
    for (std::int64_t c0 = 0; c0 < l.C; c0 += per) {
      const std::int64_t c1 = std::min(l.C, c0 + per);
      if (!in_.take(block.get(), (c1 - c0) * plane)) truncated();
      scatter_reversed(l, block.get(), out.raw(), c0, c1, /*parallel=*/true, zeroed);
    }
    normalise_logical(out);
    return out;
  }

  const QString& path_;
};

/// The variables of a little-endian v5 file through V5Direct; nothing when the file needs the
/// general path.
std::optional<nd::Dict> read_v5_direct(const OpenedFile& file) {
  const QString& path = file.path();
  const std::int64_t fsize = file.size();
  QFile f;
  file.open(f);
  std::vector<std::string> fields;
  std::vector<nd::Value> values;
  std::vector<std::pair<std::string, std::string>> keys;
  std::set<std::string> seen;
  std::int64_t pos = 128;
  int index = 0;
  // What the compressed variables inflate to, all of which are kept: past the memory there is,
  // the general path refuses the file naming the variables.
  const std::int64_t memory = memory_available();
  std::int64_t inflated = 0;
  try {
    while (pos < fsize) {
      std::uint32_t tag[2];
      if (pos + 8 > fsize) return std::nullopt;
      if (!f.seek(pos) || f.read(reinterpret_cast<char*>(tag), 8) != 8) fail_read(path, f, fsize, pos, 8);
      const bool compressed = tag[0] == 15;
      if ((tag[0] != 14 && !compressed) || pos + 8 + static_cast<std::int64_t>(tag[1]) > fsize) return std::nullopt;
      ElementBytes in(path, f, fsize, pos + 8, tag[1], compressed, ++index);
      V5Direct r(in, path);
      std::int64_t size = tag[1];
      if (compressed) {
        std::uint32_t inner[2];
        if (!in.take(inner, 8) || inner[0] != 14) return std::nullopt;
        size = inner[1];
        // Inflated data cannot be larger than this; a larger claim is no genuine file.
        if (size > static_cast<std::int64_t>(tag[1]) * kMaxExpansion) return std::nullopt;
        inflated += size;
        if (inflated > memory) return std::nullopt;
      }
      const V5Direct::Header h = r.header(size);
      if (!seen.insert(h.name).second) return std::nullopt;
      if (h.name == kMatKeysField) {
        keys = r.key_table(h, 0);
      } else {
        fields.push_back(h.name);
        values.push_back(r.value(h, 0));
      }
      if (compressed) in.finish();
      pos += 8 + (compressed ? tag[1] : (static_cast<std::int64_t>(tag[1]) + 7) / 8 * 8);
    }
  } catch (const NotDirect&) {
    return std::nullopt;
  }
  if (pos != fsize) return std::nullopt;
  return mat_members(fields, keys, "", [&](std::size_t j, const std::string&) { return std::move(values[j]); });
}

enum class MatKind { v5_little, v5_big, v73 };

/// The 128-byte header of a v5 file, or that of a v7.3 file whose HDF5 part follows at byte
/// 512 (or a later power of two): anything else is refused before matio sees it, since matio
/// would try it as a v4 file and trust the sizes it reads there.
MatKind check_mat_header(const OpenedFile& file) {
  const QString& path = file.path();
  const std::int64_t fsize = file.size();
  if (fsize < 128) fail(path, "not a MAT file (too short for a MAT header)");
  QFile f;
  file.open(f);
  unsigned char h[128];
  if (f.read(reinterpret_cast<char*>(h), 128) != 128) fail_read(path, f, fsize, 0, 128);
  const bool little = h[126] == 'I' && h[127] == 'M', big = h[126] == 'M' && h[127] == 'I';
  if (!little && !big) fail(path, "not a MAT file (no v5 or v7.3 header)");
  const unsigned version = little ? h[124] | (h[125] << 8) : (h[124] << 8) | h[125];
  if (version == 0x0100) return big ? MatKind::v5_big : MatKind::v5_little;
  if (version != 0x0200) fail(path, "not a MAT file (unsupported version " + std::to_string(version) + ")");
  static const char kHdf5[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  for (std::int64_t at = 512; at + 8 <= fsize; at *= 2) {
    char sig[8];
    if (!f.seek(at) || f.read(sig, 8) != 8) fail_read(path, f, fsize, at, 8);
    if (std::memcmp(sig, kHdf5, 8) == 0) return MatKind::v73;
  }
  fail(path, "not a MAT file (a v7.3 header without HDF5 data)");
}

class MatReader {
 public:
  explicit MatReader(const QString& path) : path_(path) {}

  [[noreturn]] void bad(const std::string& where, const std::string& what) {
    fail(path_, "variable \"" + where + "\": " + what);
  }

  std::string text(const matvar_t* v, const std::string& where) {
    if (!v->data || v->nbytes == 0) return {};
    const std::int64_t n = numel(v);
    if (v->rank != 2) bad(where, "multi-dimensional character arrays are not supported");
    const std::int64_t rows = static_cast<std::int64_t>(v->dims[0]);
    if (rows > 1) bad(where, "character matrices with several rows are not supported");
    if (v->data_size == 2 || v->data_type == MAT_T_UINT16 || v->data_type == MAT_T_UTF16) {
      const auto* p = static_cast<const char16_t*>(v->data);
      return QString::fromUtf16(p, static_cast<qsizetype>(std::min<std::int64_t>(n, static_cast<std::int64_t>(v->nbytes / 2)))).toStdString();
    }
    if (v->data_size == 4 || v->data_type == MAT_T_UTF32) {
      const auto* p = static_cast<const char32_t*>(v->data);
      return QString::fromUcs4(p, static_cast<qsizetype>(v->nbytes / 4)).toStdString();
    }
    return std::string(static_cast<const char*>(v->data), v->nbytes);
  }

  /// A char matrix (several rows, as older MATLAB code writes lists of names): one text per
  /// row, trailing blanks kept.
  nd::Value char_rows(const matvar_t* v, const std::string& where) {
    const std::int64_t rows = static_cast<std::int64_t>(v->dims[0]), cols = static_cast<std::int64_t>(v->dims[1]);
    const std::int64_t width = v->data_size > 0 ? v->data_size : 1;
    if (!v->data || static_cast<std::int64_t>(v->nbytes) < checked_bytes(path_, {rows, cols}, static_cast<std::size_t>(width)))
      bad(where, "holds less data than its dimensions declare (truncated or corrupt)");
    nd::List out;
    for (std::int64_t r = 0; r < rows; ++r) {
      QString line;
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::int64_t i = r + rows * c;
        const char16_t ch = width == 2 ? static_cast<const char16_t*>(v->data)[i]
                                       : static_cast<char16_t>(static_cast<const unsigned char*>(v->data)[i]);
        line += QChar(ch);
      }
      out.push_back(line.toStdString());
    }
    return out;
  }

  nd::Value value(matvar_t* v, const std::string& where, int depth) {
    if (!v) bad(where, "missing member (corrupt file)");
    if (depth > kMaxDepth) bad(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::int64_t n = numel(v);
    if (n < 0) bad(where, "corrupt dimensions");
    switch (v->class_type) {
      case MAT_C_CHAR:
        if (v->rank == 2 && v->dims[0] > 1) return char_rows(v, where);
        return text(v, where);
      case MAT_C_CELL: {
        nd::List l;
        const bool matrix = v->rank == 2 && v->dims[0] > 1 && v->dims[1] > 1;
        if (n > 0 && !v->data) bad(where, "cell array without data (corrupt file)");
        if (!matrix) {
          for (std::int64_t i = 0; i < n; ++i)
            l.push_back(value(Mat_VarGetCell(v, static_cast<int>(i)), where + "{" + std::to_string(i + 1) + "}", depth + 1));
          return l;
        }
        const std::int64_t rows = static_cast<std::int64_t>(v->dims[0]), cols = n / rows;
        for (std::int64_t r = 0; r < rows; ++r) {
          nd::List row;
          for (std::int64_t c = 0; c < cols; ++c)
            row.push_back(value(Mat_VarGetCell(v, static_cast<int>(r + rows * c)), where + "{...}", depth + 1));
          l.push_back(std::move(row));
        }
        return l;
      }
      case MAT_C_STRUCT: {
        if (n == 1) return structure(v, 0, where, depth);
        nd::List l;
        for (std::int64_t i = 0; i < n; ++i) l.push_back(structure(v, i, where + "(" + std::to_string(i + 1) + ")", depth));
        return l;
      }
      case MAT_C_SPARSE: bad(where, "sparse arrays are not supported");
      default: break;
    }
    bool ok = false;
    nd::DType dt = dtype_of_class(v->class_type, ok);
    if (!ok) bad(where, "unsupported MATLAB class " + std::to_string(static_cast<int>(v->class_type)));
    if (v->isComplex) bad(where, "complex data is not supported");
    if (v->isLogical) dt = nd::DType::boolean;
    if (n == 0 && v->rank == 2 && v->dims[0] == 0 && v->dims[1] == 0 && v->class_type == MAT_C_DOUBLE) return {};
    // Column-major dims (d0..dk) = row-major data of the reversed shape; transposed back below.
    nd::Shape reversed;
    for (int i = v->rank - 1; i >= 0; --i) reversed.push_back(static_cast<std::int64_t>(v->dims[i]));
    const std::int64_t bytes = checked_bytes(path_, reversed, nd::itemsize(dt));
    if (n > 0 && (!v->data || static_cast<std::int64_t>(v->nbytes) < bytes))
      bad(where, "holds less data than its dimensions declare (truncated or corrupt)");
    if (v->rank == 2 && n == 1) {  // MATLAB scalars
      nd::Array one(dt, {1});
      std::memcpy(one.raw(), v->data, nd::itemsize(dt));
      normalise_logical(one);
      return mat_scalar(one);
    }
    nd::Array cm(dt, reversed);
    if (bytes) std::memcpy(cm.raw(), v->data, static_cast<std::size_t>(bytes));
    normalise_logical(cm);
    return reverse_axes(cm);
  }

  nd::Dict structure(matvar_t* v, std::int64_t elem, const std::string& where, int depth) {
    const unsigned nf = Mat_VarGetNumberOfFields(v);
    char* const* names = Mat_VarGetStructFieldnames(v);
    std::vector<std::pair<std::string, matvar_t*>> fields;
    matvar_t* keys = nullptr;
    for (unsigned f = 0; f < nf; ++f) {
      const std::string fname = names && names[f] ? names[f] : "";
      matvar_t* m = Mat_VarGetStructFieldByIndex(v, f, static_cast<size_t>(elem));
      if (fname == kKeysField) keys = m;
      else fields.emplace_back(fname, m);
    }
    return members(fields, keys, where, depth);
  }

  nd::Dict members(const std::vector<std::pair<std::string, matvar_t*>>& fields, matvar_t* keys,
                   const std::string& where, int depth) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (keys && keys->class_type == MAT_C_CELL && keys->rank == 2 && keys->dims[0] == 2) {
      const std::int64_t n = static_cast<std::int64_t>(keys->dims[1]);
      for (std::int64_t i = 0; i < n; ++i) {
        matvar_t* f = Mat_VarGetCell(keys, static_cast<int>(2 * i));
        matvar_t* k = Mat_VarGetCell(keys, static_cast<int>(2 * i + 1));
        if (!f || !k || f->class_type != MAT_C_CHAR || k->class_type != MAT_C_CHAR)
          bad(where, "corrupt key table " + std::string(kKeysField));
        pairs.emplace_back(text(f, where), text(k, where));
      }
    }
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.first);
    return mat_members(names, pairs, where, [&](std::size_t j, const std::string& w) {
      return value(fields[j].second, w, depth + 1);
    });
  }

 private:
  QString path_;
};

}  // namespace
}  // namespace fileio

using namespace fileio;

std::optional<nd::Dict> FileIO::read_mat_file(const QString& path) {
  // Every read below is of the file opened here, whatever is renamed over the path meanwhile.
  const OpenedFile file(path);
  const std::int64_t fsize = file.size();
  // v7.3 files are HDF5 files, read by our own walk: matio trusts what it finds there (sizes,
  // indices into the store of variable-length data, padding of the class names).
  const MatKind kind = check_mat_header(file);
  if (kind == MatKind::v73) return read_mat73_file(file);
  if (kind == MatKind::v5_little) {
    // Our own files and the common layouts are read directly; whatever that reader leaves or
    // doubts is read by the general path, which gives the reasons.
    try {
      if (auto direct = read_v5_direct(file)) return direct;
    } catch (const ReadFailure&) {
      throw;  // the file could not be read, whatever reads it
    } catch (const FileIOError&) {
    }
  }
  init_matio_log();
  std::lock_guard lock(hdf5_mutex());  // matio opens a file that became v7.3 meanwhile with HDF5
  t_mat_error.clear();
  const ReadWatch watch(file);
  MatPtr mat(Mat_Open(file.same_file().c_str(), MAT_ACC_RDONLY));
  if (!mat) fail(path, "not a MAT file (wrong header)" + (t_mat_error.empty() ? "" : ": " + t_mat_error));
  if (Mat_GetVersion(mat.get()) != MAT_FT_MAT5) fail(path, "not a MAT file (only v5 and v7.3 files are read)");
  check_v5_elements(file, kind == MatKind::v5_big);
  // First the headers: names and declared sizes, before any data is read.
  const std::int64_t memory = memory_available();
  // Every variable is read and kept: what the compressed ones declare must fit in memory
  // together, not only each alone.
  std::int64_t compressed_bytes = 0;
  int compressed_count = 0;
  std::vector<std::string> names;
  while (true) {
    VarPtr info(Mat_VarReadNextInfo(mat.get()));
    if (!info) break;
    const std::string name = info->name ? info->name : "";
    const std::int64_t declared = declared_bytes(info.get());
    const bool compressed = info->compression == MAT_COMPRESSION_ZLIB;
    // Values may be stored in a smaller type than their class (doubles that are small integers
    // as uint8): uncompressed data holds at least a byte for each 8 declared. Compressed data
    // has no such bound (8 x deflate's 1032:1 already passes any fixed ratio); it must fit in
    // memory.
    if (declared < 0 || (!compressed && declared > fsize * 8))
      fail(path, "variable \"" + name + "\" declares " +
                     (declared < 0 ? std::string("an impossible size") : std::to_string(declared) + " bytes") +
                     ", more than the file can hold (truncated or corrupt)");
    if (compressed) {
      if (__builtin_add_overflow(compressed_bytes, declared, &compressed_bytes))
        compressed_bytes = std::numeric_limits<std::int64_t>::max();
      check_memory_for(path,
                       "variable \"" + name + "\"" +
                           (compressed_count == 0 ? std::string()
                                                  : " and the " + std::to_string(compressed_count) +
                                                        " compressed variables before it"),
                       compressed_bytes, memory);
      ++compressed_count;
    }
    names.push_back(name);
    if (names.size() > 100000) fail(path, "too many variables (corrupt file)");
  }
  if (!t_mat_error.empty()) fail(path, "corrupt MAT file: " + t_mat_error);
  Mat_Rewind(mat.get());
  MatReader reader(path);
  std::vector<VarPtr> vars;
  std::vector<std::pair<std::string, matvar_t*>> fields;
  matvar_t* keys = nullptr;
  // The variables in file order, each read where the walk above is: a read by name searched the
  // file from its start every time (a file of 5,000 variables took minutes). A name that
  // occurs again stands for its first variable, as that search found it.
  std::unordered_map<std::string, matvar_t*> first_of_name;
  // matio reads with the C library's streams: a file cut while they read it shows as a
  // variable that ends early or as zeros where the file ended.
  for (const auto& name : names) {
    t_mat_error.clear();
    if (const auto first = first_of_name.find(name); first != first_of_name.end()) {
      VarPtr skipped(Mat_VarReadNextInfo(mat.get()));
      if (!skipped) watch.check();
      if (!skipped) fail(path, "cannot read variable \"" + name + "\" (truncated or corrupt)");
      if (name != kKeysField) fields.emplace_back(name, first->second);
      continue;
    }
    VarPtr v(Mat_VarReadNext(mat.get()));
    if (!v || !t_mat_error.empty()) watch.check();
    if (!v) fail(path, "cannot read variable \"" + name + "\" (truncated or corrupt)" +
                           (t_mat_error.empty() ? "" : ": " + t_mat_error));
    if (!t_mat_error.empty()) fail(path, "variable \"" + name + "\": " + t_mat_error);
    if ((v->name ? v->name : "") != name) fail(path, "variable \"" + name + "\" moved while the file was read");
    first_of_name.emplace(name, v.get());
    if (name == kKeysField) keys = v.get();
    else fields.emplace_back(name, v.get());
    vars.push_back(std::move(v));
  }
  watch.check();
  return reader.members(fields, keys, "", 0);
}

void FileIO::write_mat_file(const QString& path, const nd::Dict& data) {
  write_mat_file_as(path, data, MatVersion::automatic);
}

namespace fileio {

namespace {

/// Before the file may replace the target it is walked like a file being read (every element
/// must end inside it, and every variable must inflate completely, checksum included, and hold
/// whole elements) and its variables are counted. The walk inflates the pieces of large
/// variables on several threads; matio's own walk would inflate them all once more on one.
void verify_written_v5(const QString& path, AtomicWriter& aw, std::size_t variables) {
  std::string problem;
  try {
    // Written in our own byte order.
    const auto found = static_cast<std::size_t>(check_v5_elements(OpenedFile(aw.temp()), /*swap=*/false));
    if (found != variables)
      problem = std::to_string(found) + " of " + std::to_string(variables) + " variables were written";
  } catch (const FileIOError& e) {
    problem = e.problem();
  }
  if (problem.empty()) return;
  // The system's reason: more bytes at the end of the file fail the same way (a full disk, a
  // file size limit).
  const std::vector<char> probe(std::size_t(64) << 10);
  const int err = ::lseek(aw.fd(), 0, SEEK_END) < 0 ? errno : aw.try_write(probe.data(), static_cast<std::int64_t>(probe.size()));
  fail(path, "cannot write: " + (err ? errno_text(err) : "the file came out incomplete (" + problem + ")"));
}

/// A v7.3 file is only begun when the file size limit and the free space of the folder leave
/// room for `bytes`: a save that cannot fit fails before it writes. Quotas and I/O errors are
/// not seen here; they fail the writes, which H5DiskFile reports and closes cleanly.
void check_room(const QString& path, const AtomicWriter& aw, std::int64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(limit.rlim_cur))
    fail(path, "cannot write: " + errno_text(EFBIG));
  struct statvfs fs {};
  if (::fstatvfs(aw.fd(), &fs) == 0 &&
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < static_cast<std::uint64_t>(bytes))
    fail(path, "cannot write: " + errno_text(ENOSPC));
}

/// Bytes of array data in a value, counted to the nesting depth the writers accept.
std::size_t array_bytes(const nd::Value& v, int depth = 0) {
  if (depth > kMaxDepth) return 0;
  if (v.is_array()) return v.as_array().valid() ? v.as_array().nbytes() : 0;
  std::size_t n = 0;
  if (v.is_list())
    for (const auto& e : v.as_list()) n += array_bytes(e, depth + 1);
  else if (v.is_dict())
    for (const auto& [k, e] : v.as_dict()) n += array_bytes(e, depth + 1);
  return n;
}

/// v7.3 through matio: every variable is built first, so a value that cannot be stored fails
/// before the file exists.
void write_mat73(const QString& path, const nd::Dict& data, std::size_t total) {
  init_matio_log();
  t_mat_error.clear();
  MatWriter w(path);
  const auto keys = data.keys();
  bool renamed = false;
  const auto names = mat_field_names(keys, renamed);
  std::vector<VarPtr> vars;
  std::size_t i = 0;
  for (const auto& [k, v] : data) {
    matvar_t* var = w.value(names[i].c_str(), v, 0, "/" + names[i]);
    ++i;
    if (!var) fail(path, "cannot store \"" + k + "\"" + (t_mat_error.empty() ? "" : ": " + t_mat_error));
    vars.emplace_back(var);
  }
  if (renamed) vars.emplace_back(w.key_table(kKeysField, names, keys));
  AtomicWriter aw(path);
  std::lock_guard lock(hdf5_mutex());
  H5Quiet quiet;  // matio's HDF5 calls print nothing either
  // Deflate expands incompressible data by far less than 1/64; HDF5's own records are small.
  check_room(path, aw, static_cast<std::int64_t>(total + total / 64 + (std::size_t(256) << 10)));
  // The empty file is ours, so that matio's creation (which closes the file it has just
  // made) never meets the disk; matio adds the variables to it, and every close of the file
  // goes through H5DiskFile.
  create_mat73_file(path, aw);
  {
    mat_t* mat = Mat_Open(aw.temp_local().c_str(), MAT_ACC_RDWR);
    H5DiskFile disk(path, aw, [&] {
      const bool ok = !mat || Mat_Close(mat) == 0;
      mat = nullptr;
      return ok;
    });
    if (!mat) disk.failed("cannot open the MAT file" + (t_mat_error.empty() ? "" : ": " + t_mat_error));
    for (auto& v : vars)
      if (Mat_VarWrite(mat, v.get(), MAT_COMPRESSION_ZLIB) != 0)
        disk.failed(std::string("cannot write variable \"") + (v->name ? v->name : "") + "\"" +
                    (t_mat_error.empty() ? "" : ": " + t_mat_error));
    disk.finish();
  }
  write_mat73_arrays(path, aw, w.large());
  aw.commit();
}

}  // namespace

void write_mat_file_as(const QString& path, const nd::Dict& data, MatVersion version) {
  // v5 variables are limited to 2 GB; larger records go to v7.3 (HDF5).
  const std::size_t total = array_bytes(nd::Value(data));
  const bool v73 = version == MatVersion::v73 || (version == MatVersion::automatic && total > (std::size_t(2000) << 20));
  if (v73) return write_mat73(path, data, total);
  AtomicWriter aw(path);
  write_mat5_variables(path, aw, data);
  bool renamed = false;
  mat_field_names(data.keys(), renamed);
  {
    init_matio_log();
    std::lock_guard lock(hdf5_mutex());  // matio opens the file it checks
    verify_written_v5(path, aw, data.size() + (renamed ? 1 : 0));
  }
  aw.commit();
}

}  // namespace fileio

}  // namespace zolvix
