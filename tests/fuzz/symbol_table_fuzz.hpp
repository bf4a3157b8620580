// The fuzz target of a symbol table reader: the table read from any file,
// as a stack trace reads the running executable, on the fault report's
// stack, and the lookups that a trace makes: the load-bias anchor by name,
// then functions by address (addresses taken from the file itself, so that
// they often hit). A name found must lie inside the file's bytes.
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
