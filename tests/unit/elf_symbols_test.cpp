// The symbol table reader over a small ELF image made here, whole and
// damaged, and over this test program's own file.
#include "reports/elf_symbols.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image_writer.hpp"
#include "reports/executable_symbols.hpp"

namespace kavro {
namespace {

using namespace std::string_view_literals;

using testing::ImageWriter;

// An ELF64 image: header, string table, symbol table, then three section
// headers (none, .symtab, .strtab). Offsets are fixed so that cases can
// damage a field by its place.
struct TestImage {
    // The ELF64 header takes bytes 0 to 63, so the strings start right behind it. Their 26 bytes
    // end at 90, short of the symbols at 128; a longer kNames must not pass that line.
    static constexpr std::size_t kStrings = 64;
    // The sv literal keeps the embedded NULs in the size, which a plain C string would lose at the
    // first byte. Entries refer to names by offset: alpha at 1, beta at 7, data at 12, ext at 17,
    // zero at 21. Inserting a name shifts all later offsets.
    static constexpr std::string_view kNames = "\0alpha\0beta\0data\0ext\0zero\0"sv;
    static constexpr std::size_t kSymbols = 128;
    static constexpr std::size_t kSymbolCount = 6;
    // Each ELF64 symbol takes 24 bytes and each section header 64: the headers start at 128 + 6 *
    // 24 = 272 and the image ends at 272 + 3 * 64 = 464.
    static constexpr std::size_t kSections = kSymbols + kSymbolCount * 24;
    static constexpr std::size_t kSize = kSections + 3 * 64;

    // The type is the whole info byte of a symbol: 1 is an object and 2 a function, with zero high
    // bits for local binding. Section 0 means undefined.
    struct Entry {
        std::uint32_t name;
        std::uint8_t type;
        std::uint16_t section;
        std::uint64_t address;
        std::uint64_t size;
    };

    static ImageWriter build() {
        ImageWriter w(kSize);
        // The magic, then class 2 (64-bit), data 1 (little-endian) and version 1. Damage cases
        // overwrite bytes 1, 4 and 5 of these.
        const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        for (std::size_t i = 0; i < sizeof ident; ++i) w.put<std::uint8_t>(i, ident[i]);
        w.put<std::uint16_t>(0x10, 2);   // e_type: executable
        w.put<std::uint16_t>(0x12, 62);  // e_machine: x86-64
        // Where the section headers start, then the size of one and their number; a reader reaches
        // both tables through these three fields.
        w.put<std::uint64_t>(0x28, kSections);
        w.put<std::uint16_t>(0x3A, 64);
        w.put<std::uint16_t>(0x3C, 3);
        for (std::size_t i = 0; i < kNames.size(); ++i) w.put<char>(kStrings + i, kNames[i]);
        const Entry entries[kSymbolCount] = {
            {0, 0, 0, 0, 0},           // the null symbol
            {1, 2, 1, 0x1000, 0x20},   // alpha: a function
            {7, 2, 1, 0x1020, 0x10},   // beta: a function
            {12, 1, 1, 0x1030, 8},     // data: an object
            {17, 2, 0, 0x1040, 0x10},  // ext: undefined
            {21, 2, 1, 0x2000, 0},     // zero: no size
        };
        for (std::size_t i = 0; i < kSymbolCount; ++i) {
            const std::size_t at = kSymbols + i * 24;
            w.put<std::uint32_t>(at, entries[i].name);
            w.put<std::uint8_t>(at + 4, entries[i].type);
            w.put<std::uint16_t>(at + 6, entries[i].section);
            w.put<std::uint64_t>(at + 8, entries[i].address);
            w.put<std::uint64_t>(at + 16, entries[i].size);
        }
        // The link value 2 is the index of the string table's header written next; symbol names
        // are offsets into that section.
        section(w, 1, 2, kSymbols, kSymbolCount * 24, 2, 24);
        section(w, 2, 3, kStrings, kNames.size(), 0, 0);
        return w;
    }

    // Rewrites only the header's fields, never the section's contents, so a test can call it again
    // on a built image to shrink or move a section.
    static void section(ImageWriter& w, std::size_t index, std::uint32_t type, std::uint64_t offset,
                        std::uint64_t size, std::uint32_t link, std::uint64_t entrySize) {
        const std::size_t at = kSections + index * 64;
        w.put<std::uint32_t>(at + 0x04, type);
        w.put<std::uint64_t>(at + 0x18, offset);
        w.put<std::uint64_t>(at + 0x20, size);
        w.put<std::uint32_t>(at + 0x28, link);
        w.put<std::uint64_t>(at + 0x38, entrySize);
    }
};

std::string nameAt(const ElfSymbolTable& table, std::uint64_t address) {
    const auto symbol = table.functionContaining(address);
    return symbol ? std::string(symbol->name) : "(none)";
}

TEST(ElfSymbolTable, FindsTheDefinedFunctionHoldingAnAddress) {
    const ImageWriter image = TestImage::build();
    const ElfSymbolTable table(image.bytes);
    ASSERT_EQ(table.size(), TestImage::kSymbolCount);
    // Ranges are half open: alpha covers 0x1000 to 0x101F, as 0x1000 + 0x20 = 0x1020 already
    // belongs to beta. Both edges of each function are probed.
    const std::pair<std::uint64_t, const char*> lookups[] = {
        {0xFFF, "(none)"},  {0x1000, "alpha"}, {0x101F, "alpha"},
        {0x1020, "beta"},   {0x102F, "beta"},  {0x1030, "(none)"},  // an object, not a function
        {0x1040, "(none)"},                                         // an undefined symbol
        {0x2000, "(none)"},                                         // a function without a size
    };
    for (const auto& [address, name] : lookups) {
        EXPECT_EQ(nameAt(table, address), name) << std::hex << address;
    }
    const auto beta = table.functionNamed("beta");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->address, 0x1020u);
    EXPECT_EQ(beta->size, 0x10u);
    // Lookup by name also passes over objects and undefined symbols, and a mere prefix such as
    // "alph" does not match.
    EXPECT_FALSE(table.functionNamed("data"));
    EXPECT_FALSE(table.functionNamed("ext"));
    EXPECT_FALSE(table.functionNamed("alph"));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct DamageCase {
    const char* name;
    std::function<void(ImageWriter&)> damage;
};

// In the offsets below, kSections + 64 is the header of .symtab and kSections + 128 that of
// .strtab. An offset of 1u << 20 lies far past the 464 bytes of the image.
const DamageCase kDamageCases[] = {
    {"NotElf", [](ImageWriter& w) { w.put<std::uint8_t>(1, 'X'); }},
    {"ThirtyTwoBit", [](ImageWriter& w) { w.put<std::uint8_t>(4, 1); }},
    {"BigEndian", [](ImageWriter& w) { w.put<std::uint8_t>(5, 2); }},
    {"ShorterThanItsHeader",
     [](ImageWriter& w) { w.bytes.erase(w.bytes.begin() + 40, w.bytes.end()); }},
    {"SectionTablePastTheEnd", [](ImageWriter& w) { w.put<std::uint64_t>(0x28, 1u << 20); }},
    {"SectionTableCutShort",
     [](ImageWriter& w) { w.bytes.erase(w.bytes.end() - 8, w.bytes.end()); }},
    {"OddSectionHeaderSize", [](ImageWriter& w) { w.put<std::uint16_t>(0x3A, 40); }},
    {"HugeSectionCount", [](ImageWriter& w) { w.put<std::uint16_t>(0x3C, 0xFEFF); }},
    {"SymbolsPastTheEnd",
     [](ImageWriter& w) { w.put<std::uint64_t>(TestImage::kSections + 64 + 0x18, 1u << 20); }},
    {"SymbolSizeOverflows",
     [](ImageWriter& w) {
         // The offset 128 plus this size wraps round to 127, which looks like an end inside the
         // file. A bounds check that adds the two would accept it.
         w.put<std::uint64_t>(TestImage::kSections + 64 + 0x20, ~std::uint64_t{0});
     }},
    {"OddSymbolEntrySize",
     [](ImageWriter& w) { w.put<std::uint64_t>(TestImage::kSections + 64 + 0x38, 16); }},
    {"StringsSectionOutOfRange",
     [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kSections + 64 + 0x28, 9); }},
    {"StringsPastTheEnd",
     [](ImageWriter& w) { w.put<std::uint64_t>(TestImage::kSections + 128 + 0x18, 1u << 20); }},
    {"NoSymbolTable",
     [](ImageWriter& w) { w.put<std::uint32_t>(TestImage::kSections + 64 + 0x04, 11); }},
};

class DamagedImageTest : public ::testing::TestWithParam<DamageCase> {};

// Address 0x1000 and "alpha" are both found in the undamaged image, so a hit here would mean that
// the damage went unnoticed.
TEST_P(DamagedImageTest, GivesAnEmptyTable) {
    ImageWriter image = TestImage::build();
    GetParam().damage(image);
    const ElfSymbolTable table(image.bytes);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.functionContaining(0x1000));
    EXPECT_FALSE(table.functionNamed("alpha"));
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedImageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ElfSymbolTable, SkipsSymbolsWhoseNamesLeaveTheStringTable) {
    ImageWriter image = TestImage::build();
    // Entry 1 starts 24 bytes into the symbols, and the name offset is its first field.
    image.put<std::uint32_t>(TestImage::kSymbols + 24, 500);  // alpha's name: past the strings
    // beta's name runs to the end of a string table cut before its NUL.
    TestImage::section(image, 2, 3, TestImage::kStrings, 10, 0, 0);
    // With 10 bytes of strings, beta's name at offset 7 has only "bet" inside the table. Bad names
    // cost just their own symbols: the table itself stays usable, unlike after the damage above.
    const ElfSymbolTable table(image.bytes);
    EXPECT_FALSE(table.empty());
    EXPECT_FALSE(table.functionContaining(0x1000));
    EXPECT_FALSE(table.functionContaining(0x1020));
}

// Kept out of line so that the program has a real body and symbol for it. The test also looks up
// start + 1, which must still fall inside the body.
__attribute__((noinline)) int knownFunction(int x) { return x * 3 + 1; }

// This program is position-independent: the load bias must be applied.
TEST(ExecutableSymbols, NamesAFunctionOfTheRunningProgram) {
    const ExecutableSymbols symbols;
    const auto start = reinterpret_cast<std::uintptr_t>(&knownFunction);
    for (const std::uintptr_t address : {start, start + 1}) {
        const auto function = symbols.functionAt(address);
        ASSERT_TRUE(function);
        // The start is compared with a run-time pointer, so an address taken straight from the
        // file, without the bias, would not match. For start + 1 it must still be the function's
        // beginning.
        EXPECT_EQ(function->start, start);
        // Searched for rather than compared whole, since the function sits inside namespaces and
        // its symbol carries more than this word.
        EXPECT_NE(function->name.find("knownFunction"), std::string_view::npos) << function->name;
    }
    EXPECT_FALSE(symbols.functionAt(0x10));
}

// The shipped binary keeps its .symtab, or every trace it prints would read
// "???". It is built beside the tests' folder (not under the sanitizers).
TEST(ElfSymbolTable, FreestandingBinaryKeepsItsSymbols) {
    // Resolved from the running test's own path, not the working directory: for a test at
    // build/tests/t this gives build/kavro.
    const std::filesystem::path binary =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavro";
    if (!std::filesystem::exists(binary)) {
        GTEST_SKIP() << "no freestanding binary at " << binary;
    }
    std::ifstream file(binary, std::ios::binary);
    const std::vector<char> text{std::istreambuf_iterator<char>(file),
                                 std::istreambuf_iterator<char>()};
    const ElfSymbolTable table(std::as_bytes(std::span(text)));
    // These must be present as defined functions under exactly these unmangled names. EXPECT lets
    // the loop go on, so one run reports every name that is gone.
    for (const char* name :
         {"processEntry", "_start", "kavro_load_bias_anchor", "kavro_signal_return"}) {
        EXPECT_TRUE(table.functionNamed(name)) << name;
    }
}

}  // namespace
}  // namespace kavro
