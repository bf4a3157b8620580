// The line table reader over any bytes (see symbol_table_fuzz.hpp).
#include <cstddef>
#include <cstdint>

#include "reports/line_table.hpp"
#include "symbol_table_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kavro::fuzz::readAndLookUp<kavro::LineTable>(data, size);
}
