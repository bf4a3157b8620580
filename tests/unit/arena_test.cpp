#include "services/arena.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "system/pages.hpp"

namespace kavro {
namespace {

// Sizes whose page rounding would wrap to a small run: each must fail, never
// give a block that is smaller than asked.
TEST(Arena, SizesNoAddressSpaceHoldsFail) {
    std::vector<std::size_t> sizes = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 40, SIZE_MAX - 4096,
                                      SIZE_MAX - 4096 - 64};
    // Half a 64-bit address space; a 32-bit one can hold its half (qemu-arm
    // maps 2 GiB).
    if constexpr (sizeof(std::size_t) == 8) sizes.push_back(SIZE_MAX / 2 + 1);
    for (const std::size_t alignment : {std::size_t{1}, std::size_t{16}, std::size_t{4096}}) {
        for (const std::size_t size : sizes) {
            Arena fresh;
            EXPECT_EQ(fresh.allocate(size, alignment), nullptr) << size << " @" << alignment;
            Arena used;
            ASSERT_NE(used.allocate(8, alignment), nullptr);
            EXPECT_EQ(used.allocate(size, alignment), nullptr) << size << " @" << alignment;
        }
    }
}

TEST(Arena, BlocksAreAlignedAndApart) {
    Arena arena;
    char* small = static_cast<char*>(arena.allocate(3, 1));
    char* aligned = static_cast<char*>(arena.allocate(100, 64));
    char* large = static_cast<char*>(arena.allocate(200 * 1024, 4096));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(aligned, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % 4096, 0u);
    std::memset(small, 'a', 3);
    std::memset(aligned, 'b', 100);
    std::memset(large, 'c', 200 * 1024);
    EXPECT_EQ(small[2], 'a');
    EXPECT_EQ(aligned[99], 'b');
    arena.release();
    EXPECT_NE(arena.allocate(16), nullptr);
}

// The bytes of a run: a fresh arena filled one byte at a time until a block
// comes from a new run.
std::size_t runBytes() {
    Arena arena;
    char* const first = static_cast<char*>(arena.allocate(1, 1));
    char* last = first;
    for (char* next = first; next == last + 1 || next == first;
         next = static_cast<char*>(arena.allocate(1, 1))) {
        last = next;
    }
    const auto runStart = reinterpret_cast<std::uintptr_t>(first) & ~(sys::pageSize() - 1);
    return reinterpret_cast<std::uintptr_t>(last) + 1 - runStart;
}

// A block whose alignment moves its start to the run's end or past it comes
// from a new run, never from the memory that follows the run: here that
// memory is the test's own, and must keep its bytes. The run ends at an odd
// multiple of the page: an alignment of a page moves the start to the run's
// end, one of two pages past it.
TEST(Arena, AnAlignmentPastTheRunsEndTakesANewRun) {
    const std::size_t page = sys::pageSize();
    const std::size_t run = runBytes();
    const std::size_t size = 64;
    for (const std::size_t alignment : {page, 2 * page}) {
        SCOPED_TRACE(alignment);
        // A hole that ends at an odd multiple of the page, below memory of
        // the test's own; the system maps a run at the top of the highest gap
        // that fits, so fresh arenas are made, and kept, until one's run
        // lies at the top of the hole.
        const std::size_t reserved = page + run + 4 * page;
        auto* const area = static_cast<char*>(
            mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(area, MAP_FAILED);
        char* following = area + run;
        if (reinterpret_cast<std::uintptr_t>(following) % (2 * page) == 0) {
            following += page;
        }
        const std::size_t followingBytes = static_cast<std::size_t>(area + reserved - following);
        munmap(area, static_cast<std::size_t>(following - area));
        std::memset(following, 'f', followingBytes);
        std::vector<std::unique_ptr<Arena>> arenas;
        char* first = nullptr;
        while (arenas.size() < 64 &&
               (first == nullptr || first < following - run || first >= following)) {
            arenas.push_back(std::make_unique<Arena>());
            first = static_cast<char*>(arenas.back()->allocate(1, 1));
            ASSERT_NE(first, nullptr);
        }
        ASSERT_TRUE(first >= following - run && first < following) << "no run filled the hole";
        Arena& arena = *arenas.back();
        // The run filled to 100 bytes before its end.
        ASSERT_NE(arena.allocate(static_cast<std::size_t>(following - 100 - (first + 1)), 1),
                  nullptr);
        char* const block = static_cast<char*>(arena.allocate(size, alignment));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0U);
        std::memset(block, 'b', size);
        EXPECT_EQ(std::count(following, following + followingBytes, 'f'),
                  static_cast<std::ptrdiff_t>(followingBytes))
            << "a block past the run's end";
        arenas.clear();
        munmap(following, followingBytes);
    }
}

}  // namespace
}  // namespace kavro
