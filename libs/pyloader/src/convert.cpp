// Conversion between Python objects and nd::Value.
//
// Python -> nd::Value:
//   None, bool, int (64-bit), float, str; numpy scalars as their Python counterparts;
//   numpy arrays of uint8..uint64, int8..int64, float32, float64 and bool, copied into a
//   contiguous nd::Array whatever their strides (transposed and sliced views included) and with
//   their element type kept (byte-swapped data is brought to native order; bools are 0 or 1);
//   dicts and other mappings in their own order; lists and tuples (named tuples too) as lists.
//   Mapping keys that are not texts become their str() text; two keys with the same text are
//   an error, as are keys whose str() fails, keys of more than kMaxKeyChars characters,
//   unsupported array element types, arrays that cannot be allocated, other objects, integers
//   beyond 64 bits, texts that are no Unicode, containers that contain themselves, containers
//   nested deeper than kMaxDepth (the walk is recursive: an unbounded depth would overflow the
//   stack) and containers repeated so often that their copies would exceed kMaxRepeatedValues,
//   and results that hold more than kMaxLooseValues values outside arrays (each becomes an
//   nd::Value of its own, a hundred times the size of an array element: ten million numbers in
//   a list would cost gigabytes; the count is checked before a list is copied). Errors name the place, e.g.
//   result['a'][2]. A Python error raised by the result's own code (a mapping whose items()
//   raises) propagates as it is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>
#ifdef __linux__
#include <sys/mman.h>
#include <sys/sysinfo.h>
#endif
#include <vector>

#include "internal.h"
#include "nd/parallel.h"

namespace pyloader::detail {

namespace {

/// The name of h's class as the class itself keeps it: a metaclass can make `__name__` any
/// object, or raise.
std::string type_name_of(py::handle h) {
  PyObject* name = PyType_GetName(Py_TYPE(h.ptr()));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(h.ptr())->tp_name;
  }
  return text_excerpt(py::reinterpret_steal<py::object>(name), kMaxNameChars, "name");
}

bool numpy_loaded() {
  py::dict modules = py::module_::import("sys").attr("modules");
  return modules.contains("numpy");
}

std::optional<nd::DType> nd_dtype(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  switch (kind) {
    case 'b': if (size == 1) return nd::DType::boolean; break;
    case 'u':
      if (size == 1) return nd::DType::u8;
      if (size == 2) return nd::DType::u16;
      if (size == 4) return nd::DType::u32;
      if (size == 8) return nd::DType::u64;
      break;
    case 'i':
      if (size == 1) return nd::DType::i8;
      if (size == 2) return nd::DType::i16;
      if (size == 4) return nd::DType::i32;
      if (size == 8) return nd::DType::i64;
      break;
    case 'f':
      if (size == 4) return nd::DType::f32;
      if (size == 8) return nd::DType::f64;
      break;
    default: break;
  }
  return std::nullopt;
}

/// 64-byte aligned storage for `bytes`; a large block is aligned to 2 MiB and asks for
/// transparent huge pages, as numpy does: on kernels in "madvise" mode, faulting in a volume
/// page by page costs several times the copy itself.
void* allocate_uninitialised(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    const std::size_t n = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, n);
#ifdef __linux__
    if (p) ::madvise(p, n, MADV_HUGEPAGE);
#endif
  } else {
    p = std::aligned_alloc(64, std::max<std::size_t>(64, (bytes + 63) / 64 * 64));
  }
  if (!p) throw std::bad_alloc();
  return p;
}

/// The machine's memory, RAM and swap: no larger block can be held (the kernel refuses it, or
/// grants it and ends the process when the pages are touched).
std::size_t memory_of_machine() {
#ifdef __linux__
  struct sysinfo si {};
  if (::sysinfo(&si) == 0 && si.mem_unit > 0)
    return (static_cast<std::size_t>(si.totalram) + si.totalswap) * si.mem_unit;
#endif
  return std::numeric_limits<std::size_t>::max();
}

/// One 2-D plane (rows x cols, strides in bytes) into contiguous memory. A gathering inner axis
/// is copied in 64 x 64 tiles so that the source's cache lines are reused across rows.
template <class T>
void copy_plane_tiled(const char* src, py::ssize_t rows, py::ssize_t cols, py::ssize_t rs,
                      py::ssize_t cs, char* dst) {
  constexpr py::ssize_t B = 64;
  for (py::ssize_t i0 = 0; i0 < rows; i0 += B) {
    const py::ssize_t i1 = std::min(rows, i0 + B);
    for (py::ssize_t j0 = 0; j0 < cols; j0 += B) {
      const py::ssize_t j1 = std::min(cols, j0 + B);
      for (py::ssize_t i = i0; i < i1; ++i) {
        const char* s = src + i * rs;
        char* d = dst + (i * cols) * static_cast<py::ssize_t>(sizeof(T));
        for (py::ssize_t j = j0; j < j1; ++j) {
          T v;
          std::memcpy(&v, s + j * cs, sizeof(T));
          std::memcpy(d + j * static_cast<py::ssize_t>(sizeof(T)), &v, sizeof(T));
        }
      }
    }
  }
}

void copy_plane(const char* src, py::ssize_t rows, py::ssize_t cols, py::ssize_t rs,
                py::ssize_t cs, std::size_t item, char* dst) {
  const auto row_bytes = static_cast<py::ssize_t>(item) * cols;
  if (cs == static_cast<py::ssize_t>(item)) {
    if (rs == row_bytes || rows == 1) {
      std::memcpy(dst, src, static_cast<std::size_t>(row_bytes * rows));
    } else {
      for (py::ssize_t i = 0; i < rows; ++i)
        std::memcpy(dst + i * row_bytes, src + i * rs, static_cast<std::size_t>(row_bytes));
    }
    return;
  }
  switch (item) {
    case 1: return copy_plane_tiled<std::uint8_t>(src, rows, cols, rs, cs, dst);
    case 2: return copy_plane_tiled<std::uint16_t>(src, rows, cols, rs, cs, dst);
    case 4: return copy_plane_tiled<std::uint32_t>(src, rows, cols, rs, cs, dst);
    case 8: return copy_plane_tiled<std::uint64_t>(src, rows, cols, rs, cs, dst);
    default:
      for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j)
          std::memcpy(dst + i * row_bytes + j * static_cast<py::ssize_t>(item), src + i * rs + j * cs,
                      item);
  }
}

/// Reverses the bytes of each of `n` items of `item` bytes in place.
void byte_swap(char* p, std::size_t n, std::size_t item) {
  const auto each = [&](auto tag, auto swap) {
    using U = decltype(tag);
    for (std::size_t i = 0; i < n; ++i) {
      U v;
      std::memcpy(&v, p + i * sizeof(U), sizeof(U));
      v = swap(v);
      std::memcpy(p + i * sizeof(U), &v, sizeof(U));
    }
  };
  switch (item) {
    case 2: return each(std::uint16_t{}, [](std::uint16_t v) { return __builtin_bswap16(v); });
    case 4: return each(std::uint32_t{}, [](std::uint32_t v) { return __builtin_bswap32(v); });
    case 8: return each(std::uint64_t{}, [](std::uint64_t v) { return __builtin_bswap64(v); });
    default: return;  // one byte: nothing to swap
  }
}

/// Copies the elements of a strided array (strides in bytes, any sign) into contiguous
/// row-major memory. The last two axes form planes; large gathering copies run plane by plane in
/// parallel.
void strided_copy(const char* src, const std::vector<py::ssize_t>& shape,
                  const std::vector<py::ssize_t>& strides, std::size_t item, char* dst) {
  const int nd = static_cast<int>(shape.size());
  for (py::ssize_t s : shape)
    if (s == 0) return;
  if (nd == 0) {
    std::memcpy(dst, src, item);
    return;
  }
  const py::ssize_t cols = shape[nd - 1], cs = strides[nd - 1];
  const py::ssize_t rows = nd >= 2 ? shape[nd - 2] : 1;
  const py::ssize_t rs = nd >= 2 ? strides[nd - 2] : 0;
  const int outer = std::max(nd - 2, 0);
  py::ssize_t planes = 1;
  for (int k = 0; k < outer; ++k) planes *= shape[k];
  const py::ssize_t plane_bytes = rows * cols * static_cast<py::ssize_t>(item);
  // Contiguous rows are memory-bound (memcpy is as fast as it gets); a gathering inner axis is
  // bound by the shuffling and gains from more cores.
  auto copy_planes = [&](std::int64_t p0, std::int64_t p1) {
    for (py::ssize_t p = p0; p < p1; ++p) {
      const char* s = src;
      py::ssize_t rem = p;
      for (int k = outer - 1; k >= 0; --k) {
        s += (rem % shape[k]) * strides[k];
        rem /= shape[k];
      }
      copy_plane(s, rows, cols, rs, cs, item, dst + p * plane_bytes);
    }
  };
  if (planes > 1 && cs != static_cast<py::ssize_t>(item))
    nd::parallel_for_bytes(planes, 2 * plane_bytes, copy_planes);
  else
    copy_planes(0, planes);
}

/// The walk keeps the place it is at as a stack of keys and indices; the text of the place
/// ("result['a'][2]") is built only for an error, so a deep result costs no text per level.
class Converter {
 public:
  nd::Value convert(py::handle h) {
    if (repeating_ > 0 && ++repeated_ > kMaxRepeatedValues)
      throw ConversionError(where() + ": the result refers to the same lists or mappings so often "
                            "that its copy would hold more than " +
                            std::to_string(kMaxRepeatedValues) + " values");
    if (h.is_none()) return nd::Value();
    if (PyBool_Check(h.ptr())) return nd::Value(h.ptr() == Py_True);
    if (PyLong_Check(h.ptr())) return nd::Value(to_int64(h));
    if (PyFloat_Check(h.ptr())) return nd::Value(PyFloat_AsDouble(h.ptr()));
    if (PyUnicode_Check(h.ptr())) return nd::Value(to_text(h));
    if (numpy_ && is_numpy_array(h)) return nd::Value(to_array(h));
    if (numpy_ && py::isinstance(h, generic_)) return scalar(h);
    if (PyDict_Check(h.ptr()) || py::isinstance(h, mapping_)) return mapping(h);
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) return sequence(h);
    throw ConversionError(where() + ": values of type '" + type_name_of(h) +
                          "' cannot be handed back by a loader");
  }

  Converter() {
    numpy_ = numpy_loaded();
    mapping_ = py::module_::import("collections.abc").attr("Mapping");
    if (numpy_) generic_ = py::module_::import("numpy").attr("generic");
  }

 private:
  /// One level of the place: a mapping key (owned by the level's caller) or a list index.
  struct Step {
    const std::string* key;
    std::size_t index;
  };
  /// Enters one level for the life of the object.
  struct Enter {
    std::vector<Step>& path;
    Enter(std::vector<Step>& p, Step s) : path(p) { path.push_back(s); }
    ~Enter() { path.pop_back(); }
  };

  /// The text of the current place.
  std::string where() const {
    std::string out = "result";
    for (const Step& s : path_) {
      if (s.key) {
        out += "['";
        for (char ch : *s.key) {
          if (ch == '\'' || ch == '\\') out += '\\';
          out += ch;
        }
        out += "']";
      } else {
        out += '[';
        out += std::to_string(s.index);
        out += ']';
      }
    }
    return out;
  }

  static bool is_numpy_array(py::handle h) { return py::isinstance<py::array>(h); }

  std::int64_t to_int64(py::handle h) const {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow != 0) {
      // The number itself only when it is short: Python refuses the text of an integer beyond
      // 4300 digits. int's own methods, whatever a subclass defines.
      py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
      const auto bits = int_type.attr("bit_length")(h).cast<std::size_t>();
      std::string text = "an integer of " + std::to_string(bits) + " bits";
      if (bits <= 256) text = "integer " + int_type.attr("__repr__")(h).cast<std::string>();
      throw ConversionError(where() + ": " + text + " does not fit in 64 bits");
    }
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }

  std::string to_text(py::handle h) const {
    // numpy makes the texts of a str array's elements without checking the code points, so a
    // text can hold values beyond U+10FFFF, which Python then encodes as bytes that are no
    // UTF-8.
    if (PyUnicode_READY(h.ptr()) != 0) throw py::error_already_set();
    if (PyUnicode_KIND(h.ptr()) == PyUnicode_4BYTE_KIND) {
      const Py_UCS4* cp = PyUnicode_4BYTE_DATA(h.ptr());
      const Py_ssize_t len = PyUnicode_GET_LENGTH(h.ptr());
      for (Py_ssize_t i = 0; i < len; ++i)
        if (cp[i] > 0x10FFFF)
          throw ConversionError(where() + ": text with a character beyond U+10FFFF (not Unicode)");
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) {
      PyErr_Clear();
      throw ConversionError(where() + ": text that is not valid Unicode (lone surrogates)");
    }
    return std::string(s, static_cast<std::size_t>(n));
  }

  /// str() of a key that is no text. An error of str() (a class's own __str__ that raises,
  /// an integer beyond Python's 4300 digits) is an error of this result.
  std::string key_text(py::handle key) const {
    py::object text;
    try {
      text = py::str(key);
    } catch (py::error_already_set& e) {
      throw ConversionError(where() + ": a key of type '" + type_name_of(key) +
                            "' has no text (" + to_py_error(e).what() + ")");
    }
    return key_to_text(text);
  }

  /// Keys (field names) of more characters are refused, their text never converted whole: no
  /// user picks a field by a name that long.
  static constexpr std::size_t kMaxKeyChars = 4096;

  /// A key's text (a str) as UTF-8.
  std::string key_to_text(py::handle text) const {
    if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
    if (PyUnicode_GET_LENGTH(text.ptr()) > static_cast<Py_ssize_t>(kMaxKeyChars))
      throw ConversionError(where() + ": the key '" + text_excerpt(text, 60, "key") +
                            "' is too long to hand back (a key may have at most " +
                            std::to_string(kMaxKeyChars) + " characters)");
    return to_text(text);
  }

  nd::Array to_array(py::handle h) {
    py::array a = py::reinterpret_borrow<py::array>(h);
    py::dtype dt = a.dtype();
    const auto t = nd_dtype(dt);
    if (!t)
      throw ConversionError(where() + ": arrays of element type '" +
                            text_replacing(dt, kMaxNameChars, "type") +
                            "' are not supported (use an integer, float32/float64 or bool array)");
    // Byte-swapped data is brought to native order in our own copy: numpy's astype would make a
    // second one first, as large as the declared shape (a broadcast view declares far more than
    // it holds).
    const bool swapped = !dt.attr("isnative").cast<bool>();
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    std::vector<py::ssize_t> strides(a.strides(), a.strides() + a.ndim());
    nd::Shape nshape(shape.begin(), shape.end());
    // Uninitialised storage: every byte is written by the copy, so zero-filling first (as
    // nd::Array's own constructor does) would only double the memory traffic of a volume.
    const std::size_t item = nd::itemsize(*t);
    const std::size_t bytes = static_cast<std::size_t>(nd::shape_size(nshape)) * item;
    const auto too_large = [&] {
      return ConversionError(where() + ": an array of shape " + nd::shape_str(nshape) + " needs " +
                             std::to_string(bytes) + " bytes, more than can be allocated");
    };
    // A view can declare far more than it holds (a broadcast one), so its size is checked
    // before the allocation is tried.
    if (bytes > memory_of_machine()) throw too_large();
    void* mem = nullptr;
    try {
      mem = allocate_uninitialised(bytes);
    } catch (const std::bad_alloc&) {
      throw too_large();
    }
    std::shared_ptr<void> owner(mem, [](void* q) { std::free(q); });
    strided_copy(static_cast<const char*>(a.data()), shape, strides, item, static_cast<char*>(mem));
    if (swapped) byte_swap(static_cast<char*>(mem), bytes / item, item);
    if (*t == nd::DType::boolean) {
      // numpy keeps a bool's byte as it finds it (a uint8 array viewed as bool holds 2 or 255);
      // a C++ bool has only the values 0 and 1, so every other byte becomes 1.
      auto* p = static_cast<unsigned char*>(mem);
      for (std::size_t i = 0; i < bytes; ++i) p[i] = p[i] != 0;
    }
    return nd::Array::adopt(*t, std::move(nshape), std::move(owner), mem);
  }

  nd::Value scalar(py::handle h) {
    py::object item = h.attr("item")();  // numpy scalar -> Python bool/int/float/...
    if (PyBool_Check(item.ptr()) || PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr()))
      return convert(item);
    throw ConversionError(where() + ": numpy values of type '" + type_name_of(h) +
                          "' cannot be handed back by a loader");
  }

  /// Deepest nesting of mappings and lists taken back (Python's own default recursion limit).
  static constexpr std::size_t kMaxDepth = 1000;

  /// Python holds an object once however often a result refers to it; nd::Value holds a copy
  /// at each place. A list that refers twice to the list before it, k times over, would ask for
  /// 2^k copies: past this many values converted again the result is refused.
  static constexpr std::size_t kMaxRepeatedValues = std::size_t(1) << 20;

  struct Visit {
    Converter& c;
    PyObject* p;
    bool again = false;
    Visit(Converter& conv, py::handle h) : c(conv), p(h.ptr()) {
      if (c.active_.size() >= kMaxDepth)
        throw ConversionError("result: mappings and lists nested deeper than " +
                              std::to_string(kMaxDepth) + " levels cannot be handed back");
      if (!c.active_.insert(p).second)
        throw ConversionError(c.where() + ": the result contains itself (a reference cycle)");
      if (c.seen_.insert(p).second) {
        // Kept alive to the end, so that no later object can reuse the address.
        c.seen_alive_.push_back(py::reinterpret_borrow<py::object>(h));
      } else {
        again = true;
        ++c.repeating_;
      }
    }
    ~Visit() {
      c.active_.erase(p);
      if (again) --c.repeating_;
    }
  };

  nd::Value mapping(py::handle h) {
    Visit guard(*this, h);
    nd::Dict d;
    const auto add = [&](py::handle key, py::handle value) {
      std::string k = PyUnicode_Check(key.ptr()) ? key_to_text(key) : key_text(key);
      if (d.contains(k))
        throw ConversionError(where() + ": two keys have the same text '" + k + "'");
      nd::Value v;
      {
        Enter level(path_, Step{&k, 0});
        v = convert(value);
      }
      d.set(std::move(k), std::move(v));
    };
    // A snapshot of the items in a list of our own: converting runs the result's own code (str()
    // of a key, items() of a nested mapping), which may change the dict, or the list that items()
    // handed out if the mapping keeps it. Each pair, key and value is held while it is read:
    // reading a pair (its __getitem__) runs code too.
    // Counted by its length before its items are copied; a mapping whose length cannot be had
    // is counted by its items.
    const Py_ssize_t length = PyObject_Length(h.ptr());
    if (length < 0) PyErr_Clear();
    else count_loose(static_cast<std::size_t>(length), "mapping");
    py::object given = h.attr("items")();
    const auto items = py::reinterpret_steal<py::list>(PySequence_List(given.ptr()));
    if (!items) throw py::error_already_set();
    if (length < 0) count_loose(items.size(), "mapping");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const py::object kv = items[i];
      const py::object key = kv[py::int_(0)];
      const py::object value = kv[py::int_(1)];
      add(key, value);
    }
    return nd::Value(std::move(d));
  }

  /// Values outside arrays that one result may hold: lists and mappings with more belong in a
  /// numpy array.
  static constexpr std::size_t kMaxLooseValues = std::size_t(1) << 22;

  /// Counts `n` more values outside arrays, refusing the result before they are built when the
  /// count passes kMaxLooseValues.
  void count_loose(std::size_t n, const char* what) {
    loose_ += n;
    if (loose_ > kMaxLooseValues)
      throw ConversionError(where() + ": a " + what + " of " + std::to_string(n) +
                            " items is too large to hand back (a result may hold at most " +
                            std::to_string(kMaxLooseValues) +
                            " values outside arrays); return the data as a numpy array");
  }

  nd::Value sequence(py::handle h) {
    Visit guard(*this, h);
    const Py_ssize_t n = PyList_Check(h.ptr()) ? PyList_GET_SIZE(h.ptr()) : PyTuple_GET_SIZE(h.ptr());
    count_loose(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)), "list");
    py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(h));
    nd::List l;
    l.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Enter level(path_, Step{nullptr, i});
      l.push_back(convert(items[i]));
    }
    return nd::Value(std::move(l));
  }

  bool numpy_ = false;
  py::object mapping_;
  py::object generic_;
  std::set<PyObject*> active_;
  std::vector<Step> path_;
  std::unordered_set<PyObject*> seen_;     // mappings and lists converted so far
  std::vector<py::object> seen_alive_;
  std::size_t repeating_ = 0;  // mappings and lists being converted that came before
  std::size_t repeated_ = 0;   // values converted inside them
  std::size_t loose_ = 0;      // items of the lists and mappings met so far
};

}  // namespace

nd::Value to_value(py::handle h) {
  Converter c;
  return c.convert(h);
}

py::object to_python(const nd::Value& v) {
  switch (v.kind()) {
    case nd::Value::Kind::None: return py::none();
    case nd::Value::Kind::Bool: return py::bool_(v.as_bool());
    case nd::Value::Kind::Int: return py::int_(v.as_int());
    case nd::Value::Kind::Float: return py::float_(v.as_float());
    case nd::Value::Kind::Text: return py::str(v.as_text());
    case nd::Value::Kind::Array: {
      const nd::Array& a = v.as_array();
      py::module_ np = py::module_::import("numpy");
      py::dtype dt(std::string(nd::dtype_name(a.dtype())));
      std::vector<py::ssize_t> shape(a.shape().begin(), a.shape().end());
      py::array out(dt, shape);
      if (a.nbytes()) std::memcpy(out.mutable_data(), a.raw(), a.nbytes());
      return out;
    }
    case nd::Value::Kind::List: {
      py::list l;
      for (const auto& e : v.as_list()) l.append(to_python(e));
      return l;
    }
    case nd::Value::Kind::Dict: {
      py::dict d;
      for (const auto& [k, e] : v.as_dict()) d[py::str(k)] = to_python(e);
      return d;
    }
  }
  return py::none();
}

}  // namespace pyloader::detail
