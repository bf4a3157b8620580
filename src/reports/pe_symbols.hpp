// The function symbols of a PE image's COFF symbol table (which MinGW's
// linker keeps at the end of the file, outside every section), read in place
// from the file's bytes: nothing is copied or allocated, so a fault handler
// may use it. COFF symbols carry no size: a function runs to the next
// function or to the end of its section. Every offset and index is checked
// against the bytes at hand; a file that is cut short or malformed gives an
// empty table or skipped entries, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavro {

class PeSymbolTable {
public:
    struct Symbol {
        std::string_view name;
        std::uint64_t address;  // where the linker placed it: image base + section + value
        std::uint64_t size;     // to the next function or the end of the section
    };

    constexpr PeSymbolTable() = default;
    // The table of a PE32 or PE32+ image; empty when there is none.
    explicit PeSymbolTable(std::span<const std::byte> image);

    bool empty() const { return count_ == 0; }
    // Entries of the table, auxiliary records included.
    std::size_t size() const { return count_; }

    // The function whose extent holds `address`.
    std::optional<Symbol> functionContaining(std::uint64_t address) const;
    // The function of that exact name.
    std::optional<Symbol> functionNamed(std::string_view name) const;

private:
    struct Function {
        std::string_view name;
        std::uint64_t address;
        std::uint64_t sectionEnd;
    };

    // Entry `index` when it is a function in an executable section with a
    // readable name.
    std::optional<Function> functionAt(std::size_t index) const;
    // The entry after `index`, past its auxiliary records.
    std::size_t nextEntry(std::size_t index) const;
    // `function` with its size: up to the next function's start.
    Symbol withExtent(const Function& function) const;

    const std::byte* entries_ = nullptr;
    std::size_t count_ = 0;
    std::span<const std::byte> names_;     // the string table, its size word first
    const std::byte* sections_ = nullptr;  // the section headers
    std::size_t sectionCount_ = 0;
    std::uint64_t imageBase_ = 0;
};

}  // namespace kavro
