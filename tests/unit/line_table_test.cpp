// The line table reader over small tables made here, whole and damaged.
// Its lookups over a real table, against addr2line, are in
// tests/e2e/test_lines.py.
#include "reports/line_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "line_table_builder.hpp"

namespace kavro {
namespace {

using testing::LineTableBuilder;
using testing::smallTable;
using testing::spelled;
using testing::TableFunction;

// "<function>@<start>: <call> < <caller> < ... < <function>", each call
// "<name> at <file>:<line>" or "<name>"; "-" for no chain.
std::string describe(const LineTable& table, std::uintptr_t address) {
    const auto chain = table.chainAt(address);
    if (!chain) return "-";
    char start[32];
    std::snprintf(start, sizeof start, "%lx", static_cast<unsigned long>(chain->functionStart));
    std::string text = spelled(chain->calls[chain->length - 1].name) + "@" + start + ":";
    for (std::size_t i = 0; i < chain->length; ++i) {
        const LineTable::Call& call = chain->calls[i];
        text += (i == 0 ? " " : " < ") + spelled(call.name);
        if (call.place) {
            text += " at " + spelled(call.place->file) + ":" + std::to_string(call.place->line);
        }
    }
    return text;
}

constexpr const char* kInnerChain =
    "kavro::alpha()@1000: inner at src/b.hpp:20 < kavro::middle(int) at src/c.hpp:7 < "
    "kavro::alpha() at src/a.cpp:11";

TEST(LineTable, GivesEachAddressItsChainOfCalls) {
    const LineTableBuilder made = smallTable();
    const LineTable table(made.bytes);
    ASSERT_FALSE(table.empty());
    const struct {
        std::uintptr_t address;
        const char* expected;
    } cases[] = {
        {0x0FFF, "-"},
        {0x1000, "kavro::alpha()@1000: kavro::alpha() at src/a.cpp:10"},
        {0x1003, "kavro::alpha()@1000: kavro::alpha() at src/a.cpp:10"},
        {0x1004, kInnerChain},
        {0x100F, kInnerChain},
        {0x1010,
         "kavro::alpha()@1000: kavro::middle(int) at src/c.hpp:5 < kavro::alpha() at "
         "src/a.cpp:11"},
        {0x1020, "kavro::alpha()@1000: kavro::alpha() at src/a.cpp:12"},
        {0x102F, "kavro::alpha()@1000: kavro::alpha() at src/a.cpp:12"},
        {0x1030, "kavro::beta()@1030: kavro::beta()"},  // a function without lines
        {0x1040, "gamma@1040: gamma"},                  // before its first row
        {0x1042, "gamma@1040: gamma at src/a.cpp:7"},
        {0x1047, "gamma@1040: gamma at src/a.cpp:7"},
        {0x1048, "-"},
        {UINTPTR_MAX, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(table, c.address), c.expected) << std::hex << c.address;
    }
}

TEST(LineTable, AddressesOfARelocatedProgramCountFromItsLoadAddress) {
    const LineTableBuilder made = smallTable();
    const LineTable table(made.bytes, 0x5000);
    EXPECT_EQ(describe(table, 0x1004), "-");
    EXPECT_EQ(describe(table, 0x6042), "gamma@6040: gamma at src/a.cpp:7");
}

TEST(LineTable, DamagedTablesAreReadInBounds) {
    const LineTableBuilder whole = smallTable();
    const std::size_t alpha = 0, beta = 1;
    const struct {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        std::uintptr_t address;
        std::size_t width;  // 2 or 4 bytes
        const char* expected;
    } cases[] = {
        {"the old layout's magic", 0, 0x3254'4C4B, 0x1004, 4, "-"},
        {"more functions than bytes", 4, 1000, 0x1004, 4, "-"},
        {"more nodes than bytes", 8, 1000, 0x1004, 4, "-"},
        {"more files than bytes", 12, 1000, 0x1004, 4, "-"},
        {"more pieces than bytes", 16, 1000, 0x1004, 4, "-"},
        {"more row bytes than bytes", 20, 1000, 0x1004, 4, "-"},
        {"more text than bytes", 24, 1000, 0x1004, 4, "-"},
        {"more piece bytes than bytes", 28, 1000, 0x1004, 4, "-"},
        {"counts that wrap 32 bits", 20, 0xFFFF'FFFF, 0x1004, 4, "-"},
        {"a function name past the texts", whole.functionField(alpha, 2), 1000, 0x1004, 4, "-"},
        {"rows after the next function's", whole.functionField(alpha, 3), 1000, 0x1004, 4,
         "kavro::alpha()@1000: kavro::alpha()"},
        {"nodes past the nodes", whole.functionField(alpha, 4), 1000, 0x1004, 4,
         "kavro::alpha()@1000: kavro::alpha()"},
        {"nodes that run past the nodes", whole.functionField(beta, 4), 1000, 0x1004, 4,
         "kavro::alpha()@1000: kavro::alpha()"},
        {"a node's name past the texts", whole.nodeAt(0), 1000, 0x1010, 4,
         "kavro::alpha()@1000: kavro::alpha()"},
        // A caller must come before its call: a loop ends at the function.
        {"a node its own caller", whole.nodeAt(1) + 10, 2, 0x1004, 2,
         "kavro::alpha()@1000: inner at src/b.hpp:20 < kavro::alpha() at src/c.hpp:7"},
        {"a call's file past the files", whole.nodeAt(1) + 8, 1000, 0x1004, 2,
         "kavro::alpha()@1000: inner at src/b.hpp:20 < kavro::middle(int) < kavro::alpha() at "
         "src/a.cpp:11"},
        {"a piece past the piece bytes", whole.piecesAt + 4, 1000, 0x1000, 4,
         "kavro::@1000: kavro:: at src/a.cpp:10"},
        // The last function's last row goes on: what the table says, read in bounds.
        {"a function that runs on", whole.functionField(2, 1), 0xFFFF'FFFF, 0x2000, 4,
         "gamma@1040: gamma at src/a.cpp:7"},
    };
    for (const auto& c : cases) {
        LineTableBuilder made = smallTable();
        if (c.width == 2) {
            made.put(c.offset, static_cast<std::uint16_t>(c.value));
        } else {
            made.put(c.offset, c.value);
        }
        EXPECT_EQ(describe(LineTable(made.bytes), c.address), c.expected) << c.name;
    }
}

TEST(LineTable, APieceWithoutItsEndIsLeftOut) {
    LineTableBuilder made = smallTable();
    made.bytes.back() = std::byte{'x'};  // the NUL of the last piece, "src/c.hpp"
    EXPECT_EQ(describe(LineTable(made.bytes), 0x1010),
              "kavro::alpha()@1000: kavro::middle(int) at :5 < kavro::alpha() at src/a.cpp:11");
}

// A text's piece index must be below the piece count: the index equal to
// the count is one past the piece offsets, where the rows begin. Here the
// rows' first bytes read as the offset of a real piece, "beta()", which a
// text must not reach that way.
TEST(LineTable, APieceIndexEqualToThePieceCountNamesNoPiece) {
    LineTableBuilder made = smallTable();
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, made.bytes.data() + at, sizeof value);
        return value;
    };
    const std::uint32_t pieces = word(16);
    ASSERT_LT(pieces, 0x80U);  // a number of one byte, as each index here
    // "kavro::beta()": the count of its pieces, "kavro::", "beta()".
    const std::size_t betaIndexAt = made.textsAt + word(made.functionField(1, 2)) + 2;
    const std::uint32_t betaPiece =
        word(made.piecesAt + std::to_integer<std::size_t>(made.bytes[betaIndexAt]) * 4);
    made.bytes[betaIndexAt] = static_cast<std::byte>(pieces);
    made.put(made.rowsAt, betaPiece);  // alpha's first row, which no lookup here reads
    EXPECT_EQ(describe(LineTable(made.bytes), 0x1030), "kavro::@1030: kavro::");
}

// The rows of a function end where the next function's begin, and both
// must lie inside the rows: here they lie past the table, where bytes that
// read as a row with a line follow it.
TEST(LineTable, AFunctionWhoseRowsLiePastTheRowsHasNoLine) {
    LineTableBuilder made = smallTable();
    const std::size_t tableBytes = made.bytes.size();
    const auto pastTheRows = static_cast<std::uint32_t>(tableBytes - made.rowsAt);
    made.put(made.functionField(1, 3), pastTheRows);      // beta's first row
    made.put(made.functionField(2, 3), pastTheRows + 4);  // gamma's
    // A row at beta's start: line 99 of file 1.
    for (const int byte : {0x00, 0x99, 0x06, 0x01}) made.bytes.push_back(std::byte(byte));
    const LineTable table(std::span(made.bytes).first(tableBytes));
    EXPECT_EQ(describe(table, 0x1034), "kavro::beta()@1030: kavro::beta()");
}

TEST(LineTable, RowsCutShortOrUnendedStopInsideTheTable) {
    // Row numbers whose bytes all carry the continuation bit, to the end.
    LineTableBuilder made = smallTable();
    for (std::size_t at = made.rowsAt; at < made.textsAt; ++at) made.bytes[at] = std::byte{0xFF};
    EXPECT_EQ(describe(LineTable(made.bytes), 0x1004), "kavro::alpha()@1000: kavro::alpha()");
    EXPECT_EQ(describe(LineTable(made.bytes), 0x1042), "gamma@1040: gamma");
}

TEST(LineTable, EveryShortenedTableIsReadSafely) {
    const LineTableBuilder made = smallTable();
    for (std::size_t size = 0; size < made.bytes.size(); ++size) {
        // An exact copy, so that AddressSanitizer sees any read past it.
        const std::vector<std::byte> cut(made.bytes.begin(),
                                         made.bytes.begin() + static_cast<long>(size));
        const LineTable table(cut);
        EXPECT_TRUE(table.empty()) << size;
        for (std::uintptr_t address = 0x0FFE; address < 0x1050; ++address) {
            EXPECT_EQ(describe(table, address), "-") << size;
        }
    }
}

// A function at 0 whose one row lies `depth` - 1 calls deep, each inlined
// into the one before.
LineTableBuilder chainOf(std::size_t depth) {
    TableFunction function{0, 4, "outer", {}, {}};
    for (std::size_t i = 1; i < depth; ++i) {
        function.nodes.push_back({"call" + std::to_string(i), 1, static_cast<std::uint32_t>(i),
                                  static_cast<std::uint16_t>(i - 1)});
    }
    function.rows.push_back({0, depth - 1, 1, 100});
    return LineTableBuilder(0, {function}, {"f.cpp"});
}

TEST(LineTable, ChainsEndAtTheDepthLimit) {
    const LineTableBuilder deepest = chainOf(LineTable::kMaxChain);
    const LineTable table(deepest.bytes);
    const auto chain = table.chainAt(0);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->length, LineTable::kMaxChain);
    EXPECT_EQ(spelled(chain->calls[0].name), "call15");
    EXPECT_EQ(chain->calls[0].place->line, 100U);
    EXPECT_EQ(spelled(chain->calls[LineTable::kMaxChain - 1].name), "outer");
    EXPECT_EQ(chain->calls[LineTable::kMaxChain - 1].place->line, 1U);
    // One deeper is no table the build makes: the function alone.
    const LineTableBuilder deeper = chainOf(LineTable::kMaxChain + 1);
    EXPECT_EQ(describe(LineTable(deeper.bytes), 0), "outer@0: outer");
}

// A rule as "<CFA> pc=<r> sp=<r> fp=<r> lr=<r>", each register "u"
// (undefined), "s" (unchanged), "cfa" or "c<offset>", and " signal" for a
// signal frame's; "-" for none.
std::string ruleText(const LineTable& table, std::uintptr_t address) {
    sys::UnwindRule rule{};
    if (!table.ruleAt(address, rule)) return "-";
    const auto text = [](const sys::UnwindRule::Register& r) -> std::string {
        switch (r.kind) {
            case sys::UnwindRule::Kind::undefined: return "u";
            case sys::UnwindRule::Kind::unchanged: return "s";
            case sys::UnwindRule::Kind::frameAddress: return "cfa";
            case sys::UnwindRule::Kind::saved: return "c" + std::to_string(r.offset);
        }
        return "?";
    };
    return std::string(rule.base == sys::UnwindRule::Base::stackPointer ? "sp" : "fp") +
           (rule.offset < 0 ? "" : "+") + std::to_string(rule.offset) +
           " pc=" + text(rule.registers[sys::UnwindRule::programCounter]) +
           " sp=" + text(rule.registers[sys::UnwindRule::stackPointer]) +
           " fp=" + text(rule.registers[sys::UnwindRule::framePointer]) +
           " lr=" + text(rule.registers[sys::UnwindRule::linkRegister]) +
           (rule.signalFrame ? " signal" : "");
}

TEST(LineTable, GivesEachAddressItsUnwindRule) {
    const LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    const struct {
        std::uintptr_t address;
        const char* expected;
    } cases[] = {
        {0x0FFF, "-"},  // before every function
        {0x1000, "sp+0 pc=s sp=cfa fp=s lr=s"},
        {0x100F, "sp+0 pc=s sp=cfa fp=s lr=s"},
        {0x1010, "sp+8 pc=c-8 sp=cfa fp=s lr=u"},
        {0x1013, "sp+8 pc=c-8 sp=cfa fp=s lr=u"},
        {0x1014, "sp+16 pc=c-8 sp=cfa fp=c-16 lr=u"},
        {0x1018, "fp+16 pc=c-8 sp=cfa fp=c-16 lr=u"},
        {0x102F, "fp+16 pc=c-8 sp=cfa fp=c-16 lr=u"},
        {0x1030, "sp+0 pc=c16 sp=c24 fp=c8 lr=c32 signal"},
        {0x1040, "sp+0 pc=u sp=cfa fp=s lr=u"},
        {0x1050, "-"},  // rule 0: none
        {0x1060, "-"},  // a rule past the rules
        {0x1070, "-"},  // before the function's first row
        {0x1077, "-"},
        {0x1078, "sp+8 pc=c-8 sp=cfa fp=s lr=u"},
        {0x107F, "sp+8 pc=c-8 sp=cfa fp=s lr=u"},
        {0x1080, "sp+8 pc=c-8 sp=cfa fp=c-16 lr=u"},
        {0x1090, "fp+48 pc=c-40 sp=cfa fp=c-48 lr=u"},
        {0x10a0, "-"},  // after every function
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruleText(table, c.address), c.expected) << std::hex << c.address;
    }
    // A relocated program's addresses count from its load address.
    EXPECT_EQ(ruleText(LineTable(made.bytes, 0x10000), 0x11014),
              "sp+16 pc=c-8 sp=cfa fp=c-16 lr=u");
}

TEST(LineTable, DamagedRulesAreNone) {
    const LineTableBuilder whole = testing::ruleTable();
    const std::size_t framed = 1;
    const struct {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        std::size_t width;  // 1 or 4 bytes
        const char* expected;
    } cases[] = {
        {"more rules than bytes", 48, 1000, 4, "-"},
        {"more rule rows than bytes", 52, 1000, 4, "-"},
        {"a CFA register that is neither", whole.ruleAt(4), 3, 1, "-"},
        {"no CFA register", whole.ruleAt(4), 0, 1, "-"},
        {"rule rows past the rule rows", whole.functionField(framed, 5), 1000, 4, "-"},
        {"rule rows after the next function's", whole.functionField(framed + 1, 5), 0, 4, "-"},
        {"a rule number past the rules", whole.ruleRowsAt + 7, 0x7F, 1, "-"},
        // Every kind is one of the four: the kinds' bits read as written.
        {"the kinds changed", whole.ruleAt(4) + 1, 0x00, 1, "fp+16 pc=u sp=u fp=u lr=u"},
    };
    for (const auto& c : cases) {
        LineTableBuilder made = testing::ruleTable();
        if (c.width == 1) {
            made.put(c.offset, static_cast<std::uint8_t>(c.value));
        } else {
            made.put(c.offset, c.value);
        }
        EXPECT_EQ(ruleText(LineTable(made.bytes), 0x101C), c.expected) << c.name;
    }
}

// Rule numbers run from 1 to one less than the count (rule 0 is none): the
// count itself names no rule, though the bytes where it would lie (the rows
// that follow the rules) read here as one.
TEST(LineTable, ARuleNumberEqualToTheRuleCountIsNone) {
    LineTableBuilder made = testing::ruleTable();
    std::uint32_t count = 0;
    std::memcpy(&count, made.bytes.data() + 48, sizeof count);
    ASSERT_LT(count, 0x80U);                        // a number of one byte, as the rule rows' here
    made.put(made.ruleAt(count), std::uint8_t{1});  // a CFA from the stack pointer
    EXPECT_EQ(ruleText(LineTable(made.bytes), 0x101C), "fp+16 pc=c-8 sp=cfa fp=c-16 lr=u");
    made.put(made.ruleRowsAt + 7, static_cast<std::uint8_t>(count));  // framed's third row
    EXPECT_EQ(ruleText(LineTable(made.bytes), 0x101C), "-");
    made.put(made.ruleRowsAt + 7, static_cast<std::uint8_t>(count - 1));  // the last rule
    EXPECT_EQ(ruleText(LineTable(made.bytes), 0x101C), "fp+48 pc=c-40 sp=cfa fp=c-48 lr=u");
}

// A rule read fills the rule it is given and writes nothing past it.
TEST(LineTable, ARuleIsReadIntoTheRuleAlone) {
    const LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    struct {
        sys::UnwindRule rule;
        unsigned char after[16];
    } guarded{};
    std::memset(guarded.after, 0xA5, sizeof guarded.after);
    for (std::uintptr_t address = 0x1000; address < 0x10a0; address += 4) {
        (void)table.ruleAt(address, guarded.rule);
        for (const unsigned char byte : guarded.after) {
            ASSERT_EQ(byte, 0xA5) << std::hex << address;
        }
    }
}

TEST(LineTable, RuleRowsCutShortOrUnendedStopInsideTheTable) {
    LineTableBuilder made = testing::ruleTable();
    for (std::size_t at = made.ruleRowsAt; at < made.textsAt; ++at) {
        made.bytes[at] = std::byte{0xFF};
    }
    const LineTable table(made.bytes);
    for (std::uintptr_t address = 0x1000; address < 0x1090; ++address) {
        EXPECT_EQ(ruleText(table, address), "-") << std::hex << address;
    }
}

TEST(LineTable, EveryShortenedRuleTableIsReadSafely) {
    const LineTableBuilder made = testing::ruleTable();
    for (std::size_t size = 0; size < made.bytes.size(); ++size) {
        // An exact copy, so that AddressSanitizer sees any read past it.
        const std::vector<std::byte> cut(made.bytes.begin(),
                                         made.bytes.begin() + static_cast<long>(size));
        const LineTable table(cut);
        for (std::uintptr_t address = 0x0FFE; address < 0x1092; ++address) {
            EXPECT_EQ(ruleText(table, address), "-") << size;
        }
    }
}

TEST(LineTable, AProgramBuiltWithoutTheTableHasNone) { EXPECT_TRUE(LineTable::ofImage().empty()); }

}  // namespace
}  // namespace kavro
