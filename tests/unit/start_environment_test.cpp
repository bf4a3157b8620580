// The environment block of the initial stack as a failure report reads it:
// only pointers into the strings' area are followed, and every scan ends at
// the area's end, so that damage to the block cannot make the report fault.
#include "system/linux/start_environment.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A block laid out as the kernel lays one: the strings back to back in an
// area, a pointer to each; `area` is the text, NULs included.
class Block {
public:
    explicit Block(std::string_view area) {
        std::memcpy(area_, area.data(), area.size());
        size_ = area.size();
        for (std::size_t at = 0; at < size_; at = std::strlen(area_ + at) + at + 1) {
            pointers_.push_back(area_ + at);
        }
    }
    const char* at(std::size_t offset) const { return area_ + offset; }
    std::vector<const char*>& pointers() { return pointers_; }
    // The area ends `cut` bytes before its text does.
    sys::EnvironmentBounds bounds(std::size_t cut = 0) const {
        return {pointers_.data(), pointers_.data() + pointers_.size(),
                reinterpret_cast<std::uintptr_t>(area_),
                reinterpret_cast<std::uintptr_t>(area_ + size_ - cut)};
    }

private:
    char area_[256] = {};
    std::size_t size_ = 0;
    std::vector<const char*> pointers_;
};

Entries walk(const sys::EnvironmentBounds& bounds) {
    Entries entries;
    std::size_t index = 0;
    sys::EnvironmentEntry entry;
    while (sys::nextEntryInBounds(bounds, index, entry)) {
        entries.emplace_back(std::string(entry.name), std::string(entry.value));
    }
    return entries;
}

constexpr char kRawText[] = "NO_COLOR=1\0=C:=C:\\dir\0EMPTY=\0NAME\0\0A=b=c\0";
constexpr std::string_view kText(kRawText, sizeof kRawText - 1);

TEST(StartEnvironment, AnIntactBlockGivesEveryEntrySplitAsTheCursorSplitsIt) {
    Block block(kText);
    EXPECT_EQ(walk(block.bounds()), (Entries{{"NO_COLOR", "1"},
                                             {"=C:", "C:\\dir"},
                                             {"EMPTY", ""},
                                             {"NAME", ""},
                                             {"", ""},
                                             {"A", "b=c"}}));
}

TEST(StartEnvironment, APointerOutsideTheAreaIsLeftOut) {
    static const char elsewhere[] = "CLICOLOR_FORCE=1";  // readable, but not the block's
    const struct {
        const char* name;
        const char* pointer;
    } cases[] = {
        {"null", nullptr},
        {"below the area", elsewhere},
        {"the area's first byte less one", nullptr},
        {"the area's end", nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Block block(kText);
        const sys::EnvironmentBounds whole = block.bounds();
        const char* pointer = cases[i].pointer;
        if (i == 2) pointer = block.at(0) - 1;
        if (i == 3) pointer = reinterpret_cast<const char*>(whole.textHigh);
        block.pointers()[1] = pointer;
        EXPECT_EQ(walk(block.bounds()),
                  (Entries{{"NO_COLOR", "1"}, {"EMPTY", ""}, {"NAME", ""}, {"", ""}, {"A", "b=c"}}))
            << cases[i].name;
    }
}

// A string whose NUL a stray write replaced ends at the area's end.
TEST(StartEnvironment, AStringEndsAtTheAreasEnd) {
    Block block(kText);
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(walk(block.bounds(1)).back(), (Entry{"A", "b=c"}));
    EXPECT_EQ(walk(block.bounds(2)).back(), (Entry{"A", "b="}));
    EXPECT_EQ(walk(block.bounds(3)).back(), (Entry{"A", "b"}));
    // A pointer to the area's last byte: a one-byte name, nothing after.
    block.pointers().back() = block.at(kText.size() - 2);
    EXPECT_EQ(walk(block.bounds(1)).back(), (Entry{"c", ""}));
}

// An entry without "=" as the last bytes before an unreadable page: its
// split reads only the entry's own bytes, and takes them all as its name.
TEST(StartEnvironment, ASplitReadsNothingPastTheEntry) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
    // Not NUL-terminated: the page after it cannot be read.
    constexpr std::string_view kName = "PATH";
    char* const text = static_cast<char*>(area) + page - kName.size();
    kName.copy(text, kName.size());
    const sys::EnvironmentEntry entry = sys::splitEnvironmentEntry(text, kName.size());
    EXPECT_EQ(std::string(entry.name), "PATH");
    EXPECT_EQ(std::string(entry.value), "");
    munmap(area, 2 * page);
}

TEST(StartEnvironment, NoPointersNoEntries) {
    Block block(kText);
    sys::EnvironmentBounds bounds = block.bounds();
    bounds.entriesEnd = bounds.entries;
    EXPECT_EQ(walk(bounds), Entries{});
}

}  // namespace
}  // namespace kavro
