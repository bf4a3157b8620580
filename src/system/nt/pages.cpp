// Whole pages for the allocator and the arena. NT hands out address space
// in steps of its allocation granularity (64 KiB); the allocator asks for
// runs of that order anyway.
#include <atomic>

#include "base/panic.hpp"
#include "system/nt/nt_api.hpp"
#include "system/pages.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {
constinit std::atomic<std::size_t> knownPageSize{0};
}  // namespace

std::size_t pageSize() {
    std::size_t size = knownPageSize.load(std::memory_order_relaxed);
    if (size == 0) {
        // Asked once; a thread that races this one asks too and gets the same.
        SystemBasicInformationData information{};
        if (!succeeded(NtQuerySystemInformation(SystemBasicInformation, &information,
                                                sizeof information, nullptr))) {
            panic("NtQuerySystemInformation failed");
        }
        size = information.pageSize;
        knownPageSize.store(size, std::memory_order_relaxed);
    }
    return size;
}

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
