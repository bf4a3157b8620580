// Signed integers as decimal text, for the tests' plain models of the 96-bit
// counts: schoolbook arithmetic on the digits, in 64-bit steps that every
// processor has. It needs no 128-bit integer (a 32-bit processor's compiler
// has none) and shares nothing with the program's own 96-bit arithmetic.
// Texts are "0", "123", "-123": no leading zeros, no "-0".
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::testing::decimal_model {

// Magnitudes: digits only.

inline std::string withoutLeadingZeros(std::string digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    return digits;
}

// <0, 0, >0 as a is below, equal to or above b.
inline int compareMagnitudes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

inline std::string addMagnitudes(std::string_view a, std::string_view b) {
    std::string sum;
    int carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
        const int digitA = i < a.size() ? a[a.size() - 1 - i] - '0' : 0;
        const int digitB = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        const int total = digitA + digitB + carry;
        sum.push_back(static_cast<char>('0' + total % 10));
        carry = total / 10;
    }
    std::reverse(sum.begin(), sum.end());
    return withoutLeadingZeros(sum);
}

// a - b, for a at least b.
inline std::string subtractMagnitudes(std::string_view a, std::string_view b) {
    std::string difference;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int digitB = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        int digit = a[a.size() - 1 - i] - '0' - digitB - borrow;
        borrow = digit < 0 ? 1 : 0;
        difference.push_back(static_cast<char>('0' + digit + 10 * borrow));
    }
    std::reverse(difference.begin(), difference.end());
    return withoutLeadingZeros(difference);
}

// a * factor, the factor at most 2^32.
inline std::string multiplyMagnitude(std::string_view a, std::uint64_t factor) {
    std::string product;
    std::uint64_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::uint64_t total = static_cast<std::uint64_t>(a[i] - '0') * factor + carry;
        product.push_back(static_cast<char>('0' + total % 10));
        carry = total / 10;
    }
    for (; carry != 0; carry /= 10) product.push_back(static_cast<char>('0' + carry % 10));
    std::reverse(product.begin(), product.end());
    return withoutLeadingZeros(product);
}

struct MagnitudeDivision {
    std::string quotient;
    std::uint64_t remainder;
};

// Long division digit by digit, the divisor 1 to 2^59 (so that ten times a
// remainder and a digit fit 64 bits).
inline MagnitudeDivision divideMagnitude(std::string_view a, std::uint64_t divisor) {
    std::string quotient;
    std::uint64_t remainder = 0;
    for (const char digit : a) {
        remainder = remainder * 10 + static_cast<std::uint64_t>(digit - '0');
        quotient.push_back(static_cast<char>('0' + remainder / divisor));
        remainder %= divisor;
    }
    return {withoutLeadingZeros(quotient), remainder};
}

// Signed texts.

inline bool isNegative(std::string_view a) { return !a.empty() && a[0] == '-'; }
inline std::string_view magnitudeOf(std::string_view a) { return isNegative(a) ? a.substr(1) : a; }
inline std::string withSign(bool negative, const std::string& magnitude) {
    return negative && magnitude != "0" ? "-" + magnitude : magnitude;
}
inline std::string negate(std::string_view a) {
    return withSign(!isNegative(a), std::string(magnitudeOf(a)));
}

// high * 2^64 + low, the words of a two's complement count.
inline std::string fromWords(std::int64_t high, std::uint64_t low) {
    const bool negative = high < 0;
    auto magnitudeHigh = static_cast<std::uint64_t>(high);
    if (negative) {  // the magnitude's words: invert both, add one
        low = ~low + 1;
        magnitudeHigh = ~magnitudeHigh + (low == 0 ? 1 : 0);
    }
    if (magnitudeHigh == 0) return withSign(negative, std::to_string(low));
    const std::string highPart =
        multiplyMagnitude(multiplyMagnitude(std::to_string(magnitudeHigh), std::uint64_t{1} << 32),
                          std::uint64_t{1} << 32);
    return withSign(negative, addMagnitudes(highPart, std::to_string(low)));
}

inline int compare(std::string_view a, std::string_view b) {
    if (isNegative(a) != isNegative(b)) return isNegative(a) ? -1 : 1;
    const int byMagnitude = compareMagnitudes(magnitudeOf(a), magnitudeOf(b));
    return isNegative(a) ? -byMagnitude : byMagnitude;
}

inline std::string add(std::string_view a, std::string_view b) {
    const std::string_view magnitudeA = magnitudeOf(a);
    const std::string_view magnitudeB = magnitudeOf(b);
    if (isNegative(a) == isNegative(b)) {
        return withSign(isNegative(a), addMagnitudes(magnitudeA, magnitudeB));
    }
    // Opposite signs: the larger magnitude's sign.
    if (compareMagnitudes(magnitudeA, magnitudeB) >= 0) {
        return withSign(isNegative(a), subtractMagnitudes(magnitudeA, magnitudeB));
    }
    return withSign(isNegative(b), subtractMagnitudes(magnitudeB, magnitudeA));
}

inline std::string subtract(std::string_view a, std::string_view b) { return add(a, negate(b)); }

inline std::string multiply(std::string_view a, std::uint32_t factor) {
    return withSign(isNegative(a), multiplyMagnitude(magnitudeOf(a), factor));
}

// Truncated toward zero, as C++ divides: the remainder has a's sign.
struct Division {
    std::string quotient;
    std::string remainder;
};

inline Division divide(std::string_view a, std::uint32_t divisor) {
    const MagnitudeDivision division = divideMagnitude(magnitudeOf(a), divisor);
    return {withSign(isNegative(a), division.quotient),
            withSign(isNegative(a), std::to_string(division.remainder))};
}

}  // namespace kavro::testing::decimal_model
