// A signed count of the 96-bit range, held as two 64-bit words (the high one
// signed: two's complement over 128 bits). A 32-bit processor's compiler has
// no 128-bit integer, so every build keeps its counts here, with the same
// arithmetic on all of them. That arithmetic is checked: an operand or a
// result outside the signed 96-bit range is an internal error ("integer
// overflow"). A value outside the range can be held (a test makes one) but
// never computed.
#pragma once

#include <cstdint>

#include "base/panic.hpp"

namespace kavro {

class Int96 {
public:
    constexpr Int96() = default;
    // Implicit: every 64-bit value is a 96-bit one.
    constexpr Int96(std::int64_t value)  // NOLINT(google-explicit-constructor)
        : low_(static_cast<std::uint64_t>(value)), high_(value < 0 ? -1 : 0) {}

    static constexpr Int96 fromWords(std::int64_t high, std::uint64_t low) {
        Int96 value;
        value.high_ = high;
        value.low_ = low;
        return value;
    }

    constexpr std::int64_t highWord() const { return high_; }
    constexpr std::uint64_t lowWord() const { return low_; }

    constexpr bool fitsInt96() const {
        return high_ >= -(std::int64_t{1} << 31) && high_ < (std::int64_t{1} << 31);
    }
    constexpr bool fitsInt64() const { return high_ == (static_cast<std::int64_t>(low_) >> 63); }
    constexpr bool isNegative() const { return high_ < 0; }

    friend constexpr bool operator==(const Int96&, const Int96&) = default;
    friend constexpr bool operator<(Int96 a, Int96 b) {
        return a.high_ != b.high_ ? a.high_ < b.high_ : a.low_ < b.low_;
    }
    friend constexpr bool operator>(Int96 a, Int96 b) { return b < a; }
    friend constexpr bool operator<=(Int96 a, Int96 b) { return !(b < a); }
    friend constexpr bool operator>=(Int96 a, Int96 b) { return !(a < b); }

private:
    std::uint64_t low_ = 0;
    std::int64_t high_ = 0;
};

inline constexpr Int96 kInt96Max = Int96::fromWords((std::int64_t{1} << 31) - 1, ~std::uint64_t{0});
inline constexpr Int96 kInt96Min = Int96::fromWords(-(std::int64_t{1} << 31), 0);

// The checks are inlined, so that a panic's first frame is the function
// that did the arithmetic.
namespace int96_words {

// Operands inside 96 bits keep every word operation below inside 64 bits.
[[gnu::always_inline]] constexpr void requireInt96(Int96 value) {
    if (!value.fitsInt96()) panic("integer overflow");
}

[[gnu::always_inline]] constexpr Int96 checkedResult(Int96 value) {
    requireInt96(value);
    return value;
}

// -value, for a value inside 96 bits (whose negation fits the words).
[[gnu::always_inline]] constexpr Int96 negated(Int96 value) {
    const std::uint64_t low = std::uint64_t{0} - value.lowWord();
    return Int96::fromWords(-value.highWord() - (low != 0 ? 1 : 0), low);
}

constexpr std::uint64_t kLowHalf = 0xffff'ffff;

}  // namespace int96_words

[[gnu::always_inline]] constexpr Int96 checkedAdd(Int96 a, Int96 b) {
    int96_words::requireInt96(a);
    int96_words::requireInt96(b);
    const std::uint64_t low = a.lowWord() + b.lowWord();
    const std::int64_t carry = low < a.lowWord() ? 1 : 0;
    return int96_words::checkedResult(Int96::fromWords(a.highWord() + b.highWord() + carry, low));
}

[[gnu::always_inline]] constexpr Int96 checkedSub(Int96 a, Int96 b) {
    int96_words::requireInt96(a);
    int96_words::requireInt96(b);
    const std::int64_t borrow = a.lowWord() < b.lowWord() ? 1 : 0;
    return int96_words::checkedResult(
        Int96::fromWords(a.highWord() - b.highWord() - borrow, a.lowWord() - b.lowWord()));
}

// a * factor, the factor a unit's constant (1'000'000'000, 100, 60).
[[gnu::always_inline]] constexpr Int96 checkedMul(Int96 a, std::uint32_t factor) {
    using int96_words::kLowHalf;
    int96_words::requireInt96(a);
    const bool negative = a.isNegative();
    // |a| is at most 2^95: its high word fits 32 bits unsigned.
    const Int96 magnitude = negative ? int96_words::negated(a) : a;
    const std::uint64_t part0 = (magnitude.lowWord() & kLowHalf) * factor;
    const std::uint64_t part1 = (magnitude.lowWord() >> 32) * factor + (part0 >> 32);
    const std::uint64_t part2 =
        static_cast<std::uint64_t>(magnitude.highWord()) * factor + (part1 >> 32);
    if (part2 > (std::uint64_t{1} << 32)) panic("integer overflow");
    const Int96 product =
        Int96::fromWords(static_cast<std::int64_t>(part2), (part1 << 32) | (part0 & kLowHalf));
    // The product's magnitude is at most 2^96: negating it cannot leave the words.
    return int96_words::checkedResult(negative ? int96_words::negated(product) : product);
}

// Division that truncates toward zero, as C++'s does: the remainder has the
// dividend's sign, and the magnitudes of both are those of |dividend|'s.
struct Int96Division {
    Int96 quotient;
    std::int64_t remainder;
};

constexpr Int96Division divide(Int96 dividend, std::uint32_t divisor) {
    using int96_words::kLowHalf;
    int96_words::requireInt96(dividend);
    if (divisor == 0) panic("division by zero");
    const bool negative = dividend.isNegative();
    const Int96 magnitude = negative ? int96_words::negated(dividend) : dividend;
    // Long division by 32-bit words, from the top: each step divides the
    // remainder so far and the next word, which is below divisor * 2^32.
    const auto word2 = static_cast<std::uint64_t>(magnitude.highWord());
    const std::uint64_t quotient2 = word2 / divisor;
    std::uint64_t rest = word2 % divisor;
    const std::uint64_t step1 = (rest << 32) | (magnitude.lowWord() >> 32);
    const std::uint64_t quotient1 = step1 / divisor;
    rest = step1 % divisor;
    const std::uint64_t step0 = (rest << 32) | (magnitude.lowWord() & kLowHalf);
    const std::uint64_t quotient0 = step0 / divisor;
    rest = step0 % divisor;
    const Int96 quotient =
        Int96::fromWords(static_cast<std::int64_t>(quotient2), (quotient1 << 32) | quotient0);
    const auto remainder = static_cast<std::int64_t>(rest);
    if (negative) return {int96_words::negated(quotient), -remainder};
    return {quotient, remainder};
}

}  // namespace kavro
