// Whole pages for the allocator and the arena. NT hands out address space
// in 64 KiB steps; the allocator asks for runs of that order anyway.
#include "system/pages.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

void* allocatePages(std::size_t bytes) {
    void* base = nullptr;
    std::size_t size = bytes;
    const NtStatus status = NtAllocateVirtualMemory(currentProcess(), &base, 0, &size,
                                                    MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return succeeded(status) ? base : nullptr;
}

void freePages(void* pages, std::size_t) {
    // Releasing takes the allocation's base and a size of 0: the whole of it.
    std::size_t size = 0;
    NtFreeVirtualMemory(currentProcess(), &pages, &size, MEM_RELEASE);
}

}  // namespace kavro::sys
