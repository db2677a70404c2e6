/*
 * Implements a tagged value that holds none, a bool, a number, text, an array, a list or a dict,
 * together with the list and dict containers it nests. Small payloads sit inside the value itself,
 * while arrays and long text are owned heap blocks, so a value can be moved by copying its bytes,
 * and both containers rely on that. A dict keeps its values in one block and its keys in a
 * reference-counted set which equal-shaped dicts share; position i in one matches position i in
 * the other. Any change to the keys must first go through own_keys, which gives the dict a set of
 * its own.
 */
#include "nd/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>

namespace nd {

// ---- Value ----

Value::Value(std::string_view v) : Value() {
  // Short text is stored from byte 0 with its length in byte 22: "abc" fills three bytes and sets
  // s_[22] to 3. No terminator is written, so the length is the one end mark.
  if (v.size() <= kInlineText) {
    if (!v.empty()) std::memcpy(s_, v.data(), v.size());
    s_[22] = static_cast<std::uint8_t>(v.size());
    tag() = kText;
    return;
  }
  // The tag is set only after the block exists. If malloc fails, the value is still the default
  // one and its destructor has no half-made payload to free.
  auto* p = static_cast<char*>(std::malloc(v.size()));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, v.data(), v.size());
  put<LongText>(LongText{p, v.size()});
  tag() = kLongText;
}

// The array is boxed on the heap and owned by this value, so the array object keeps its address
// when the value's bytes are moved.
Value::Value(nd::Array v) : Value() {
  put<nd::Array*>(new nd::Array(std::move(v)));
  tag() = kArray;
}

// Arrays, lists, dicts and long text get a copy of their own. The tag is written after the
// payload, so a copy that throws leaves a default value behind.
Value::Value(const Value& o) : Value() {
  switch (o.tag()) {
    case kArray: put<nd::Array*>(new nd::Array(*o.at_<nd::Array*>())); break;
    case kList: new (s_) List(o.at_<List>()); break;
    case kDict: new (s_) Dict(o.at_<Dict>()); break;
    case kLongText: {
      const LongText& t = o.at_<LongText>();
      auto* p = static_cast<char*>(std::malloc(t.n));
      if (!p) throw std::bad_alloc();
      std::memcpy(p, t.p, t.n);
      put<LongText>(LongText{p, t.n});
      break;
    }
    // Payloads without ownership are copied as raw bytes. The tag travels with them, hence the
    // return that skips the assignment below.
    default: std::memcpy(s_, o.s_, sizeof s_); return;
  }
  tag() = o.tag();
}

// Frees what the tag says is owned, then resets the tag so that a second call finds nothing to
// free.
void Value::destroy_held() noexcept {
  switch (tag()) {
    case kArray: delete at_<nd::Array*>(); break;
    case kList: at_<List>().~List(); break;
    case kDict: at_<Dict>().~Dict(); break;
    case kLongText: std::free(at_<LongText>().p); break;
    default: break;
  }
  tag() = kNone;
}

std::string_view Value::kind_name(Kind k) {
  switch (k) {
    case Kind::None: return "None";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "str";
    case Kind::Array: return "ndarray";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
  }
  return "?";
}
std::string_view Value::kind_name() const { return kind_name(kind()); }

void Value::throw_kind(Kind wanted) const {
  throw ValueError("expected " + std::string(kind_name(wanted)) + ", got " +
                   std::string(kind_name()));
}

bool Value::as_bool() const {
  if (!is_bool()) throw_kind(Kind::Bool);
  return at_<bool>();
}
// A bool converts to 1 or 0, but a float is refused, so no fraction is dropped silently.
std::int64_t Value::as_int() const {
  if (is_int()) return at_<std::int64_t>();
  if (is_bool()) return at_<bool>() ? 1 : 0;
  throw_kind(Kind::Int);
}
// Accepts ints and bools too. An int beyond 2^53 in size may be rounded to the nearest double.
double Value::as_float() const {
  if (is_float()) return at_<double>();
  if (is_int()) return static_cast<double>(at_<std::int64_t>());
  if (is_bool()) return at_<bool>() ? 1.0 : 0.0;
  throw_kind(Kind::Float);
}
// The view borrows this value's storage. For short text it points into the value itself, so it
// ends when the value is moved, changed or destroyed.
std::string_view Value::as_text() const {
  if (tag() == kText) return {reinterpret_cast<const char*>(s_), s_[22]};
  if (tag() == kLongText) return {at_<LongText>().p, at_<LongText>().n};
  throw_kind(Kind::Text);
}
const nd::Array& Value::as_array() const {
  if (!is_array()) throw_kind(Kind::Array);
  return *at_<nd::Array*>();
}
nd::Array& Value::as_array() {
  if (!is_array()) throw_kind(Kind::Array);
  return *at_<nd::Array*>();
}
const List& Value::as_list() const {
  if (!is_list()) throw_kind(Kind::List);
  return at_<List>();
}
List& Value::as_list() {
  if (!is_list()) throw_kind(Kind::List);
  return at_<List>();
}
const Dict& Value::as_dict() const {
  if (!is_dict()) throw_kind(Kind::Dict);
  return at_<Dict>();
}
Dict& Value::as_dict() {
  if (!is_dict()) throw_kind(Kind::Dict);
  return at_<Dict>();
}

// An array counts by its size, not its contents: one holding a single zero is true. A NaN is true
// as well, since it differs from 0.0.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Float: return as_float() != 0.0;
    case Kind::Text: return !as_text().empty();
    case Kind::Array: return as_array().valid() && as_array().size() > 0;
    case Kind::List: return !as_list().empty();
    case Kind::Dict: return !as_dict().empty();
  }
  return false;
}

bool Value::operator==(const Value& o) const {
  // Mixed number kinds are compared by amount, so int 2 equals float 2.0. With a float on either
  // side both become doubles, and int 9007199254740993 then equals 9007199254740992.0.
  if (is_number() && o.is_number() && !(is_bool() && o.is_bool())) {
    if (is_float() || o.is_float()) return as_float() == o.as_float();
    return as_int() == o.as_int();
  }
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::Int: return as_int() == o.as_int();
    // A NaN is unequal even to itself, so a list or dict that holds one does not equal itself
    // either.
    case Kind::Float: return as_float() == o.as_float();
    case Kind::Text: return as_text() == o.as_text();
    case Kind::Array: return as_array().equals(o.as_array());
    case Kind::List: return as_list() == o.as_list();
    case Kind::Dict: return as_dict() == o.as_dict();
  }
  return false;
}

namespace {
// Escapes only the single quote and the backslash; line breaks and other control characters pass
// through unchanged.
std::string quote(std::string_view s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') r += '\\';
    r += c;
  }
  return r + "'";
}
}  // namespace

std::string Value::repr() const {
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return as_bool() ? "True" : "False";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Float: {
      const double v = as_float();
      // NaN and infinities leave early because their text has no point or exponent and would get
      // ".0" added at the end.
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      char buf[32];
      // Seventeen digits always read back to the same double, so this is the fallback when no
      // shorter text does, as for 0.1 + 0.2, which gives 0.30000000000000004.
      std::snprintf(buf, sizeof buf, "%.17g", v);
      std::string s = buf;
      // shortest text that reads back to the same double
      for (int prec = 1; prec < 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) {
          s = buf;
          break;
        }
      }
      // Marks the text as a float: 5.0 prints as "5" and becomes "5.0". 100.0 already matches at
      // one digit as "1e+02" and is left so.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case Kind::Text: return quote(as_text());
    case Kind::Array: {
      const auto& a = as_array();
      if (!a.valid()) return "array(None)";
      // Gives type and shape only, so the text stays short however large the array is.
      return "array(" + std::string(dtype_name(a.dtype())) + ", " + shape_str(a.shape()) + ")";
    }
    case Kind::List: {
      std::string r = "[";
      bool first = true;
      for (const auto& v : as_list()) {
        if (!first) r += ", ";
        first = false;
        r += v.repr();
      }
      return r + "]";
    }
    case Kind::Dict: {
      std::string r = "{";
      bool first = true;
      for (const auto& [k, v] : as_dict()) {
        if (!first) r += ", ";
        first = false;
        r += quote(k) + ": " + v.repr();
      }
      return r + "}";
    }
  }
  return "?";
}

// ---- List ----

namespace {
// Values are moved as bytes (none points into itself): blocks of them are realloc'd and copied
// with memcpy, through void* since the type has members of its own.
Value* realloc_values(Value* p, std::size_t n) {
  // Zero frees the block and gives null. On failure the throw comes before the caller stores
  // anything, and the old block is still valid and still the caller's. One-value blocks must not
  // be passed in, as they may not come from malloc.
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  void* q = std::realloc(static_cast<void*>(p), n * sizeof(Value));
  if (!q) throw std::bad_alloc();
  return static_cast<Value*>(q);
}
// The ranges may overlap, as in insert and erase, hence memmove. Afterwards the source slots are
// raw memory: running their destructors would free the payloads twice.
void relocate(Value* to, Value* from, std::size_t n) {
  if (n) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Value));
}

// Blocks of one value, for the lists that hold one (a nest of lists around one number, a record's
// one-member list): malloc would give each 32 bytes with its header, here they take 24. The
// blocks are carved from larger ones, kept for reuse when freed and never given back. Under
// AddressSanitizer each is a malloc of its own, so that a use after free is still found.
#if defined(__SANITIZE_ADDRESS__)
#define ND_VALUE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ND_VALUE_ASAN 1
#endif
#endif
#if defined(ND_VALUE_ASAN)
void* take_one_value_block() {
  void* p = std::malloc(sizeof(Value));
  if (!p) throw std::bad_alloc();
  return p;
}
void give_one_value_block(void* p) { std::free(p); }
#else
class OneValueBlocks;
OneValueBlocks& one_value_blocks();
// A locked free list threaded through the unused blocks themselves: the first bytes of a free
// block hold the pointer to the next, so bookkeeping needs no extra memory.
class OneValueBlocks {
 public:
  // A child forked while another thread held the lock would wait for it for ever: the lock is
  // taken around a fork and given back on both sides (as the C library does with its own).
  OneValueBlocks() {
    pthread_atfork([] { one_value_blocks().m_.lock(); }, [] { one_value_blocks().m_.unlock(); },
                   [] { one_value_blocks().m_.unlock(); });
  }
  void* take() {
    std::lock_guard<std::mutex> lock(m_);
    if (!free_) refill();
    Node* n = free_;
    free_ = n->next;
    return n;
  }
  void give(void* p) {
    std::lock_guard<std::mutex> lock(m_);
    auto* n = static_cast<Node*>(p);
    n->next = free_;
    free_ = n;
  }

 private:
  struct Node {
    Node* next;
  };
  // Called by take with the lock held. At 24 bytes a value, 64 KiB yields 2730 blocks. Linking
  // runs from the last block to the first, so they are handed out in rising address order.
  void refill() {
    constexpr std::size_t kBlocks = (std::size_t(64) << 10) / sizeof(Value);
    auto* b = static_cast<char*>(std::malloc(kBlocks * sizeof(Value)));
    if (!b) throw std::bad_alloc();
    for (std::size_t i = kBlocks; i-- > 0;) {
      auto* n = reinterpret_cast<Node*>(b + i * sizeof(Value));
      n->next = free_;
      free_ = n;
    }
  }
  std::mutex m_;
  Node* free_ = nullptr;
};
OneValueBlocks& one_value_blocks() {
  static auto* blocks = new OneValueBlocks;  // never destroyed: lists may outlive static destruction
  return *blocks;
}
// Made as the library loads: a child forked while another thread was making it would wait for
// ever on its first one-value list.
[[maybe_unused]] const bool one_value_blocks_made = (one_value_blocks(), true);
void* take_one_value_block() { return one_value_blocks().take(); }
void give_one_value_block(void* p) { one_value_blocks().give(p); }
#endif
// The capacity tells where a block came from: exactly 1 means the one-value store, anything else
// malloc. The caller must pass the capacity the block was made with; a null block with capacity 0
// is fine.
void free_list_block(Value* p, std::size_t room) {
  if (room == 1) give_one_value_block(p);
  else std::free(static_cast<void*>(p));
}
}  // namespace

List::List(std::size_t n) : List() {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) new (data_ + i) Value();
  size_ = static_cast<std::uint32_t>(n);
}
List::List(std::size_t n, const Value& v) : List() {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    new (data_ + i) Value(v);
    // The size follows each copy. If a later copy throws, the destructor runs, because the
    // delegated constructor had finished, and destroys just the values built so far.
    size_ = static_cast<std::uint32_t>(i + 1);
  }
}
List::List(std::initializer_list<Value> values) : List() {
  reserve(values.size());
  for (const Value& v : values) {
    new (data_ + size_) Value(v);
    ++size_;
  }
}
List::List(const List& o) : List() {
  reserve(o.size_);
  for (const Value& v : o) {
    new (data_ + size_) Value(v);
    ++size_;
  }
}
List& List::operator=(const List& o) {
  if (this != &o) {
    // The copy is complete before the swap, so a copy that throws leaves this list as it was.
    List copy(o);
    swap(copy);
  }
  return *this;
}
List& List::operator=(List&& o) noexcept {
  if (this != &o) {
    List taken(std::move(o));  // o may be held by one of our values
    swap(taken);
  }
  return *this;
}
List::~List() {
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Value();
  free_list_block(data_, cap_);
}

Value& List::at(std::size_t i) {
  if (i >= size_) throw std::out_of_range("list index " + std::to_string(i) + " out of range");
  return data_[i];
}
const Value& List::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("list index " + std::to_string(i) + " out of range");
  return data_[i];
}

// Sets the capacity to exactly n. Callers pass n no smaller than size_, so no value is cut off.
// data_ and cap_ change only after the allocation has succeeded.
void List::set_room(std::size_t n) {
  if (n > max_size()) throw std::length_error("a list holds at most 4294967295 values");
  // realloc cannot cross between the two kinds of block. Going from room 1 to 4 takes a malloc
  // block, moves the value over and returns the old block to its store.
  if (n == 1 || cap_ == 1) {  // to or from a block of one value
    Value* q = n == 0 ? nullptr : n == 1 ? static_cast<Value*>(take_one_value_block()) : realloc_values(nullptr, n);
    relocate(q, data_, std::min<std::size_t>(size_, n));
    free_list_block(data_, cap_);
    data_ = q;
  } else {
    data_ = realloc_values(data_, n);
  }
  cap_ = static_cast<std::uint32_t>(n);
}
void List::grow_for(std::size_t n) {
  if (n <= cap_) return;
  if (n > max_size()) throw std::length_error("a list holds at most 4294967295 values");
  // Doubling keeps repeated appends cheap: 0, 4, 8, 16. Growth starts at 4, so a one-value block
  // arises only from an exact request such as reserve(1) or shrink_to_fit.
  std::size_t room = cap_ < 4 ? 4 : std::size_t(cap_) * 2;
  if (room > max_size()) room = max_size();
  if (room < n) room = n;
  set_room(room);
}
// Reserves exactly n without doubling, so calling it before each single append would move the
// block every time.
void List::reserve(std::size_t n) {
  if (n > cap_) set_room(n);
}
void List::shrink_to_fit() {
  if (cap_ > size_) set_room(size_);
}
void List::resize(std::size_t n) {
  while (size_ > n) pop_back();
  reserve(n);
  while (size_ < n) {
    new (data_ + size_) Value();
    ++size_;
  }
}
// Keeps the block, so refilling the list up to its old capacity allocates nothing.
void List::clear() {
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Value();
  size_ = 0;
}
void List::pop_back() {
  // The size drops first, so the value is outside the list while its destructor runs. The list
  // must not be empty, as the unsigned size would wrap.
  --size_;
  data_[size_].~Value();
}
List::iterator List::insert(const_iterator pos, Value v) {
  // The position is kept as an index because growing may move the block and leave pos dangling.
  // The value was passed by value, so it survives that move even if it was copied from this list.
  const std::size_t i = static_cast<std::size_t>(pos - data_);
  if (size_ == cap_) grow_for(std::size_t(size_) + 1);
  relocate(data_ + i + 1, data_ + i, size_ - i);
  // After the shift slot i holds only stale bytes, so a value is constructed there; assigning
  // would first release a payload that now belongs to slot i + 1.
  new (data_ + i) Value(std::move(v));
  ++size_;
  return data_ + i;
}
List::iterator List::erase(const_iterator pos) { return erase(pos, pos + 1); }
List::iterator List::erase(const_iterator first, const_iterator last) {
  const std::size_t i = static_cast<std::size_t>(first - data_);
  const std::size_t j = static_cast<std::size_t>(last - data_);
  if (i == j) return data_ + i;
  // The erased values are taken out before they go: their destructors may not see the list
  // half moved.
  List gone;
  // Allocates before anything moves, so a failure leaves the list whole. Erasing [1, 3) of five
  // values moves 1 and 2 into gone, then 3 and 4 down to slots 1 and 2.
  gone.reserve(j - i);
  relocate(gone.data_, data_ + i, j - i);
  gone.size_ = static_cast<std::uint32_t>(j - i);
  relocate(data_ + i, data_ + j, size_ - j);
  size_ -= static_cast<std::uint32_t>(j - i);
  return data_ + i;
}
// Moves the values into a list without spare room and leaves this one empty. From 4096 values on
// it hands over its own block and trims it; below that it copies the bytes out and keeps its room
// for the next filling.
List List::take_exact() {
  constexpr std::size_t kGiveAway = std::size_t(1) << 12;
  List out;
  if (size_ >= kGiveAway) {
    out.swap(*this);
    out.shrink_to_fit();
    return out;
  }
  out.reserve(size_);
  relocate(out.data_, data_, size_);
  out.size_ = size_;
  // No destructors run here, as the values now belong to out.
  size_ = 0;
  return out;
}
bool List::operator==(const List& o) const {
  if (size_ != o.size_) return false;
  for (std::uint32_t i = 0; i < size_; ++i)
    if (!(data_[i] == o.data_[i])) return false;
  return true;
}

// ---- key sets and dicts ----

std::size_t detail::KeySet::position(std::string_view key) const {
  // Small sets are scanned in order. From kIndexFrom keys on, a hash index is built at the first
  // lookup, so sets that are never searched do not pay for one.
  const std::size_t n = keys.size();
  if (n < kIndexFrom) {
    for (std::size_t i = 0; i < n; ++i)
      if (keys[i] == key) return i;
    return npos;
  }
  Index* ix = index.load(std::memory_order_acquire);
  if (!ix) {
    auto made = std::make_unique<Index>();
    made->reserve(keys.capacity());
    for (std::size_t i = 0; i < n; ++i) made->emplace(keys[i], i);
    Index* expected = nullptr;
    // Several readers may build the index at once. One publishes it; the others use that one, and
    // made frees their own copy.
    if (index.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) ix = made.release();
    else ix = expected;  // another thread made it first
  }
  const auto it = ix->find(key);
  return it == ix->end() ? npos : it->second;
}

DictKeys::DictKeys(const DictKeys& o) : k_(o.k_) {
  // Relaxed is enough because the source already holds a reference, so the set cannot go away
  // during the copy.
  if (k_) k_->refs.fetch_add(1, std::memory_order_relaxed);
}
DictKeys::~DictKeys() {
  // The decrement both releases and acquires, so whoever deletes the set sees everything the other
  // holders did with it.
  if (k_ && k_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete k_;
}

namespace {
void unref(detail::KeySet* k) {
  if (k && k->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete k;
}
// The result carries a new reference, which the taker must give back through unref. The set must
// not be null.
detail::KeySet* share(detail::KeySet* k) {
  k->refs.fetch_add(1, std::memory_order_relaxed);
  // The dict that takes it has room for its keys only; so has every holder from now on.
  k->room.store(static_cast<std::uint32_t>(k->keys.size()), std::memory_order_relaxed);
  return k;
}
}  // namespace

Dict::Dict(std::initializer_list<Item> items) : Dict() {
  // Goes through set, so for a repeated key the last value wins and the first position stays.
  for (const auto& it : items) set(it.first, it.second);
}
Dict::Dict(const Dict& o) {
  const std::size_t n = o.size();
  if (n == 0) return;
  values_ = realloc_values(nullptr, n);
  std::size_t done = 0;
  try {
    for (; done < n; ++done) new (values_ + done) Value(o.values_[done]);
  } catch (...) {
    // This constructor delegates to no other, so no destructor would run after a throw; the copies
    // made so far are undone by hand. The key set is shared only once all values exist.
    for (std::size_t i = 0; i < done; ++i) values_[i].~Value();
    std::free(static_cast<void*>(values_));
    values_ = nullptr;
    throw;
  }
  keys_ = share(o.keys_);
}
Dict& Dict::operator=(const Dict& o) {
  if (this != &o) *this = Dict(o);
  return *this;
}
Dict& Dict::operator=(Dict&& o) noexcept {
  if (this != &o) {
    Dict taken(std::move(o));  // o may be held by one of our values
    std::swap(keys_, taken.keys_);
    std::swap(values_, taken.values_);
  }
  return *this;
}
Dict::~Dict() { release(); }
void Dict::release() {
  // The count comes from the key set, so it is read and the values are destroyed before the
  // reference is dropped.
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) values_[i].~Value();
  std::free(static_cast<void*>(values_));
  unref(keys_);
  keys_ = nullptr;
  values_ = nullptr;
}

// Makes the key set this dict's alone and gives values_ room for at least n; with 0 it only ends
// the sharing. Key order is kept, so positions found earlier stay valid. The index is not copied
// and is made again on a later lookup.
void Dict::own_keys(std::size_t n) {
  if (!keys_) {
    keys_ = new detail::KeySet;
  } else if (keys_->refs.load(std::memory_order_acquire) != 1) {
    auto own = std::make_unique<detail::KeySet>();
    own->keys = keys_->keys;
    own->room.store(static_cast<std::uint32_t>(own->keys.size()), std::memory_order_relaxed);  // a sharer's room
    unref(keys_);
    keys_ = own.release();
  }
  if (n > keys_->room.load(std::memory_order_relaxed)) {
    // The room is a 32-bit count. Doubling 2^31 keys asks for 2^32 and is cut to 4294967295; it
    // fails only when the dict is already that full.
    if (n > UINT32_MAX) {
      if (size() >= UINT32_MAX) throw std::length_error("a dict holds at most 4294967295 keys");
      n = UINT32_MAX;
    }
    values_ = realloc_values(values_, n);
    keys_->room.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  }
}

// The pointer is good until values_ is reallocated or values shift, so adding or erasing keys may
// invalidate it.
Value* Dict::find(std::string_view key) {
  if (!keys_) return nullptr;
  const std::size_t i = keys_->position(key);
  return i == npos ? nullptr : &values_[i];
}
const Value* Dict::find(std::string_view key) const {
  if (!keys_) return nullptr;
  const std::size_t i = keys_->position(key);
  return i == npos ? nullptr : &values_[i];
}
Value& Dict::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw ValueError("missing key '" + std::string(key) + "'");
}
const Value& Dict::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw ValueError("missing key '" + std::string(key) + "'");
}
// The key must not be present yet: set and operator[] look first, and nothing here checks for
// duplicates. A full or shared set goes through own_keys, so a fifth key with room for 4 asks for
// 8, and a shared dict of 3 asks for 6.
Value& Dict::add(std::string key, Value v) {
  const std::size_t n = size();
  if (!keys_ || n == keys_->room.load(std::memory_order_relaxed) ||
      keys_->refs.load(std::memory_order_acquire) != 1)
    own_keys(std::max<std::size_t>(4, n * 2));
  keys_->keys.push_back(std::move(key));
  if (detail::KeySet::Index* ix = keys_->index.load(std::memory_order_relaxed)) {
    try {
      ix->emplace(keys_->keys.back(), n);
    } catch (...) {  // the key goes again: every key has its value
      keys_->keys.pop_back();
      throw;
    }
  }
  Value* p = values_ + n;
  // The slot is raw memory, so the value is constructed there, not assigned.
  new (p) Value(std::move(v));
  return *p;
}
// A missing key is inserted with a default value, so reading this way can change the dict.
Value& Dict::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return add(std::string(key), Value());
}
void Dict::set(std::string key, Value v) {
  if (Value* p = find(key)) {
    *p = std::move(v);
    return;
  }
  add(std::move(key), std::move(v));
}
void Dict::reserve(std::size_t n) {
  // Also ends any sharing of the key set, even when n is no larger than the present room.
  own_keys(n);
  keys_->keys.reserve(n);
  if (detail::KeySet::Index* ix = keys_->index.load(std::memory_order_relaxed)) ix->reserve(n);
}
// Moves the contents into a dict without spare room. If recent holds the same keys in the same
// order, its set is reused, so a run of equal-shaped records stores its keys once. Otherwise
// recent is updated to the set used here, ready for the next call.
Dict Dict::take_exact(DictKeys* recent) {
  Dict out;
  const std::size_t n = size();
  if (n == 0) return out;
  out.values_ = realloc_values(nullptr, n);
  relocate(out.values_, values_, n);  // moved as bytes: this dict forgets them below
  // Read before any sharing below, because share raises the count and would hide whether this dict
  // was the only holder on entry.
  const bool alone = keys_->refs.load(std::memory_order_acquire) == 1;
  detail::KeySet* k = recent ? recent->k_ : nullptr;
  if (k && (k == keys_ || k->keys == keys_->keys)) {
    out.keys_ = share(k);
  } else if (!alone) {
    out.keys_ = share(keys_);  // a set shared with others stays as it is
  } else {
    out.keys_ = new detail::KeySet;
    // Room is reserved before the strings are moved, so an allocation failure cannot leave the old
    // set with some of its keys gone.
    out.keys_->keys.reserve(n);
    for (auto& key : keys_->keys) out.keys_->keys.push_back(std::move(key));
    out.keys_->room.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  }
  if (recent && recent->k_ != out.keys_) {
    DictKeys made;
    made.k_ = share(out.keys_);
    *recent = std::move(made);
  }
  if (alone) {  // keeps its room for the next dict
    keys_->keys.clear();
    keys_->drop_index();
  } else {
    // Only the block is freed. The values in it now belong to out and must not be destroyed here.
    std::free(static_cast<void*>(values_));
    unref(keys_);
    keys_ = nullptr;
    values_ = nullptr;
  }
  return out;
}
bool Dict::erase(std::string_view key) {
  if (!keys_) return false;
  const std::size_t i = keys_->position(key);
  if (i == npos) return false;
  // Other holders of the set must keep the key, so sharing ends before the removal.
  own_keys(0);
  Value gone(std::move(values_[i]));  // goes once the dict is whole again
  const std::size_t n = size();
  // Ends the moved-from value, then closes the gap: erasing position 1 of 4 moves positions 2 and
  // 3 down by one, and the keys shift alike.
  values_[i].~Value();
  relocate(values_ + i, values_ + i + 1, n - i - 1);
  keys_->keys.erase(keys_->keys.begin() + static_cast<std::ptrdiff_t>(i));
  keys_->drop_index();  // positions moved: made again on the next lookup
  return true;
}
void Dict::clear() {
  if (!keys_) return;
  // A shared set cannot be emptied under its other holders, so this dict lets go of it, and of its
  // room too. A set of its own is emptied and the room kept.
  if (keys_->refs.load(std::memory_order_acquire) != 1) {
    release();
    return;
  }
  const std::size_t n = size();
  keys_->keys.clear();
  keys_->drop_index();
  // The keys are gone first, so a value's destructor that reaches this dict finds it empty. The
  // count had to be saved for this loop.
  for (std::size_t i = 0; i < n; ++i) values_[i].~Value();
}
std::vector<std::string> Dict::keys() const { return keys_ ? keys_->keys : std::vector<std::string>(); }
bool Dict::operator==(const Dict& o) const {
  const std::size_t n = size();
  if (n != o.size()) return false;
  // Needed before the key sets are read: an empty dict may have no set at all, or one that was
  // cleared.
  if (n == 0) return true;
  // Dicts on the same set skip the key comparison. Order counts: keys a, b and keys b, a are
  // unequal even with matching values.
  if (keys_ != o.keys_ && keys_->keys != o.keys_->keys) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(values_[i] == o.values_[i])) return false;
  return true;
}

}  // namespace nd
