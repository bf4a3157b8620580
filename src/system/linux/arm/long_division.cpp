// The 64-bit unsigned division of 32-bit ARM (long_division.S calls it):
// shift and subtract, over the quotient's bits only, in the 32-bit
// registers' own operations. A divisor of 0 is an internal error: no
// division of the program's has one.
#include <cstdint>

#include "base/panic.hpp"

extern "C" std::uint64_t kavro_divide_u64(std::uint64_t dividend, std::uint64_t divisor,
                                          std::uint64_t* remainder) {
    if (divisor == 0) {
        kavro::panic("division by zero");
    }
    if (dividend < divisor) {
        *remainder = dividend;
        return 0;
    }
    // The divisor shifted up to the dividend's top bit, then one quotient bit
    // a step back down.
    const int shift = __builtin_clzll(divisor) - __builtin_clzll(dividend);
    std::uint64_t shifted = divisor << shift;
    std::uint64_t quotient = 0;
    for (int bit = shift; bit >= 0; --bit) {
        quotient <<= 1;
        if (dividend >= shifted) {
            dividend -= shifted;
            quotient |= 1;
        }
        shifted >>= 1;
    }
    *remainder = dividend;
    return quotient;
}
