// The function symbols of an ELF64 file's .symtab, read in place from the
// file's bytes: nothing is copied or allocated, so a fault handler may use
// it. Every offset and index is checked against the bytes at hand; a file
// that is cut short or malformed gives an empty table or skipped entries,
// never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavro {

class ElfSymbolTable {
public:
    struct Symbol {
        std::string_view name;
        std::uint64_t address;  // where the linker placed it
        std::uint64_t size;
    };

    constexpr ElfSymbolTable() = default;
    // The table of a little-endian ELF64 image; empty when there is none.
    explicit ElfSymbolTable(std::span<const std::byte> image);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    // The defined function whose [address, address + size) holds `address`.
    std::optional<Symbol> functionContaining(std::uint64_t address) const;
    // The defined function of that exact name.
    std::optional<Symbol> functionNamed(std::string_view name) const;

private:
    // Entry `index` when it is a defined function with a readable name.
    std::optional<Symbol> functionAt(std::size_t index) const;

    const std::byte* entries_ = nullptr;
    std::size_t count_ = 0;
    std::span<const std::byte> names_;  // the linked string table
};

}  // namespace kavro
