/*
 * Bumps a cursor through runs of pages, each starting with a header that links to the run before.
 * When the current run lacks room, allocate starts another and leaves the old tail unused; release
 * frees the whole chain.
 */
#include "services/arena.hpp"

#include <cstdint>

#include "system/pages.hpp"

namespace kavro {
namespace {

constexpr std::size_t kRunBytes = 64 * 1024;

}  // namespace

void* Arena::allocate(std::size_t size, std::size_t alignment) {
    auto aligned = [alignment](const char* p) {
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        // With alignment 16, 0x1009 becomes 0x1018, then 0x1010 once the low bits are cleared.
        return reinterpret_cast<char*>((address + alignment - 1) & ~(alignment - 1));
    };
    if (cursor_ != nullptr) {
        char* start = aligned(cursor_);
        // Aligning may step past end_; testing that first keeps a negative difference from
        // becoming a huge size.
        if (start <= end_ && static_cast<std::size_t>(end_ - start) >= size) {
            cursor_ = start + size;
            return start;
        }
    }
    // A request no address space can hold fails here, before the rounding
    // up to whole pages could wrap to a small size.
    if (size > SIZE_MAX - sizeof(Run) - alignment - (sys::pageSize() - 1)) {
        return nullptr;
    }
    // The extra alignment bytes cover the padding after the header.
    const std::size_t wanted = sizeof(Run) + alignment + size;
    std::size_t bytes = sys::roundToPages(wanted);
    bytes = bytes < kRunBytes ? kRunBytes : bytes;
    auto* run = static_cast<Run*>(sys::allocatePages(bytes));
    if (run == nullptr) {
        return nullptr;
    }
    *run = Run{newest_, bytes};
    newest_ = run;
    char* start = aligned(reinterpret_cast<char*>(run + 1));
    end_ = reinterpret_cast<char*>(run) + bytes;
    cursor_ = start + size;
    return start;
}

void Arena::release() {
    while (newest_ != nullptr) {
        // The link lies in the pages about to be freed, so it is read first.
        Run* previous = newest_->previous;
        sys::freePages(newest_, newest_->bytes);
        newest_ = previous;
    }
    cursor_ = nullptr;
    end_ = nullptr;
}

}  // namespace kavro
