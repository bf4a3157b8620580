#include "time/duration.hpp"

#include "base/panic.hpp"

namespace kavro {

Duration durationBetween(Timestamp first, Timestamp second) {
    // Both operands lie in 96 bits, so the 128-bit difference is exact.
    if (!fitsInt96(first.nanoseconds) || !fitsInt96(second.nanoseconds)) {
        panic("integer overflow");
    }
    const Int128 difference = second.nanoseconds - first.nanoseconds;
    if (!fitsInt96(difference)) {
        panic("integer overflow");
    }
    return Duration{difference};
}

}  // namespace kavro
