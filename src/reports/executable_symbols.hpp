// Function names and source lines for addresses of the running program. From
// the line table in the image itself where the build put one (no file, no
// /proc); else names alone from the symbol table of its own executable file:
// the .symtab of an ELF file, or the COFF symbol table of a PE file,
// whichever the file is, which then stays mapped while the object lives.
// Nothing is allocated, so a fault handler may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "reports/elf_symbols.hpp"
#include "reports/line_table.hpp"
#include "reports/pe_symbols.hpp"
#include "system/executable_image.hpp"

namespace kavro {

class ExecutableSymbols {
public:
    struct Function {
        std::string_view name;  // as the symbol table spells it (mangled)
        std::uintptr_t start;   // where it starts in this run
    };

    // Finds the image's line table, else maps the executable; works out
    // where it was loaded.
    ExecutableSymbols();
    ~ExecutableSymbols();
    ExecutableSymbols(const ExecutableSymbols&) = delete;
    ExecutableSymbols& operator=(const ExecutableSymbols&) = delete;

    // The function holding `address`, an address of this run.
    std::optional<Function> functionAt(std::uintptr_t address) const;
    // The source line of the instruction at `address`; only from a line table.
    std::optional<LineTable::Place> placeAt(std::uintptr_t address) const;

private:
    // Where the linker placed a function, whichever table names it.
    struct LinkedFunction {
        std::string_view name;
        std::uint64_t address;
    };
    std::optional<LinkedFunction> functionContaining(std::uint64_t address) const;
    std::optional<LinkedFunction> functionNamed(std::string_view name) const;
    // Sets loadBias_ from the anchor function, if the tables at hand name it.
    bool findLoadBias();
    // `query` asked of whichever table the file has.
    template <typename Query>
    std::optional<LinkedFunction> lookUp(Query query) const;
    template <typename Symbol>
    static std::optional<LinkedFunction> linked(const std::optional<Symbol>& symbol);

    LineTable lines_;
    sys::MappedImage image_{nullptr, 0};
    // Without a line table, one of the two is read from the file; the other stays empty.
    ElfSymbolTable elfTable_;
    PeSymbolTable peTable_;
    // This run's address minus the linker's: 0 for a fixed-address binary,
    // the load address for a position-independent one.
    std::uintptr_t loadBias_ = 0;
};

}  // namespace kavro
