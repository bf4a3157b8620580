// Allocations that live until the end of the process, bumped out of runs of
// whole pages and given back all at once. The design's home for what a run
// keeps to its end; this program's run allocates nothing there yet.
#pragma once

#include <cstddef>

namespace kavro {

class Arena {
public:
    constexpr Arena() = default;
    ~Arena() { release(); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // `size` bytes aligned to `alignment` (a power of two up to a page);
    // nullptr when the system has no pages left, or when no address space
    // could hold `size` bytes.
    void* allocate(std::size_t size, std::size_t alignment = 16);
    // Gives every page back; the arena is empty again.
    void release();

private:
    struct Run {
        Run* previous;
        std::size_t bytes;
    };

    Run* newest_ = nullptr;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace kavro
