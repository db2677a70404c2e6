#pragma once
// Element-wise maps of a typed buffer to bytes, d[i] = f(s[i]). For integer types of at most
// 16 bits f is worked out once for every value the type can hold (256 or 65536 entries) and
// each element then costs one table lookup instead of f's arithmetic. The table holds exactly
// what f gives for each value, so the result is the same byte for byte as calling f per element.

#include <cstdint>
#include <memory>
#include <type_traits>

#include "nd/parallel.h"

namespace nd {

/// True for the element types a byte table covers: integers (not bool) of at most 16 bits.
template <class T>
inline constexpr bool byte_table_covers = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 2;

/// Entries of the table for T: one per value of T.
template <class T>
inline constexpr std::int64_t byte_table_entries = std::int64_t(1) << (8 * sizeof(T));

/// Elements from which map_to_bytes uses the table: filling it costs f over as many elements
/// as it has entries, so smaller buffers are quicker element by element. (A 65536-entry table
/// for a 256 x 256 uint16 frame measured 2.5 times quicker than the frame pixel by pixel, and
/// ten times slower for a 64 x 64 one: bench/panels.)
template <class T>
inline constexpr std::int64_t byte_table_min_items = byte_table_entries<T>;

/// d[i] = f(s[i]) for i in [0, n), element by element, split as parallel_for_bytes splits a
/// pass reading sizeof(T) and writing one byte per element.
template <class T, class F>
void map_to_bytes_each(const T* s, std::int64_t n, std::uint8_t* d, const F& f) {
  parallel_for_bytes(n, sizeof(T) + 1, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) d[i] = f(s[i]);
  });
}

/// d[i] = f(s[i]) for i in [0, n) through a table of f over every value of T (T must be one
/// byte_table_covers), whatever n.
template <class T, class F>
void map_to_bytes_table(const T* s, std::int64_t n, std::uint8_t* d, const F& f) {
  static_assert(byte_table_covers<T>, "a byte table covers integers of at most 16 bits");
  using U = std::make_unsigned_t<T>;
  constexpr std::int64_t entries = byte_table_entries<T>;
  const std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[entries]);
  std::uint8_t* t = table.get();
  // Entry k is f of the value whose bits are k (negative values of a signed T in the upper
  // half), so an element's own bits index it.
  for (std::int64_t k = 0; k < entries; ++k) t[k] = f(static_cast<T>(static_cast<U>(k)));
  parallel_for_bytes(n, sizeof(T) + 1, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) d[i] = t[static_cast<U>(s[i])];
  });
}

/// d[i] = f(s[i]) for i in [0, n): through a table when T is one byte_table_covers and n is at
/// least byte_table_min_items<T>, element by element otherwise. f must give the same byte for
/// the same value each time it is called.
template <class T, class F>
void map_to_bytes(const T* s, std::int64_t n, std::uint8_t* d, const F& f) {
  if constexpr (byte_table_covers<T>) {
    if (n >= byte_table_min_items<T>) return map_to_bytes_table(s, n, d, f);
  }
  map_to_bytes_each(s, n, d, f);
}

}  // namespace nd
