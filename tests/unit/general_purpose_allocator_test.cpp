// The general-purpose allocator's edges that a run of the program does not
// reach: sizes whose page rounding wraps around.
#include "services/general_purpose_allocator.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>

namespace kavro {
namespace {

// A large block takes its size, a chunk header and a block header, rounded
// up to whole pages: for these the sum or its rounding wraps past zero. The
// request gets no memory, never the page or so that the wrapped sum asks.
TEST(GeneralPurposeAllocator, SizeWhosePageRoundingWrapsGetsNoMemory) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // A chunk's header (two links, two sizes) and a block's: 48 bytes, 32 on
    // a 32-bit processor.
    constexpr std::size_t kHeaders = 2 * sizeof(void*) + 2 * sizeof(std::size_t) + 16;
    constexpr std::size_t kPage = 4096;
    GeneralPurposeAllocator allocator;
    for (const std::size_t size : {
             kMax,                          // the sum wraps
             kMax - (kHeaders - 2),         // the sum wraps to 1
             kMax - (kHeaders - 1),         // the sum wraps to 0
             kMax - kHeaders,               // the sum is kMax: the rounding wraps
             kMax - (kHeaders + kPage - 2)  // the least size whose rounding wraps, to 0
         }) {
        SCOPED_TRACE(size);
        void* const block = allocator.allocate(size);
        EXPECT_EQ(block, nullptr);
        if (block != nullptr) {
            allocator.release(block, size);
        }
    }
    // Still whole: a block of each kind is served and given back.
    for (const std::size_t size : {100, 10000}) {
        void* const block = allocator.allocate(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, size);
        allocator.release(block, size);
    }
}

}  // namespace
}  // namespace kavro
