// The stack that a fault report runs on: the signal handler's own stack,
// which a stack overflow leaves as the only room. The stack traces, symbol
// readers and demangler must fit it whatever the executable and its names.
#pragma once

#include <cstddef>

namespace kavro::sys {

inline constexpr std::size_t kFaultReportStackBytes = 128 * 1024;

}  // namespace kavro::sys
