// Builds small line tables in the layout of tools/line_table.py for the
// tests of the reader and of the trace writer, and says where each field
// lies so that a test can damage it; spells a table's texts. Names are split into pieces after each
// "::", so that texts of several pieces and pieces shared by names occur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reports/line_table.hpp"

namespace kavro::testing {

// A text of a table, its pieces joined.
inline std::string spelled(const LineTable::Text& text) {
    std::string result;
    text.forEachPiece([&](std::string_view piece) { result += piece; });
    return result;
}

struct TableNode {
    std::string name;
    std::uint16_t callFile;  // index into the files, 0 for none
    std::uint32_t callLine;
    std::uint16_t caller;  // 0: the function, n: its n-th node
};

struct TableRow {
    std::uint32_t offset;  // from the function's start
    std::uint64_t node;    // 0: the function, n: its n-th node
    std::uint64_t file;
    std::uint64_t line;
};

// An unwind rule as the table holds it (tools/line_table.py): the CFA's
// register (1 stack pointer, 2 frame pointer, | 0x80 for a signal frame),
// the kinds of the program counter, stack pointer, frame pointer and link
// register (0 undefined, 1 unchanged, 2 the CFA, 3 saved), the CFA's
// offset and each register's offset from it.
struct TableRule {
    std::uint8_t base;
    std::uint8_t kinds[4];
    std::int32_t offset;
    std::int16_t offsets[4];
};

// From `offset` (from the function's start), rule `rule` (0: none).
struct TableRuleRow {
    std::uint32_t offset;
    std::uint64_t rule;
};

struct TableFunction {
    std::uint32_t start;  // from the base
    std::uint32_t size;
    std::string name;
    std::vector<TableNode> nodes;
    std::vector<TableRow> rows;
    std::vector<TableRuleRow> ruleRows = {};
};

class LineTableBuilder {
public:
    static constexpr std::size_t kHeader = 56;
    static constexpr std::size_t kFunction = 24;
    static constexpr std::size_t kNode = 12;
    static constexpr std::size_t kRule = 14;

    // `files` are files 1 and up; file 0 is none. `rules` are rules 1 and
    // up; rule 0 is none.
    LineTableBuilder(std::uint64_t base, std::vector<TableFunction> functions,
                     std::vector<std::string> files, std::uint64_t anchor = 0,
                     std::vector<TableRule> rules = {}) {
        std::vector<std::string> texts{""};
        for (const TableFunction& function : functions) {
            texts.push_back(function.name);
            for (const TableNode& node : function.nodes) texts.push_back(node.name);
        }
        files.insert(files.begin(), "");
        texts.insert(texts.end(), files.begin(), files.end());
        for (const std::string& text : texts) textOffset(text);

        std::vector<std::uint8_t> rowBytes;
        std::vector<std::uint32_t> firstRows;
        std::vector<std::uint32_t> firstNodes;
        std::vector<std::uint8_t> ruleRowBytes;
        std::vector<std::uint32_t> firstRuleRows;
        std::size_t nodeCount = 0;
        for (const TableFunction& function : functions) {
            firstRuleRows.push_back(static_cast<std::uint32_t>(ruleRowBytes.size()));
            std::uint32_t ruleOffset = 0;
            for (const TableRuleRow& row : function.ruleRows) {
                uleb(ruleRowBytes, row.offset - ruleOffset);
                uleb(ruleRowBytes, row.rule);
                ruleOffset = row.offset;
            }
            firstRows.push_back(static_cast<std::uint32_t>(rowBytes.size()));
            firstNodes.push_back(static_cast<std::uint32_t>(nodeCount));
            nodeCount += function.nodes.size();
            TableRow previous{0, 0, 0, 0};
            for (const TableRow& row : function.rows) {
                const std::uint64_t step = row.line - previous.line;  // modulo 2^64
                const std::uint64_t zigzag = (step << 1) ^ (0 - (step >> 63));
                uleb(rowBytes, row.offset - previous.offset);
                uleb(rowBytes,
                     zigzag << 2 | (row.node != previous.node) << 1 | (row.file != previous.file));
                if (row.node != previous.node) uleb(rowBytes, row.node);
                if (row.file != previous.file) uleb(rowBytes, row.file);
                previous = row;
            }
        }

        functionsAt = kHeader;
        nodesAt = functionsAt + functions.size() * kFunction;
        filesAt = nodesAt + nodeCount * kNode;
        piecesAt = filesAt + files.size() * 4;
        rulesAt = piecesAt + pieces_.size() * 4;
        rules.insert(rules.begin(), TableRule{});
        rowsAt = rulesAt + rules.size() * kRule;
        ruleRowsAt = rowsAt + rowBytes.size();
        textsAt = ruleRowsAt + ruleRowBytes.size();
        pieceBytesAt = textsAt + texts_.size();
        bytes.resize(pieceBytesAt + pieceBytes_.size());

        put(0, std::uint32_t{0x33544C4B});  // "KLT3"
        put(4, static_cast<std::uint32_t>(functions.size()));
        put(8, static_cast<std::uint32_t>(nodeCount));
        put(12, static_cast<std::uint32_t>(files.size()));
        put(16, static_cast<std::uint32_t>(pieces_.size()));
        put(20, static_cast<std::uint32_t>(rowBytes.size()));
        put(24, static_cast<std::uint32_t>(texts_.size()));
        put(28, static_cast<std::uint32_t>(pieceBytes_.size()));
        put(32, base);
        put(40, anchor);
        put(48, static_cast<std::uint32_t>(rules.size()));
        put(52, static_cast<std::uint32_t>(ruleRowBytes.size()));
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const TableRule& rule = rules[i];
            const std::size_t at = rulesAt + i * kRule;
            put(at, rule.base);
            put(at + 1, static_cast<std::uint8_t>(rule.kinds[0] | rule.kinds[1] << 2 |
                                                  rule.kinds[2] << 4 | rule.kinds[3] << 6));
            put(at + 2, rule.offset);
            for (std::size_t j = 0; j < 4; ++j) put(at + 6 + 2 * j, rule.offsets[j]);
        }
        std::size_t node = 0;
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const TableFunction& function = functions[i];
            const std::size_t at = functionsAt + i * kFunction;
            put(at, function.start);
            put(at + 4, function.size);
            put(at + 8, textOffset(function.name));
            put(at + 12, firstRows[i]);
            put(at + 16, firstNodes[i]);
            put(at + 20, firstRuleRows[i]);
            for (const TableNode& call : function.nodes) {
                const std::size_t nodeAt = nodesAt + node++ * kNode;
                put(nodeAt, textOffset(call.name));
                put(nodeAt + 4, call.callLine);
                put(nodeAt + 8, call.callFile);
                put(nodeAt + 10, call.caller);
            }
        }
        for (std::size_t i = 0; i < files.size(); ++i) put(filesAt + i * 4, textOffset(files[i]));
        for (std::size_t i = 0; i < pieces_.size(); ++i) put(piecesAt + i * 4, pieceOffsets_[i]);
        if (!rowBytes.empty()) {
            std::memcpy(bytes.data() + rowsAt, rowBytes.data(), rowBytes.size());
        }
        if (!ruleRowBytes.empty()) {
            std::memcpy(bytes.data() + ruleRowsAt, ruleRowBytes.data(), ruleRowBytes.size());
        }
        std::memcpy(bytes.data() + textsAt, texts_.data(), texts_.size());
        std::memcpy(bytes.data() + pieceBytesAt, pieceBytes_.data(), pieceBytes_.size());
    }

    // Where function `index`'s field `field` (0 start, 1 size, 2 name,
    // 3 first row, 4 first node, 5 first rule row) lies.
    std::size_t functionField(std::size_t index, std::size_t field) const {
        return functionsAt + index * kFunction + field * 4;
    }
    // Where node `index` (of all, from 0) lies: name at +0, call line +4,
    // call file +8, caller +10.
    std::size_t nodeAt(std::size_t index) const { return nodesAt + index * kNode; }

    template <typename T>
    void put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    // Where rule `index` (0 is none) lies.
    std::size_t ruleAt(std::size_t index) const { return rulesAt + index * kRule; }

    std::vector<std::byte> bytes;
    std::size_t functionsAt = 0, nodesAt = 0, filesAt = 0, piecesAt = 0, rulesAt = 0, rowsAt = 0,
                ruleRowsAt = 0, textsAt = 0, pieceBytesAt = 0;

private:
    static void uleb(std::vector<std::uint8_t>& out, std::uint64_t value) {
        do {
            const auto byte = static_cast<std::uint8_t>(value & 0x7F);
            value >>= 7;
            out.push_back(byte | (value != 0 ? 0x80 : 0));
        } while (value != 0);
    }

    std::uint32_t textOffset(const std::string& text) {
        if (const auto found = textOffsets_.find(text); found != textOffsets_.end()) {
            return found->second;
        }
        std::vector<std::uint64_t> indices;
        for (std::size_t begin = 0; begin < text.size();) {
            const std::size_t scope = text.find("::", begin);
            const std::size_t end = scope == std::string::npos ? text.size() : scope + 2;
            indices.push_back(pieceIndex(text.substr(begin, end - begin)));
            begin = end;
        }
        const auto offset = static_cast<std::uint32_t>(texts_.size());
        uleb(texts_, indices.size());
        for (const std::uint64_t index : indices) uleb(texts_, index);
        textOffsets_[text] = offset;
        return offset;
    }

    std::uint64_t pieceIndex(const std::string& piece) {
        if (const auto found = pieceIndices_.find(piece); found != pieceIndices_.end()) {
            return found->second;
        }
        pieceOffsets_.push_back(static_cast<std::uint32_t>(pieceBytes_.size()));
        pieceBytes_.insert(pieceBytes_.end(), piece.begin(), piece.end());
        pieceBytes_.push_back(0);
        pieces_.push_back(piece);
        return pieceIndices_[piece] = pieces_.size() - 1;
    }

    std::map<std::string, std::uint32_t> textOffsets_;
    std::map<std::string, std::uint64_t> pieceIndices_;
    std::vector<std::string> pieces_;
    std::vector<std::uint32_t> pieceOffsets_;
    std::vector<std::uint8_t> texts_;
    std::vector<std::uint8_t> pieceBytes_;
};

// From base 0x1000: alpha [0x1000, 0x1030) with a chain of two inlined
// calls at +4 (the innermost with a short name, as GCC gives one without a
// linkage name), one at +0x10 and none elsewhere; beta [0x1030, 0x1040)
// without lines; gamma [0x1040, 0x1048) with one row at +2.
inline LineTableBuilder smallTable() {
    return LineTableBuilder(
        0x1000,
        {TableFunction{0,
                       0x30,
                       "kavro::alpha()",
                       {{"kavro::middle(int)", 1, 11, 0}, {"inner", 3, 7, 1}},
                       {{0, 0, 1, 10}, {4, 2, 2, 20}, {0x10, 1, 3, 5}, {0x20, 0, 1, 12}}},
         TableFunction{0x30, 0x10, "kavro::beta()", {}, {}},
         TableFunction{0x40, 8, "gamma", {}, {{2, 0, 1, 7}}}},
        {"src/a.cpp", "src/b.hpp", "src/c.hpp"});
}

// The rule kinds of TableRule.
enum : std::uint8_t { kUndefined = 0, kUnchanged = 1, kFrameAddress = 2, kSaved = 3 };

// From base 0x1000, a function at each kind of rule row:
//   leaf [0x1000, 0x1010): CFA = sp + 0, the return address in the link
//     register (an aarch64 leaf);
//   framed [0x1010, 0x1030): from +0 CFA = sp + 8, the return address at
//     CFA - 8 (x86-64 at entry); from +4 CFA = sp + 16, the frame pointer
//     saved at CFA - 16; from +8 CFA = fp + 16, both saved;
//   restorer [0x1030, 0x1040): a signal frame, CFA = sp + 0, the program
//     counter at CFA + 16, the frame pointer at + 8, the stack pointer at
//     + 24, the link register at + 32;
//   outermost [0x1040, 0x1050): the return address undefined;
//   ruleless [0x1050, 0x1060): rule 0, none;
//   damaged [0x1060, 0x1070): a rule number past the rules;
//   late [0x1070, 0x1080): its first row at +8, none before;
//   epilogue [0x1080, 0x1090): CFA = sp + 8 and the frame pointer saved at
//     CFA - 16, below the stack pointer (after its pop, as GCC's x86-64
//     call-frame information says).
inline LineTableBuilder ruleTable() {
    const std::vector<TableRule> rules = {
        {1, {kUnchanged, kFrameAddress, kUnchanged, kUnchanged}, 0, {0, 0, 0, 0}},
        {1, {kSaved, kFrameAddress, kUnchanged, kUndefined}, 8, {-8, 0, 0, 0}},
        {1, {kSaved, kFrameAddress, kSaved, kUndefined}, 16, {-8, 0, -16, 0}},
        {2, {kSaved, kFrameAddress, kSaved, kUndefined}, 16, {-8, 0, -16, 0}},
        {0x81, {kSaved, kSaved, kSaved, kSaved}, 0, {16, 24, 8, 32}},
        {1, {kUndefined, kFrameAddress, kUnchanged, kUndefined}, 0, {0, 0, 0, 0}},
        {1, {kSaved, kFrameAddress, kSaved, kUndefined}, 8, {-8, 0, -16, 0}},
        {2, {kSaved, kFrameAddress, kSaved, kUndefined}, 48, {-40, 0, -48, 0}},
    };
    const auto function = [](std::uint32_t start, const char* name,
                             std::vector<TableRuleRow> rows) {
        return TableFunction{start, 0x10, name, {}, {}, std::move(rows)};
    };
    return LineTableBuilder(
        0x1000,
        {function(0x00, "leaf", {{0, 1}}),
         TableFunction{0x10, 0x20, "framed", {}, {}, {{0, 2}, {4, 3}, {8, 4}}},
         function(0x30, "restorer", {{0, 5}}), function(0x40, "outermost", {{0, 6}}),
         function(0x50, "ruleless", {{0, 0}}), function(0x60, "damaged", {{0, 99}}),
         function(0x70, "late", {{8, 2}}), function(0x80, "epilogue", {{0, 7}}),
         function(0x90, "deep", {{0, 8}})},
        {"src/a.cpp"}, 0, rules);
}

}  // namespace kavro::testing
