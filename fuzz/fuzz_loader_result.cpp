// libFuzzer target for what the loader-script runtime does with a script's outcome: the
// conversion of the returned object into nd::Value and the decoding of a raised exception into
// a PyError.
//
// The input never runs as Python code: it is read as a small byte grammar (loader_grammar.h)
// from which the target builds the Python object itself - None, bools, ints of any size,
// floats of any bit pattern, texts with lone surrogates, bytes, lists, tuples, dicts with keys
// of every hashable kind, containers that contain themselves, nesting hundreds of levels deep,
// numpy arrays of every dtype (object, complex, datetime, structured, zero-size, views with
// any strides, Fortran order, byte-swapped, unaligned, declared shapes no machine can
// allocate), numpy scalars and other objects, hostile ones included. A fixed loader script
// hands the object back (or raises it) through the runtime's public call path.
//
// Outcomes that are answers: a value, a ConversionError, and a PyError when the script raised
// or the result holds an object whose own Python methods raise. Findings: any other exception,
// a sanitizer report, a crash, a hang, memory that grows, texts that are not UTF-8, and a value
// that differs from what numpy itself gives for the same array or that changes on a round trip
// back into Python.
//
// Under AddressSanitizer, allocations above 1 GiB return null here (as the C library's do for
// sizes beyond the machine), so a declared shape that cannot be allocated ends in the program's
// own out-of-memory handling instead of the sanitizer's report.

#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader_grammar.h"
#include "nd/array.h"
#include "nd/value.h"
#include "pyloader/runtime.h"

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace loader_grammar;

// The interpreter keeps its allocations to the end of the process, which the leak check at
// exit would report (run with -detect_leaks=0 for the same reason); memory that grows from one
// input to the next shows in the run's rss and hits -rss_limit_mb.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0";
}

namespace {

// The loader script: hands back, or raises from `depth` frames down, what the target put in
// its slot.
constexpr const char* kScript = R"PY(
_slot = None

def _raise_at(depth, error):
    if depth > 0:
        _raise_at(depth - 1, error)
    raise error

def result(path):
    global _slot
    mode, value, depth = _slot
    _slot = None
    if mode == 0:
        return value
    _raise_at(depth, value)

def echo(path, value):
    return value
)PY";

// Fixed helpers the target builds objects with (run once, never from input).
constexpr const char* kHelpers = R"PY(
import array as _array
import collections
import collections.abc
import datetime
import decimal
import enum
import fractions
import types
import numpy as np

DTYPES = [np.dtype(x) for x in (
    '?', 'u1', 'i1', '<u2', '>u2', '<i2', '>i2', '<u4', '>u4', '<i4', '>i4', '<u8', '>u8',
    '<i8', '>i8', '<f4', '>f4', '<f8', '>f8', '<f2', 'g', '<c8', '>c16', 'M8[s]', '<m8[ns]',
    'O', 'S3', '<U2', 'V3')] + [
    np.dtype([('a', '<i4'), ('b', '>f8')]),
    np.dtype([('x', 'u1'), ('y', '<i2')], align=True),
]
SAME_SIZE = {1: ['?', 'u1', 'i1'], 2: ['<u2', '>i2', '<f2'], 4: ['<u4', '>i4', '<f4', '>f4'],
             8: ['<i8', '>u8', '<f8', '>f8', '<c8', 'M8[s]'], 16: ['<c16', 'g']}

def named_dtype(name):
    return np.dtype([(name, '<u2'), ('z', 'u1')])

def int_from(data):
    return int.from_bytes(data, 'little', signed=True)

def empty(shape, dtype, fortran):
    return np.empty(shape, dtype, order='F' if fortran else 'C')

def scalar_of(dtype, data):
    return np.frombuffer(data.ljust(dtype.itemsize, b'\0'), dtype, count=1)[0]

def step(a, op, arg):
    nd = a.ndim
    if op == 0:
        return a.T
    if op == 1:
        return np.flip(a, arg % nd) if nd else a
    if op in (2, 15):
        if not nd:
            return a
        index = [slice(None)] * nd
        if op == 15:
            index[arg % nd] = slice(3, 1)
        else:
            stride = (arg // 8) % 7 - 3 or 2
            index[arg % nd] = slice((arg // 56) - 2, None, stride)
        return a[tuple(index)]
    if op == 3:
        return np.swapaxes(a, arg % nd, (arg // 8) % nd) if nd else a
    if op == 4:
        if arg >= 250:  # 2 GiB and more: beyond what the target lets be allocated
            return np.broadcast_to(a, (1 << (arg - 219),) + a.shape)
        return np.broadcast_to(a, (arg % 6,) + a.shape)
    if op == 5:
        if not nd:
            return a
        axis = (arg // 4) % nd
        window = 1 + arg % 3
        if window > a.shape[axis]:
            return a
        return np.lib.stride_tricks.sliding_window_view(a, window, axis=axis)
    if op == 6:
        return a[np.newaxis] if arg & 1 else a[..., np.newaxis]
    if op == 7:
        if a.dtype.kind != 'c':
            return a
        return a.imag if arg & 1 else a.real
    if op == 8:
        names = a.dtype.names
        return a[names[arg % len(names)]] if names else a
    if op == 9:
        return a.view(a.dtype.newbyteorder())
    if op == 10:
        options = SAME_SIZE.get(a.dtype.itemsize)
        if not options or a.dtype.hasobject:
            return a
        return a.view(options[arg % len(options)])
    if op == 11:
        b = a.view()
        b.flags.writeable = False
        return b
    if op == 12:
        if a.dtype.hasobject:
            return a
        u = np.ndarray(a.shape, a.dtype, buffer=bytearray(a.nbytes + 1), offset=1)
        u[...] = a
        return u
    if op == 13:
        return a.diagonal(arg % 3 - 1) if nd >= 2 else a
    if op == 14:
        kind = arg % 3
        if kind == 0:
            return np.ma.masked_array(a, mask=np.zeros(a.shape, bool))
        if kind == 1:
            return np.asmatrix(a) if nd <= 2 else a
        return a.view(np.recarray)
    return a

def oracle(a):
    # What the conversion must give for a supported array: numpy's own dtype name, shape and
    # contiguous native bytes (bools as 0 and 1); None for an unsupported element type.
    dt = a.dtype
    if not (dt.kind in 'biu' or (dt.kind == 'f' and dt.itemsize in (4, 8))):
        return None
    native = dt.newbyteorder('=')
    plain = np.asarray(a)
    if dt.kind == 'b':
        data = (np.ascontiguousarray(plain).view(np.uint8) != 0).astype(np.uint8).tobytes()
    else:
        data = np.ascontiguousarray(plain, dtype=native).tobytes()
    return native.name, [int(d) for d in a.shape], data

class Plain(collections.abc.Mapping):
    def __init__(self, d):
        self._d = dict(d)
    def __getitem__(self, k):
        return self._d[k]
    def __iter__(self):
        return iter(self._d)
    def __len__(self):
        return len(self._d)

class BadItems(Plain):
    def __init__(self, d, mode):
        super().__init__(d)
        self._mode = mode % 5
    def items(self):
        if self._mode == 0:
            raise RuntimeError('items() failed')
        if self._mode == 1:
            return [1, 2]
        if self._mode == 2:
            return [(k,) for k in self._d]
        if self._mode == 3:
            return 5
        return ((k, v) for k, v in self._d.items())

class DictItemsRaise(dict):
    def items(self):
        raise RuntimeError('items() failed')

class RaisingList(list):
    def __iter__(self):
        raise RuntimeError('no iteration')

class Hostile:
    def __str__(self):
        raise RuntimeError('no text')
    __repr__ = __str__

class NotText:
    def __str__(self):
        return 5
    __repr__ = __str__

class SurrogateText:
    def __str__(self):
        return 'bad \udc80 text'
    __repr__ = __str__

class Mutating:
    target = None
    def __str__(self):
        if self.target is not None:
            self.target.clear()
        return 'mutating'

class HostileExc(Exception):
    def __str__(self):
        raise RuntimeError('no text')

class NotTextExc(Exception):
    def __str__(self):
        return 5

class Meta(type):
    @property
    def __name__(cls):
        v = cls._name
        if isinstance(v, BaseException):
            raise v
        return v

def named_class(mode, base=object):
    name = [RuntimeError('no name'), 7, 'bad \udc80 name', 'Fine'][mode % 4]
    return Meta('Named', (base,), {'_name': name})

class ListSub(list): pass
class TupleSub(tuple): pass
class FloatSub(float): pass
class StrSub(str): pass
class IntSub(int):
    def __str__(self):
        raise RuntimeError('no text')
    __repr__ = __str__
    def bit_length(self):
        raise RuntimeError('no length')
class Colour(enum.IntEnum):
    RED = 1
    HUGE = 1 << 70
Point = collections.namedtuple('Point', 'x y')

def _gen():
    yield 1

# (maker, whether converting the object may raise a Python error of the object's own: a bool
# or a function of n)
OTHERS = [
    (lambda n, c: collections.OrderedDict([('a', c), ('b', n)]), False),
    (lambda n, c: collections.defaultdict(list, {'d': c}), False),
    (lambda n, c: types.MappingProxyType({'m': c, n: n}), False),
    (lambda n, c: collections.Counter({'c': n, 'z': -n}), False),
    (lambda n, c: Plain({'p': c, n: 'n'}), False),
    (lambda n, c: BadItems({'x': c, 1: n}, n), True),
    (lambda n, c: collections.UserDict({'u': c}), False),
    (lambda n, c: collections.ChainMap({'a': 1}, {'a': 2, 'b': c}), False),
    (lambda n, c: Point(c, n), False),
    (lambda n, c: ListSub([c, n]), False),
    (lambda n, c: TupleSub((c,)), False),
    (lambda n, c: range(n), False),
    (lambda n, c: frozenset({n}), False),
    (lambda n, c: {n, 'set'}, False),
    (lambda n, c: collections.deque([c]), False),
    (lambda n, c: _array.array('d', [n, 0.5]), False),
    (lambda n, c: memoryview(b'mv'), False),
    (lambda n, c: complex(n, 1), False),
    (lambda n, c: decimal.Decimal(n), False),
    (lambda n, c: fractions.Fraction(n, 3), False),
    (lambda n, c: datetime.date(2000, 1, 1 + n % 28), False),
    (lambda n, c: Colour.HUGE if n & 1 else Colour.RED, False),
    (lambda n, c: FloatSub(n / 7), False),
    (lambda n, c: StrSub('s' * (n % 5)), False),
    (lambda n, c: IntSub(n - 128) if n < 128 else IntSub(1 << (n - 64)), False),
    (lambda n, c: Hostile(), False),
    (lambda n, c: named_class(n)(), lambda n: n % 4 == 0),
    (lambda n, c: object(), False),
    (lambda n, c: RaisingList([c]), True),
    (lambda n, c: Ellipsis, False),
    (lambda n, c: int, False),
    (lambda n, c: len, False),
    (lambda n, c: _gen(), False),
    (lambda n, c: np.ma.masked_array([n, 2], mask=[0, 1]), False),
    (lambda n, c: np.matrix([[n, 1]]), False),
    (lambda n, c: np.str_('np \udc80' if n & 1 else 'np'), False),
    (lambda n, c: np.bytes_(b'x'), False),
    (lambda n, c: np.longdouble(n) if n & 1 else np.float16(n), False),
    (lambda n, c: np.datetime64(n, 's'), False),
    (lambda n, c: np.void(b'\x01\x02'), False),
    (lambda n, c: ValueError('a value'), False),
    (lambda n, c: types.SimpleNamespace(a=c), False),
    (lambda n, c: DictItemsRaise({'k': c}), True),
    (lambda n, c: np.uint64((1 << 64) - 1 - n), False),
    (lambda n, c: np.array(c, dtype=object), False),
    (lambda n, c: np.int8(n - 128), False),
    (lambda n, c: np.timedelta64(n, 'ns'), False),
]

def other(kind, n, c):
    make, hostile = OTHERS[kind % len(OTHERS)]
    return make(n, c), hostile(n) if callable(hostile) else hostile

def hostile_key(kind):
    k = kind % 5
    if k == 0:
        return Hostile()
    if k == 1:
        return NotText()
    if k == 2:
        return SurrogateText()
    if k == 3:
        return Mutating()
    return (1, Hostile())

def bind_mutating(d):
    for k in list(d):
        if isinstance(k, Mutating):
            k.target = d

EXCEPTION_KINDS = 18

def make_exc(kind, n, text, args):
    k = kind % EXCEPTION_KINDS
    try:
        if k == 0:
            return ValueError(*args)
        if k == 1:
            return KeyError(*args)
        if k == 2:
            return OSError(*args)
        if k == 3:
            return UnicodeDecodeError('utf-8', text.encode('utf-8', 'surrogatepass'), n - 128,
                                      len(args) * n - 64, text)
        if k == 4:
            return UnicodeEncodeError('ascii', text, n - 128, n, 'reason')
        if k == 5:
            return HostileExc(*args)
        if k == 6:
            return NotTextExc(*args)
        if k == 7:
            return named_class(n, Exception)(*args)
        if k == 8:
            children = [a for a in args if isinstance(a, BaseException)] or [ValueError(text)]
            return BaseExceptionGroup(text, children)
        if k == 9:
            a, b = ValueError(*args), KeyError(text)
            a.__context__ = b
            b.__context__ = a
            return a
        if k == 10:
            e = ValueError(text)
            for i in range(n % 64):
                nxt = KeyError(i)
                nxt.__cause__ = e
                e = nxt
            return e
        if k == 11:
            return SystemExit(*args)
        if k == 12:
            return KeyboardInterrupt(*args)
        if k == 13:
            e = ValueError(*args)
            e.__notes__ = [text, 'second'] if n & 1 else n
            return e
        if k == 14:
            return args[0] if args else text
        if k == 15:
            return RecursionError(text)
        if k == 16:
            return StopIteration(*args)
        cls = type('Odd', (Exception,), {'__module__': args[0] if args else text})
        cls.__qualname__ = text
        return cls(*args)
    except Exception:
        return ValueError(text)
)PY";

// VOXMARK_FUZZ_VERBOSE=1 prints the outcome of each input (for writing and checking seeds).
const bool g_verbose = std::getenv("VOXMARK_FUZZ_VERBOSE") != nullptr;

void note(const char* what, const std::string& detail) {
  if (g_verbose) std::fprintf(stderr, "outcome: %s: %s\n", what, detail.substr(0, 300).c_str());
}

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** loader result finding: %s\n%s\n", what, detail.substr(0, 4000).c_str());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void check_text(std::string_view s, const char* what) {
  if (!valid_utf8(s)) finding("text that is not UTF-8", std::string(what) + ": " + std::string(s));
}

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  unsigned u8() { return pos_ < n_ ? d_[pos_++] : 0; }
  unsigned u16() { const unsigned lo = u8(); return lo | (u8() << 8); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(u8()) << (8 * i);
    return v;
  }
  std::string take(std::size_t k) {
    k = std::min(k, n_ - pos_);
    std::string s(reinterpret_cast<const char*>(d_ + pos_), k);
    pos_ += k;
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

struct Harness {
  fs::path dir;
  py::dict helpers;
  py::object script;  // the loader script's module: its `_slot` receives the object
  pyloader::Function result, echo;

  void set_slot(int mode, py::handle value, unsigned depth) {
    script.attr("_slot") = py::make_tuple(mode, value, depth);
  }
};

Harness* g_harness = nullptr;

void remove_dir() {
  std::error_code ec;
  if (g_harness) fs::remove_all(g_harness->dir, ec);
}

/// Builds the Python object of one input. Failures of the building itself (numpy refusing a
/// shape, an unhashable key) give None in place: they are not about the conversion.
class Builder {
 public:
  Builder(Reader& in, py::dict& h) : in_(in), h_(h) {}

  bool hostile = false;  // the object holds something whose own methods raise
  bool cyclic = false;
  std::vector<py::object> arrays;  // arrays to check against numpy's own bytes

  py::object node() {
    if (--nodes_ < 0 || depth_ > kMaxRecursion) return py::none();
    ++depth_;
    const std::size_t bytes_before = array_bytes_;
    py::object out;
    try {
      out = node_of(in_.u8() % kOpCount);
    } catch (const std::exception&) {  // py::error_already_set, pybind11 casts
      out = py::none();
    }
    --depth_;
    if (!out.is_none() && made_.size() < 256) made_.push_back({out, array_bytes_ - bytes_before});
    return out;
  }

  py::object exception(int level) {
    const unsigned kind = in_.u8(), n = in_.u8();
    py::object text = text_of(in_.u8());
    py::list args;
    const std::size_t count = count_of(in_.u8());
    const bool group = kind % h_["EXCEPTION_KINDS"].cast<unsigned>() == 8;
    for (std::size_t i = 0; i < count && nodes_ > 0; ++i)
      args.append(group && level < 8 ? exception(level + 1) : node());
    try {
      return h_["make_exc"](kind, n, text, args);
    } catch (const std::exception&) {
      return py::str("fallback");
    }
  }

 private:
  static constexpr int kMaxRecursion = 48;
  // What the arrays of one input may cost to make and convert, in bytes, an element counting
  // at least 4 (copies element by element are slow under the instrumentation): enough for the
  // parallel path of large gathering copies (4 MiB), small enough for a quick run.
  static constexpr std::size_t kArrayBudget = std::size_t(6) << 20;
  static std::size_t cost_of(const py::object& a) {
    return std::max(a.attr("nbytes").cast<std::size_t>(), a.attr("size").cast<std::size_t>() * 4);
  }

  static std::size_t count_of(unsigned c) { return c < 200 ? c % 8 : (c - 200) * 16; }

  py::object node_of(unsigned op) {
    switch (op) {
      case kNone: return py::none();
      case kBool: return py::bool_(in_.u8() & 1);
      case kSmallInt: return small_int();
      case kBigInt: return big_int();
      case kFloat: return float_bits();
      case kSpecialFloat: return special_float(in_.u8());
      case kText: return text_of(in_.u8());
      case kBytes: return bytes_of(in_.u8());
      case kList: return list();
      case kTuple: {
        py::list items;
        const std::size_t n = count_of(in_.u8());
        for (std::size_t i = 0; i < n && nodes_ > 0; ++i) items.append(node());
        return py::tuple(items);
      }
      case kDict: return dict();
      case kArray: return array();
      case kNumpyScalar: return numpy_scalar(false);
      case kRef: return ref(in_.u8());
      case kChain: return chain();
      case kOther: {
        const unsigned kind = in_.u8(), n = in_.u8();
        py::object child = node();
        py::tuple made = h_["other"](kind, n, child);
        if (made[1].cast<bool>()) hostile = true;
        return made[0];
      }
    }
    return py::none();
  }

  py::object small_int() {
    const unsigned width = 1 + in_.u8() % 8;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(in_.u8()) << (8 * i);
    if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~std::uint64_t(0) << (8 * width);
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(v)));
  }

  py::object big_int() {
    const std::string b = in_.take(in_.u16() % 4096);
    return h_["int_from"](py::bytes(b));
  }

  py::object float_bits() {
    const std::uint64_t bits = in_.u64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return py::float_(d);
  }

  static py::object special_float(unsigned which) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double table[] = {std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            kInf,
                            -kInf,
                            -0.0,
                            0.0,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::signaling_NaN(),
                            9.2233720368547758e18};
    return py::float_(table[which % std::size(table)]);
  }

  py::object text_of(unsigned mode) {
    const std::string b = in_.take(in_.u16());
    PyObject* s = nullptr;
    switch (mode % 3) {
      case 0: s = PyUnicode_DecodeLatin1(b.data(), static_cast<Py_ssize_t>(b.size()), nullptr); break;
      case 1:  // undecodable bytes become lone surrogates
        s = PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "surrogateescape");
        break;
      default: {
        std::vector<Py_UCS4> cps;
        for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
          const auto c = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8 |
                         static_cast<unsigned char>(b[i + 2]) << 16;
          cps.push_back(static_cast<Py_UCS4>(c % 0x110000));
        }
        s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
      }
    }
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }

  py::object bytes_of(unsigned mode) {
    const std::string b = in_.take(in_.u16());
    if (mode & 1)
      return py::reinterpret_steal<py::object>(
          PyByteArray_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
    return py::bytes(b);
  }

  py::object list() {
    py::list l;
    open_.push_back(l);
    const std::size_t n = count_of(in_.u8());
    for (std::size_t i = 0; i < n && nodes_ > 0; ++i) l.append(node());
    open_.pop_back();
    return l;
  }

  py::object dict() {
    py::dict d;
    open_.push_back(d);
    const std::size_t n = count_of(in_.u8());
    for (std::size_t i = 0; i < n && nodes_ > 0; ++i) {
      py::object k = key(0);
      py::object v = node();
      if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) != 0) PyErr_Clear();  // unhashable
    }
    open_.pop_back();
    h_["bind_mutating"](d);
    return d;
  }

  py::object key(int level) {
    --nodes_;
    try {
      switch (in_.u8() % kKeyCount) {
        case kKeyText: return text_of(in_.u8());
        case kKeyInt: return small_int();
        case kKeyBigInt: return big_int();
        case kKeyFloat: return float_bits();
        case kKeyNone: return py::none();
        case kKeyBool: return py::bool_(in_.u8() & 1);
        case kKeyBytes: return py::bytes(in_.take(in_.u16()));
        case kKeyTuple: {
          py::list items;
          const std::size_t n = count_of(in_.u8());
          for (std::size_t i = 0; i < n && nodes_ > 0 && level < 16; ++i) items.append(key(level + 1));
          return py::tuple(items);
        }
        case kKeyNumpyScalar: return numpy_scalar(true);
        case kKeyHostile: {
          py::object k = h_["hostile_key"](in_.u8());
          cyclic = true;  // a dict's key that refers back to the dict
          return k;
        }
      }
    } catch (const std::exception&) {
    }
    return py::none();
  }

  py::object dtype_of(unsigned which) {
    py::list table = h_["DTYPES"];
    const std::size_t n = table.size();
    if (which % (n + 1) == n) return h_["named_dtype"](text_of(in_.u8()));
    return table[which % (n + 1)];
  }

  py::object numpy_scalar(bool hashable) {
    py::object dt = dtype_of(in_.u8());
    if (dt.attr("hasobject").cast<bool>()) return py::none();
    const auto item = dt.attr("itemsize").cast<std::size_t>();
    py::object s = h_["scalar_of"](dt, py::bytes(in_.take(item)));
    if (hashable && PyObject_Hash(s.ptr()) == -1) {
      PyErr_Clear();
      return py::none();
    }
    return s;
  }

  py::object ref(unsigned which) {
    if ((which & 1) && !open_.empty()) {
      cyclic = true;
      return open_[(which >> 1) % open_.size()];
    }
    if (made_.empty()) return py::none();
    // Counted back from the object made last, so that a list of references to the list before
    // it comes easily: each such list doubles what a conversion copies. The arrays in what is
    // referenced are copied again, which the array budget bounds.
    const Made& m = made_[made_.size() - 1 - (which >> 1) % made_.size()];
    if (m.array_bytes > kArrayBudget - array_bytes_) return py::none();
    array_bytes_ += m.array_bytes;
    return m.object;
  }

  py::object chain() {
    const unsigned depth = in_.u16() % 1400, pattern = in_.u8();
    py::object inner = node();
    py::object ordered = py::module_::import("collections").attr("OrderedDict");
    for (unsigned i = 0; i < depth; ++i) {
      switch ((pattern >> (2 * (i % 4))) & 3) {
        case 0: {
          py::list l;
          l.append(inner);
          inner = l;
          break;
        }
        case 1: inner = py::make_tuple(inner); break;
        case 2: {
          py::dict d;
          d["k"] = inner;
          inner = d;
          break;
        }
        default: {
          py::object d = ordered();
          d[py::str("k")] = inner;
          inner = d;
        }
      }
    }
    return inner;
  }

  py::object array() {
    py::object dt = dtype_of(in_.u8());
    const unsigned ndim = [&] {
      const unsigned b = in_.u8();
      return b < 240 ? b % 6 : 6 + (b - 240) * 2;  // up to 36: beyond numpy's limit
    }();
    py::list shape;
    bool huge = false;
    std::uint64_t elements = 1;
    for (unsigned i = 0; i < ndim; ++i) {
      const unsigned b = in_.u8();
      std::uint64_t d = b % 5;
      if (b >= 250) {
        d = std::uint64_t(1) << (32 + 4 * (b - 250));
        huge = true;
      }
      elements = d != 0 && elements > (std::uint64_t(1) << 50) / d ? std::uint64_t(1) << 50 : elements * d;
      shape.append(py::int_(d));
    }
    const unsigned order = in_.u8();
    const auto item = dt.attr("itemsize").cast<std::size_t>();
    if (!huge && elements * std::max<std::size_t>(item, 4) > kArrayBudget - array_bytes_) return py::none();
    py::object a = h_["empty"](py::tuple(shape), dt, bool(order & 1));
    const auto nbytes = a.attr("nbytes").cast<std::size_t>();
    array_bytes_ = std::min(kArrayBudget, array_bytes_ + cost_of(a));
    fill(a, dt, nbytes);
    const unsigned steps = in_.u8() % 6;
    for (unsigned i = 0; i < steps; ++i) {
      const unsigned op = in_.u8() % kStepCount, arg = in_.u8();
      try {
        py::object b = h_["step"](a, op, arg);
        if (op == kBroadcast && arg >= 250) huge = true;
        if (!huge && cost_of(b) > kArrayBudget - array_bytes_) continue;
        a = b;
      } catch (const std::exception&) {
      }
    }
    if (!huge) {
      // What its conversion copies; the budget bounds the memory of one input.
      array_bytes_ = std::min(kArrayBudget, array_bytes_ + cost_of(a));
      if (arrays.size() < 16) arrays.push_back(a);
    }
    return a;
  }

  void fill(py::object& a, py::object& dt, std::size_t nbytes) {
    const unsigned mode = in_.u8();
    if (dt.attr("hasobject").cast<bool>()) {
      py::object flat = a.attr("reshape")(-1, py::arg("order") = "A");
      const auto n = std::min<std::size_t>(a.attr("size").cast<std::size_t>(), mode % 8);
      for (std::size_t i = 0; i < n; ++i) {
        open_.push_back(a);
        flat[py::int_(i)] = node();
        open_.pop_back();
      }
      return;
    }
    // A new array is contiguous (in C or Fortran order): its bytes are one block. (Datetime
    // arrays have no buffer interface, so the pointer comes from numpy itself.)
    auto* p = static_cast<unsigned char*>(py::reinterpret_borrow<py::array>(a).mutable_data());
    switch (mode % 4) {
      case 0: std::memset(p, 0, nbytes); break;
      case 1: {
        const std::string pat = in_.take(1 + in_.u8() % 64);
        if (pat.empty()) {
          std::memset(p, 0, nbytes);
          break;
        }
        for (std::size_t i = 0; i < nbytes; ++i) p[i] = static_cast<unsigned char>(pat[i % pat.size()]);
        break;
      }
      case 2:
        for (std::size_t i = 0; i < nbytes; ++i) p[i] = static_cast<unsigned char>(i % 251);
        break;
      default: std::memset(p, 0xFF, nbytes);
    }
  }

  Reader& in_;
  py::dict& h_;
  int nodes_ = 4000;
  int depth_ = 0;
  std::size_t array_bytes_ = 0;
  std::vector<py::object> open_;  // lists and dicts being filled
  struct Made {
    py::object object;
    std::size_t array_bytes;  // what converting it copies of arrays
  };
  std::vector<Made> made_;  // earlier objects, for shared references
};

// ---- checks on what came back ------------------------------------------------------------

bool same(const nd::Value& a, const nd::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case nd::Value::Kind::None: return true;
    case nd::Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case nd::Value::Kind::Int: return a.as_int() == b.as_int();
    case nd::Value::Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case nd::Value::Kind::Text: return a.as_text() == b.as_text();
    case nd::Value::Kind::Array: {
      const nd::Array& x = a.as_array();
      const nd::Array& y = b.as_array();
      return x.dtype() == y.dtype() && x.shape() == y.shape() &&
             (x.nbytes() == 0 || std::memcmp(x.raw(), y.raw(), x.nbytes()) == 0);
    }
    case nd::Value::Kind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case nd::Value::Kind::Dict: {
      const auto& x = a.as_dict();
      const auto& y = b.as_dict();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

/// Reads every element and text as a consumer would (a bool that holds another byte than 0 or
/// 1 is undefined behaviour here).
void use(const nd::Value& v) {
  switch (v.kind()) {
    case nd::Value::Kind::Text: check_text(v.as_text(), "text"); break;
    case nd::Value::Kind::Array: {
      const nd::Array& a = v.as_array();
      if (a.size() > 0) (void)nd::min_max(a);
      break;
    }
    case nd::Value::Kind::List:
      for (const auto& e : v.as_list()) use(e);
      break;
    case nd::Value::Kind::Dict:
      for (const auto& [k, e] : v.as_dict()) {
        check_text(k, "key");
        use(e);
      }
      break;
    default: break;
  }
}

void check_py_error(const pyloader::PyError& e) {
  check_text(e.type_name(), "type name");
  check_text(e.message(), "message");
  check_text(e.traceback(), "traceback");
  check_text(e.what(), "what");
  for (const auto& t : e.type_chain()) check_text(t, "type chain");
}

/// Converts the object through the script; a value, a ConversionError or (when allowed) a
/// PyError are answers.
std::optional<nd::Value> convert(Harness& h, py::handle obj, bool python_errors_allowed) {
  h.set_slot(0, obj, 0);
  try {
    nd::Value v = h.result.call_with_path("");
    note("value", std::string(v.kind_name()));
    return v;
  } catch (const pyloader::ConversionError& e) {
    note("ConversionError", e.what());
    check_text(e.what(), "conversion error");
    if (std::string_view(e.what()).substr(0, 6) != "result") finding("conversion error without a place", e.what());
  } catch (const pyloader::PyError& e) {
    note("PyError", e.what());
    check_py_error(e);
    if (!python_errors_allowed) finding("a Python error from converting plain values", e.traceback());
  } catch (const std::exception& e) {
    finding("an exception that is neither a ConversionError nor a PyError", e.what());
  }
  return std::nullopt;
}

void run(Harness& h, Reader& in) {
  const unsigned mode = in.u8() % 3, depth = in.u8();
  Builder b(in, h.helpers);
  if (mode == 2) {
    py::object error = b.exception(0);
    h.set_slot(1, error, depth);
    try {
      (void)h.result.call_with_path("");
      finding("the raising script returned", "");
    } catch (const pyloader::PyError& e) {
      note("PyError", e.what());
      check_py_error(e);
    } catch (const std::exception& e) {
      finding("a raise that did not come back as a PyError", e.what());
    }
    return;
  }
  py::object obj = b.node();
  if (const auto v = convert(h, obj, b.hostile)) {
    use(*v);
    // Back into Python and converted again: the same value.
    try {
      const nd::Value back = h.echo.call({nd::Value(""), *v});
      if (!same(*v, back)) finding("a value that changed on a round trip", "");
    } catch (const std::exception& e) {
      finding("a converted value that does not convert back", e.what());
    }
  }
  // Each plain array against numpy's own contiguous copy.
  for (const py::object& a : b.arrays) {
    py::object want = h.helpers["oracle"](a);
    if (want.is_none()) continue;
    const auto got = convert(h, a, false);
    if (!got) finding("a supported array that did not convert", py::repr(a.attr("dtype")).cast<std::string>());
    if (!got->is_array()) finding("an array that came back as another kind", "");
    const nd::Array& arr = got->as_array();
    py::tuple w = want;
    const auto shape = w[1].cast<std::vector<std::int64_t>>();
    const auto bytes = w[2].cast<std::string>();
    if (w[0].cast<std::string>() != nd::dtype_name(arr.dtype()) || shape != arr.shape() ||
        bytes.size() != arr.nbytes() || (arr.nbytes() && std::memcmp(bytes.data(), arr.raw(), arr.nbytes()) != 0))
      finding("an array whose converted elements differ from numpy's",
              w[0].cast<std::string>() + " " + py::repr(w[1]).cast<std::string>() + " -> " +
                  std::string(nd::dtype_name(arr.dtype())) + " " + nd::shape_str(arr.shape()));
    use(*got);
  }
  if (b.cyclic) py::module_::import("gc").attr("collect")(1);
}

/// VOXMARK_FUZZ_PYTHONMALLOC=malloc (or malloc_debug) makes the interpreter take every block
/// from malloc, where the sanitizer watches it, in place of its own pools, which hide objects of
/// up to 512 bytes; malloc_debug adds Python's debug hooks (freed blocks are overwritten, misuse
/// of the allocator API and allocation without the interpreter lock end the run). The runtime
/// starts with an isolated configuration that ignores PYTHONMALLOC, so the choice is made here,
/// before it starts.
void choose_python_allocator() {
  const char* want = std::getenv("VOXMARK_FUZZ_PYTHONMALLOC");
  if (!want || !*want) return;
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  if (std::string_view(want) == "malloc") {
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  } else if (std::string_view(want) == "malloc_debug") {
    pre.allocator = PYMEM_ALLOCATOR_MALLOC_DEBUG;
  } else {
    std::fprintf(stderr, "VOXMARK_FUZZ_PYTHONMALLOC: use malloc or malloc_debug\n");
    std::exit(2);
  }
  const PyStatus st = Py_PreInitialize(&pre);
  if (PyStatus_Exception(st)) {
    std::fprintf(stderr, "cannot choose the Python allocator: %s\n", st.err_msg ? st.err_msg : "?");
    std::exit(2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  choose_python_allocator();
  pyloader::ensure_started();
  py::gil_scoped_acquire gil;
  auto* h = new Harness;  // lives as long as the interpreter (which is never shut down)
  h->dir = fs::temp_directory_path() / ("voxmark-fuzz-loader-" + std::to_string(::getpid()));
  fs::create_directories(h->dir);
  g_harness = h;
  std::atexit(remove_dir);
  const fs::path file = h->dir / "fuzz_result.py";
  std::ofstream(file, std::ios::binary) << kScript;
  auto m = pyloader::import_script(file);
  h->result = m.functions.at("result");
  h->echo = m.functions.at("echo");
  h->script = py::module_::import("sys").attr("modules")[py::str(m.private_name)];
  py::exec(kHelpers, h->helpers);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = *g_harness;
  py::gil_scoped_acquire gil;
  Reader in(data, size);
  run(h, in);
  h.set_slot(0, py::none(), 0);
  return 0;
}
