// Whole pages for the allocator and the arena.
#include "system/pages.hpp"
#include "system/linux/syscall.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {
constexpr long kProtReadWrite = 0x1 | 0x2;
constexpr long kMapPrivateAnonymous = 0x02 | 0x20;
}  // namespace

void* allocatePages(std::size_t bytes) {
    const SyscallResult result = decode(syscall6(Nr::mmap, 0, static_cast<long>(bytes),
                                                 kProtReadWrite, kMapPrivateAnonymous, -1, 0));
    return result.failed() ? nullptr : reinterpret_cast<void*>(result.value);
}

void freePages(void* pages, std::size_t bytes) {
    syscall2(Nr::munmap, reinterpret_cast<long>(pages), static_cast<long>(bytes));
}

}  // namespace kavro::sys
