// Looks addresses up in a line table as a report does (reports/line_table.hpp),
// for test_lines.py to hold against addr2line. Reads the table from a file
// (the bytes of a binary's .kavro_lines section) and writes, for each address
// argument (hexadecimal), one line:
//   <address> <function> <start> <file>:<line>
// with "-" for a function or a place that the table does not give.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reports/line_table.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: line_lookup TABLE ADDRESS...\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    const kavro::LineTable table({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    if (table.empty()) {
        std::fprintf(stderr, "line_lookup: no line table in %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::uint64_t address = std::strtoull(argv[i], nullptr, 16);
        std::string line = argv[i];
        const auto function = table.functionContaining(address);
        line += function
                    ? " " + std::string(function->name) + " " + std::to_string(function->address)
                    : std::string(" - -");
        const auto place = table.placeOf(address);
        line += place ? " " + std::string(place->file) + ":" + std::to_string(place->line)
                      : std::string(" -");
        std::puts(line.c_str());
    }
    return 0;
}
