// Wall-clock readings and their differences, in nanoseconds, signed 96-bit
// counts (base/int96.hpp). The types only: the I/O context reads the clock
// into them, time/duration.hpp tells them apart.
#pragma once

#include <cstdint>

#include "base/int96.hpp"

namespace kavro {

// The clock's readings count nanoseconds, and the duration text writes
// seconds.
inline constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;

// Nanoseconds since 1970-01-01 00:00:00 UTC.
struct Timestamp {
    Int96 nanoseconds;
    friend constexpr bool operator==(Timestamp, Timestamp) = default;
};

// Nanoseconds between two readings; negative when the clock went back.
struct Duration {
    Int96 nanoseconds;
    friend constexpr bool operator==(Duration, Duration) = default;
};

}  // namespace kavro
