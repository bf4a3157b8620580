// The lookups that a stack trace makes of a symbol table, for the fuzz
// targets of both readers: the load-bias anchor by name, then functions by
// address (addresses taken from the file itself, so that they often hit).
// A name found must lie inside the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kavro::fuzz {

template <typename Symbol>
void checkInside(const std::optional<Symbol>& symbol, std::span<const std::byte> image) {
    if (!symbol) return;
    const auto* begin = reinterpret_cast<const char*>(image.data());
    const std::string_view name = symbol->name;
    if (name.data() < begin || name.data() + name.size() > begin + image.size()) std::abort();
}

template <typename Table>
void lookUpAll(const Table& table, std::span<const std::byte> image) {
    checkInside(table.functionNamed("kavro_load_bias_anchor"), image);
    // Each 8-byte word of the file's tail, at most 16 of them, as an address.
    const std::size_t words = image.size() / 8 < 16 ? image.size() / 8 : 16;
    for (std::size_t i = 1; i <= words; ++i) {
        std::uint64_t address = 0;
        std::memcpy(&address, image.data() + image.size() - i * 8, sizeof address);
        checkInside(table.functionContaining(address), image);
        checkInside(table.functionContaining(address + 1), image);
    }
}

}  // namespace kavro::fuzz
