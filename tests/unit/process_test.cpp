#include "process_context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes.hpp"
#include "reports/stderr_lock.hpp"
#include "services/environment_map.hpp"

namespace kavro {
namespace {

using testing::FailingAllocator;
using testing::FakeConsole;
using testing::FakeEnvironment;
using testing::FakeIoContext;
using testing::kStderr;
using testing::kStdout;
using Answer = FakeIoContext::Answer;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { setStandardErrorServices({&io, &console, &environment}); }
    void TearDown() override { setStandardErrorServices({nullptr, nullptr, nullptr}); }

    FakeIoContext io;
    FakeConsole console;
    FakeEnvironment environment{{"HOME=/root", "PATH=/bin", "=C:=C:\\", "LONELY"}};
};

TEST_F(ProcessTest, SuccessfulRunReleasesEverythingAndExitsZero) {
    FailingAllocator allocator;
    EXPECT_EQ(runProcess({allocator, io, environment}), 0u);
    EXPECT_EQ(io.writesTo(kStdout), 2u);
    EXPECT_EQ(io.writesTo(kStderr), 0u);
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(allocator.endTests, 1);
    EXPECT_EQ(io.shutdowns, 1);
    EXPECT_FALSE(environment.held);
}

TEST_F(ProcessTest, FailedWriteGivesTheErrorLineAndStatusOne) {
    FailingAllocator allocator;
    io.answers = {Answer::fail(ErrorKind::NoSpaceLeft)};
    EXPECT_EQ(runProcess({allocator, io, environment}), 1u);
    EXPECT_EQ(io.output(kStderr), "error: WriteFailed\n");
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(allocator.endTests, 1);
}

// Out of memory at every allocation of the environment copy, until there is
// enough for a normal run.
TEST_F(ProcessTest, OutOfMemoryWhileCopyingTheEnvironmentEndsWithItsLine) {
    std::size_t failAfter = 0;
    for (;; ++failAfter) {
        ASSERT_LT(failAfter, 100u);
        setStandardErrorServices({&io, &console, &environment});
        io = FakeIoContext{};
        FailingAllocator allocator(failAfter);
        const std::uint32_t status = runProcess({allocator, io, environment});
        EXPECT_EQ(allocator.live(), 0u) << "the partial map is released";
        EXPECT_FALSE(environment.held) << "the lock is released";
        if (status == 0) {
            break;
        }
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(io.output(kStderr),
                  "error: failed to parse environment variables: OutOfMemory\n");
        EXPECT_EQ(io.writesTo(kStdout), 0u);
        // Ends at once: no shutdown, no end test.
        EXPECT_EQ(io.shutdowns, 0);
        EXPECT_EQ(allocator.endTests, 0);
    }
    EXPECT_GT(failAfter, 0u) << "the copy allocates, so it can run out of memory";
}

TEST_F(ProcessTest, StartUpLineOnATerminalLeavesInTwoWrites) {
    console.nonConsoleKind = NonConsoleKind::Kind::terminal;
    FailingAllocator allocator(0);
    EXPECT_EQ(runProcess({allocator, io, environment}), 1u);
    ASSERT_EQ(io.writesTo(kStderr), 2u);
    EXPECT_EQ(io.writes[0].bytes.size(), 32u);
    EXPECT_EQ(io.writes[1].bytes.size(), 51u);
    EXPECT_EQ(io.output(kStderr),
              "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0m"
              "failed to parse environment variables: OutOfMemory\n");
}

TEST(EnvironmentMap, CopiesEveryEntryNameToValue) {
    FakeEnvironment environment(
        {"AB=x", "A=1", "B=", "=C:=C:\\x", "NOVALUE", "A=2", "LONG=" + std::string(5000, 'v')});
    FailingAllocator allocator;
    {
        EnvironmentMap map(allocator);
        ASSERT_TRUE(map.copyFrom(environment).ok());
        EXPECT_EQ(map.size(), 7u);      // both "A"s
        EXPECT_EQ(map.find("A"), "1");  // the first of two wins, not a longer name
        EXPECT_EQ(map.find("AB"), "x");
        EXPECT_EQ(map.find("B"), "");
        EXPECT_EQ(map.find("=C:"), "C:\\x");
        EXPECT_EQ(map.find("NOVALUE"), "");
        EXPECT_EQ(map.find("LONG")->size(), 5000u);
        EXPECT_FALSE(map.find("MISSING"));
        EXPECT_FALSE(environment.held);
    }
    EXPECT_EQ(allocator.live(), 0u);
}

// A source of the entries given, which measures them as the base class does
// or claims a measure of its own (sizes that no real block has).
class GivenEntries final : public EnvironmentSource {
public:
    explicit GivenEntries(std::vector<EnvironmentEntry> entries) : entries_(std::move(entries)) {}
    void lock() override { held = true; }
    void unlock() override { held = false; }
    bool tryLock() override {
        if (held) return false;
        held = true;
        return true;
    }
    void rewind() override { position_ = 0; }
    bool next(EnvironmentEntry& entry) override {
        if (position_ == entries_.size()) return false;
        entry = entries_[position_++];
        return true;
    }
    EnvironmentSize measure() override { return claims ? claimed : EnvironmentSource::measure(); }
    void claim(EnvironmentSize size) {
        claimed = size;
        claims = true;
    }

    // Not a std::optional: GCC 12 with the sanitizers takes its value for
    // one that may be read uninitialised.
    bool claims = false;
    EnvironmentSize claimed{0, 0};
    bool held = false;

private:
    std::vector<EnvironmentEntry> entries_;
    std::size_t position_ = 0;
};

// A source whose walk ends before the count it measured: a platform that
// cannot convert an entry for lack of memory ends its walk there. The copy
// is then out of memory, never a map that silently lacks the entry.
TEST(EnvironmentMap, WalkShorterThanItsMeasureIsOutOfMemory) {
    GivenEntries source({{"A", "1"}, {"B", "2"}});
    // One entry more than the walk will yield.
    source.claim(EnvironmentSize{3, 6 + 4096});
    FailingAllocator allocator;
    EnvironmentMap map(allocator);
    EXPECT_EQ(map.copyFrom(source).error(), ErrorKind::OutOfMemory);
    EXPECT_FALSE(source.held);
    EXPECT_EQ(allocator.live(), 0u);  // the partial map is already released
}

// Serves blocks up to 1 MiB and refuses every larger one; keeps the size of
// each block asked for.
class RefusingLargeBlocks final : public Allocator {
public:
    void* allocate(std::size_t size) override {
        asked.push_back(size);
        return size <= kMostBytes ? served.allocate(size) : nullptr;
    }
    void release(void* block, std::size_t size) override { served.release(block, size); }
    void runEndTest() override {}

    static constexpr std::size_t kMostBytes = 1024 * 1024;
    FailingAllocator served;
    std::vector<std::size_t> asked;
};

// A measure whose entries and text, with the NUL that the copy adds to each
// entry, add up past what a size holds: the copy asks for the largest size,
// which no allocator has, and is out of memory; never a block of the wrapped
// sum (0 or 1 here), which the first entry would outgrow, nor an empty map
// that reports success.
TEST(EnvironmentMap, EntriesAndTextPastWhatASizeHoldsAreOutOfMemory) {
    const struct {
        std::size_t entries;
        std::size_t textBytes;
    } cases[] = {
        {SIZE_MAX, 2},
        {2, SIZE_MAX - 1},
        {3, SIZE_MAX - 1},
        {1, SIZE_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        GivenEntries source({EnvironmentEntry{"A", "1"}});
        source.claim(EnvironmentSize{c.entries, c.textBytes});
        RefusingLargeBlocks allocator;
        EnvironmentMap map(allocator);
        EXPECT_EQ(map.copyFrom(source).error(), ErrorKind::OutOfMemory);
        EXPECT_EQ(allocator.asked, std::vector<std::size_t>{SIZE_MAX});
        EXPECT_FALSE(source.held);
        EXPECT_EQ(allocator.served.live(), 0u);
    }
}

// A source whose measure is short of its entries while the lock is held: the
// copy would write past its block, and stops as an internal error instead.
// Each entry takes its name, its value and two NULs; here the block is one
// byte short of the one entry.
TEST(EnvironmentMapDeathTest, AnEntryPastTheMeasureIsAnInternalError) {
    EXPECT_EXIT(
        {
            GivenEntries source({EnvironmentEntry{"A", "1"}});
            source.claim(EnvironmentSize{1, 2});  // a block of 3 bytes for 4
            FailingAllocator allocator;
            EnvironmentMap map(allocator);
            (void)map.copyFrom(source);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "panic: environment map: an entry outgrew the measured size");
}

// The measure that a source without a cheaper one takes: each entry's name,
// its value and one byte between them, no more, since the copy asks for
// that many bytes.
TEST(EnvironmentMap, DefaultMeasureIsTheTextOfEveryEntry) {
    GivenEntries source({{"A", "1"}, {"BB", ""}, {"", "xyz"}});
    const EnvironmentSize size = source.measure();
    EXPECT_EQ(size.entries, 3u);
    EXPECT_EQ(size.textBytes, 3u + 3u + 4u);
}

// Entries whose text adds up past what a size holds: the measure is the
// largest size, and the copy is out of memory, never a text block of the
// wrapped sum (0 here) that the first entry would outgrow. The entries'
// views are never read.
TEST(EnvironmentMap, TextPastWhatASizeHoldsIsOutOfMemory) {
    static const char kText[] = "A";
    const EnvironmentEntry longEntry{std::string_view(kText, SIZE_MAX / 8), {}};
    GivenEntries source(std::vector<EnvironmentEntry>(8, longEntry));  // 8 * SIZE_MAX / 8 + 8
    EXPECT_EQ(source.measure().entries, 8u);
    EXPECT_EQ(source.measure().textBytes, SIZE_MAX);
    RefusingLargeBlocks allocator;
    EnvironmentMap map(allocator);
    EXPECT_EQ(map.copyFrom(source).error(), ErrorKind::OutOfMemory);
    EXPECT_FALSE(source.held);
    EXPECT_EQ(allocator.served.live(), 0u);
}

TEST(EnvironmentMap, HoldsTwentyThousandVariables) {
    std::vector<std::string> entries;
    entries.reserve(20'000);
    for (int i = 0; i < 20'000; ++i)
        entries.push_back("VARIABLE_" + std::to_string(i) + "=" + std::to_string(i));
    FakeEnvironment environment(entries);
    FailingAllocator allocator;
    EnvironmentMap map(allocator);
    ASSERT_TRUE(map.copyFrom(environment).ok());
    EXPECT_EQ(map.size(), 20'000u);
    EXPECT_EQ(map.find("VARIABLE_12345"), "12345");
    EXPECT_EQ(map.find("VARIABLE_19999"), "19999");
    EXPECT_FALSE(map.find("VARIABLE_20000"));
    map.release();
    EXPECT_EQ(allocator.live(), 0u);
}

// An empty environment takes no block, and no name is found in it.
TEST(EnvironmentMap, EmptyEnvironmentTakesNoBlock) {
    GivenEntries source({});
    RefusingLargeBlocks allocator;
    EnvironmentMap map(allocator);
    ASSERT_TRUE(map.copyFrom(source).ok());
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.find(""));
    EXPECT_FALSE(map.find("A"));
    EXPECT_TRUE(allocator.asked.empty());
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// The system's environment, walked by the cursor, against the C library's
// own view of it: names of every length, so that "=" falls at every offset of
// the sixteen-byte blocks the cursor scans.
TEST(SystemEnvironment, SplitsEveryEntryAtItsFirstEqualsSign) {
    for (int length = 1; length <= 40; ++length) {
        const std::string name = "KAVRO_TEST_" + std::string(static_cast<std::size_t>(length), 'N');
        ASSERT_EQ(setenv(name.c_str(), length % 3 == 0 ? "" : "value=with=equals", 1), 0);
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=', 1);
        expected.emplace_back(text.substr(0, equals),
                              equals == std::string::npos ? "" : text.substr(equals + 1));
    }
    SystemEnvironment environment;
    std::vector<std::pair<std::string, std::string>> walked;
    environment.lock();
    environment.rewind();
    EnvironmentEntry entry;
    while (environment.next(entry)) {
        walked.emplace_back(std::string(entry.name), std::string(entry.value));
    }
    const EnvironmentSize size = environment.measure();
    environment.unlock();
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(size.entries, expected.size());
    std::size_t textBytes = 0;
    for (const auto& [name, value] : expected) textBytes += name.size() + 1 + value.size();
    EXPECT_GE(size.textBytes, textBytes);
}

// The measure must bound the text of every entry however the pointers lie:
// back to back as the kernel lays them out, in another order, or with gaps
// between the strings.
TEST(SystemEnvironment, MeasureBoundsTheTextHoweverTheEntriesLie) {
    const std::vector<std::string> texts{"PATH=/bin", "", "=C:=C:\\", "LONELY", "A=b=c", "X="};
    std::size_t exact = 0;
    for (const std::string& text : texts) exact += text.size() + 1;
    struct Case {
        const char* name;
        std::size_t gap;  // bytes between two strings
        bool reversed;
        bool exactExpected;
    };
    const Case cases[] = {
        {"back to back", 0, false, true},
        {"back to back, pointers reversed", 0, true, true},
        {"with gaps", 5, false, false},
        {"with gaps, pointers reversed", 5, true, true},
    };
    char** const saved = environ;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block;
        std::vector<std::size_t> offsets;
        offsets.reserve(texts.size());
        for (const std::string& text : texts) {
            offsets.push_back(block.size());
            block += text;
            block.push_back('\0');
            block.append(c.gap, 'x');
        }
        std::vector<char*> pointers;
        pointers.reserve(offsets.size() + 1);
        for (const std::size_t offset : offsets) pointers.push_back(block.data() + offset);
        if (c.reversed) std::reverse(pointers.begin(), pointers.end());
        pointers.push_back(nullptr);
        environ = pointers.data();
        const EnvironmentSize size = SystemEnvironment{}.measure();
        environ = saved;
        EXPECT_EQ(size.entries, texts.size());
        EXPECT_GE(size.textBytes, exact);
        if (c.exactExpected) {
            EXPECT_EQ(size.textBytes, exact);
        }
    }
}

// execve allows an entry that is the empty string: it is copied as an
// empty name with an empty value, and nothing computes with a null pointer
// on the way (the sanitizer build would stop at it).
TEST(SystemEnvironment, EmptyEntryIsCopiedAsAnEmptyName) {
    std::string block = std::string("A=1") + '\0' + '\0' + "B=2" + '\0';
    std::vector<char*> pointers{block.data(), block.data() + 4, block.data() + 5, nullptr};
    char** const saved = environ;
    environ = pointers.data();
    FailingAllocator allocator;
    SystemEnvironment source;
    {
        EnvironmentMap map(allocator);
        const Status copied = map.copyFrom(source);
        environ = saved;
        ASSERT_TRUE(copied.ok());
        EXPECT_EQ(map.size(), 3u);
        EXPECT_EQ(map.find(""), std::optional<std::string_view>(""));
        EXPECT_EQ(map.find("A"), std::optional<std::string_view>("1"));
        EXPECT_EQ(map.find("B"), std::optional<std::string_view>("2"));
    }
    EXPECT_EQ(allocator.live(), 0u);
}

}  // namespace
}  // namespace kavro
