// The PE symbol reader over any file (see symbol_table_fuzz.hpp).
#include <cstddef>
#include <cstdint>

#include "reports/pe_symbols.hpp"
#include "symbol_table_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kavro::fuzz::readAndLookUp<kavro::PeSymbolTable>(data, size);
}
