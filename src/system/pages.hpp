// The system layer: memory in whole pages.
#pragma once

#include <cstddef>

namespace kavro::sys {

// Whole pages from the system; nullptr when there are none.
void* allocatePages(std::size_t bytes);
void freePages(void* pages, std::size_t bytes);
inline constexpr std::size_t kPageSize = 4096;
// `bytes` rounded up to whole pages; the caller keeps it below the wrap.
constexpr std::size_t roundToPages(std::size_t bytes) {
    return (bytes + kPageSize - 1) & ~(kPageSize - 1);
}

}  // namespace kavro::sys
