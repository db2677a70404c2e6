#include "nd/array.h"

#include "nd/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nd {

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::u8: return "uint8";
    case DType::u16: return "uint16";
    case DType::u32: return "uint32";
    case DType::u64: return "uint64";
    case DType::i8: return "int8";
    case DType::i16: return "int16";
    case DType::i32: return "int32";
    case DType::i64: return "int64";
    case DType::f32: return "float32";
    case DType::f64: return "float64";
    case DType::boolean: return "bool";
  }
  return "?";
}

DType dtype_from_name(std::string_view name) {
  for (DType t : {DType::u8, DType::u16, DType::u32, DType::u64, DType::i8, DType::i16,
                  DType::i32, DType::i64, DType::f32, DType::f64, DType::boolean})
    if (dtype_name(t) == name) return t;
  throw std::invalid_argument("unknown dtype '" + std::string(name) + "'");
}

std::size_t itemsize(DType t) {
  return dispatch(t, [](auto tag) { return sizeof(typename decltype(tag)::type); });
}
bool is_integer(DType t) { return t != DType::f32 && t != DType::f64 && t != DType::boolean; }
bool is_unsigned(DType t) {
  return t == DType::u8 || t == DType::u16 || t == DType::u32 || t == DType::u64;
}
bool is_floating(DType t) { return t == DType::f32 || t == DType::f64; }

std::string shape_str(const Shape& s) {
  std::string r = "(";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) r += ", ";
    r += std::to_string(s[i]);
  }
  if (s.size() == 1) r += ",";
  return r + ")";
}

std::int64_t shape_size(const Shape& s) {
  std::int64_t n = 1;
  for (auto d : s) {
    if (d < 0) throw ArrayError("negative dimension in shape " + shape_str(s));
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
      throw ArrayError("shape " + shape_str(s) + " is too large");
    n *= d;
  }
  return n;
}

namespace {
// Storage, zeroed unless the caller fills it itself, freed through the shared owner. Small
// buffers come from the heap, 64-byte aligned. Volume-sized ones are mapped straight from the kernel: its pages arrive zeroed (no
// memset pass over the whole volume) and are aligned to 2 MiB and marked for transparent huge
// pages, which cuts the page-fault cost of first touch by a large factor when the whole buffer
// is written. `small_pages` marks them for ordinary pages instead: a buffer written a little at
// a time (a label map painted by hand) then pays for the pages a write touches, where a huge
// page would have the first write into it clear 2 MiB at once.
constexpr std::size_t kMapThreshold = std::size_t(4) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Frees a mapping made by allocate(); its type tells Array::untouched that the memory came
// zeroed from the kernel.
struct MappedStorage {
  void* base;
  std::size_t len;
  void operator()(void*) const { munmap(base, len); }
};

// Frees a heap buffer made by allocate().
struct HeapStorage {
  void operator()(void* p) const { std::free(p); }
};

std::shared_ptr<void> allocate(std::size_t bytes, void** out, bool zero = true, bool small_pages = false) {
  if (bytes >= kMapThreshold) {
    const std::size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
    void* base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      const auto addr = reinterpret_cast<std::uintptr_t>(base);
      void* p = reinterpret_cast<void*>((addr + kHugePage - 1) / kHugePage * kHugePage);
      madvise(p, len - (static_cast<char*>(p) - static_cast<char*>(base)), small_pages ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
      *out = p;
      return std::shared_ptr<void>(p, MappedStorage{base, len});
    }
  }
  const std::size_t n = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
  void* p = std::aligned_alloc(64, n);
  if (!p) throw std::bad_alloc();
  if (zero) std::memset(p, 0, n);
  *out = p;
  return std::shared_ptr<void>(p, HeapStorage{});
}
}  // namespace

Array::Array(DType dtype, Shape shape) : dtype_(dtype), shape_(std::move(shape)) {
  size_ = shape_size(shape_);
  owner_ = allocate(nbytes(), &data_);
}

Array Array::zeros_in_small_pages(DType dtype, Shape shape) {
  Array a;
  a.dtype_ = dtype;
  a.shape_ = std::move(shape);
  a.size_ = shape_size(a.shape_);
  a.owner_ = allocate(a.nbytes(), &a.data_, true, true);
  return a;
}

Array Array::uninitialized(DType dtype, Shape shape) {
  Array a;
  a.dtype_ = dtype;
  a.shape_ = std::move(shape);
  a.size_ = shape_size(a.shape_);
  a.owner_ = allocate(a.nbytes(), &a.data_, false);
  return a;
}

Array Array::adopt(DType dtype, Shape shape, std::shared_ptr<void> owner, void* data) {
  Array a;
  a.dtype_ = dtype;
  a.shape_ = std::move(shape);
  a.size_ = shape_size(a.shape_);
  a.owner_ = owner ? std::move(owner) : std::shared_ptr<void>(data, [](void*) {});
  a.data_ = data;
  return a;
}

namespace {

// /proc/self/pagemap, opened once: opening it costs more than reading a frame's entries. A
// child made by fork opens its own (the descriptor it inherits reads its parent's tables).
// -1 when the page tables cannot be read.
int pagemap_fd() {
  static std::mutex guard;
  static int fd = -1;
  static pid_t opened_by = 0;
  const std::lock_guard<std::mutex> lock(guard);
  if (const pid_t me = getpid(); opened_by != me) {
    if (fd >= 0) close(fd);
    fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    opened_by = me;
  }
  return fd;
}

// Which pages of [p, p + bytes) were ever touched, from /proc/self/pagemap: one 64-bit entry
// per page of the address space, bit 63 set for a page in memory and bit 62 for one swapped
// out. A page of a private anonymous mapping that is neither was never touched and reads as
// zero. `stop_at_touched`: the answer is wanted only while no page is touched (the rest is
// left false after the first touched one). Nothing when the page tables cannot be read.
std::optional<std::vector<bool>> touched_pages(const void* p, std::size_t bytes, bool stop_at_touched,
                                               std::uintptr_t* first_page, std::uintptr_t* page_size) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = begin / page, last = (begin + bytes + page - 1) / page;
  std::vector<bool> touched(last - first, false);
  std::uint64_t entries[4096];
  bool ok = true, any = false;
  for (std::uintptr_t at = first; ok && at < last && !(stop_at_touched && any);) {
    const std::size_t n = std::min<std::uintptr_t>(last - at, std::size(entries));
    const ssize_t got = pread(fd, entries, n * sizeof(std::uint64_t), static_cast<off_t>(at * sizeof(std::uint64_t)));
    ok = got == static_cast<ssize_t>(n * sizeof(std::uint64_t));
    for (std::size_t i = 0; ok && i < n; ++i)
      if (entries[i] >> 62) touched[at - first + i] = any = true;
    at += n;
  }
  close(fd);
  if (!ok) return std::nullopt;
  *first_page = first;
  *page_size = page;
  return touched;
}

}  // namespace

bool Array::untouched() const {
  if (!valid() || nbytes() == 0 || !std::get_deleter<MappedStorage>(owner_)) return false;
  std::uintptr_t first = 0, page = 0;
  const std::optional<std::vector<bool>> touched = touched_pages(data_, nbytes(), true, &first, &page);
  return touched && std::find(touched->begin(), touched->end(), true) == touched->end();
}

void Array::use_small_pages() const {
  if (!valid()) return;
  // The whole mapping: it is page-aligned, and a view of it shares it with its owner.
  if (const MappedStorage* m = std::get_deleter<MappedStorage>(owner_)) madvise(m->base, m->len, MADV_NOHUGEPAGE);
}

std::vector<bool> Array::untouched_subs() const {
  const std::int64_t n = ndim() > 0 ? shape_[0] : 0;
  std::vector<bool> out(static_cast<std::size_t>(n), false);
  if (!valid() || nbytes() == 0 || n == 0 || !std::get_deleter<MappedStorage>(owner_)) return out;
  std::uintptr_t first = 0, page = 0;
  const std::optional<std::vector<bool>> touched = touched_pages(data_, nbytes(), false, &first, &page);
  if (!touched) return out;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data_), item = nbytes() / static_cast<std::size_t>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (item == 0) break;
    const std::uintptr_t a = (begin + i * item) / page - first, b = (begin + (i + 1) * item + page - 1) / page - first;
    out[static_cast<std::size_t>(i)] = std::find(touched->begin() + a, touched->begin() + b, true) == touched->begin() + b;
  }
  return out;
}

std::vector<Array::ByteRange> Array::touched_within(std::span<const ByteRange> ranges) const {
  std::vector<ByteRange> out(ranges.begin(), ranges.end());
  for (const ByteRange& r : ranges)
    if (r.begin > r.end || r.end > nbytes()) throw ArrayError("byte range outside the array");
  if (!valid() || !std::get_deleter<MappedStorage>(owner_)) return out;
  const int fd = pagemap_fd();
  if (fd < 0) return out;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  std::uint64_t entries[512];
  // Reads the entries of pages [at, at + n) into `entries`.
  auto read = [&](std::uintptr_t at, std::size_t n) {
    const ssize_t got = pread(fd, entries, n * sizeof(std::uint64_t), static_cast<off_t>(at * sizeof(std::uint64_t)));
    return got == static_cast<ssize_t>(n * sizeof(std::uint64_t));
  };
  auto touched = [&](std::size_t i) { return (entries[i] >> 62) != 0; };
  for (ByteRange& r : out) {
    if (r.begin == r.end) continue;
    // The first and the last page of the range that is in memory or swapped out (bit 63 or
    // 62 of its entry); any other page of this private mapping was never touched. Each is
    // looked for from its own end of the range, so a range touched throughout costs a look at
    // its first and last pages, not at every page of it.
    const std::uintptr_t first = (base + r.begin) / page, last = (base + r.end - 1) / page + 1;
    std::uintptr_t lo = last, hi = first;
    std::uintptr_t held = first;  // `entries` holds the pages [held, held + n_held)
    std::size_t n_held = 0;
    bool ok = true;
    for (std::uintptr_t at = first; ok && lo == last && at < last;) {
      const std::size_t n = std::min<std::uintptr_t>(last - at, std::size(entries));
      ok = read(at, n);
      held = at;
      n_held = ok ? n : 0;
      for (std::size_t i = 0; ok && i < n; ++i)
        if (touched(i)) {
          lo = at + i;
          break;
        }
      at += n;
    }
    // From the end down to lo, which is touched.
    for (std::uintptr_t end = last; ok && lo < last && hi <= lo && end > lo;) {
      const std::uintptr_t from = end - std::min<std::uintptr_t>(end - lo, std::size(entries));
      if (from < held || end > held + n_held) {
        ok = read(from, end - from);
        held = from;
        n_held = ok ? end - from : 0;
      }
      for (std::uintptr_t at = end; ok && at-- > from;)
        if (touched(at - held)) {
          hi = at + 1;
          break;
        }
      end = from;
    }
    if (lo < last) hi = std::max(hi, lo + 1);
    if (!ok) continue;  // left whole
    if (lo >= hi) {
      r.end = r.begin;
      continue;
    }
    r.begin = std::max<std::uintptr_t>(base + r.begin, lo * page) - base;
    r.end = std::min<std::uintptr_t>(base + r.end, hi * page) - base;
  }
  return out;
}

std::int64_t Array::dim(int axis) const {
  const int n = ndim();
  const int a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n)
    throw ArrayError("axis " + std::to_string(axis) + " out of range for shape " +
                     shape_str(shape_));
  return shape_[a];
}

void Array::throw_type(DType wanted) const {
  if (!valid()) throw ArrayError("array is empty (no data)");
  throw ArrayError("array has dtype " + std::string(dtype_name(dtype_)) + ", not " +
                   std::string(dtype_name(wanted)));
}

void Array::require(int nd, const char* what) const {
  if (!valid()) throw ArrayError(std::string(what) + ": no array");
  if (nd >= 0 && ndim() != nd)
    throw ArrayError(std::string(what) + ": expected a " + std::to_string(nd) +
                     "-D array, got shape " + shape_str(shape_));
}

Array Array::sub(std::int64_t i) const {
  require(-1, "sub");
  if (ndim() == 0) throw ArrayError("sub: a 0-D array has no first axis");
  if (i < 0) i += shape_[0];
  if (i < 0 || i >= shape_[0])
    throw ArrayError("index " + std::to_string(i) + " out of range for shape " +
                     shape_str(shape_));
  Array r = *this;
  r.shape_.erase(r.shape_.begin());
  r.size_ = shape_size(r.shape_);
  r.data_ = static_cast<char*>(data_) + i * static_cast<std::int64_t>(r.nbytes());
  return r;
}

Array Array::rows(std::int64_t begin, std::int64_t end) const {
  require(-1, "rows");
  if (ndim() == 0) throw ArrayError("rows: a 0-D array has no first axis");
  if (begin < 0 || end < begin || end > shape_[0])
    throw ArrayError("rows [" + std::to_string(begin) + ", " + std::to_string(end) +
                     ") out of range for shape " + shape_str(shape_));
  Array r = *this;
  const std::int64_t row = shape_[0] ? size_ / shape_[0] : 0;
  r.shape_[0] = end - begin;
  r.size_ = shape_size(r.shape_);
  r.data_ = static_cast<char*>(data_) +
            begin * row * static_cast<std::int64_t>(itemsize(dtype_));
  return r;
}

Array Array::reshape(Shape shape) const {
  require(-1, "reshape");
  int free_axis = -1;
  std::int64_t known = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == -1) {
      if (free_axis >= 0) throw ArrayError("reshape: more than one -1");
      free_axis = static_cast<int>(k);
    } else {
      known *= shape[k];
    }
  }
  if (free_axis >= 0) {
    if (known == 0 || size_ % known != 0)
      throw ArrayError("cannot reshape " + shape_str(shape_) + " into " + shape_str(shape));
    shape[free_axis] = size_ / known;
  }
  if (shape_size(shape) != size_)
    throw ArrayError("cannot reshape " + shape_str(shape_) + " into " + shape_str(shape));
  Array r = *this;
  r.shape_ = std::move(shape);
  return r;
}

bool Array::sole_owner() const {
  if (!std::get_deleter<MappedStorage>(owner_) && !std::get_deleter<HeapStorage>(owner_)) return false;
  // The count is read relaxed; once it reads 1, the acquire fence orders the caller's writes
  // after everything the last other holder did with the buffer before it let go (its release
  // of the count), on whatever thread that was.
  if (owner_.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void Array::assign_copy(const Array& src) {
  if (this == &src) return;
  if (!src.valid()) {
    *this = Array();
    return;
  }
  if (dtype_ == src.dtype_ && shape_ == src.shape_ && sole_owner()) {
    // memmove: `src` may be adopted memory inside this buffer.
    if (const std::size_t n = nbytes()) std::memmove(data_, src.data_, n);
    return;
  }
  *this = src.copy();
}

Array Array::copy() const {
  if (!valid()) return {};
  Array r = uninitialized(dtype_, shape_);
  const std::int64_t n = static_cast<std::int64_t>(nbytes());
  // A volume-sized copy goes in 2 MiB blocks on several threads: the first touch of the new
  // buffer (the kernel clears each page it hands out) and the copy spread over the cores.
  constexpr std::int64_t kBlock = std::int64_t(2) << 20;
  const int threads = threads_for_bytes(n);
  if (threads <= 1) {
    if (n) std::memcpy(r.data_, data_, static_cast<std::size_t>(n));
    return r;
  }
  const char* src = static_cast<const char*>(data_);
  char* dst = static_cast<char*>(r.data_);
  parallel_for((n + kBlock - 1) / kBlock, 1, threads, [&](std::int64_t b0, std::int64_t b1, int) {
    const std::int64_t begin = b0 * kBlock, end = std::min(n, b1 * kBlock);
    std::memcpy(dst + begin, src + begin, static_cast<std::size_t>(end - begin));
  });
  return r;
}

namespace {
template <class To, class From> To convert(From v) {
  if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return To(0);
    const From t = std::trunc(v);
    if (t <= static_cast<From>(std::numeric_limits<To>::lowest()))
      return std::numeric_limits<To>::lowest();
    if (t >= static_cast<From>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(t);
  } else {
    return static_cast<To>(v);  // integer to integer wraps, as numpy's astype does
  }
}
}  // namespace

Array Array::astype(DType to) const {
  require(-1, "astype");
  if (to == dtype_) return copy();
  Array r(to, shape_);
  dispatch(dtype_, [&](auto ft) {
    using F = typename decltype(ft)::type;
    dispatch(to, [&](auto tt) {
      using T = typename decltype(tt)::type;
      const F* s = static_cast<const F*>(data_);
      T* d = static_cast<T*>(r.data_);
      parallel_for_bytes(size_, sizeof(F) + sizeof(T), [s, d](std::int64_t i0, std::int64_t i1) {
        for (std::int64_t i = i0; i < i1; ++i) d[i] = convert<T>(s[i]);
      });
    });
  });
  return r;
}

Array Array::transpose(std::vector<int> axes) const {
  require(-1, "transpose");
  const int n = ndim();
  if (axes.empty())
    for (int k = n - 1; k >= 0; --k) axes.push_back(k);
  if (static_cast<int>(axes.size()) != n)
    throw ArrayError("transpose: axes do not match shape " + shape_str(shape_));
  std::vector<bool> seen(n, false);
  for (int& a : axes) {
    if (a < 0) a += n;
    if (a < 0 || a >= n || seen[a]) throw ArrayError("transpose: invalid axes");
    seen[a] = true;
  }
  Shape out_shape(n);
  for (int k = 0; k < n; ++k) out_shape[k] = shape_[axes[k]];
  Array r(dtype_, out_shape);
  if (size_ == 0) return r;
  // source strides (elements) in the order of the output axes
  std::vector<std::int64_t> src_stride(n), stride(n);
  std::int64_t s = 1;
  for (int k = n - 1; k >= 0; --k) {
    stride[k] = s;
    s *= shape_[k];
  }
  for (int k = 0; k < n; ++k) src_stride[k] = stride[axes[k]];
  const std::size_t is = itemsize(dtype_);
  const char* src = static_cast<const char*>(data_);
  char* dst = static_cast<char*>(r.data_);
  std::vector<std::int64_t> idx(n, 0);
  std::int64_t off = 0;
  for (std::int64_t i = 0; i < size_; ++i) {
    std::memcpy(dst + i * is, src + off * is, is);
    for (int k = n - 1; k >= 0; --k) {
      off += src_stride[k];
      if (++idx[k] < out_shape[k]) break;
      off -= src_stride[k] * out_shape[k];
      idx[k] = 0;
    }
  }
  return r;
}

double Array::get_f64(std::int64_t flat) const {
  if (flat < 0 || flat >= size_) throw ArrayError("flat index out of range");
  return dispatch(dtype_, [&](auto t) {
    using T = typename decltype(t)::type;
    return static_cast<double>(static_cast<const T*>(data_)[flat]);
  });
}

std::int64_t Array::get_i64(std::int64_t flat) const {
  if (flat < 0 || flat >= size_) throw ArrayError("flat index out of range");
  return dispatch(dtype_, [&](auto t) {
    using T = typename decltype(t)::type;
    return convert<std::int64_t>(static_cast<const T*>(data_)[flat]);
  });
}

bool Array::equals(const Array& o) const {
  if (valid() != o.valid()) return false;
  if (!valid()) return true;
  if (dtype_ != o.dtype_ || shape_ != o.shape_) return false;
  return nbytes() == 0 || std::memcmp(data_, o.data_, nbytes()) == 0;
}

double round_half_even(double v) {
  // nearbyint rounds in the current mode, which is round-to-nearest-even unless changed.
  return std::nearbyint(v);
}

std::uint8_t to_u8_rounded(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  if (r <= 0) return 0;
  if (r >= 255) return 255;
  return static_cast<std::uint8_t>(r);
}

Array to_u8_rounded(const Array& a) {
  a.require(-1, "to_u8_rounded");
  Array r(DType::u8, a.shape());
  std::uint8_t* d = r.data<std::uint8_t>();
  dispatch(a.dtype(), [&](auto t) {
    using T = typename decltype(t)::type;
    const T* s = static_cast<const T*>(a.raw());
    const std::int64_t n = a.size();
    if constexpr (std::is_floating_point_v<T>) {
      parallel_for_bytes(n, sizeof(T) + 1, [s, d](std::int64_t i0, std::int64_t i1) {
        for (std::int64_t i = i0; i < i1; ++i) d[i] = to_u8_rounded(static_cast<double>(s[i]));
      });
    } else if constexpr (std::is_same_v<T, bool>) {
      for (std::int64_t i = 0; i < n; ++i) d[i] = s[i] ? 1 : 0;
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        const auto v = s[i];
        d[i] = v <= T(0) ? 0 : (v >= T(255) ? 255 : static_cast<std::uint8_t>(v));
      }
    }
  });
  return r;
}

namespace {
// The integer bounds of min_max: plain loops over raw pointers, each built twice, for AVX2 and
// for the baseline instruction set (which lacks 16- and 32-bit unsigned minimum and maximum),
// and the loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ND_RANGE_KERNEL __attribute__((target_clones("avx2", "default"), noinline))
#else
#define ND_RANGE_KERNEL __attribute__((noinline))
#endif
#define ND_RANGE_OF(T)                                                                    \
  ND_RANGE_KERNEL void range_of(const T* __restrict p, std::int64_t n, T* lo, T* hi) {    \
    T l = *lo, h = *hi;                                                                   \
    for (std::int64_t i = 0; i < n; ++i) {                                                \
      l = p[i] < l ? p[i] : l;                                                            \
      h = p[i] > h ? p[i] : h;                                                            \
    }                                                                                     \
    *lo = l;                                                                              \
    *hi = h;                                                                              \
  }
ND_RANGE_OF(std::uint8_t)
ND_RANGE_OF(std::int8_t)
ND_RANGE_OF(std::uint16_t)
ND_RANGE_OF(std::int16_t)
ND_RANGE_OF(std::uint32_t)
ND_RANGE_OF(std::int32_t)
ND_RANGE_OF(std::uint64_t)
ND_RANGE_OF(std::int64_t)
#undef ND_RANGE_OF
#undef ND_RANGE_KERNEL
}  // namespace

std::pair<double, double> min_max(const Array& a) {
  a.require(-1, "min_max");
  return dispatch(a.dtype(), [&](auto t) -> std::pair<double, double> {
    using T = typename decltype(t)::type;
    const T* p = static_cast<const T*>(a.raw());
    const std::int64_t n = a.size();
    if (n == 0) return {0.0, 0.0};
    const int threads = threads_for_bytes(n * static_cast<std::int64_t>(sizeof(T)));
    if constexpr (std::is_floating_point_v<T>) {
      // Comparisons with NaN are false, so NaN never replaces a bound; the loop has no branch
      // and large arrays are split between threads.
      constexpr double kInf = std::numeric_limits<double>::infinity();
      std::vector<std::pair<double, double>> part(static_cast<std::size_t>(threads), {kInf, -kInf});
      parallel_for(n, std::int64_t(1) << 16, threads, [&](std::int64_t i0, std::int64_t i1, int slot) {
        double l = part[slot].first, h = part[slot].second;
#pragma omp simd reduction(min : l) reduction(max : h)
        for (std::int64_t i = i0; i < i1; ++i) {
          const double v = static_cast<double>(p[i]);
          l = v < l ? v : l;
          h = v > h ? v : h;
        }
        part[slot] = {l, h};
      });
      double lo = kInf, hi = -kInf;
      for (const auto& [l, h] : part) {
        lo = std::min(lo, l);
        hi = std::max(hi, h);
      }
      if (!(lo <= hi)) return {0.0, 0.0};  // all NaN
      return {lo, hi};
    } else {
      // Integers (and bool) compare in their own type, as many lanes wide as the vector unit
      // holds; the bounds become double once at the end, which gives the same values as
      // comparing the converted elements (the conversion keeps the order).
      using C = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
      const C* q = reinterpret_cast<const C*>(p);
      std::vector<std::pair<C, C>> part(static_cast<std::size_t>(threads),
                                        {std::numeric_limits<C>::max(), std::numeric_limits<C>::lowest()});
      parallel_for(n, std::int64_t(1) << 16, threads, [&](std::int64_t i0, std::int64_t i1, int slot) {
        range_of(q + i0, i1 - i0, &part[slot].first, &part[slot].second);
      });
      C lo = std::numeric_limits<C>::max(), hi = std::numeric_limits<C>::lowest();
      for (const auto& [l, h] : part) {
        lo = std::min(lo, l);
        hi = std::max(hi, h);
      }
      return {static_cast<double>(static_cast<T>(lo)), static_cast<double>(static_cast<T>(hi))};
    }
  });
}

}  // namespace nd
