#include "reports/executable_symbols.hpp"

// A function whose run-time address the code can take and whose link-time
// address the symbol table gives: the difference is the load bias. This
// works the same for the fixed-address binary, the position-independent
// test programs and a relocated PE image, and asks the system nothing.
extern "C" __attribute__((noinline, used)) void kavro_load_bias_anchor() {
    asm volatile("");  // a body of its own, so it is never merged with another
}

namespace kavro {

template <typename Symbol>
std::optional<ExecutableSymbols::LinkedFunction> ExecutableSymbols::linked(
    const std::optional<Symbol>& symbol) {
    if (!symbol) {
        return std::nullopt;
    }
    return LinkedFunction{symbol->name, symbol->address};
}

ExecutableSymbols::ExecutableSymbols() : lines_(LineTable::ofImage()) {
    if (findLoadBias()) {
        return;
    }
    lines_ = LineTable();  // names at an unknown offset would mislead
    image_ = sys::mapExecutableImage();
    elfTable_ = ElfSymbolTable({image_.bytes, image_.size});
    peTable_ = PeSymbolTable({image_.bytes, image_.size});
    if (!findLoadBias()) {
        elfTable_ = ElfSymbolTable();
        peTable_ = PeSymbolTable();
    }
}

bool ExecutableSymbols::findLoadBias() {
    const std::optional<LinkedFunction> anchor = functionNamed("kavro_load_bias_anchor");
    if (!anchor) {
        return false;
    }
    loadBias_ = reinterpret_cast<std::uintptr_t>(&kavro_load_bias_anchor) - anchor->address;
    return true;
}

ExecutableSymbols::~ExecutableSymbols() { sys::unmapExecutableImage(image_); }

template <typename Query>
std::optional<ExecutableSymbols::LinkedFunction> ExecutableSymbols::lookUp(Query query) const {
    if (!lines_.empty()) {
        return linked(query(lines_));
    }
    if (!elfTable_.empty()) {
        return linked(query(elfTable_));
    }
    return linked(query(peTable_));
}

std::optional<ExecutableSymbols::LinkedFunction> ExecutableSymbols::functionContaining(
    std::uint64_t address) const {
    return lookUp([address](const auto& table) { return table.functionContaining(address); });
}

std::optional<ExecutableSymbols::LinkedFunction> ExecutableSymbols::functionNamed(
    std::string_view name) const {
    return lookUp([name](const auto& table) { return table.functionNamed(name); });
}

std::optional<ExecutableSymbols::Function> ExecutableSymbols::functionAt(
    std::uintptr_t address) const {
    const std::optional<LinkedFunction> function = functionContaining(address - loadBias_);
    if (!function) {
        return std::nullopt;
    }
    return Function{function->name, static_cast<std::uintptr_t>(function->address + loadBias_)};
}

std::optional<LineTable::Place> ExecutableSymbols::placeAt(std::uintptr_t address) const {
    return lines_.placeOf(address - loadBias_);
}

}  // namespace kavro
