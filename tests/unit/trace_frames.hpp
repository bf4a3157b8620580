// A trace's frames as (address, kind) pairs, which tests compare whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "system/faults.hpp"

namespace kavro::testing {

using Frames = std::vector<std::pair<std::uintptr_t, StackTrace::Frame>>;

inline Frames framesOf(const StackTrace& trace) {
    Frames frames;
    for (std::size_t i = 0; i < trace.count; ++i) {
        frames.emplace_back(trace.addresses[i], trace.frames[i]);
    }
    return frames;
}

}  // namespace kavro::testing
