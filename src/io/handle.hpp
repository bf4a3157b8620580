#pragma once

#include <cstdint>

namespace kavro {

// A system handle: a file descriptor on Linux, a HANDLE on NT.
struct Handle {
    std::intptr_t value;
    friend constexpr bool operator==(Handle, Handle) = default;
};

}  // namespace kavro
