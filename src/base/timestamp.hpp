// Wall-clock readings and their differences, in nanoseconds, held in 128 bits
// and kept inside the signed 96-bit range. The types only: the I/O context
// reads the clock into them, time/duration.hpp tells them apart.
#pragma once

namespace kavro {

using Int128 = __int128;
using UInt128 = unsigned __int128;

inline constexpr Int128 kInt96Max = (Int128{1} << 95) - 1;
inline constexpr Int128 kInt96Min = -(Int128{1} << 95);

constexpr bool fitsInt96(Int128 value) { return value >= kInt96Min && value <= kInt96Max; }

// Nanoseconds since 1970-01-01 00:00:00 UTC.
struct Timestamp {
    Int128 nanoseconds;
    friend constexpr bool operator==(Timestamp, Timestamp) = default;
};

// Nanoseconds between two readings; negative when the clock went back.
struct Duration {
    Int128 nanoseconds;
    friend constexpr bool operator==(Duration, Duration) = default;
};

}  // namespace kavro
