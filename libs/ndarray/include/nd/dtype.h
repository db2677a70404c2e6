#pragma once
// Element types of nd::Array and the dispatch from a runtime dtype to a C++ type.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace nd {

enum class DType : std::uint8_t { u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, boolean };

/// numpy's names: "uint8", "int16", "float32", "bool", ...
std::string_view dtype_name(DType t);
/// Inverse of dtype_name; throws std::invalid_argument for an unknown name.
DType dtype_from_name(std::string_view name);
std::size_t itemsize(DType t);
bool is_integer(DType t);   // signed or unsigned integer (not bool)
bool is_unsigned(DType t);  // u8..u64
bool is_floating(DType t);  // f32, f64

template <class T> struct dtype_of;
template <> struct dtype_of<std::uint8_t> { static constexpr DType value = DType::u8; };
template <> struct dtype_of<std::uint16_t> { static constexpr DType value = DType::u16; };
template <> struct dtype_of<std::uint32_t> { static constexpr DType value = DType::u32; };
template <> struct dtype_of<std::uint64_t> { static constexpr DType value = DType::u64; };
template <> struct dtype_of<std::int8_t> { static constexpr DType value = DType::i8; };
template <> struct dtype_of<std::int16_t> { static constexpr DType value = DType::i16; };
template <> struct dtype_of<std::int32_t> { static constexpr DType value = DType::i32; };
template <> struct dtype_of<std::int64_t> { static constexpr DType value = DType::i64; };
template <> struct dtype_of<float> { static constexpr DType value = DType::f32; };
template <> struct dtype_of<double> { static constexpr DType value = DType::f64; };
template <> struct dtype_of<bool> { static constexpr DType value = DType::boolean; };
template <class T> inline constexpr DType dtype_v = dtype_of<std::remove_cv_t<T>>::value;

/// Tag passed to dispatch visitors: `using T = typename decltype(tag)::type;`
template <class T> struct type_tag { using type = T; };

/// Calls f(type_tag<T>{}) with the C++ type of `t`.
template <class F> decltype(auto) dispatch(DType t, F&& f) {
  switch (t) {
    case DType::u8: return f(type_tag<std::uint8_t>{});
    case DType::u16: return f(type_tag<std::uint16_t>{});
    case DType::u32: return f(type_tag<std::uint32_t>{});
    case DType::u64: return f(type_tag<std::uint64_t>{});
    case DType::i8: return f(type_tag<std::int8_t>{});
    case DType::i16: return f(type_tag<std::int16_t>{});
    case DType::i32: return f(type_tag<std::int32_t>{});
    case DType::i64: return f(type_tag<std::int64_t>{});
    case DType::f32: return f(type_tag<float>{});
    case DType::f64: return f(type_tag<double>{});
    case DType::boolean: return f(type_tag<bool>{});
  }
  throw std::logic_error("nd::dispatch: corrupt dtype");
}

}  // namespace nd
