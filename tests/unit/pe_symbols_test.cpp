// The COFF symbol table reader over a small PE32+ image made here, whole and
// damaged. (The Windows program's own table is read end to end under Wine:
// tests/nt/test_windows.py.)
#include "reports/pe_symbols.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_writer.hpp"

namespace kavro {
namespace {

using namespace std::string_view_literals;

using testing::ImageWriter;

// DOS header, PE signature and file header, a PE32+ optional header, two
// section headers (.text, executable, at 0x1000; .data at 0x2000), then the
// symbol table and its string table. Offsets are fixed so that cases can
// damage a field by its place.
struct TestImage {
    static constexpr std::size_t kPeHeader = 0x40;
    static constexpr std::size_t kFileHeader = kPeHeader + 4;
    static constexpr std::size_t kOptionalHeader = kFileHeader + 20;
    static constexpr std::size_t kOptionalSize = 240;
    static constexpr std::size_t kSections = kOptionalHeader + kOptionalSize;
    static constexpr std::size_t kSymbols = 0x200;
    static constexpr std::size_t kSymbolCount = 10;
    static constexpr std::size_t kStrings = kSymbols + kSymbolCount * 18;
    static constexpr std::string_view kNames = "_ZN5kavro4betaEv\0"sv;
    static constexpr std::size_t kSize = kStrings + 4 + kNames.size();
    static constexpr std::uint64_t kImageBase = 0x140000000;
    static constexpr std::uint64_t kText = kImageBase + 0x1000;

    struct Entry {
        std::string_view shortName;  // empty: the name is in the string table
        std::uint32_t value;
        std::int16_t section;
        std::uint16_t type;
        std::uint8_t storageClass;
        std::uint8_t auxiliaryRecords;
    };

    static ImageWriter build() {
        ImageWriter w(kSize);
        w.putText(0, "MZ");
        w.put<std::uint32_t>(0x3C, kPeHeader);
        w.putText(kPeHeader, "PE\0\0"sv);
        w.put<std::uint16_t>(kFileHeader, 0x8664);  // x86-64
        w.put<std::uint16_t>(kFileHeader + 2, 2);
        w.put<std::uint32_t>(kFileHeader + 8, kSymbols);
        w.put<std::uint32_t>(kFileHeader + 12, kSymbolCount);
        w.put<std::uint16_t>(kFileHeader + 16, kOptionalSize);
        w.put<std::uint16_t>(kOptionalHeader, 0x20B);
        w.put<std::uint64_t>(kOptionalHeader + 24, kImageBase);
        section(w, 0, ".text", 0x1000, 0x100, 0x60000020);  // code, execute, read
        section(w, 1, ".data", 0x2000, 0x100, 0xC0000040);  // data, read, write
        const Entry entries[kSymbolCount] = {
            {".file", 0, -2, 0, 103, 1},       {"a.cpp", 0, 0, 0, 0, 0},  // its auxiliary record
            {"alpha", 0x10, 1, 0x20, 2, 0},                               // an external function
            {{}, 0x40, 1, 0x20, 3, 0},          // a static function, named in the strings
            {"eightchr", 0x80, 1, 0x20, 2, 0},  // a name of 8 bytes: no NUL
            {".text", 0, 1, 0, 3, 1},           // the section's symbol
            {"trap", 0x20, 1, 0x20, 2, 0},      // its auxiliary record, shaped like a function
            {"data", 0x10, 2, 0x20, 2, 0},      // in a section that is not code
            {"undef", 0, 0, 0x20, 2, 0},        // undefined
            {"label", 0x60, 1, 0, 6, 0},        // a label, no function
        };
        for (std::size_t i = 0; i < kSymbolCount; ++i) {
            const std::size_t at = kSymbols + i * 18;
            if (entries[i].shortName.empty()) {
                w.put<std::uint32_t>(at, 0);
                w.put<std::uint32_t>(at + 4, 4);  // just after the size word
            } else {
                w.putText(at, entries[i].shortName);
            }
            w.put<std::uint32_t>(at + 8, entries[i].value);
            w.put<std::int16_t>(at + 12, entries[i].section);
            w.put<std::uint16_t>(at + 14, entries[i].type);
            w.put<std::uint8_t>(at + 16, entries[i].storageClass);
            w.put<std::uint8_t>(at + 17, entries[i].auxiliaryRecords);
        }
        w.put<std::uint32_t>(kStrings, static_cast<std::uint32_t>(4 + kNames.size()));
        w.putText(kStrings + 4, kNames);
        return w;
    }

    static void section(ImageWriter& w, std::size_t index, std::string_view name,
                        std::uint32_t address, std::uint32_t size, std::uint32_t characteristics) {
        const std::size_t at = kSections + index * 40;
        w.putText(at, name);
        w.put<std::uint32_t>(at + 8, size);
        w.put<std::uint32_t>(at + 12, address);
        w.put<std::uint32_t>(at + 16, 0x200);
        w.put<std::uint32_t>(at + 36, characteristics);
    }
};

std::string nameAt(const PeSymbolTable& table, std::uint64_t address) {
    const auto symbol = table.functionContaining(address);
    return symbol ? std::string(symbol->name) : "(none)";
}

TEST(PeSymbolTable, FindsTheFunctionHoldingAnAddress) {
    const ImageWriter image = TestImage::build();
    const PeSymbolTable table(image.bytes);
    ASSERT_EQ(table.size(), TestImage::kSymbolCount);
    constexpr std::uint64_t text = TestImage::kText;
    const std::pair<std::uint64_t, const char*> lookups[] = {
        {text + 0x0F, "(none)"},  // before the first function
        {text + 0x10, "alpha"},
        {text + 0x20, "alpha"},             // an auxiliary record is no symbol
        {text + 0x3F, "alpha"},             // up to the next function
        {text + 0x40, "_ZN5kavro4betaEv"},  // a name from the string table
        {text + 0x7F, "_ZN5kavro4betaEv"},  // a label does not end a function
        {text + 0x80, "eightchr"},
        {text + 0xFF, "eightchr"},  // up to the end of its section
        {text + 0x100, "(none)"},
        {TestImage::kImageBase + 0x2010, "(none)"},  // data
    };
    for (const auto& [address, name] : lookups) {
        EXPECT_EQ(nameAt(table, address), name) << std::hex << address;
    }
    const auto alpha = table.functionNamed("alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->address, text + 0x10);
    EXPECT_EQ(alpha->size, 0x30u);
    const auto last = table.functionNamed("eightchr");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size, 0x80u);
    for (const char* name : {"data", "undef", "label", ".text", ".file", "trap", "alph"}) {
        EXPECT_FALSE(table.functionNamed(name)) << name;
    }
}

TEST(PeSymbolTable, ReadsTheImageBaseOfAThirtyTwoBitImage) {
    ImageWriter image = TestImage::build();
    image.put<std::uint16_t>(TestImage::kOptionalHeader, 0x10B);
    image.put<std::uint32_t>(TestImage::kOptionalHeader + 28, 0x400000);
    const PeSymbolTable table(image.bytes);
    EXPECT_EQ(nameAt(table, 0x401010), "alpha");
}

struct DamageCase {
    const char* name;
    std::function<void(ImageWriter&)> damage;
};

const DamageCase kDamageCases[] = {
    {"NotMz", [](ImageWriter& w) { w.putText(0, "ZM"); }},
    {"NoPeSignature", [](ImageWriter& w) { w.putText(TestImage::kPeHeader, "PX"); }},
    {"PeHeaderPastTheEnd", [](ImageWriter& w) { w.put<std::uint32_t>(0x3C, 0xFFFFFFF0); }},
    {"ShorterThanItsHeaders",
     [](ImageWriter& w) { w.bytes.erase(w.bytes.begin() + 0x50, w.bytes.end()); }},
    {"OptionalHeaderTooSmall",
     [](ImageWriter& w) { w.put<std::uint16_t>(TestImage::kFileHeader + 16, 16); }},
    {"UnknownMagic",
     [](ImageWriter& w) { w.put<std::uint16_t>(TestImage::kOptionalHeader, 0x107); }},
    {"SectionHeadersPastTheEnd",
     [](ImageWriter& w) { w.put<std::uint16_t>(TestImage::kFileHeader + 2, 0xFFFF); }},
    {"NoSymbolTable", [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kFileHeader + 8, 0); }},
    {"NoSymbols", [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kFileHeader + 12, 0); }},
    {"SymbolsPastTheEnd",
     [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kFileHeader + 8, 0xFFFFFF00); }},
    {"HugeSymbolCount",
     [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kFileHeader + 12, 0xFFFFFFFF); }},
    {"StringTableCutShort",
     [](ImageWriter& w) { w.bytes.erase(w.bytes.end() - 4, w.bytes.end()); }},
    {"NoStringTable",
     [](ImageWriter& w) { w.bytes.erase(w.bytes.begin() + TestImage::kStrings, w.bytes.end()); }},
    {"StringTableSizeTooSmall",
     [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kStrings, 3); }},
};

class DamagedPeImageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPeImageTest, GivesAnEmptyTable) {
    ImageWriter image = TestImage::build();
    GetParam().damage(image);
    const PeSymbolTable table(image.bytes);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.functionContaining(TestImage::kText + 0x10));
    EXPECT_FALSE(table.functionNamed("alpha"));
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedPeImageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PeSymbolTable, SkipsSymbolsWhoseNamesLeaveTheStringTable) {
    ImageWriter image = TestImage::build();
    const std::size_t beta = TestImage::kSymbols + 3 * 18;
    image.put<std::uint32_t>(beta + 4, 500);  // past the strings
    PeSymbolTable table(image.bytes);
    EXPECT_FALSE(table.empty());
    EXPECT_EQ(nameAt(table, TestImage::kText + 0x40), "alpha");  // alpha runs on to eightchr
    // A name that runs to the end of the table without its NUL.
    image = TestImage::build();
    image.put<std::uint32_t>(TestImage::kStrings, 8);
    table = PeSymbolTable(image.bytes);
    EXPECT_FALSE(table.functionNamed("_ZN5kavro4betaEv"));
    EXPECT_TRUE(table.functionNamed("alpha"));
}

TEST(PeSymbolTable, AnElfImageIsNoPeImage) {
    std::vector<std::byte> elf(256);
    std::memcpy(elf.data(),
                "\x7f"
                "ELF",
                4);
    EXPECT_TRUE(PeSymbolTable(elf).empty());
    EXPECT_TRUE(PeSymbolTable(std::span<const std::byte>{}).empty());
}

}  // namespace
}  // namespace kavro
