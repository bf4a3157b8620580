// The line table reader over a small table made here, whole and damaged.
// Its lookups over a real table, against addr2line, are in
// tests/e2e/test_lines.py.
#include "reports/line_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_writer.hpp"

namespace kavro {
namespace {

using namespace std::string_view_literals;

using testing::ImageWriter;

// Three functions from base 0x1000: alpha [0x1000, 0x1020) with rows at
// +0 (a.cpp:10), +4 (a.cpp:12) and +0x10 (b.hpp:11); beta [0x1030, 0x1040)
// without rows; gamma [0x1040, 0x1048) with one row at +2 (a.cpp:7). Offsets
// are fixed so that cases can damage a field by its place.
struct TestTable {
    static constexpr std::size_t kEntries = 32;
    static constexpr std::size_t kFiles = kEntries + 3 * 16;
    static constexpr std::size_t kRows = kFiles + 3 * 4;
    static constexpr std::string_view kRowBytes = "\x00\x29\x01\x04\x08\x0c\x03\x02\x02\x1d\x01"sv;
    static constexpr std::size_t kText = kRows + kRowBytes.size();
    static constexpr std::string_view kTextBytes = "alpha\0beta\0gamma\0\0src/a.cpp\0src/b.hpp\0"sv;
    static constexpr std::size_t kSize = kText + kTextBytes.size();

    ImageWriter writer{kSize};

    TestTable() {
        writer.putText(0, "KLT1");
        writer.put<std::uint32_t>(4, 3);
        writer.put<std::uint32_t>(8, 3);
        writer.put<std::uint32_t>(12, kRowBytes.size());
        writer.put<std::uint32_t>(16, kTextBytes.size());
        writer.put<std::uint64_t>(24, 0x1000);
        const std::uint32_t functions[3][4] = {
            {0, 0x20, 0, 0}, {0x30, 0x10, 6, 8}, {0x40, 8, 11, 8}};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                writer.put(kEntries + i * 16 + j * 4, functions[i][j]);
            }
        }
        const std::uint32_t files[3] = {17, 18, 28};
        for (std::size_t i = 0; i < 3; ++i) {
            writer.put(kFiles + i * 4, files[i]);
        }
        writer.putText(kRows, kRowBytes);
        writer.putText(kText, kTextBytes);
    }
    LineTable table() const { return LineTable(writer.bytes); }
};

std::string describe(const LineTable& table, std::uint64_t address) {
    std::string text;
    if (const auto function = table.functionContaining(address)) {
        text += std::string(function->name) + "@" + std::to_string(function->address);
    } else {
        text += "-";
    }
    if (const auto place = table.placeOf(address)) {
        text += " " + std::string(place->file) + ":" + std::to_string(place->line);
    }
    return text;
}

TEST(LineTable, FindsFunctionsAndLines) {
    const TestTable made;
    const LineTable table = made.table();
    ASSERT_FALSE(table.empty());
    const struct {
        std::uint64_t address;
        const char* expected;
    } cases[] = {
        {0x0FFF, "-"},
        {0x1000, "alpha@4096 src/a.cpp:10"},
        {0x1003, "alpha@4096 src/a.cpp:10"},
        {0x1004, "alpha@4096 src/a.cpp:12"},
        {0x100F, "alpha@4096 src/a.cpp:12"},
        {0x1010, "alpha@4096 src/b.hpp:11"},
        {0x101F, "alpha@4096 src/b.hpp:11"},
        {0x1020, "-"},  // between functions
        {0x1030, "beta@4144"},
        {0x1040, "gamma@4160"},  // before its first row
        {0x1042, "gamma@4160 src/a.cpp:7"},
        {0x1047, "gamma@4160 src/a.cpp:7"},
        {0x1048, "-"},
        {UINT64_MAX, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(table, c.address), c.expected) << std::hex << c.address;
    }
    ASSERT_TRUE(table.functionNamed("beta"));
    EXPECT_EQ(table.functionNamed("beta")->address, 0x1030U);
    EXPECT_FALSE(table.functionNamed("delta"));
    EXPECT_FALSE(table.functionNamed(""));
}

TEST(LineTable, DamagedTablesAreReadInBounds) {
    const struct {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        std::uint64_t address;
        const char* expected;
    } cases[] = {
        {"bad magic", 0, 0x3154'4C4A, 0x1004, "-"},
        {"more functions than bytes", 4, 1000, 0x1004, "-"},
        {"more files than bytes", 8, 1000, 0x1004, "-"},
        {"more row bytes than bytes", 12, 1000, 0x1004, "-"},
        {"more text than bytes", 16, 1000, 0x1004, "-"},
        {"counts that wrap 32 bits", 12, 0xFFFF'FFFF, 0x1004, "-"},
        {"name past the text", TestTable::kEntries + 8, 1000, 0x1004, "- src/a.cpp:12"},
        {"rows past the rows", TestTable::kEntries + 12, 1000, 0x1004, "alpha@4096"},
        {"rows after the next function's", TestTable::kEntries + 16 + 12, 0, 0x1004, "alpha@4096"},
        {"file name past the text", TestTable::kFiles + 4, 1000, 0x1004, "alpha@4096"},
        // Its last row goes on: what the table says, read in bounds.
        {"a function that runs on", TestTable::kEntries + 4, 0xFFFF'FFFF, 0x1025,
         "alpha@4096 src/b.hpp:11"},
    };
    for (const auto& c : cases) {
        TestTable made;
        made.writer.put(c.offset, c.value);
        EXPECT_EQ(describe(made.table(), c.address), c.expected) << c.name;
    }
}

TEST(LineTable, RowsCutShortOrUnendedStopInsideTheTable) {
    // A row number whose bytes all carry the continuation bit, to the end.
    TestTable made;
    for (std::size_t i = 0; i < TestTable::kRowBytes.size(); ++i) {
        made.writer.put<std::uint8_t>(TestTable::kRows + i, 0xFF);
    }
    EXPECT_EQ(describe(made.table(), 0x1004), "alpha@4096");
    EXPECT_EQ(describe(made.table(), 0x1042), "gamma@4160");
}

TEST(LineTable, EveryShortenedTableIsReadSafely) {
    const TestTable made;
    for (std::size_t size = 0; size < TestTable::kSize; ++size) {
        // An exact copy, so that AddressSanitizer sees any read past it.
        const std::vector<std::byte> cut(made.writer.bytes.begin(),
                                         made.writer.bytes.begin() + static_cast<long>(size));
        const LineTable table(cut);
        EXPECT_TRUE(table.empty()) << size;
        for (std::uint64_t address = 0x0FFE; address < 0x1050; ++address) {
            EXPECT_EQ(describe(table, address), "-") << size;
        }
    }
}

TEST(LineTable, AProgramBuiltWithoutTheTableHasNone) { EXPECT_TRUE(LineTable::ofImage().empty()); }

}  // namespace
}  // namespace kavro
