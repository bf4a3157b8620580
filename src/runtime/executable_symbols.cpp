#include "runtime/executable_symbols.hpp"

// A function whose run-time address the code can take and whose link-time
// address the symbol table gives: the difference is the load bias. This
// works the same for the fixed-address binary and the position-independent
// test programs, and asks the system nothing.
extern "C" __attribute__((noinline, used)) void kavro_load_bias_anchor() {
    asm volatile("");  // a body of its own, so it is never merged with another
}

namespace kavro {

ExecutableSymbols::ExecutableSymbols()
    : image_(sys::mapExecutableImage()), table_({image_.bytes, image_.size}) {
    const std::optional<ElfSymbolTable::Symbol> anchor =
        table_.functionNamed("kavro_load_bias_anchor");
    if (!anchor) {
        table_ = ElfSymbolTable();  // names at an unknown offset would mislead
        return;
    }
    loadBias_ = reinterpret_cast<std::uintptr_t>(&kavro_load_bias_anchor) - anchor->address;
}

ExecutableSymbols::~ExecutableSymbols() { sys::unmapExecutableImage(image_); }

std::optional<ExecutableSymbols::Function> ExecutableSymbols::functionAt(
    std::uintptr_t address) const {
    const std::optional<ElfSymbolTable::Symbol> symbol =
        table_.functionContaining(address - loadBias_);
    if (!symbol) {
        return std::nullopt;
    }
    return Function{symbol->name, static_cast<std::uintptr_t>(symbol->address + loadBias_)};
}

}  // namespace kavro
