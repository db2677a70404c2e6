#pragma once
// nd::Value: the dynamic value that crosses files, the workspace and loader scripts:
// None, bool, int, float, text, array, list or an insertion-ordered dict with text keys.
// Values copy deeply, except arrays, whose copies share the buffer (Array::copy() is deep).
//
// A value is 24 bytes: 16 of payload, then the length of an inline text and the kind in the last
// two bytes. None, bools, integers, floats and texts of up to 22 bytes are held inline; longer
// texts and arrays on the heap; lists and dicts (16 bytes each) in place. Nothing in a value
// points into the value itself, so values are moved as bytes: a list grows with realloc, which
// moves a large block by remapping its pages, not by copying them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nd/array.h"

namespace nd {

/// What a Value holds; used as Value::Kind. It stands before the List and Dict names so that its
/// enumerators do not hide them.
enum class ValueKind { None, Bool, Int, Float, Text, Array, List, Dict };

class Value;

/// Thrown when a Value is read as a kind it does not hold, or a key is missing.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A list of values: a pointer, a 32-bit size and a 32-bit room (16 bytes), with the members of
/// a vector that the code uses. It grows with realloc (values are moved as bytes) and refuses to
/// grow past 2^32 - 1 values with std::length_error.
class List {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  List() noexcept = default;
  explicit List(std::size_t n);  // n Nones
  List(std::size_t n, const Value& v);
  List(std::initializer_list<Value> values);
  // The constructors that copy values start from an empty list, so that when a copy throws the
  // values made before it are destroyed and the block freed.
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  List(It first, It last) : List() {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>)
      reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  List(const List& o);
  List(List&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  List& operator=(const List& o);
  List& operator=(List&& o) noexcept;
  ~List();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  static constexpr std::size_t max_size() { return UINT32_MAX; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  inline iterator begin();
  inline iterator end();
  inline const_iterator begin() const;
  inline const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  inline Value& operator[](std::size_t i);
  inline const Value& operator[](std::size_t i) const;
  /// Throws std::out_of_range.
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() { return (*this)[0]; }
  const Value& front() const { return (*this)[0]; }
  Value& back() { return (*this)[size_ - 1]; }
  const Value& back() const { return (*this)[size_ - 1]; }

  void reserve(std::size_t n);
  void shrink_to_fit();
  void resize(std::size_t n);
  void clear();
  void push_back(const Value& v);
  void push_back(Value&& v);
  /// The value is made before the list grows, so an argument may be one of its own values.
  template <class... A> Value& emplace_back(A&&... a);
  void pop_back();
  iterator insert(const_iterator pos, Value v);
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);
  void swap(List& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }
  /// Moves the values into a new list of exactly their size; this one is left empty with its
  /// room kept, to be filled again. A long one gives its block away instead, cut to its size
  /// (a copy would hold it twice at once).
  List take_exact();

  bool operator==(const List& o) const;
  bool operator!=(const List& o) const { return !(*this == o); }

 private:
  void grow_for(std::size_t n);
  void set_room(std::size_t n);
  Value* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

namespace detail {
/// The keys of one or more dicts, in insertion order, shared by the dicts that hold the same keys
/// in the same order (copies, and dicts a reader closes with the keys of the one before). It is
/// changed only by a dict that holds it alone; a dict that shares it copies it first.
struct KeySet {
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  // Small key sets are searched linearly; from kIndexFrom keys on a hash index of key ->
  // position keeps lookups constant-time (a loader result can hold many thousand keys).
  static constexpr std::size_t kIndexFrom = 32;

  std::atomic<std::uint32_t> refs{1};
  // The room for values that every dict holding this set has at least: a dict holding it alone
  // grows it; a shared set has exactly its keys' number (a dict that takes one has no more).
  std::atomic<std::uint32_t> room{0};
  std::vector<std::string> keys;
  // Made on the first lookup in a set of kIndexFrom keys or more and published atomically (dicts
  // that share the set may be searched on several threads); null when it has to be made.
  mutable std::atomic<Index*> index{nullptr};

  ~KeySet() { delete index.load(std::memory_order_relaxed); }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t position(std::string_view key) const;
  void drop_index() { delete index.exchange(nullptr, std::memory_order_acq_rel); }
};
}  // namespace detail

class Dict;

/// A shared handle to a dict's key set, for a reader that gives the dicts it builds the keys of
/// one it built before (Dict::take_exact).
class DictKeys {
 public:
  DictKeys() = default;
  DictKeys(const DictKeys& o);
  DictKeys(DictKeys&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
  DictKeys& operator=(DictKeys o) noexcept {
    std::swap(k_, o.k_);
    return *this;
  }
  ~DictKeys();

 private:
  friend class Dict;
  detail::KeySet* k_ = nullptr;
};

/// Ordered mapping from text to Value. Keys keep their insertion order; setting an existing
/// key keeps its position (as a Python dict does). Iteration may change values, not keys: it
/// yields items whose `.first` is the key and `.second` the value (bind them with
/// `auto&& [k, v]` or `const auto& [k, v]`). A dict is a pointer to its key set, which dicts
/// with the same keys share, and a pointer to its values (16 bytes).
class Dict {
 public:
  using Item = std::pair<std::string, Value>;
  template <bool Const> class Iter;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  Dict() noexcept = default;
  Dict(std::initializer_list<Item> items);
  Dict(const Dict& o);
  Dict(Dict&& o) noexcept : keys_(std::exchange(o.keys_, nullptr)), values_(std::exchange(o.values_, nullptr)) {}
  Dict& operator=(const Dict& o);
  Dict& operator=(Dict&& o) noexcept;
  ~Dict();

  std::size_t size() const { return keys_ ? keys_->keys.size() : 0; }
  bool empty() const { return size() == 0; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  /// Throws ValueError "missing key 'k'".
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  /// Inserts None when absent.
  Value& operator[](std::string_view key);
  void set(std::string key, Value v);
  /// Room for `n` entries, so that a dict filled with a known number of keys grows once.
  void reserve(std::size_t n);
  /// Moves the entries, in order, into a new dict whose storage holds exactly them; this dict is
  /// left empty with its storage kept, to be filled again (a reader builds its dicts in one).
  /// With `recent`, the new dict shares that key set when its keys are the same, in the same
  /// order; else `recent` is set to the new dict's key set.
  Dict take_exact(DictKeys* recent = nullptr);
  bool erase(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  /// Whether this dict and `o` share one key set (tests, and readers that count them).
  bool shares_keys_with(const Dict& o) const { return keys_ && keys_ == o.keys_; }

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Dict& o) const;
  bool operator!=(const Dict& o) const { return !(*this == o); }

 private:
  static constexpr std::size_t npos = detail::KeySet::npos;
  /// Makes the key set this dict's own, with room for `n` values.
  void own_keys(std::size_t n);
  Value& add(std::string key, Value v);
  void release();

  detail::KeySet* keys_ = nullptr;
  Value* values_ = nullptr;  // malloc'd, room for at least keys_->room values
};

class Value {
 public:
  using Kind = ValueKind;

  Value() noexcept { tag() = kNone; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool v) noexcept : Value() {
    put<bool>(v);
    tag() = kBool;
  }
  Value(int v) noexcept : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) noexcept : Value() {
    put<std::int64_t>(v);
    tag() = kInt;
  }
  Value(double v) noexcept : Value() {
    put<double>(v);
    tag() = kFloat;
  }
  Value(const char* v) : Value(std::string_view(v)) {}
  Value(const std::string& v) : Value(std::string_view(v)) {}
  Value(std::string_view v);
  Value(nd::Array v);
  Value(List v) noexcept : Value() {
    new (s_) List(std::move(v));
    tag() = kList;
  }
  Value(Dict v) noexcept : Value() {
    new (s_) Dict(std::move(v));
    tag() = kDict;
  }
  Value(const Value& o);
  // A move leaves None behind.
  Value(Value&& o) noexcept { take_bytes(o); }
  // An assignment takes the source's value before it lets go of its own, so a value may be
  // given one it holds (v = v.as_list()[0]): its list or dict, held in place, goes only after.
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value taken(std::move(o));
      destroy();
      take_bytes(taken);
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const { return tag() == kLongText ? Kind::Text : static_cast<Kind>(tag()); }
  /// "None", "bool", "int", "float", "str", "ndarray", "list", "dict"
  std::string_view kind_name() const;
  static std::string_view kind_name(Kind k);

  bool is_none() const { return tag() == kNone; }
  bool is_bool() const { return tag() == kBool; }
  bool is_int() const { return tag() == kInt; }
  bool is_float() const { return tag() == kFloat; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_text() const { return tag() == kText || tag() == kLongText; }
  bool is_array() const { return tag() == kArray; }
  bool is_list() const { return tag() == kList; }
  bool is_dict() const { return tag() == kDict; }

  // Readers throw ValueError naming the expected and the actual kind.
  bool as_bool() const;
  std::int64_t as_int() const;   // int or bool
  double as_float() const;       // float, int or bool
  /// The text, valid while this value holds it where it is: a short text is held inside the
  /// value, so a move of the value (or of the list that holds it) ends the view.
  std::string_view as_text() const;
  const nd::Array& as_array() const;
  nd::Array& as_array();
  const List& as_list() const;
  List& as_list();
  const Dict& as_dict() const;
  Dict& as_dict();

  /// Python's truth value: None, false, 0, 0.0, "" and empty containers are false;
  /// an array is true when it has elements.
  bool truthy() const;

  /// Deep equality; arrays compare by dtype, shape and bytes; 1 == 1.0 as in Python.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  /// Python-like short text: None, True, 3, 2.5, 'text', array(uint8, (2, 3)), [..], {..}.
  std::string repr() const;

  /// Texts of up to this many bytes are held inside the value.
  static constexpr std::size_t kInlineText = 22;

 private:
  // Tags: the kinds, and a text held on the heap.
  enum : std::uint8_t { kNone, kBool, kInt, kFloat, kText, kArray, kList, kDict, kLongText };
  struct LongText {
    char* p;
    std::size_t n;
  };
  std::uint8_t& tag() { return s_[23]; }
  std::uint8_t tag() const { return s_[23]; }
  template <class T> T& at_() { return *std::launder(reinterpret_cast<T*>(s_)); }
  template <class T> const T& at_() const { return *std::launder(reinterpret_cast<const T*>(s_)); }
  template <class T> void put(T v) { new (s_) T(v); }
  void take_bytes(Value& o) noexcept {
    __builtin_memcpy(s_, o.s_, sizeof s_);
    o.tag() = kNone;
  }
  void destroy() noexcept {
    if (tag() >= kArray) destroy_held();
  }
  void destroy_held() noexcept;
  [[noreturn]] void throw_kind(Kind wanted) const;
  friend class List;
  friend class Dict;

  alignas(8) std::uint8_t s_[24] = {};
};
static_assert(sizeof(Value) == 24, "a Value is 16 bytes of payload, a text length and its kind");
static_assert(sizeof(List) == 16 && sizeof(Dict) == 16, "lists and dicts are held in a value's payload");

/// An item of a dict as it is iterated: `.first` the key, `.second` the value.
template <bool Const> class Dict::Iter {
 public:
  using V = std::conditional_t<Const, const Value, Value>;
  struct Ref {
    const std::string& first;
    V& second;
  };
  struct Arrow {
    Ref r;
    const Ref* operator->() const { return &r; }
  };
  using iterator_category = std::forward_iterator_tag;
  using value_type = Ref;
  using difference_type = std::ptrdiff_t;
  using reference = Ref;
  using pointer = Arrow;

  Iter() = default;
  Iter(const std::string* k, V* v) : k_(k), v_(v) {}
  operator Iter<true>() const { return {k_, v_}; }
  Ref operator*() const { return {*k_, *v_}; }
  Arrow operator->() const { return {**this}; }
  Iter& operator++() {
    ++k_;
    ++v_;
    return *this;
  }
  Iter operator++(int) {
    Iter r = *this;
    ++*this;
    return r;
  }
  bool operator==(const Iter& o) const { return v_ == o.v_; }
  bool operator!=(const Iter& o) const { return v_ != o.v_; }

 private:
  const std::string* k_ = nullptr;
  V* v_ = nullptr;
};

inline Dict::iterator Dict::begin() { return keys_ ? iterator(keys_->keys.data(), values_) : iterator(); }
inline Dict::iterator Dict::end() {
  return keys_ ? iterator(keys_->keys.data() + size(), values_ + size()) : iterator();
}
inline Dict::const_iterator Dict::begin() const {
  return keys_ ? const_iterator(keys_->keys.data(), values_) : const_iterator();
}
inline Dict::const_iterator Dict::end() const {
  return keys_ ? const_iterator(keys_->keys.data() + size(), values_ + size()) : const_iterator();
}

inline List::iterator List::begin() { return data_; }
inline List::iterator List::end() { return data_ + size_; }
inline List::const_iterator List::begin() const { return data_; }
inline List::const_iterator List::end() const { return data_ + size_; }
inline Value& List::operator[](std::size_t i) { return data_[i]; }
inline const Value& List::operator[](std::size_t i) const { return data_[i]; }

template <class... A> Value& List::emplace_back(A&&... a) {
  Value v(std::forward<A>(a)...);  // before the list grows: `a` may be one of its values
  if (size_ == cap_) grow_for(std::size_t(size_) + 1);
  Value* p = data_ + size_;
  new (p) Value(std::move(v));
  ++size_;
  return *p;
}
inline void List::push_back(const Value& v) { emplace_back(v); }
inline void List::push_back(Value&& v) { emplace_back(std::move(v)); }

}  // namespace nd
