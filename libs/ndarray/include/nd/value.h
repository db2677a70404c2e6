#pragma once
// nd::Value: the dynamic value that crosses files, the workspace and loader scripts:
// None, bool, int, float, text, array, list or an insertion-ordered dict with text keys.
// Values copy deeply, except arrays, whose copies share the buffer (Array::copy() is deep).

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nd/array.h"

namespace nd {

/// What a Value holds, in the order of its alternatives; used as Value::Kind. It stands before
/// the List and Dict names so that its enumerators do not hide them.
enum class ValueKind { None, Bool, Int, Float, Text, Array, List, Dict };

class Value;
class Dict;
using List = std::vector<Value>;

/// Thrown when a Value is read as a kind it does not hold, or a key is missing.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
/// Owning pointer with deep copy, so the recursive variant keeps value semantics.
template <class T> class Box {
 public:
  Box();
  Box(T v);
  Box(const Box& o);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o);
  Box& operator=(Box&&) noexcept = default;
  ~Box();
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace detail

class Value {
 public:
  using Kind = ValueKind;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(nd::Array v);
  Value(List v);
  Value(Dict v);
  // A move leaves None behind: the boxed kinds give their box away, and a value left holding
  // no box could be neither copied nor read.
  Value(const Value&) = default;
  Value(Value&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<std::monostate>(); }
  Value& operator=(const Value&) = default;
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_.emplace<std::monostate>();
    }
    return *this;
  }
  ~Value() = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  /// "None", "bool", "int", "float", "str", "ndarray", "list", "dict"
  std::string_view kind_name() const;
  static std::string_view kind_name(Kind k);

  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }

  // Readers throw ValueError naming the expected and the actual kind.
  bool as_bool() const;
  std::int64_t as_int() const;   // int or bool
  double as_float() const;       // float, int or bool
  const std::string& as_text() const;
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

 private:
  [[noreturn]] void throw_kind(Kind wanted) const;
  // The array is boxed too: held inline it would make every value, whatever it holds, as large
  // as an Array; boxed, a value is as large as a string and its kind. A boxed array copies as
  // the Array does (the copy shares the buffer).
  std::variant<std::monostate, bool, std::int64_t, double, std::string, detail::Box<nd::Array>,
               detail::Box<List>, detail::Box<Dict>>
      v_;
};
static_assert(sizeof(Value) <= sizeof(std::string) + 8, "a Value holds a string and its kind, no more");

/// Ordered mapping from text to Value. Keys keep their insertion order; setting an existing
/// key keeps its position (as a Python dict does). Iteration may change values, not keys.
class Dict {
 public:
  using Item = std::pair<std::string, Value>;
  Dict() = default;
  Dict(std::initializer_list<Item> items);
  Dict(const Dict& o);
  Dict(Dict&&) noexcept = default;
  Dict& operator=(const Dict& o);
  Dict& operator=(Dict&&) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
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
  Dict take_exact();
  bool erase(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool operator==(const Dict& o) const { return items_ == o.items_; }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Small dicts are searched linearly; from kIndexFrom entries on a hash index of key ->
  // position keeps lookups constant-time (a loader result can hold many thousand keys).
  static constexpr std::size_t kIndexFrom = 32;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  std::size_t position(std::string_view key) const;
  void drop_index();

  std::vector<Item> items_;
  // Made on the first lookup in a dict of kIndexFrom keys or more, so that small dicts carry no
  // map; none (null) when it has to be rebuilt.
  mutable std::unique_ptr<Index> index_;
};

// A copy takes the entries only: its index is built on its first lookup.
inline Dict::Dict(const Dict& o) : items_(o.items_) {}
inline Dict& Dict::operator=(const Dict& o) {
  if (this != &o) {
    items_ = o.items_;
    drop_index();
  }
  return *this;
}

}  // namespace nd
