// The fuzz target of a symbol table reader (ELF, PE, or the line table): the
// table read from any bytes, as a stack trace reads the running program, on
// the fault report's stack, and the lookups that a trace makes: the
// load-bias anchor by name, then functions (and, in a line table, source
// lines) by address (addresses taken from the bytes themselves, so that
// they often hit). A name or file found must lie inside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "fault_report_stack.hpp"

namespace kavro::fuzz {

template <typename Symbol>
void checkInside(const std::optional<Symbol>& symbol, std::span<const std::byte> image) {
    if (!symbol) return;
    const auto* begin = reinterpret_cast<const char*>(image.data());
    const std::string_view name = symbol->name;
    if (name.data() < begin || name.data() + name.size() > begin + image.size()) std::abort();
}

// A line table's place: its file name too lies inside the bytes.
template <typename Place>
void checkFileInside(const std::optional<Place>& place, std::span<const std::byte> image) {
    if (!place) return;
    struct Named {
        std::string_view name;
    };
    checkInside(std::optional<Named>(Named{place->file}), image);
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
        if constexpr (requires { table.placeOf(address); }) {
            checkFileInside(table.placeOf(address), image);
            checkFileInside(table.placeOf(address + 1), image);
        }
    }
}

// The body of LLVMFuzzerTestOneInput for the reader `Table`.
template <typename Table>
int readAndLookUp(const std::uint8_t* data, std::size_t size) {
    static testing::FaultReportStack stack;
    if (!stack.started()) std::abort();
    const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
    stack.run([image] { lookUpAll(Table(image), image); });
    return 0;
}

}  // namespace kavro::fuzz
