// Arithmetic and indexing that cannot go wrong silently: a result that does
// not fit its type, or an index past the end, is an internal error and ends
// the process through panic.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "base/panic.hpp"

namespace kavro {

// The integer types, 128-bit ones included where the compiler has them
// (std::is_integral leaves them out in strict mode). The 96-bit counts have
// their own checked arithmetic: base/int96.hpp.
#if defined(__SIZEOF_INT128__)
template <typename T>
concept CheckedInteger = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                         std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;
#else
template <typename T>
concept CheckedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
#endif

template <CheckedInteger T>
constexpr T checkedAdd(T a, T b) {
    T sum;
    if (__builtin_add_overflow(a, b, &sum)) panic("integer overflow");
    return sum;
}

template <CheckedInteger T>
constexpr T checkedSub(T a, T b) {
    T difference;
    if (__builtin_sub_overflow(a, b, &difference)) panic("integer overflow");
    return difference;
}

template <CheckedInteger T>
constexpr T checkedMul(T a, T b) {
    T product;
    if (__builtin_mul_overflow(a, b, &product)) panic("integer overflow");
    return product;
}

// a + b, or the type's largest value where the sum does not fit: a measure
// of sizes that must never wrap to a small one, so that the allocation it
// asks for fails instead.
template <std::unsigned_integral T>
constexpr T saturatedAdd(T a, T b) {
    T sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

// `index` when it is below `size`.
constexpr std::size_t checkedIndex(std::size_t index, std::size_t size) {
    if (index >= size) panic("index out of range");
    return index;
}

}  // namespace kavro
