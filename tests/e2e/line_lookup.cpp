// Looks addresses up in a line table as a report does (reports/line_table.hpp),
// for test_lines.py to hold against binutils. Reads the table from a file
// (the bytes of a binary's .kavro_lines section) and writes, for each address
// argument (hexadecimal), one line of tab-separated fields:
//   <address> <function start> <name> <file>:<line> <name> <file>:<line> ...
// the chain innermost first, the out-of-line function last; "-" for a start
// or a place that the table does not give. With --rules first, each line is
// instead the address and its unwind rule:
//   <address> <CFA> pc=<r> sp=<r> fp=<r> lr=<r>[ signal]
// the CFA "sp+<offset>" or "fp+<offset>", each register "u" (undefined),
// "s" (unchanged), "cfa" or "c<offset from the CFA>"; "-" for no rule.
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

namespace {

std::string ruleText(const kavro::LineTable& table, std::uint64_t address) {
    kavro::sys::UnwindRule rule{};
    if (!table.ruleAt(address, rule)) {
        return "-";
    }
    const auto text = [](const kavro::sys::UnwindRule::Register& r) -> std::string {
        switch (r.kind) {
            case kavro::sys::UnwindRule::Kind::undefined: return "u";
            case kavro::sys::UnwindRule::Kind::unchanged: return "s";
            case kavro::sys::UnwindRule::Kind::frameAddress: return "cfa";
            case kavro::sys::UnwindRule::Kind::saved: return "c" + std::to_string(r.offset);
        }
        return "?";
    };
    return std::string(rule.base == kavro::sys::UnwindRule::Base::stackPointer ? "sp" : "fp") +
           (rule.offset < 0 ? "" : "+") + std::to_string(rule.offset) +
           " pc=" + text(rule.registers[kavro::sys::UnwindRule::programCounter]) +
           " sp=" + text(rule.registers[kavro::sys::UnwindRule::stackPointer]) +
           " fp=" + text(rule.registers[kavro::sys::UnwindRule::framePointer]) +
           " lr=" + text(rule.registers[kavro::sys::UnwindRule::linkRegister]) +
           (rule.signalFrame ? " signal" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const bool rules = argc > 1 && std::string(argv[1]) == "--rules";
    if (rules) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: line_lookup [--rules] TABLE ADDRESS...\n");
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
        if (rules) {
            std::puts((line + "\t" + ruleText(table, address)).c_str());
            continue;
        }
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
