// The environment block as the kernel laid it out at the top of the initial
// stack, read for a failure report inside bounds that no damage to the
// stack can move (system/environment.hpp, ReportEnvironmentCursor).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/environment.hpp"

namespace kavro::sys {

// The pointers, [entries, entriesEnd), as the start counted them (kept
// outside the stack), and the area [textLow, textHigh) that their strings
// must lie in: readable memory, all of it.
struct EnvironmentBounds {
    const char* const* entries;
    const char* const* entriesEnd;
    std::uintptr_t textLow;
    std::uintptr_t textHigh;
};

// The entry of the first slot from `index` whose pointer lies in the area,
// its name and value split as EnvironmentCursor splits them, each ending at
// its NUL or at the area's end; `index` moves past it. A slot that points
// anywhere else (null included) is left out. False after the last slot.
bool nextEntryInBounds(const EnvironmentBounds& bounds, std::size_t& index,
                       EnvironmentEntry& entry);

}  // namespace kavro::sys
