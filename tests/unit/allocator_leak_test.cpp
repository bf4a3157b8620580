// The allocator's end-of-process test: every block still held is named on
// standard error by address and size, and the exit status stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "process_context.hpp"
#include "reports/stderr_lock.hpp"
#include "services/general_purpose_allocator.hpp"

namespace kavro {
namespace {

using testing::FakeConsole;
using testing::FakeEnvironment;
using testing::FakeIoContext;
using testing::kStderr;

std::string heldLine(const void* block, std::size_t size) {
    char line[128];
    std::snprintf(line, sizeof line, "allocator: block still held at %p, %zu bytes\n", block, size);
    return line;
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

class AllocatorEndTest : public ::testing::Test {
protected:
    void SetUp() override { setStandardErrorServices({&io, &console, &environment}); }
    void TearDown() override { setStandardErrorServices({nullptr, nullptr, nullptr}); }

    FakeIoContext io;
    FakeConsole console;
    FakeEnvironment environment;
};

struct LeakCase {
    const char* name;
    std::vector<std::size_t> sizes;     // allocated in this order
    std::vector<std::size_t> released;  // indices into sizes
    int fill = 0;                       // every byte of every block, once allocated
};

const LeakCase kLeakCases[] = {
    {"OneSmallBlock", {24}, {}},
    {"SmallAndLargeAmongReleased", {24, 100, 5000, 16}, {1, 3}},
    {"EmptyBlock", {0}, {}},
    {"AllReleased", {16, 32, 9000}, {0, 1, 2}},
    // The walk steps from header to header by the block's class: contents that
    // are not zero would mislead a step that lands inside a block.
    {"BlocksFullOfOnes", {24, 100, 40, 16, 5000}, {}, 0xFF},
    {"BlocksFullOfOnesAmongReleased", {24, 100, 40, 16}, {1}, 0xFF},
    {"BlocksFullOfAPattern", {24, 100, 40, 16}, {}, 0x5A},
};

class AllocatorLeakTest : public AllocatorEndTest,
                          public ::testing::WithParamInterface<LeakCase> {};

TEST_P(AllocatorLeakTest, NamesEveryBlockStillHeld) {
    const LeakCase& c = GetParam();
    GeneralPurposeAllocator allocator;
    std::vector<void*> blocks;
    for (const std::size_t size : c.sizes) {
        blocks.push_back(allocator.allocate(size));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), c.fill, size);
    }
    for (const std::size_t index : c.released) allocator.release(blocks[index], c.sizes[index]);

    allocator.runEndTest();

    std::string expected;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (std::find(c.released.begin(), c.released.end(), i) == c.released.end()) {
            expected += heldLine(blocks[i], c.sizes[i]);
        }
    }
    EXPECT_EQ(sortedLines(io.output(kStderr)), sortedLines(expected));
    // Given back now, so that the test itself leaks nothing.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (std::find(c.released.begin(), c.released.end(), i) == c.released.end()) {
            allocator.release(blocks[i], c.sizes[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, AllocatorLeakTest, ::testing::ValuesIn(kLeakCases),
                         [](const ::testing::TestParamInfo<LeakCase>& info) {
                             return std::string(info.param.name);
                         });

// Large blocks (pages of their own, in a list newest first) released newest
// first, then another allocated and released: the list keeps only the block
// still held, which the end test then finds and names alone.
TEST_F(AllocatorEndTest, LargeBlocksReleasedNewestFirstLeaveTheListSound) {
    GeneralPurposeAllocator allocator;
    void* const held = allocator.allocate(9000);
    void* const middle = allocator.allocate(5000);
    void* const newest = allocator.allocate(20000);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(middle, nullptr);
    ASSERT_NE(newest, nullptr);
    allocator.release(newest, 20000);
    allocator.release(middle, 5000);
    void* const another = allocator.allocate(7000);
    ASSERT_NE(another, nullptr);
    allocator.release(another, 7000);

    allocator.runEndTest();

    EXPECT_EQ(io.output(kStderr), heldLine(held, 9000));
    allocator.release(held, 9000);
}

// Forwards to the general-purpose allocator but never gives back the first
// block released: a leak in the middle of a real run.
class LeakingAllocator final : public Allocator {
public:
    void* allocate(std::size_t size) override { return inner.allocate(size); }
    void release(void* block, std::size_t size) override {
        if (leaked == nullptr) {
            leaked = block;
            leakedSize = size;
            return;
        }
        inner.release(block, size);
    }
    void runEndTest() override { inner.runEndTest(); }

    GeneralPurposeAllocator inner;
    void* leaked = nullptr;
    std::size_t leakedSize = 0;
};

TEST_F(AllocatorEndTest, LeakIsReportedAndTheStatusStaysSuccess) {
    environment = FakeEnvironment({"HOME=/root", "PATH=/bin"});
    LeakingAllocator allocator;
    EXPECT_EQ(runProcess({allocator, io, environment}), kExitSuccess);
    ASSERT_NE(allocator.leaked, nullptr);
    EXPECT_EQ(io.output(kStderr), heldLine(allocator.leaked, allocator.leakedSize));
    allocator.inner.release(allocator.leaked, allocator.leakedSize);
}

}  // namespace
}  // namespace kavro
