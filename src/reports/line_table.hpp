// The line table that the build places in the image itself
// (tools/line_table.py, which also describes its layout): function starts,
// names and source lines of the program's own code. A report reads it in
// place, with no file, no mapping and no /proc. Every offset is checked
// against the table's bytes, and each lookup reads a bounded part of them,
// so a damaged table gives no answer rather than a read outside it. Nothing
// is allocated: a fault handler uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavro {

class LineTable {
public:
    struct Function {
        std::string_view name;  // as the symbol table spells it (mangled)
        std::uint64_t address;  // where the linker placed it
    };
    struct Place {
        std::string_view file;  // as the build records it (src/time/duration.cpp)
        std::uint32_t line;
    };

    constexpr LineTable() = default;
    // A table in the layout above; empty when `table` is not one.
    explicit LineTable(std::span<const std::byte> table);
    // The running program's own table; empty in a program built without one.
    static LineTable ofImage();

    bool empty() const { return functions_ == 0; }

    // The function whose [address, address + size) holds `address`.
    std::optional<Function> functionContaining(std::uint64_t address) const;
    // The function of that exact name.
    std::optional<Function> functionNamed(std::string_view name) const;
    // The source line of the instruction at `address`.
    std::optional<Place> placeOf(std::uint64_t address) const;

private:
    struct Entry {
        std::uint64_t start;
        std::uint64_t size;
        std::uint32_t name;
        std::uint32_t firstRow;
    };
    Entry entry(std::size_t index) const;
    // The index of the function holding `address`, or functions_ for none.
    std::size_t indexContaining(std::uint64_t address) const;
    // The NUL-terminated text at `offset`; empty when it runs out.
    std::string_view text(std::uint64_t offset) const;

    const std::byte* entries_ = nullptr;
    std::size_t functions_ = 0;
    const std::byte* files_ = nullptr;
    std::size_t fileCount_ = 0;
    std::span<const std::byte> rows_;
    std::span<const std::byte> text_;
    std::uint64_t base_ = 0;
};

}  // namespace kavro
