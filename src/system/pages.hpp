// The system layer: memory in whole pages.
#pragma once

#include <cstddef>

namespace kavro::sys {

// Whole pages from the system; nullptr when there are none.
void* allocatePages(std::size_t bytes);
void freePages(void* pages, std::size_t bytes);
// The size of the system's pages, a power of two: on Linux the kernel's word
// at the process's start (4, 16 or 64 KiB on aarch64), on NT the system's.
std::size_t pageSize();
// `bytes` rounded up to whole pages; the caller keeps it below the wrap.
inline std::size_t roundToPages(std::size_t bytes) {
    const std::size_t page = pageSize();
    return (bytes + page - 1) & ~(page - 1);
}

}  // namespace kavro::sys
