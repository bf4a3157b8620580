// Reading fixed-layout fields out of an executable file's bytes (ELF or PE),
// with the bounds checked by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro::image {

// A little-endian field of `bytes` at `offset`; the caller checked the bounds.
template <typename T>
T field(const std::byte* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// [offset, offset + size) lies inside `total` bytes.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::size_t total) {
    return offset <= total && size <= total - offset;
}

}  // namespace kavro::image
