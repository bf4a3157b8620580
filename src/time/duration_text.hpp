// The compact text of a duration: whole units ("y", "w", "d", "h", "m") and
// at most one last unit ("s", "ms", "us", "ns") with up to three decimals,
// never rounded: 1234567 ns is "1.234ms", 61 s is "1m1s".
#pragma once

#include "base/timestamp.hpp"
#include "io/output_stream.hpp"

namespace kavro {

// At most 35 bytes, "-1256154276290y51w6d23h59m999.999ms" being the longest.
inline constexpr std::size_t kMaxDurationTextLength = 35;

// Writes the text piece by piece; the first failed write ends it. A duration
// outside the signed 96-bit range is an internal error and ends the process.
Status writeDuration(OutputStream& stream, Duration duration);
// A duration as a piece of writeAll (io/generic_writes.hpp).
inline Status writePiece(OutputStream& stream, Duration duration) {
    return writeDuration(stream, duration);
}

}  // namespace kavro
