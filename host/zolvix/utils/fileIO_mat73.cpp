// FileIO: MAT v7.3 files, read by our own walk through their HDF5 part (after the 512-byte MAT
// header), with the checks of the .kvd reader: every declared size is checked against the file
// before anything is allocated, variable-length data is decoded from the file's bytes, and no
// object is read twice.
//
// The layout: a group is a struct (its fields are its links, in the order of its
// "MATLAB_fields" attribute when it has one); a dataset's "MATLAB_class" attribute names its
// class: double, single, int8 .. uint64, logical (bytes), char (UTF-16 code units), cell (object
// references, usually into the hidden group "#refs#"). A struct array is a group whose fields
// are datasets of object references without a class, one per element. "MATLAB_empty" marks an
// empty value whose dataset holds its dimensions. Arrays are stored with their axes reversed
// (MATLAB's column-major order). Names starting with '#' at the top level are MATLAB's own.
// The values are the ones the v5 reader gives (fileIO_mat.cpp).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QString>
#include <algorithm>
#include <cstring>
#include <limits>
#include <atomic>
#include <mutex>
#include <set>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_hdf5.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix::fileio {
namespace {

/// The element type of a numeric MATLAB class.
std::optional<nd::DType> numeric_class(const std::string& c) {
  static const std::pair<const char*, nd::DType> kClasses[] = {
      {"double", nd::DType::f64}, {"single", nd::DType::f32}, {"int8", nd::DType::i8},   {"uint8", nd::DType::u8},
      {"int16", nd::DType::i16},  {"uint16", nd::DType::u16}, {"int32", nd::DType::i32}, {"uint32", nd::DType::u32},
      {"int64", nd::DType::i64},  {"uint64", nd::DType::u64}, {"logical", nd::DType::boolean}};
  for (const auto& [name, dt] : kClasses)
    if (c == name) return dt;
  return std::nullopt;
}

/// Whether `obj` carries a "MATLAB_empty" attribute that is a nonzero integer.
bool marked_empty(hid_t obj) {
  if (H5Aexists(obj, "MATLAB_empty") <= 0) return false;
  H5Id a(H5Aopen(obj, "MATLAB_empty", H5P_DEFAULT), H5Aclose);
  if (!a.ok()) return false;
  H5Id type(H5Aget_type(a), H5Tclose);
  H5Id space(H5Aget_space(a), H5Sclose);
  if (H5Tget_class(type) != H5T_INTEGER || H5Sget_simple_extent_type(space) == H5S_NULL ||
      H5Sget_simple_extent_npoints(space) != 1)
    return false;
  std::int64_t v = 0;
  return H5Aread(a, H5T_NATIVE_INT64, &v) >= 0 && v != 0;
}

/// MATLAB refers to one empty value from many places (the placeholder "#refs#/a"); reading it
/// again costs nothing. Any other object reached twice is refused.
bool may_repeat(hid_t obj, H5O_type_t type) { return type == H5O_TYPE_DATASET && marked_empty(obj); }

class Mat73Reader {
 public:
  Mat73Reader(const QString& path, H5ReadFile& file) : path_(path), w_(path, file, "variable") {}

  nd::Dict variables(hid_t root) {
    std::vector<std::string> names;
    for (auto& n : w_.link_names(root, ""))
      if (!n.empty() && n[0] != '#') names.push_back(std::move(n));
    return mapping(names, [&](std::size_t i) { return w_.open_link(root, names[i], names[i], may_repeat); }, "", 0);
  }

 private:
  static std::string join(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "." + name;
  }

  /// The objects that the links `names` of group g lead to.
  std::vector<H5Member> open_all(hid_t g, const std::vector<std::string>& names, const std::string& where) {
    std::vector<H5Member> members;
    for (const auto& n : names) members.push_back(w_.open_link(g, n, join(where, n), may_repeat));
    return members;
  }

  /// The fields `names` as a mapping, with the key table applied; `open(i)` gives the object
  /// of field i, which is opened when its value is read.
  nd::Dict mapping(const std::vector<std::string>& names, const std::function<H5Member(std::size_t)>& open,
                   const std::string& where, int depth) {
    std::vector<std::string> plain;
    std::vector<std::size_t> index;
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == kMatKeysField) {
        H5Member m = open(i);
        keys = key_table(m, join(where, names[i]), depth);
        continue;
      }
      plain.push_back(names[i]);
      index.push_back(i);
    }
    return mat_members(plain, keys, where, [&](std::size_t j, const std::string& w) {
      H5Member m = open(index[j]);
      return value(m, w, depth + 1);
    });
  }

  /// The {field name, original key} pairs of a key table: a 2xN cell of texts. Anything else
  /// under that name is dropped, as the v5 reader does.
  std::vector<std::pair<std::string, std::string>> key_table(H5Member& m, const std::string& where, int depth) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (m.type != H5O_TYPE_DATASET || marked_empty(m.id) || class_of(m.id, where) != "cell") return pairs;
    nd::Shape shape;
    const auto refs = w_.object_refs(m.id, where, &shape);
    if (shape.size() != 2 || shape[1] != 2) return pairs;  // MATLAB (2, N) is stored as (N, 2)
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      H5Member e = w_.open_ref(m.id, refs[i], where, may_repeat);
      const nd::Value v = value(e, where, depth + 1);
      if (!v.is_text()) w_.bad(where, "corrupt key table " + std::string(kMatKeysField));
      texts.emplace_back(v.as_text());
    }
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) pairs.emplace_back(texts[i], texts[i + 1]);
    return pairs;
  }

  /// The "MATLAB_class" of an object, empty when it has none (data of other HDF5 writers). The
  /// text may be padded with NULs or blanks to any length.
  std::string class_of(hid_t obj, const std::string& where) {
    if (!w_.has_attr(obj, "MATLAB_class")) return {};
    std::string c = w_.text_attr(obj, "MATLAB_class", where);
    c.resize(std::strlen(c.c_str()));
    while (!c.empty() && c.back() == ' ') c.pop_back();
    return c;
  }

  nd::Value value(H5Member& m, const std::string& where, int depth) {
    if (depth > kMaxDepth) w_.bad(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::string cls = class_of(m.id, where);
    if (m.type == H5O_TYPE_GROUP) {
      if (w_.has_attr(m.id, "MATLAB_sparse")) w_.bad(where, "sparse arrays are not supported");
      if (cls.empty() || cls == "struct") return structure(m.id, where, depth);
      w_.bad(where, "unsupported MATLAB class \"" + cls + "\"");
    }
    if (m.type != H5O_TYPE_DATASET) w_.bad(where, "unsupported HDF5 object");
    if (marked_empty(m.id)) return empty(m.id, cls, where);
    if (cls == "cell" || (cls.empty() && w_.holds_object_refs(m.id))) return cell(m.id, where, depth);
    if (cls == "char") return chars(m.id, where);
    if (!cls.empty() && !numeric_class(cls)) w_.bad(where, "unsupported MATLAB class \"" + cls + "\"");
    H5Id type(H5Dget_type(m.id), H5Tclose);
    if (H5Tget_class(type) == H5T_COMPOUND) w_.bad(where, "complex data is not supported");
    const std::optional<nd::DType> as = cls.empty() ? std::nullopt : numeric_class(cls);
    if (as)
      if (auto a = contiguous(m.id, where, *as)) return *a;
    const nd::Array a = as && !stored_as_class(type, *as, where) ? checked_class(m.id, where, *as)
                                                                 : w_.dataset(m.id, where, as);
    // MATLAB has no scalars apart from 1x1 arrays, and None is stored as a 0x0 double.
    if (a.ndim() == 0 || (a.ndim() == 2 && a.size() == 1)) return mat_scalar(a.reshape({1}));
    if (a.ndim() == 2 && a.dim(0) == 0 && a.dim(1) == 0 && a.dtype() == nd::DType::f64) return {};
    return reverse_axes(a);
  }

  /// Whether a dataset of element type `type` holds class `cls` in the class's own type (logical
  /// in bytes, as MATLAB stores it).
  bool stored_as_class(hid_t type, nd::DType cls, const std::string& where) {
    const nd::DType stored = w_.element_type(type, where);
    return stored == cls || (cls == nd::DType::boolean && stored == nd::DType::u8);
  }

  /// A dataset of class `cls` stored in another element type (other programs than MATLAB may do
  /// so), read as it is stored and converted once every value was found to fit the class: the
  /// HDF5 library's conversion saturates values outside the class and cuts fractions off
  /// without a word.
  nd::Array checked_class(hid_t d, const std::string& where, nd::DType cls) {
    const nd::Array stored = w_.dataset(d, where, std::nullopt);
    if (const auto v = value_outside_class(stored, cls))
      w_.bad(where, "the value " + *v + ", stored as " + matlab_class(stored.dtype()) + ", does not fit its class " +
                        matlab_class(cls));
    return stored.astype(cls);
  }

  /// A large array of a native element type, read a run of planes at a time straight into its
  /// reordered place (no second copy): uncompressed data by hyperslabs, or chunks of whole
  /// planes compressed with deflate alone (as our writer stores label maps), inflated by
  /// several threads. Nothing for other datasets, which the general read takes.
  std::optional<nd::Array> contiguous(hid_t d, const std::string& where, nd::DType dt) {
    if (dt == nd::DType::boolean) return std::nullopt;
    H5Id dcpl(H5Dget_create_plist(d), H5Pclose);
    H5Id type(H5Dget_type(d), H5Tclose);
    if (!dcpl.ok() || !type.ok() || H5Pget_external_count(dcpl) != 0 || H5Tequal(type, h5_native_type(dt)) <= 0)
      return std::nullopt;
    const H5D_layout_t layout = H5Pget_layout(dcpl);
    const int nfilters = H5Pget_nfilters(dcpl);
    const bool plain = layout == H5D_CONTIGUOUS && nfilters == 0;
    bool deflated = layout == H5D_CHUNKED && nfilters == 1;
    if (deflated) {
      unsigned flags = 0, config = 0;
      std::size_t ncd = 0;
      deflated = H5Pget_filter2(dcpl, 0, &flags, &ncd, nullptr, 0, nullptr, &config) == H5Z_FILTER_DEFLATE;
    }
    if (!plain && !deflated) return std::nullopt;
    const nd::Shape shape = w_.checked_shape(d, where);  // HDF5's axes: MATLAB's reversed
    if (shape.size() < 2 || nd::shape_size(shape) * static_cast<std::int64_t>(nd::itemsize(dt)) < (std::int64_t(1) << 20))
      return std::nullopt;
    const nd::Shape out_shape(shape.rbegin(), shape.rend());
    const ReversedLayout l = reversed_layout(out_shape, nd::itemsize(dt));
    if (l.kind == ReversedLayout::Kind::general || l.C != shape[0]) return std::nullopt;
    const std::int64_t plane = nd::shape_size(shape) * static_cast<std::int64_t>(nd::itemsize(dt)) / shape[0];
    if (deflated) return chunked_planes(d, where, dt, shape, l, plane, dcpl);
    nd::Array out = nd::Array::uninitialized(dt, out_shape);
    if (read_stored(d, where, l, out)) return out;
    const std::int64_t per = std::max<std::int64_t>(1, (std::int64_t(4) << 20) / plane);
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min(per, shape[0]) * plane));
    H5Id fspace(H5Dget_space(d), H5Sclose);
    for (std::int64_t c0 = 0; c0 < shape[0]; c0 += per) {
      const std::int64_t c1 = std::min(shape[0], c0 + per);
      std::vector<hsize_t> start(shape.size(), 0), count(shape.begin(), shape.end());
      start[0] = static_cast<hsize_t>(c0);
      count[0] = static_cast<hsize_t>(c1 - c0);
      H5Id mspace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), H5Sclose);
      if (H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
          H5Dread(d, h5_native_type(dt), mspace, fspace, H5P_DEFAULT, block.data()) < 0)
        w_.bad(where, "cannot read data: " + h5_error());
      scatter_reversed(l, block.data(), out.raw(), c0, c1, /*parallel=*/true);
    }
    return out;
  }

  /// Unfiltered contiguous data that lies whole in the file (as our writer stores volumes):
  /// read from its place with positional reads and reordered into `out` on several threads.
  /// False when the storage is not there as expected, so that the library reads it.
  bool read_stored(hid_t d, const std::string& where, const ReversedLayout& l, nd::Array& out) {
    const haddr_t at = H5Dget_offset(d);  // from the start of the file, user block included
    const std::uint64_t n = out.nbytes(), size = static_cast<std::uint64_t>(w_.file_size());
    if (at == HADDR_UNDEF || H5Dget_storage_size(d) != n || at > size || n > size - at) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    // Through the library's own descriptor: the file it opened, not whatever lies at the path now.
    const int fd = w_.fd();
    if (fd < 0) return false;
    if (const int r = read_reversed(fd, static_cast<std::int64_t>(at), l, out.raw()))
      w_.bad(where, "cannot read data: " + read_failure(fd, w_.file_size(), static_cast<std::int64_t>(at),
                                                       static_cast<std::int64_t>(n), r > 0 ? r : 0));
    return true;
  }

  /// The chunks of whole planes of a deflated dataset: each stored chunk is read as it is
  /// stored, and must inflate to exactly its size (a batch is inflated and placed by several
  /// threads). A chunk that is not stored leaves the dataset to the general read.
  std::optional<nd::Array> chunked_planes(hid_t d, const std::string& where, nd::DType dt, const nd::Shape& shape,
                                          const ReversedLayout& l, std::int64_t plane, hid_t dcpl) {
    std::vector<hsize_t> cdims(32);
    if (H5Pget_chunk(dcpl, 32, cdims.data()) != static_cast<int>(shape.size())) return std::nullopt;
    cdims.resize(shape.size());
    for (std::size_t k = 1; k < shape.size(); ++k)
      if (cdims[k] != static_cast<hsize_t>(shape[k])) return std::nullopt;
    const std::int64_t per = static_cast<std::int64_t>(cdims[0]);
    if (per < 1) return std::nullopt;
    const std::int64_t chunks = (shape[0] + per - 1) / per;
    const std::size_t chunk_bytes = static_cast<std::size_t>(per * plane);
    std::vector<hsize_t> sizes(static_cast<std::size_t>(chunks));
    std::vector<hsize_t> offset(shape.size(), 0);
    for (std::int64_t c = 0; c < chunks; ++c) {
      offset[0] = static_cast<hsize_t>(c * per);
      hsize_t size = 0;
      if (H5Dget_chunk_storage_size(d, offset.data(), &size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        size = 0;
      }
      if (size == 0) return std::nullopt;
      if (size > static_cast<hsize_t>(w_.file_size())) w_.bad(where, "truncated: a chunk lies past the end of the file");
      sizes[static_cast<std::size_t>(c)] = size;
    }
    // Deflated datasets are mostly label maps, mostly zeros: into a zero-filled array (fresh
    // pages, no pass of its own), only the nonzero blocks are written.
    nd::Array out = nd::Array::zeros(dt, nd::Shape(shape.rbegin(), shape.rend()));
    const int threads = std::max(1, nd::max_threads());
    // The stored chunks of a batch are read first (the library is used by one thread only),
    // as many as fit in kBatchBytes, then inflated and placed by several threads, each into a
    // buffer of its own: few batches, so that threads seldom wait for one another.
    constexpr std::size_t kBatchBytes = std::size_t(32) << 20;
    std::vector<std::vector<unsigned char>> stored, inflated(static_cast<std::size_t>(threads));
    for (std::int64_t first = 0; first < chunks;) {
      std::int64_t count = 0;
      std::size_t batch_bytes = 0;
      while (first + count < chunks && (count < threads || batch_bytes < kBatchBytes)) {
        const std::size_t size = static_cast<std::size_t>(sizes[static_cast<std::size_t>(first + count)]);
        if (count >= threads && batch_bytes + size > kBatchBytes) break;
        if (stored.size() <= static_cast<std::size_t>(count)) stored.emplace_back();
        auto& buf = stored[static_cast<std::size_t>(count)];
        buf.resize(size);
        offset[0] = static_cast<hsize_t>((first + count) * per);
        std::uint32_t mask = 0;
        if (H5Dread_chunk(d, H5P_DEFAULT, offset.data(), &mask, buf.data()) < 0)
          w_.bad(where, "cannot read a chunk: " + h5_error());
        if (mask != 0) return std::nullopt;  // stored without its filter: the general read
        batch_bytes += size;
        ++count;
      }
      std::atomic<bool> damaged{false};
      nd::parallel_for(count, 1, threads, [&](std::int64_t b, std::int64_t e, int slot) {
        auto& z = inflated[static_cast<std::size_t>(slot)];
        z.resize(chunk_bytes);
        for (std::int64_t i = b; i < e && !damaged; ++i) {
          auto& in = stored[static_cast<std::size_t>(i)];
          if (!mat_inflate_exact(in.data(), in.size(), z.data(), chunk_bytes)) {
            damaged = true;
            break;
          }
          const std::int64_t c0 = (first + i) * per, c1 = std::min(shape[0], c0 + per);
          scatter_reversed(l, z.data(), out.raw(), c0, c1, /*parallel=*/false, /*dst_zeroed=*/true);
        }
      });
      if (damaged)
        w_.bad(where, "corrupt: a compressed chunk is damaged, cut short or larger than its " +
                          std::to_string(chunk_bytes) + " bytes");
      first += count;
    }
    return out;
  }

  /// A value marked empty: its dataset holds its MATLAB dimensions.
  nd::Value empty(hid_t d, const std::string& cls, const std::string& where) {
    const nd::Array dims = w_.dataset(d, where, nd::DType::u64);
    if (dims.ndim() != 1 || dims.size() < 1 || dims.size() > 32) w_.bad(where, "corrupt dimensions of an empty value");
    nd::Shape shape;
    std::int64_t n = 1;
    for (std::int64_t i = 0; i < dims.size(); ++i) {
      const std::uint64_t x = dims.data<std::uint64_t>()[i];
      if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_mul_overflow(n, static_cast<std::int64_t>(x), &n))
        w_.bad(where, "corrupt dimensions of an empty value");
      shape.push_back(static_cast<std::int64_t>(x));
    }
    if (cls == "struct") {  // a struct without fields: one mapping per element
      if (n == 1) return nd::Dict{};
      if (n > w_.file_size()) w_.bad(where, "corrupt dimensions of an empty value");
      return nd::List(static_cast<std::size_t>(n), nd::Value(nd::Dict{}));
    }
    if (n != 0) w_.bad(where, "an empty value declares " + nd::shape_str(shape) + " elements (corrupt file)");
    if (cls == "cell") return nd::List{};
    if (cls == "char") return std::string();
    if (cls == "canonical empty") return {};
    if (!cls.empty() && !numeric_class(cls)) w_.bad(where, "unsupported MATLAB class \"" + cls + "\"");
    const nd::DType dt = cls.empty() ? nd::DType::f64 : *numeric_class(cls);
    if (dt == nd::DType::f64 && shape == nd::Shape{0, 0}) return {};
    return nd::Array(dt, shape);
  }

  /// A char array: a row is a text (UTF-16 code units; bytes as UTF-8), several rows a list
  /// of their texts.
  nd::Value chars(hid_t d, const std::string& where) {
    H5Id type(H5Dget_type(d), H5Tclose);
    if (H5Tget_class(type) != H5T_INTEGER) w_.bad(where, "character data must be integers");
    const bool bytes = H5Tget_size(type) == 1;
    const nd::Array a = w_.dataset(d, where, bytes ? nd::DType::u8 : nd::DType::u16);
    if (a.ndim() > 2) w_.bad(where, "multi-dimensional character arrays are not supported");
    const std::int64_t rows = a.ndim() == 2 ? a.dim(1) : 1, cols = a.ndim() == 2 ? a.dim(0) : a.size();
    if (rows <= 1) {
      if (bytes) return std::string(static_cast<const char*>(a.raw()), static_cast<std::size_t>(a.size()));
      return QString::fromUtf16(reinterpret_cast<const char16_t*>(a.data<std::uint16_t>()), static_cast<qsizetype>(a.size()))
          .toStdString();
    }
    nd::List out;
    for (std::int64_t r = 0; r < rows; ++r) {
      QString line;
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::int64_t i = r + rows * c;
        line += QChar(bytes ? static_cast<char16_t>(a.data<std::uint8_t>()[i]) : static_cast<char16_t>(a.data<std::uint16_t>()[i]));
      }
      out.push_back(line.toStdString());
    }
    return out;
  }

  /// A cell array: a list of its elements (column-major), a matrix a list of its rows.
  nd::Value cell(hid_t d, const std::string& where, int depth) {
    nd::Shape shape;
    const auto refs = w_.object_refs(d, where, &shape);
    const bool matrix = shape.size() == 2 && shape[0] > 1 && shape[1] > 1;
    auto element = [&](std::size_t i, const std::string& w) {
      H5Member e = w_.open_ref(d, refs[i], w, may_repeat);
      return value(e, w, depth + 1);
    };
    nd::List l;
    if (!matrix) {
      for (std::size_t i = 0; i < refs.size(); ++i) l.push_back(element(i, where + "{" + std::to_string(i + 1) + "}"));
      return l;
    }
    const std::int64_t rows = shape[1], cols = shape[0];
    for (std::int64_t r = 0; r < rows; ++r) {
      nd::List row;
      for (std::int64_t c = 0; c < cols; ++c) row.push_back(element(static_cast<std::size_t>(r + rows * c), where + "{...}"));
      l.push_back(std::move(row));
    }
    return l;
  }

  /// The field names of a struct group: in the order of "MATLAB_fields" when it is there, then
  /// any link it does not list.
  std::vector<std::string> field_names(hid_t g, const std::string& where) {
    std::vector<std::string> links = w_.link_names(g, where);
    if (!w_.has_attr(g, "MATLAB_fields")) return links;
    H5Id a(H5Aopen(g, "MATLAB_fields", H5P_DEFAULT), H5Aclose);
    if (!a.ok()) w_.bad(where, "cannot open the field names: " + h5_error());
    std::vector<std::string> names;
    std::set<std::string> listed;
    for (const auto& n : w_.vlen_attr(a, where)) {
      if (!listed.insert(n).second) w_.bad(where, "field \"" + n + "\" is listed twice");
      if (std::find(links.begin(), links.end(), n) == links.end())
        w_.bad(join(where, n), "listed as a field but missing (corrupt file)");
      names.push_back(n);
    }
    for (auto& n : links)
      if (!listed.count(n)) names.push_back(std::move(n));
    return names;
  }

  nd::Value structure(hid_t g, const std::string& where, int depth) {
    const std::vector<std::string> names = field_names(g, where);
    std::vector<H5Member> columns = open_all(g, names, where);
    // A struct array: every field a dataset of object references without a class, one per
    // element.
    const bool array = !names.empty() && std::all_of(columns.begin(), columns.end(), [&](const H5Member& m) {
      return m.type == H5O_TYPE_DATASET && w_.holds_object_refs(m.id) && !w_.has_attr(m.id, "MATLAB_class");
    });
    if (!array) return mapping(names, [&](std::size_t i) { return std::move(columns[i]); }, where, depth);

    std::vector<std::vector<hobj_ref_t>> refs;
    nd::Shape shape;
    for (std::size_t f = 0; f < names.size(); ++f) {
      nd::Shape s;
      refs.push_back(w_.object_refs(columns[f].id, join(where, names[f]), &s));
      if (f == 0) shape = s;
      else if (s != shape) w_.bad(where, "the fields of a struct array differ in size");
    }
    const std::size_t n = refs.front().size();
    nd::List elements;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string at = n == 1 ? where : where + "(" + std::to_string(i + 1) + ")";
      std::vector<std::string> plain;
      std::vector<H5Member> members;
      std::vector<std::pair<std::string, std::string>> keys;
      for (std::size_t f = 0; f < names.size(); ++f) {
        H5Member m = w_.open_ref(columns[f].id, refs[f][i], join(at, names[f]), may_repeat);
        if (names[f] == kMatKeysField) {
          keys = key_table(m, join(at, names[f]), depth);
          continue;
        }
        plain.push_back(names[f]);
        members.push_back(std::move(m));
      }
      nd::Dict d = mat_members(plain, keys, at,
                               [&](std::size_t j, const std::string& w) { return value(members[j], w, depth + 1); });
      if (n == 1) return d;
      elements.push_back(std::move(d));
    }
    return elements;
  }

  const QString& path_;
  H5Walk w_;
};

}  // namespace

nd::Dict read_mat73_file(const OpenedFile& opened) {
  const QString& path = opened.path();
  std::lock_guard lock(hdf5_mutex());
  H5Quiet quiet;
  return h5_read_checked(opened, [&] {
    H5ReadFile file(opened, "MAT v7.3 file");
    H5Id root(H5Gopen2(file.id(), "/", H5P_DEFAULT), H5Gclose);
    if (!root.ok()) fail(path, "cannot open the root group: " + h5_error());
    return Mat73Reader(path, file).variables(root);
  });
}

namespace {

/// One array as the dataset `where` of an open file, with MATLAB's attributes.
void put_dataset(H5DiskFile& disk, const QString& path, hid_t file, const std::string& where, const nd::Array& a) {
  const auto bad = [&](const std::string& what) { disk.failed("cannot write variable \"" + where.substr(1) + "\": " + what); };
  if (H5Lexists(file, where.c_str(), H5P_DEFAULT) > 0 && H5Ldelete(file, where.c_str(), H5P_DEFAULT) < 0)
    bad("cannot replace its placeholder");
  // MATLAB's dimensions (a 1-D array is a row), reversed: HDF5 lists the column-major axes
  // slowest first.
  std::vector<hsize_t> dims;
  if (a.ndim() == 1) dims = {static_cast<hsize_t>(a.dim(0)), 1};
  else
    for (int i = a.ndim() - 1; i >= 0; --i) dims.push_back(static_cast<hsize_t>(a.dim(i)));
  const int rank = static_cast<int>(dims.size());
  const std::size_t item = nd::itemsize(a.dtype());
  const hid_t type = a.dtype() == nd::DType::boolean ? H5T_NATIVE_UINT8 : h5_native_type(a.dtype());

  // Runs of planes along the first HDF5 axis. When that axis is not the last of the block
  // layout (a last axis of length 1, more than three long axes), the array is reordered whole
  // and its planes are plain runs of bytes.
  nd::Array src = a;
  ReversedLayout l = reversed_layout(a.shape(), item);
  const std::int64_t planes = static_cast<std::int64_t>(dims[0]);
  const std::int64_t plane_bytes = planes ? static_cast<std::int64_t>(a.nbytes()) / planes : 0;
  if (a.size() && (l.kind == ReversedLayout::Kind::general || l.C != planes)) {
    src = reverse_axes(a);
    l = ReversedLayout{ReversedLayout::Kind::same, 1, 1, planes, static_cast<std::size_t>(plane_bytes)};
  }
  const bool compress = mat_compresses_well(path, a);
  const std::int64_t per = std::max<std::int64_t>(
      1, (compress ? (std::int64_t(1) << 20) : (std::int64_t(4) << 20)) / std::max<std::int64_t>(1, plane_bytes));

  H5Id space(H5Screate_simple(rank, dims.data(), nullptr), H5Sclose);
  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  std::vector<hsize_t> chunk = dims;
  if (compress) {
    chunk[0] = static_cast<hsize_t>(std::max<std::int64_t>(1, std::min(per, planes)));
    if (H5Pset_chunk(dcpl, rank, chunk.data()) < 0 || H5Pset_deflate(dcpl, 1) < 0) bad("cannot set up compression");
  }
  H5Id d(H5Dcreate2(file, where.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), H5Dclose);
  if (!d.ok()) bad("cannot create the dataset");
  {
    const std::string cls = matlab_class(a.dtype());
    H5Id st(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(st, cls.size());
    H5Tset_strpad(st, H5T_STR_NULLTERM);
    H5Id scalar(H5Screate(H5S_SCALAR), H5Sclose);
    H5Id at(H5Acreate2(d, "MATLAB_class", st, scalar, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!at.ok() || H5Awrite(at, st, cls.data()) < 0) bad("cannot store its class");
    if (a.dtype() == nd::DType::boolean) {
      const std::int32_t one = 1;
      H5Id dec(H5Acreate2(d, "MATLAB_int_decode", H5T_STD_I32LE, scalar, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
      if (!dec.ok() || H5Awrite(dec, H5T_NATIVE_INT32, &one) < 0) bad("cannot store its class");
    }
  }
  if (a.size() == 0) return;

  if (!compress) {
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::min(per, planes) * plane_bytes));
    H5Id fspace(H5Dget_space(d), H5Sclose);
    for (std::int64_t c0 = 0; c0 < planes; c0 += per) {
      const std::int64_t c1 = std::min(planes, c0 + per);
      gather_reversed(l, src.raw(), buf.data(), c0, c1, /*parallel=*/true);
      std::vector<hsize_t> start(dims.size(), 0), count = dims;
      start[0] = static_cast<hsize_t>(c0);
      count[0] = static_cast<hsize_t>(c1 - c0);
      H5Id mspace(H5Screate_simple(rank, count.data(), nullptr), H5Sclose);
      if (H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
          H5Dwrite(d, type, mspace, fspace, H5P_DEFAULT, buf.data()) < 0)
        bad("cannot write its data");
    }
    return;
  }
  // Chunks are reordered and compressed by several threads (a chunk past the end is padded
  // with zeros, as the format stores whole chunks), then stored in order as they are.
  const std::int64_t chunks = (planes + per - 1) / per;
  const std::size_t chunk_bytes = static_cast<std::size_t>(std::min(per, planes) * plane_bytes);
  const int threads = std::max(1, nd::max_threads());
  const std::int64_t batch = std::min<std::int64_t>(chunks, threads);
  std::vector<std::vector<unsigned char>> raw(static_cast<std::size_t>(batch)), packed(raw.size());
  for (std::int64_t first = 0; first < chunks; first += batch) {
    const std::int64_t count = std::min(batch, chunks - first);
    std::atomic<bool> failed{false};
    nd::parallel_for(count, 1, threads, [&](std::int64_t b, std::int64_t e, int) {
      for (std::int64_t i = b; i < e; ++i) {
        auto& in = raw[static_cast<std::size_t>(i)];
        auto& out = packed[static_cast<std::size_t>(i)];
        in.assign(chunk_bytes, 0);
        const std::int64_t c0 = (first + i) * per, c1 = std::min(planes, c0 + per);
        gather_reversed(l, src.raw(), in.data(), c0, c1, /*parallel=*/false);
        uLongf n = compressBound(static_cast<uLong>(chunk_bytes));
        out.resize(n);
        if (compress2(out.data(), &n, in.data(), static_cast<uLong>(chunk_bytes), 1) != Z_OK) failed = true;
        out.resize(n);
      }
    });
    if (failed) fail(path, "cannot write variable \"" + where.substr(1) + "\": compression failed");
    for (std::int64_t i = 0; i < count; ++i) {
      std::vector<hsize_t> offset(dims.size(), 0);
      offset[0] = static_cast<hsize_t>((first + i) * per);
      const auto& out = packed[static_cast<std::size_t>(i)];
      if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset.data(), out.size(), out.data()) < 0) bad("cannot write its data");
    }
  }
}

}  // namespace

// ---- HDF5 files on the disk ------------------------------------------------------------------

namespace {

/// Bytes at the start of a file that a close after a flush may rewrite (the superblock, whose
/// flags tell that the file is open for writing, sits at byte 0 or after the MAT header).
constexpr std::int64_t kCloseWindow = std::int64_t(1) << 20;

int pwrite_all(int fd, const char* p, std::int64_t n, std::int64_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, p, static_cast<std::size_t>(std::min<std::int64_t>(n, std::int64_t(1) << 30)), at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    p += put, n -= put, at += put;
  }
  return 0;
}

bool pread_all(int fd, char* p, std::int64_t n, std::int64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, static_cast<std::size_t>(n), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got, n -= got, at += got;
  }
  return true;
}

/// The open HDF5 identifiers of `types` whose objects belong to the file named `file`.
std::vector<hid_t> open_on(const std::string& file, unsigned types) {
  const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, types);
  if (n <= 0) return {};
  std::vector<hid_t> ids(static_cast<std::size_t>(n));
  const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, types, ids.size(), ids.data());
  ids.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  std::vector<hid_t> out;
  for (const hid_t id : ids) {
    const ssize_t len = H5Fget_name(id, nullptr, 0);
    if (len <= 0) continue;
    std::string name(static_cast<std::size_t>(len) + 1, '\0');
    H5Fget_name(id, name.data(), name.size());
    name.resize(static_cast<std::size_t>(len));
    if (name == file) out.push_back(id);
  }
  return out;
}

/// The descriptor of HDF5's POSIX driver for an open file; -1 for other drivers.
int driver_fd(hid_t file) {
  H5Id fapl(H5Fget_access_plist(file), H5Pclose);
  if (!fapl.ok() || H5Pget_driver(fapl) != H5FD_SEC2) return -1;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) return -1;
  return *static_cast<int*>(handle);
}

/// Points the descriptor `fd` of HDF5's driver at a new file in memory that starts with the
/// first `prefill` bytes of the file open as `from`; returns that memory file, or -1.
int divert(int fd, int from, std::int64_t prefill) {
  const int mem = ::memfd_create("zolvix-hdf5-close", MFD_CLOEXEC);
  if (mem < 0) return -1;
  if (prefill > 0) {
    std::vector<char> head(static_cast<std::size_t>(prefill));
    if (!pread_all(from, head.data(), prefill, 0) || pwrite_all(mem, head.data(), prefill, 0) != 0) {
      ::close(mem);
      return -1;
    }
  }
  if (::dup2(mem, fd) < 0) {
    ::close(mem);
    return -1;
  }
  return mem;
}

/// Closes every HDF5 object, then every file, still open on `file`.
void close_everything_on(const std::string& file) {
  for (const hid_t id : open_on(file, H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR)) {
    for (int i = 0; i < 64 && H5Iis_valid(id) > 0; ++i) {
      herr_t rc = -1;
      switch (H5Iget_type(id)) {
        case H5I_DATASET: rc = H5Dclose(id); break;
        case H5I_GROUP: rc = H5Gclose(id); break;
        case H5I_DATATYPE: rc = H5Tclose(id); break;
        case H5I_ATTR: rc = H5Aclose(id); break;
        default: break;
      }
      if (rc < 0) break;
    }
  }
  for (const hid_t id : open_on(file, H5F_OBJ_FILE))
    for (int i = 0; i < 64 && H5Iis_valid(id) > 0; ++i)
      if (H5Fclose(id) < 0) break;
}

}  // namespace

H5DiskFile::H5DiskFile(const QString& path, AtomicWriter& aw, std::function<bool()> close)
    : path_(path), aw_(aw), close_(std::move(close)) {}

H5DiskFile::~H5DiskFile() {
  if (closed_) return;
  // A failure on the way: whatever the library still has to write goes to memory, and is
  // dropped with the temporary file.
  const std::string& name = aw_.temp_local();
  std::vector<int> diverted, memory;
  for (const hid_t f : open_on(name, H5F_OBJ_FILE)) {
    const int fd = driver_fd(f);
    if (fd < 0 || std::find(diverted.begin(), diverted.end(), fd) != diverted.end()) continue;
    const int mem = divert(fd, -1, 0);
    if (mem >= 0) diverted.push_back(fd), memory.push_back(mem);
  }
  close_();
  close_everything_on(name);
  for (const int mem : memory) ::close(mem);
  H5Eclear2(H5E_DEFAULT);
}

void H5DiskFile::finish() {
  const std::string& name = aw_.temp_local();
  const std::vector<hid_t> files = open_on(name, H5F_OBJ_FILE);
  for (const hid_t f : files)
    if (H5Fflush(f, H5F_SCOPE_LOCAL) < 0) failed("cannot finish the file");
  int fd = -1;
  for (const hid_t f : files) {
    const int d = driver_fd(f);
    if (d < 0 || (fd >= 0 && d != fd)) fail(path_, "cannot finish the file: it is not open once through the POSIX driver");
    fd = d;
  }
  struct stat st {};
  if (::fstat(aw_.fd(), &st) != 0) fail(path_, "cannot write: " + errno_text(errno));
  const std::int64_t window = std::min<std::int64_t>(st.st_size, kCloseWindow);
  const int mem = fd >= 0 ? divert(fd, aw_.fd(), window) : -1;
  if (fd >= 0 && mem < 0) fail(path_, "cannot finish the file: " + errno_text(errno));
  closed_ = true;
  const bool closed = close_();
  close_everything_on(name);
  if (mem < 0) {
    if (!closed) fail(path_, "cannot finish the file");
    return;
  }
  // What the close wrote: the start of the file (the memory file began as a copy of it) and
  // possibly a new length. Anything past the start would be a write this code does not expect.
  struct stat ms {};
  std::vector<char> head;
  int err = 0;
  const bool beyond = ::lseek(mem, window, SEEK_DATA) >= 0;
  if (::fstat(mem, &ms) != 0) err = errno;
  const std::int64_t length = ms.st_size;
  if (!err && !beyond) {
    head.resize(static_cast<std::size_t>(std::min(length, window)));
    if (!pread_all(mem, head.data(), static_cast<std::int64_t>(head.size()), 0)) err = EIO;
  }
  ::close(mem);
  if (err) fail(path_, "cannot finish the file: " + errno_text(err));
  if (!closed || beyond) fail(path_, "cannot finish the file: the HDF5 library did not close it as expected");
  if (const int e = pwrite_all(aw_.fd(), head.data(), static_cast<std::int64_t>(head.size()), 0))
    fail(path_, "cannot write: " + errno_text(e));
  if (length != window && ::ftruncate(aw_.fd(), length) != 0) fail(path_, "cannot write: " + errno_text(errno));
}

void H5DiskFile::failed(const std::string& what) {
  int err = h5_system_errno();
  const std::string detail = H5Eget_num(H5E_DEFAULT) > 0 ? ": " + h5_error() : std::string();
  if (!err) {
    // The system's reason: more bytes at the end of the file fail the same way (a full disk,
    // a quota, a file size limit).
    const std::vector<char> probe(std::size_t(64) << 10);
    err = ::lseek(aw_.fd(), 0, SEEK_END) < 0 ? errno : aw_.try_write(probe.data(), static_cast<std::int64_t>(probe.size()));
  }
  fail(path_, err ? "cannot write: " + errno_text(err) : what + detail);
}

void create_mat73_file(const QString& path, AtomicWriter& aw) {
  H5Quiet quiet;
  // matio's own layout: a 512-byte user block for the MAT header, the library format of 1.8 at
  // the latest.
  H5Id fcpl(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (H5Pset_userblock(fcpl, 512) < 0 || H5Pset_fapl_sec2(fapl) < 0 ||
      H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_V18) < 0)
    fail(path, "cannot create the MAT file: " + h5_error());
  hid_t file = H5Fcreate(aw.temp_local().c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  {
    H5DiskFile disk(path, aw, [&] { return file < 0 || H5Fclose(file) >= 0; });
    if (file < 0) disk.failed("cannot create the MAT file");
    disk.finish();
  }
  char header[128];
  std::memset(header, ' ', sizeof header);
  const char text[] = "MATLAB 7.3 MAT-file, Created by: zolvix, HDF5 schema 1.00 .";
  std::memcpy(header, text, sizeof text - 1);
  header[124] = 0x00, header[125] = 0x02;  // version 0x0200, little-endian
  header[126] = 'I', header[127] = 'M';
  if (const int err = pwrite_all(aw.fd(), header, sizeof header, 0)) fail(path, "cannot write: " + errno_text(err));
}

void write_mat73_arrays(const QString& path, AtomicWriter& aw,
                        const std::vector<std::pair<std::string, nd::Array>>& arrays) {
  if (arrays.empty()) return;
  H5Quiet quiet;
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_fapl_sec2(fapl);
  hid_t f = H5Fopen(aw.temp_local().c_str(), H5F_ACC_RDWR, fapl);
  H5DiskFile disk(path, aw, [&] { return f < 0 || H5Fclose(f) >= 0; });
  if (f < 0) disk.failed("cannot reopen the MAT file");
  for (const auto& [where, a] : arrays) put_dataset(disk, path, f, where, a);
  disk.finish();
}

}  // namespace zolvix::fileio
