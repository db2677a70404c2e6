#pragma once
// nd::Array: a dtype-tagged, row-major, contiguous N-d array over a shared buffer.
//
// Copies of an Array share the buffer (like numpy views of one array); `copy()` makes a deep
// copy. Sub-arrays along the first axis (`sub`, `rows`) and `reshape` share the buffer too,
// since they stay contiguous. Every other operation that changes the layout copies.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "nd/dtype.h"

namespace nd {

using Shape = std::vector<std::int64_t>;

/// Thrown for a wrong dtype, shape or index; the message says what was expected.
class ArrayError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string shape_str(const Shape& s);  // "(3, 4, 5)"
std::int64_t shape_size(const Shape& s);

/// Strided typed view of N dimensions; strides in elements. Cheap to copy; does not own.
template <class T, std::size_t N> struct View {
  T* ptr = nullptr;
  std::array<std::int64_t, N> shape{};
  std::array<std::int64_t, N> strides{};

  template <class... I> T& operator()(I... idx) const {
    static_assert(sizeof...(I) == N, "index count must match the view's rank");
    const std::int64_t ix[] = {static_cast<std::int64_t>(idx)...};
    std::int64_t off = 0;
    for (std::size_t k = 0; k < N; ++k) off += ix[k] * strides[k];
    return ptr[off];
  }
};

class Array {
 public:
  /// A null array (valid() is false): no dtype, no shape, no buffer.
  Array() = default;
  /// A zero-filled array.
  Array(DType dtype, Shape shape);

  static Array zeros(DType dtype, Shape shape) { return Array(dtype, std::move(shape)); }
  /// A zero-filled array for a buffer that is written a little at a time, long after it is
  /// made (a label map painted stroke by stroke): a volume-sized one is mapped in ordinary
  /// pages, so a first write costs the few pages it touches and leaves the rest untouched(),
  /// where zeros() (huge pages, for buffers written whole) would clear 2 MiB around it.
  static Array zeros_in_small_pages(DType dtype, Shape shape);
  /// An array whose elements are not set (no zero-fill pass): for results that the caller
  /// writes in full before anyone reads them.
  static Array uninitialized(DType dtype, Shape shape);
  template <class T> static Array full(Shape shape, T value);
  template <class T> static Array from_vector(Shape shape, const std::vector<T>& values);
  /// Adopts memory kept alive by `owner`; `data` must hold shape_size(shape) elements.
  static Array adopt(DType dtype, Shape shape, std::shared_ptr<void> owner, void* data);

  bool valid() const { return static_cast<bool>(owner_); }
  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  /// Length of `axis`; a negative axis counts from the end.
  std::int64_t dim(int axis) const;
  std::int64_t size() const { return size_; }
  std::size_t nbytes() const { return static_cast<std::size_t>(size_) * itemsize(dtype_); }
  bool empty() const { return size_ == 0; }

  void* raw() { return data_; }
  const void* raw() const { return data_; }
  /// Typed pointer; throws ArrayError when T is not the array's dtype.
  template <class T> T* data() { check_type<T>(); return static_cast<T*>(data_); }
  template <class T> const T* data() const { check_type<T>(); return static_cast<const T*>(data_); }
  template <class T> std::span<T> values() { return {data<T>(), static_cast<std::size_t>(size_)}; }
  template <class T> std::span<const T> values() const {
    return {data<T>(), static_cast<std::size_t>(size_)};
  }
  /// Typed view of rank N (which must equal ndim()).
  template <class T, std::size_t N> View<T, N> view();
  template <class T, std::size_t N> View<const T, N> view() const;

  /// Element i of the first axis, sharing the buffer; rank drops by one.
  Array sub(std::int64_t i) const;
  /// Elements [begin, end) of the first axis, sharing the buffer.
  Array rows(std::int64_t begin, std::int64_t end) const;
  /// Same data under another shape (one entry may be -1), sharing the buffer.
  Array reshape(Shape shape) const;
  Array copy() const;
  /// Makes this array an independent copy of `src`, as `*this = src.copy()` does, but writes
  /// into this array's own buffer when nothing else can see it: same dtype and shape, memory
  /// this library allocated, and no other Array (a copy, a view, one handed to another thread)
  /// holding it. A buffer kept from copy to copy so keeps its pages: a copy into fresh memory
  /// pays a page fault for every page, which for an image-sized array costs more than the
  /// copy. Whoever shares a buffer can rely on it never being written by this call.
  void assign_copy(const Array& src);
  /// True when this library allocated the buffer and no other Array holds it: writing into it
  /// then changes nothing anybody else sees. Once true, it stays true until this array is
  /// copied (the writes that follow are ordered after whatever the last other holder did).
  /// It counts Arrays, not the ways to reach one: an Array object that others reach by pointer
  /// or reference (a shared_ptr<Array>, a member handed out by reference) is one holder.
  bool sole_owner() const;
  /// numpy's astype: integers wrap, float to integer truncates toward zero; NaN and values
  /// outside the target range saturate (NaN gives 0) instead of being undefined.
  Array astype(DType dtype) const;
  /// Axes permuted (numpy's transpose(axes)); an empty list reverses them. Copies.
  Array transpose(std::vector<int> axes = {}) const;

  /// Flat element as double / as int64 (any dtype).
  double get_f64(std::int64_t flat) const;
  std::int64_t get_i64(std::int64_t flat) const;

  bool shares_buffer(const Array& other) const {
    return owner_ && owner_ == other.owner_;
  }
  /// True when every element lies in memory that this library mapped from the system (as it
  /// does for volume-sized arrays) and that nothing has read or written since: the elements
  /// are then zeros, and their memory costs nothing. Asked of the system's page tables,
  /// without touching the elements; false whenever that cannot be told (small arrays, adopted
  /// memory, no page tables to ask). A reader that knows this can skip the elements: reading
  /// never-touched memory may cost a page of real memory for every page read.
  bool untouched() const;
  /// untouched() of each element of the first axis (sub(i)), from one look at the page tables;
  /// all false when that cannot be told.
  std::vector<bool> untouched_subs() const;
  /// Byte ranges of the elements, as offsets from raw().
  struct ByteRange {
    std::size_t begin = 0, end = 0;
    bool operator==(const ByteRange&) const = default;
  };
  /// For each range of `ranges` (within nbytes()): the smallest range inside it outside of
  /// which every byte is untouched() memory (reads as zero); empty (begin == end) when all of
  /// it is. A range comes back whole when that cannot be told. Pages are the unit, so the
  /// answer starts and ends on a page edge or on the range's own. One look at the page tables
  /// for all of them: a reader that only cares for nonzero values reads the answer alone.
  std::vector<ByteRange> touched_within(std::span<const ByteRange> ranges) const;
  /// Has the pages of a volume-sized array that are not touched yet come in ordinary pages
  /// when first written, as zeros_in_small_pages() does for a new array: for a buffer made
  /// elsewhere (a file's mostly-zero map) that is then written a little at a time. Pages
  /// already in memory stay as they are; nothing for heap or adopted memory.
  void use_small_pages() const;
  /// Same dtype, shape and bytes.
  bool equals(const Array& other) const;

  /// Throws ArrayError naming `what` unless the array is valid with rank `ndim` (-1: any).
  void require(int ndim, const char* what) const;

 private:
  template <class T> void check_type() const {
    if (!valid() || dtype_ != dtype_v<T>) throw_type(dtype_v<T>);
  }
  [[noreturn]] void throw_type(DType wanted) const;

  DType dtype_ = DType::u8;
  Shape shape_;
  std::int64_t size_ = 0;
  std::shared_ptr<void> owner_;
  void* data_ = nullptr;
};

// ---- conversions with defined rounding ----------------------------------------------------

/// Rounds half to even (numpy's rint/around); NaN stays NaN.
double round_half_even(double v);
/// Float to 8-bit: rounds half to even, saturates to [0, 255], NaN gives 0.
std::uint8_t to_u8_rounded(double v);
/// Whole array to uint8 with to_u8_rounded (integers saturate).
Array to_u8_rounded(const Array& a);

// ---- small reductions used across the system ---------------------------------------------

/// Minimum and maximum over all elements as double, ignoring NaN; {0, 0} for an empty array
/// or one that is all NaN.
std::pair<double, double> min_max(const Array& a);

// ---- template definitions -----------------------------------------------------------------

template <class T> Array Array::full(Shape shape, T value) {
  Array a(dtype_v<T>, std::move(shape));
  T* p = a.data<T>();
  for (std::int64_t i = 0; i < a.size(); ++i) p[i] = value;
  return a;
}

template <class T> Array Array::from_vector(Shape shape, const std::vector<T>& values) {
  Array a(dtype_v<T>, std::move(shape));
  if (static_cast<std::int64_t>(values.size()) != a.size())
    throw ArrayError("from_vector: " + std::to_string(values.size()) +
                     " values do not fill shape " + shape_str(a.shape()));
  if constexpr (std::is_same_v<T, bool>) {
    bool* p = a.data<bool>();
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i];
  } else {
    if (!values.empty()) std::memcpy(a.raw(), values.data(), values.size() * sizeof(T));
  }
  return a;
}

template <class T, std::size_t N> View<T, N> Array::view() {
  View<T, N> v;
  v.ptr = data<T>();
  if (ndim() != static_cast<int>(N))
    throw ArrayError("view: rank " + std::to_string(N) + " asked of an array of shape " +
                     shape_str(shape_));
  std::int64_t s = 1;
  for (int k = static_cast<int>(N) - 1; k >= 0; --k) {
    v.shape[k] = shape_[k];
    v.strides[k] = s;
    s *= shape_[k];
  }
  return v;
}

template <class T, std::size_t N> View<const T, N> Array::view() const {
  View<T, N> v = const_cast<Array*>(this)->view<T, N>();
  return View<const T, N>{v.ptr, v.shape, v.strides};
}

}  // namespace nd
