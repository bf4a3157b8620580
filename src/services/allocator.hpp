// The general-purpose allocator's interface. Tests supply their own (one that
// fails after N allocations, say) to drive the start-up's failure path.
#pragma once

#include <cstddef>

namespace kavro {

class Allocator {
public:
    // A block of at least `size` bytes, aligned to 16; nullptr when out of memory.
    virtual void* allocate(std::size_t size) = 0;
    // Gives back a block from allocate, with the size it was asked for.
    virtual void release(void* block, std::size_t size) = 0;
    // Run at the end of the process: reports every block still held on
    // standard error. Never changes the exit status.
    virtual void runEndTest() = 0;

protected:
    Allocator() = default;
    ~Allocator() = default;
    Allocator(const Allocator&) = default;
    Allocator& operator=(const Allocator&) = default;
};

}  // namespace kavro
