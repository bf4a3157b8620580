#pragma once

#include "io/io_context.hpp"

namespace kavro {

// The settable wall clock, never a monotonic one: a clock set back between
// two readings shows as a negative duration.
inline Timestamp readRealTimeClock(IoContext& context) { return context.readRealTimeClock(); }

}  // namespace kavro
