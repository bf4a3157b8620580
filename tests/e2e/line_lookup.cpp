// Looks addresses up in a line table as a report does (reports/line_table.hpp),
// for test_lines.py to hold against binutils. Reads the table from a file
// (the bytes of a binary's .kavro_lines section) and writes, for each address
// argument (hexadecimal), one line of tab-separated fields:
//   <address> <function start> <name> <file>:<line> <name> <file>:<line> ...
// the chain innermost first, the out-of-line function last; "-" for a start
// or a place that the table does not give.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../unit/line_table_builder.hpp"
#include "reports/line_table.hpp"

using kavro::testing::spelled;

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
        const auto chain = table.chainAt(address);
        if (!chain) {
            line += "\t-";
        } else {
            char start[32];
            std::snprintf(start, sizeof start, "%" PRIx64, std::uint64_t{chain->functionStart});
            line += std::string("\t") + start;
            for (std::size_t j = 0; j < chain->length; ++j) {
                const kavro::LineTable::Call& call = chain->calls[j];
                line += "\t" + spelled(call.name) + "\t";
                line += call.place
                            ? spelled(call.place->file) + ":" + std::to_string(call.place->line)
                            : std::string("-");
            }
        }
        std::puts(line.c_str());
    }
    return 0;
}
