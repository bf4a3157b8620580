// What a failure report asks of the system: the mapping a stack pointer is
// in.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "system/faults.hpp"

namespace kavro {
namespace {

TEST(StackMapping, HoldsTheCurrentStackPointer) {
    int local = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(&local);
    sys::AddressRange mapping{};
    ASSERT_TRUE(sys::findStackMapping(address, mapping));
    EXPECT_LE(mapping.low, address);
    EXPECT_GT(mapping.high, address);
}

// A guard page below a stack, as a thread's stack has one: from the guard,
// the stack above is found; from inside, the mapping itself.
TEST(StackMapping, LooksAboveAnInaccessiblePage) {
    constexpr std::size_t kPage = 4096;
    auto* base = static_cast<char*>(
        mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base, kPage, PROT_NONE), 0);
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    for (const std::uintptr_t address : {low + 8, low + kPage + 100, low + 4 * kPage - 8}) {
        sys::AddressRange mapping{};
        ASSERT_TRUE(sys::findStackMapping(address, mapping));
        EXPECT_EQ(mapping.low, low + kPage) << address - low;  // the guard is not part of it
        EXPECT_GE(mapping.high, low + 4 * kPage);
    }
    munmap(base, 4 * kPage);
}

TEST(StackMapping, NothingAboveTheHighestMapping) {
    sys::AddressRange mapping{};
    EXPECT_FALSE(sys::findStackMapping(~std::uintptr_t{0} - 4096, mapping));
}

}  // namespace
}  // namespace kavro
