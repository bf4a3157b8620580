#include "time/duration.hpp"

namespace kavro {

// Readings or a difference outside 96 bits are an internal error.
Duration durationBetween(Timestamp first, Timestamp second) {
    return Duration{checkedSub(second.nanoseconds, first.nanoseconds)};
}

}  // namespace kavro
