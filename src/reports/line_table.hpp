// The line table that the build places in the image itself
// (tools/line_table.py, which also describes its layout): for each code
// address of the program, the function that holds it and the chain of
// inlined calls that reach it, each with its source line, names demangled,
// and the unwind rule there, which tells a stack walk where the caller's
// frame is. It is the reports' one source of names, lines and rules. A report reads it in
// place, with no file, no mapping and no /proc. Every offset is checked
// against the table's bytes and each lookup reads a bounded part of them, so
// a damaged table gives no answer or a shorter chain rather than a read
// outside it. Nothing is allocated: a fault handler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "system/faults.hpp"

namespace kavro {

class LineTable final : public sys::UnwindRules {
public:
    // The most entries of one address's chain: inlined calls and the
    // function. The build makes no deeper chain; a damaged table's deeper
    // one gives the function alone.
    static constexpr std::size_t kMaxChain = 16;

    // A name or file name in the table: a run of pieces that names share.
    // It reads the table object it came from, which must outlive it.
    class Text {
    public:
        constexpr Text() = default;
        // Calls visit(std::string_view) with each piece in turn.
        template <typename Visit>
        void forEachPiece(Visit visit) const;

    private:
        friend class LineTable;
        constexpr Text(const LineTable* table, std::span<const std::byte> rest)
            : table_(table), rest_(rest) {}
        const LineTable* table_ = nullptr;
        std::span<const std::byte> rest_;  // from the text's count to the end of all texts
    };
    struct Place {
        Text file;  // as the build records it (src/time/duration.cpp)
        std::uint32_t line;
    };
    // A function of the chain, with the place in it of the address or of
    // the call that the entry before it is.
    struct Call {
        Text name;
        std::optional<Place> place;
    };
    // What the table says of one code address.
    struct Chain {
        std::uintptr_t functionStart;  // where the out-of-line function starts in this run
        std::size_t length;            // at least 1
        // calls[0] holds the address; each further one made the call before
        // it; calls[length - 1] is the out-of-line function.
        Call calls[kMaxChain];
    };

    constexpr LineTable() = default;
    // A table in the layout above, of a program loaded `loadBias` bytes
    // above its link address; empty when `table` is not one.
    explicit LineTable(std::span<const std::byte> table, std::uintptr_t loadBias = 0);
    // The running program's own table; empty in a program built without one.
    static LineTable ofImage();

    bool empty() const { return functions_ == 0; }
    // The run's address of the image minus its link address.
    std::uintptr_t loadBias() const { return loadBias_; }

    // The chain at `address`, an address of this run; none outside every
    // function of the table.
    std::optional<Chain> chainAt(std::uintptr_t address) const;

    // The unwind rule at `address`, an address of this run; false outside
    // every function, where the table says there is none, and where the
    // rule cannot be read.
    bool ruleAt(std::uintptr_t address, sys::UnwindRule& rule) const override;

private:
    struct Function {
        std::uint64_t start;  // link address
        std::uint64_t size;
        std::uint32_t name;
        std::uint32_t firstRow;
        std::uint32_t firstNode;
        std::uint32_t firstRuleRow;
    };
    struct Node {
        std::uint32_t name;
        std::uint32_t callLine;
        std::uint16_t callFile;
        std::uint16_t caller;
    };
    // Where a row leaves the address: its innermost call and the place in it.
    struct Row {
        std::uint64_t node = 0;
        std::uint64_t file = 0;
        std::uint64_t line = 0;
    };

    Function function(std::size_t index) const;
    Node node(std::size_t index) const;
    // The index of the function holding the link address, or functions_ for none.
    std::size_t indexContaining(std::uint64_t address) const;
    Row rowAt(std::size_t index, const Function& found, std::uint64_t address) const;
    std::optional<Text> text(std::uint64_t offset) const;
    std::optional<Place> place(std::uint64_t file, std::uint64_t line) const;
    // The piece numbered `index`; empty when it lies outside the table.
    std::string_view piece(std::uint64_t index) const;
    bool rule(std::uint64_t number, sys::UnwindRule& rule) const;

    const std::byte* functionBytes_ = nullptr;
    std::size_t functions_ = 0;
    const std::byte* nodeBytes_ = nullptr;
    std::size_t nodes_ = 0;
    const std::byte* fileBytes_ = nullptr;
    std::size_t files_ = 0;
    const std::byte* pieceOffsets_ = nullptr;
    std::size_t pieces_ = 0;
    const std::byte* ruleBytes_ = nullptr;
    std::size_t rules_ = 0;
    std::span<const std::byte> rows_;
    std::span<const std::byte> ruleRows_;
    std::span<const std::byte> texts_;
    std::span<const std::byte> pieceBytes_;
    std::uint64_t base_ = 0;
    std::uintptr_t loadBias_ = 0;
};

namespace line_table {

// Reads ULEB128 numbers from [at, end); false once a number runs out.
struct NumberReader {
    const std::byte* at;
    const std::byte* end;

    bool next(std::uint64_t& value) {
        // A number of 64 bits takes at most 10 bytes.
        value = 0;
        for (unsigned i = 0; i < 10 && at < end; ++i) {
            const auto byte = static_cast<std::uint8_t>(*at++);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace line_table

template <typename Visit>
void LineTable::Text::forEachPiece(Visit visit) const {
    if (table_ == nullptr) {
        return;
    }
    line_table::NumberReader reader{rest_.data(), rest_.data() + rest_.size()};
    std::uint64_t count = 0;
    std::uint64_t index = 0;
    // Each piece's number takes a byte at least, so the text ends.
    for (bool more = reader.next(count); more && count > 0; --count) {
        more = reader.next(index);
        if (more) {
            visit(table_->piece(index));
        }
    }
}

}  // namespace kavro
