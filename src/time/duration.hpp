// The exact difference of two clock readings.
#pragma once

#include "base/timestamp.hpp"

namespace kavro {

// second - first, exactly. A result outside the signed 96-bit range is an
// internal error ("integer overflow") and ends the process.
Duration durationBetween(Timestamp first, Timestamp second);

}  // namespace kavro
