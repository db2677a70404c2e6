#pragma once
// A small insertion-ordered map from text to V (the order in which a script defines its
// functions, or in which scripts were loaded, is part of the result).

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyloader {

template <class V> class OrderedMap {
 public:
  using Item = std::pair<std::string, V>;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  V* find(std::string_view key) {
    for (auto& it : items_)
      if (it.first == key) return &it.second;
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (const auto& it : items_)
      if (it.first == key) return &it.second;
    return nullptr;
  }
  V& at(std::string_view key) {
    if (V* v = find(key)) return *v;
    throw std::out_of_range("no entry '" + std::string(key) + "'");
  }
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("no entry '" + std::string(key) + "'");
  }
  /// Replaces the value of an existing key in place, else appends.
  void set(std::string key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    items_.emplace_back(std::move(key), std::move(value));
  }
  bool erase(std::string_view key) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& i) { return i.first == key; });
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    k.reserve(items_.size());
    for (const auto& it : items_) k.push_back(it.first);
    return k;
  }

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const Item& front() const { return items_.front(); }

 private:
  std::vector<Item> items_;
};

}  // namespace pyloader
