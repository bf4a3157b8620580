#pragma once

#include "base/panic.hpp"
#include "io/io_context.hpp"

namespace kavro {

// The settable wall clock, never a monotonic one: a clock set back between
// two readings shows as a negative duration. A reading that fails is an
// internal error: no duration could be told from it.
inline Timestamp readRealTimeClock(IoContext& context) {
    const Result<Timestamp> now = context.readRealTimeClock();
    if (now.failed()) {
        panic("the real-time clock could not be read");
    }
    return now.value();
}

}  // namespace kavro
