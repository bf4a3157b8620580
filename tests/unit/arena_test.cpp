#include "services/arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kavro {
namespace {

// Sizes whose page rounding would wrap to a small run: each must fail, never
// give a block that is smaller than asked.
TEST(Arena, SizesNoAddressSpaceHoldsFail) {
    const std::size_t sizes[] = {SIZE_MAX,        SIZE_MAX - 1,         SIZE_MAX - 40,
                                 SIZE_MAX - 4096, SIZE_MAX - 4096 - 64, SIZE_MAX / 2 + 1};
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

}  // namespace
}  // namespace kavro
