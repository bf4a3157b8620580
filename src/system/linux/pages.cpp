// Whole pages for the allocator and the arena.
#include "system/pages.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

void* allocatePages(std::size_t bytes) {
    const SysResult<void*> mapped =
        sysMmap(nullptr, bytes, kProtRead | kProtWrite, kMapPrivate | kMapAnonymous, -1, 0);
    return mapped.failed() ? nullptr : mapped.value;
}

void freePages(void* pages, std::size_t bytes) { sysMunmap(pages, bytes); }

}  // namespace kavro::sys
