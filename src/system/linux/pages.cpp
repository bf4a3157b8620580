// Whole pages for the allocator and the arena, and their size.
#include "system/pages.hpp"

#include "base/panic.hpp"
#include "system/linux/linux_api.hpp"
#include "system/linux/process_start.hpp"

// Present only when a C library started the process (the tests): the start
// that reads the page size is then the C library's.
extern "C" __attribute__((weak)) int getpagesize();

namespace kavro::sys {

using namespace linux_abi;

std::size_t pageSize() {
    const std::size_t size = linuxProcessStart().pageSize;
    if (size != 0) {
        return size;
    }
    if (&getpagesize != nullptr) {
        return static_cast<std::size_t>(getpagesize());
    }
    panic("the system gave no page size");
}

void* allocatePages(std::size_t bytes) {
    const SysResult<void*> mapped =
        sysMmap(nullptr, bytes, kProtRead | kProtWrite, kMapPrivate | kMapAnonymous, -1);
    return mapped.failed() ? nullptr : mapped.value;
}

void freePages(void* pages, std::size_t bytes) { sysMunmap(pages, bytes); }

}  // namespace kavro::sys
