#include "nd/value.h"

#include <cmath>
#include <cstdio>

namespace nd {

namespace detail {
template <class T> Box<T>::Box() : p_(std::make_unique<T>()) {}
template <class T> Box<T>::Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
template <class T> Box<T>::Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
template <class T> Box<T>& Box<T>::operator=(const Box& o) {
  if (this != &o) p_ = std::make_unique<T>(*o.p_);
  return *this;
}
template <class T> Box<T>::~Box() = default;
template class Box<nd::Array>;
template class Box<List>;
template class Box<Dict>;
}  // namespace detail

Value::Value(nd::Array v) : v_(detail::Box<nd::Array>(std::move(v))) {}
Value::Value(List v) : v_(detail::Box<List>(std::move(v))) {}
Value::Value(Dict v) : v_(detail::Box<Dict>(std::move(v))) {}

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
  return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
  if (is_int()) return std::get<std::int64_t>(v_);
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  throw_kind(Kind::Int);
}
double Value::as_float() const {
  if (is_float()) return std::get<double>(v_);
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (is_bool()) return std::get<bool>(v_) ? 1.0 : 0.0;
  throw_kind(Kind::Float);
}
const std::string& Value::as_text() const {
  if (!is_text()) throw_kind(Kind::Text);
  return std::get<std::string>(v_);
}
const nd::Array& Value::as_array() const {
  if (!is_array()) throw_kind(Kind::Array);
  return *std::get<detail::Box<nd::Array>>(v_);
}
nd::Array& Value::as_array() {
  if (!is_array()) throw_kind(Kind::Array);
  return *std::get<detail::Box<nd::Array>>(v_);
}
const List& Value::as_list() const {
  if (!is_list()) throw_kind(Kind::List);
  return *std::get<detail::Box<List>>(v_);
}
List& Value::as_list() {
  if (!is_list()) throw_kind(Kind::List);
  return *std::get<detail::Box<List>>(v_);
}
const Dict& Value::as_dict() const {
  if (!is_dict()) throw_kind(Kind::Dict);
  return *std::get<detail::Box<Dict>>(v_);
}
Dict& Value::as_dict() {
  if (!is_dict()) throw_kind(Kind::Dict);
  return *std::get<detail::Box<Dict>>(v_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Text: return !std::get<std::string>(v_).empty();
    case Kind::Array: return as_array().valid() && as_array().size() > 0;
    case Kind::List: return !as_list().empty();
    case Kind::Dict: return !as_dict().empty();
  }
  return false;
}

bool Value::operator==(const Value& o) const {
  if (is_number() && o.is_number() && !(is_bool() && o.is_bool())) {
    if (is_float() || o.is_float()) return as_float() == o.as_float();
    return as_int() == o.as_int();
  }
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::Int: return as_int() == o.as_int();
    case Kind::Float: return as_float() == o.as_float();
    case Kind::Text: return as_text() == o.as_text();
    case Kind::Array: return as_array().equals(o.as_array());
    case Kind::List: return as_list() == o.as_list();
    case Kind::Dict: return as_dict() == o.as_dict();
  }
  return false;
}

namespace {
std::string quote(const std::string& s) {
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
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      char buf[32];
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
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case Kind::Text: return quote(as_text());
    case Kind::Array: {
      const auto& a = as_array();
      if (!a.valid()) return "array(None)";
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

Dict::Dict(std::initializer_list<Item> items) {
  for (const auto& it : items) set(it.first, it.second);
}

std::size_t Dict::position(std::string_view key) const {
  if (items_.size() < kIndexFrom) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == key) return i;
    return npos;
  }
  if (index_) {
    const auto it = index_->find(key);
    // Keys can be changed through the iterators; a stale entry sends us to a rebuild.
    if (it == index_->end()) {
      if (index_->size() == items_.size()) return npos;
    } else if (it->second < items_.size() && items_[it->second].first == key) {
      return it->second;
    }
    index_->clear();
  } else {
    index_ = std::make_unique<Index>();
  }
  index_->reserve(items_.capacity());
  for (std::size_t i = 0; i < items_.size(); ++i) index_->emplace(items_[i].first, i);
  const auto it = index_->find(key);
  return it == index_->end() ? npos : it->second;
}
void Dict::drop_index() { index_.reset(); }

Value* Dict::find(std::string_view key) {
  const std::size_t i = position(key);
  return i == npos ? nullptr : &items_[i].second;
}
const Value* Dict::find(std::string_view key) const {
  const std::size_t i = position(key);
  return i == npos ? nullptr : &items_[i].second;
}
Value& Dict::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw ValueError("missing key '" + std::string(key) + "'");
}
const Value& Dict::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw ValueError("missing key '" + std::string(key) + "'");
}
Value& Dict::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  items_.emplace_back(std::string(key), Value());
  if (index_) index_->emplace(items_.back().first, items_.size() - 1);
  return items_.back().second;
}
void Dict::set(std::string key, Value v) {
  if (Value* p = find(key)) {
    *p = std::move(v);
    return;
  }
  items_.emplace_back(std::move(key), std::move(v));
  if (index_) index_->emplace(items_.back().first, items_.size() - 1);
}
void Dict::reserve(std::size_t n) {
  items_.reserve(n);
  if (index_) index_->reserve(n);  // kept by the index's rebuilds, which only clear it
}
Dict Dict::take_exact() {
  Dict out;
  out.items_.reserve(items_.size());
  for (auto& it : items_) out.items_.push_back(std::move(it));
  clear();
  return out;
}
bool Dict::erase(std::string_view key) {
  const std::size_t i = position(key);
  if (i == npos) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  if (index_) index_->clear();  // positions moved: rebuilt on the next lookup
  return true;
}
void Dict::clear() {
  items_.clear();
  drop_index();
}
std::vector<std::string> Dict::keys() const {
  std::vector<std::string> r;
  r.reserve(items_.size());
  for (const auto& it : items_) r.push_back(it.first);
  return r;
}

}  // namespace nd
