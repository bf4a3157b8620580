// The start's own relocation of the position-independent program, over an
// image made here: the "link address" 0 is the start of `FakeImage`, so the
// load bias is its address.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "system/linux/image_relocation.hpp"

namespace kavro {
namespace {

using linux_abi::DynamicEntry;
using linux_abi::Relocation;
using linux_abi::RelocationWithAddend;

// The words come first, so words[i] has link address i * sizeof(std::uintptr_t). Their starting
// values are distinct and nonzero, so a word that was wrongly changed, or wrongly left, shows.
struct FakeImage {
    std::uintptr_t words[5] = {1, 2, 3, 4, 5};
    RelocationWithAddend relocations[4] = {};
    Relocation plain[2] = {};
};

// Differs from the relative kind by one, so the kind has to be compared exactly.
constexpr std::uintptr_t kAnotherKind = linux_abi::kRelativeRelocation + 1;
constexpr std::uintptr_t kRelocationCount =
    0x6ffffff9;  // DT_RELACOUNT, which the start need not read

// The link address of a member: adding the load bias gives back its real address.
std::uintptr_t offsetOf(const FakeImage& image, const void* at) {
    return reinterpret_cast<std::uintptr_t>(at) - reinterpret_cast<std::uintptr_t>(&image);
}

TEST(ImageRelocation, AddsTheLoadBiasToEveryRelativeRelocationsWordAndNoOther) {
    FakeImage image;
    const auto bias = reinterpret_cast<std::uintptr_t>(&image);
    // Words 0, 2 and 4 relative (4 the last entry), word 3 of another kind,
    // word 1 named by none.
    image.relocations[0] = {offsetOf(image, &image.words[2]), linux_abi::kRelativeRelocation, 0x40};
    // The entries name their words out of address order, so the result can't depend on sorted
    // offsets.
    image.relocations[1] = {offsetOf(image, &image.words[0]), linux_abi::kRelativeRelocation, 0x10};
    // The info field holds the kind in its low 32 bits on a 64-bit processor and its low 8 bits on
    // a 32-bit one, with the symbol number above. The symbol number 7 is there so that the kind
    // must be separated from it before the comparison.
    image.relocations[2] = {
        offsetOf(image, &image.words[3]),
        std::uintptr_t{7} << (sizeof(std::uintptr_t) == 8 ? 32 : 8) | kAnotherKind, 0x30};
    // A negative addend in the last entry: a loop that stops one entry early leaves 5 in words[4].
    image.relocations[3] = {offsetOf(image, &image.words[4]), linux_abi::kRelativeRelocation, -8};
    // Tag and value pairs, ended by kDynamicEnd. The table's place is given as a link address, so
    // it too needs the bias before it can be read.
    const DynamicEntry dynamic[] = {
        {kRelocationCount, 3},
        {linux_abi::kDynamicRelocationsWithAddends, offsetOf(image, image.relocations)},
        {linux_abi::kDynamicRelocationsWithAddendsBytes, sizeof image.relocations},
        {linux_abi::kDynamicRelocationWithAddendEntry, sizeof(RelocationWithAddend)},
        {linux_abi::kDynamicEnd, 0},
    };
    kavro_relocate_image(dynamic, bias);
    // The addend replaces the old content: the word's starting 1 doesn't enter the sum, which
    // would otherwise be bias + 0x11.
    EXPECT_EQ(image.words[0], bias + 0x10);
    EXPECT_EQ(image.words[1], 2U);
    EXPECT_EQ(image.words[2], bias + 0x40);
    EXPECT_EQ(image.words[3], 4U);
    EXPECT_EQ(image.words[4], bias - 8);
}

// arm's relocations carry no addend: the word itself is it.
TEST(ImageRelocation, AddsTheLoadBiasToTheWordsOfRelocationsWithoutAddends) {
    FakeImage image;
    const auto bias = reinterpret_cast<std::uintptr_t>(&image);
    // With no addend field, the word's own content is added to the bias: words[3] holds 4 and
    // becomes bias + 4.
    image.plain[0] = {offsetOf(image, &image.words[3]), linux_abi::kRelativeRelocation};
    image.plain[1] = {offsetOf(image, &image.words[1]), linux_abi::kRelativeRelocation};
    const DynamicEntry dynamic[] = {
        {linux_abi::kDynamicRelocations, offsetOf(image, image.plain)},
        {linux_abi::kDynamicRelocationsBytes, sizeof image.plain},
        {linux_abi::kDynamicRelocationEntry, sizeof(Relocation)},
        {linux_abi::kDynamicEnd, 0},
    };
    kavro_relocate_image(dynamic, bias);
    // Words 0, 2 and 4 are named by no entry and keep their starting values.
    EXPECT_EQ(image.words[0], 1U);
    EXPECT_EQ(image.words[1], bias + 2);
    EXPECT_EQ(image.words[2], 3U);
    EXPECT_EQ(image.words[3], bias + 4);
    EXPECT_EQ(image.words[4], 5U);
}

// An entry size of 0 would never step on: such a table is no table.
TEST(ImageRelocation, ATableWhoseEntriesAreTooSmallIsLeft) {
    FakeImage image;
    // Link address 0 is words[0], so following this entry would turn its 1 into bias + 0x40.
    image.relocations[0] = {0, linux_abi::kRelativeRelocation, 0x40};
    // Zero, and one byte less than a whole entry, the largest size that is still too small.
    for (const std::uintptr_t entryBytes : {std::uintptr_t{0}, sizeof(RelocationWithAddend) - 1}) {
        const DynamicEntry dynamic[] = {
            {linux_abi::kDynamicRelocationsWithAddends, offsetOf(image, image.relocations)},
            {linux_abi::kDynamicRelocationsWithAddendsBytes, sizeof image.relocations},
            {linux_abi::kDynamicRelocationWithAddendEntry, entryBytes},
            {linux_abi::kDynamicEnd, 0},
        };
        // Both rounds use the same image, so the second check also relies on the first round
        // having left words[0] alone.
        kavro_relocate_image(dynamic, reinterpret_cast<std::uintptr_t>(&image));
        EXPECT_EQ(image.words[0], 1U);
    }
}

TEST(ImageRelocation, AProgramWithoutRelocationsIsLeftAsItIs) {
    FakeImage image;
    // The end marker is the first entry, so there is neither a table address nor a size to use.
    const DynamicEntry dynamic[] = {{linux_abi::kDynamicEnd, 0}};
    kavro_relocate_image(dynamic, reinterpret_cast<std::uintptr_t>(&image));
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(image.words[i], i + 1);
    }
}

}  // namespace
}  // namespace kavro
