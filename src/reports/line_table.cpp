#include "reports/line_table.hpp"

#include <cstring>

#if defined(_WIN32)
// The image's first byte, its headers, which MinGW's linker defines.
extern "C" const std::byte __ImageBase[];  // NOLINT(bugprone-reserved-identifier)
#else
// The table's bounds, which the linker script of a program built with one
// defines (image_layout.ld.in); weak, so that a program without them (the
// tests) links and finds no table.
extern "C" {
extern const std::byte kavro_line_table_start[] __attribute__((weak));
extern const std::byte kavro_line_table_end[] __attribute__((weak));
}
#endif

// A function whose run-time address the code can take and whose link-time
// address the table holds: the difference is the load bias, wherever the
// system placed the image (the Linux programs are position-independent; a
// PE image may be moved).
extern "C" __attribute__((noinline, used)) void kavro_load_bias_anchor() {
    asm volatile("");  // a body of its own, so it is never merged with another
}

namespace kavro {
namespace {

constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kFunctionSize = 24;
constexpr std::size_t kNodeSize = 12;
constexpr std::size_t kOffsetSize = 4;
constexpr std::size_t kRuleSize = 14;
constexpr unsigned char kMagic[] = {'K', 'L', 'T', '3'};
constexpr std::uint8_t kSignalFrame = 0x80;

// A little-endian field of `bytes` at `offset`; the caller checked the bounds.
template <typename T>
T field(const std::byte* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

LineTable::LineTable(std::span<const std::byte> table, std::uintptr_t loadBias) {
    const std::byte* const bytes = table.data();
    if (table.size() < kHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return;
    }
    const auto functions = field<std::uint32_t>(bytes, 4);
    const auto nodes = field<std::uint32_t>(bytes, 8);
    const auto files = field<std::uint32_t>(bytes, 12);
    const auto pieces = field<std::uint32_t>(bytes, 16);
    const auto rowBytes = field<std::uint32_t>(bytes, 20);
    const auto textBytes = field<std::uint32_t>(bytes, 24);
    const auto pieceBytes = field<std::uint32_t>(bytes, 28);
    const auto rules = field<std::uint32_t>(bytes, 48);
    const auto ruleRowBytes = field<std::uint32_t>(bytes, 52);
    // Counts of 32 bits cannot overflow 64 here.
    const std::uint64_t nodesAt = kHeaderSize + std::uint64_t{functions} * kFunctionSize;
    const std::uint64_t filesAt = nodesAt + std::uint64_t{nodes} * kNodeSize;
    const std::uint64_t piecesAt = filesAt + std::uint64_t{files} * kOffsetSize;
    const std::uint64_t rulesAt = piecesAt + std::uint64_t{pieces} * kOffsetSize;
    const std::uint64_t rowsAt = rulesAt + std::uint64_t{rules} * kRuleSize;
    const std::uint64_t ruleRowsAt = rowsAt + rowBytes;
    const std::uint64_t textsAt = ruleRowsAt + ruleRowBytes;
    const std::uint64_t pieceBytesAt = textsAt + textBytes;
    if (pieceBytesAt + pieceBytes > table.size()) {
        return;
    }
    functionBytes_ = bytes + kHeaderSize;
    functions_ = functions;
    nodeBytes_ = bytes + nodesAt;
    nodes_ = nodes;
    fileBytes_ = bytes + filesAt;
    files_ = files;
    pieceOffsets_ = bytes + piecesAt;
    pieces_ = pieces;
    ruleBytes_ = bytes + rulesAt;
    rules_ = rules;
    rows_ = table.subspan(rowsAt, rowBytes);
    ruleRows_ = table.subspan(ruleRowsAt, ruleRowBytes);
    texts_ = table.subspan(textsAt, textBytes);
    pieceBytes_ = table.subspan(pieceBytesAt, pieceBytes);
    base_ = field<std::uint64_t>(bytes, 32);
    loadBias_ = loadBias;
}

LineTable LineTable::ofImage() {
    std::span<const std::byte> table;
#if defined(_WIN32)
    // The section that the build adds last (tools/line_table.py), found in
    // the image's own headers, which the system loaded and checked.
    static constexpr char kSection[8] = {'.', 'k', 'v', 'l', 'i', 'n', 'e', 's'};
    constexpr std::size_t kSectionHeaderSize = 40;
    const std::byte* const image = __ImageBase;
    const std::size_t fileHeader = field<std::uint32_t>(image, 0x3C) + 4;  // e_lfanew
    const std::size_t optionalHeader = fileHeader + 20;
    const std::size_t headersSize = field<std::uint32_t>(image, optionalHeader + 60);
    const std::size_t sections = optionalHeader + field<std::uint16_t>(image, fileHeader + 16);
    const std::size_t count = field<std::uint16_t>(image, fileHeader + 2);
    for (std::size_t i = 0; i < count && sections + (i + 1) * kSectionHeaderSize <= headersSize;
         ++i) {
        const std::byte* const header = image + sections + i * kSectionHeaderSize;
        if (std::memcmp(header, kSection, sizeof kSection) == 0) {
            table = {image + field<std::uint32_t>(header, 12),  // VirtualAddress
                     field<std::uint32_t>(header, 8)};          // VirtualSize
            break;
        }
    }
#else
    if (kavro_line_table_start != nullptr && kavro_line_table_end != nullptr &&
        +kavro_line_table_end >= +kavro_line_table_start) {
        table = {kavro_line_table_start, kavro_line_table_end};
    }
#endif
    if (table.size() < kHeaderSize) {
        return {};
    }
    const auto anchor = field<std::uint64_t>(table.data(), 40);
    const auto here = reinterpret_cast<std::uintptr_t>(&kavro_load_bias_anchor);
    return LineTable(table, anchor == 0 ? 0 : here - static_cast<std::uintptr_t>(anchor));
}

LineTable::Function LineTable::function(std::size_t index) const {
    const std::byte* const at = functionBytes_ + index * kFunctionSize;
    return {base_ + field<std::uint32_t>(at, 0), field<std::uint32_t>(at, 4),
            field<std::uint32_t>(at, 8),         field<std::uint32_t>(at, 12),
            field<std::uint32_t>(at, 16),        field<std::uint32_t>(at, 20)};
}

LineTable::Node LineTable::node(std::size_t index) const {
    const std::byte* const at = nodeBytes_ + index * kNodeSize;
    return {field<std::uint32_t>(at, 0), field<std::uint32_t>(at, 4), field<std::uint16_t>(at, 8),
            field<std::uint16_t>(at, 10)};
}

std::optional<LineTable::Text> LineTable::text(std::uint64_t offset) const {
    if (offset >= texts_.size()) {
        return std::nullopt;
    }
    return Text(this, texts_.subspan(offset));
}

std::string_view LineTable::piece(std::uint64_t index) const {
    if (index >= pieces_) {
        return {};
    }
    const std::uint32_t offset = field<std::uint32_t>(pieceOffsets_, index * kOffsetSize);
    if (offset >= pieceBytes_.size()) {
        return {};
    }
    const auto* const begin = reinterpret_cast<const char*>(pieceBytes_.data() + offset);
    const void* const end = std::memchr(begin, 0, pieceBytes_.size() - offset);
    return end == nullptr ? std::string_view{}
                          : std::string_view(begin, static_cast<const char*>(end) - begin);
}

std::optional<LineTable::Place> LineTable::place(std::uint64_t file, std::uint64_t line) const {
    if (file == 0 || file >= files_ || line == 0 || line > UINT32_MAX) {
        return std::nullopt;
    }
    const std::optional<Text> name = text(field<std::uint32_t>(fileBytes_, file * kOffsetSize));
    if (!name) {
        return std::nullopt;
    }
    return Place{*name, static_cast<std::uint32_t>(line)};
}

std::size_t LineTable::indexContaining(std::uint64_t address) const {
    // The last function that starts at or below `address` (functions are
    // sorted by start; in a damaged table this finds some function or none).
    std::size_t low = 0;
    std::size_t high = functions_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (function(middle).start <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return functions_;
    }
    const Function found = function(low - 1);
    return address - found.start < found.size ? low - 1 : functions_;
}

LineTable::Row LineTable::rowAt(std::size_t index, const Function& found,
                                std::uint64_t address) const {
    // A function's rows end where the next one's begin; both must lie in the rows.
    const std::uint64_t end = index + 1 < functions_ ? function(index + 1).firstRow : rows_.size();
    if (found.firstRow > end || end > rows_.size()) {
        return {};
    }
    line_table::NumberReader rows{rows_.data() + found.firstRow, rows_.data() + end};
    std::uint64_t rowAddress = found.start;
    Row row;
    Row next;
    std::uint64_t step = 0;
    std::uint64_t change = 0;
    // Each row takes two bytes at least, so the rows of one function end.
    while (rows.next(step) && rows.next(change)) {
        rowAddress += step;
        if (rowAddress > address) {
            break;
        }
        const std::uint64_t zigzag = change >> 2;
        next.line += (zigzag >> 1) ^ (0 - (zigzag & 1));  // modulo 2^64, as written
        if (((change & 2) != 0 && !rows.next(next.node)) ||
            ((change & 1) != 0 && !rows.next(next.file))) {
            break;
        }
        row = next;
    }
    return row;
}

std::optional<LineTable::Chain> LineTable::chainAt(std::uintptr_t address) const {
    const std::uint64_t linked = address - loadBias_;
    const std::size_t index = indexContaining(linked);
    if (index == functions_) {
        return std::nullopt;
    }
    const Function found = function(index);
    const std::optional<Text> name = text(found.name);
    if (!name) {
        return std::nullopt;
    }
    Chain chain{};
    chain.functionStart = static_cast<std::uintptr_t>(found.start + loadBias_);
    const Row row = rowAt(index, found, linked);
    std::optional<Place> at = place(row.file, row.line);
    // This function's nodes: up to the next function's first, inside the nodes.
    const std::uint64_t nodesEnd = index + 1 < functions_ ? function(index + 1).firstNode : nodes_;
    const std::uint64_t ownNodes =
        found.firstNode <= nodesEnd && nodesEnd <= nodes_ ? nodesEnd - found.firstNode : 0;
    // From the innermost call out; each caller comes before its callee, so
    // the walk ends.
    for (std::uint64_t number = row.node; number != 0;) {
        const bool inTable = number <= ownNodes && chain.length + 1 < kMaxChain;
        const Node call = inTable ? node(found.firstNode + number - 1) : Node{};
        const std::optional<Text> callee = inTable ? text(call.name) : std::nullopt;
        if (!callee) {
            chain.length = 0;  // damaged: the function alone
            at.reset();
            break;
        }
        chain.calls[chain.length++] = {*callee, at};
        at = place(call.callFile, call.callLine);
        number = call.caller < number ? call.caller : 0;
    }
    chain.calls[chain.length++] = {*name, at};
    return chain;
}

bool LineTable::rule(std::uint64_t number, sys::UnwindRule& rule) const {
    // Rule 0 is "no rule"; a register or kind out of range is a damaged one.
    if (number == 0 || number >= rules_) {
        return false;
    }
    const std::byte* const at = ruleBytes_ + number * kRuleSize;
    const auto base = field<std::uint8_t>(at, 0);
    const std::uint8_t registerNumber = base & ~kSignalFrame;
    if (registerNumber != 1 && registerNumber != 2) {
        return false;
    }
    const auto kinds = field<std::uint8_t>(at, 1);
    rule.base = registerNumber == 1 ? sys::UnwindRule::Base::stackPointer
                                    : sys::UnwindRule::Base::framePointer;
    rule.offset = field<std::int32_t>(at, 2);
    rule.signalFrame = (base & kSignalFrame) != 0;
    for (unsigned i = 0; i < sys::UnwindRule::kRecovered; ++i) {
        rule.registers[i] = {static_cast<sys::UnwindRule::Kind>((kinds >> (2 * i)) & 3),
                             field<std::int16_t>(at, 6 + 2 * i)};
    }
    return true;
}

bool LineTable::ruleAt(std::uintptr_t address, sys::UnwindRule& rule) const {
    const std::uint64_t linked = address - loadBias_;
    const std::size_t index = indexContaining(linked);
    if (index == functions_) {
        return false;
    }
    const Function found = function(index);
    // A function's rule rows end where the next one's begin; both must lie in them.
    const std::uint64_t end =
        index + 1 < functions_ ? function(index + 1).firstRuleRow : ruleRows_.size();
    if (found.firstRuleRow > end || end > ruleRows_.size()) {
        return false;
    }
    line_table::NumberReader rows{ruleRows_.data() + found.firstRuleRow, ruleRows_.data() + end};
    std::uint64_t rowAddress = found.start;
    std::uint64_t step = 0;
    std::uint64_t number = 0;
    std::uint64_t current = 0;  // before the first row: no rule
    // Each row takes two bytes at least, so the rows of one function end.
    while (rows.next(step) && rows.next(number)) {
        rowAddress += step;
        if (rowAddress > linked) {
            break;
        }
        current = number;
    }
    return this->rule(current, rule);
}

}  // namespace kavro
