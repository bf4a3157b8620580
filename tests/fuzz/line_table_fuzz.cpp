// The line table reader over any bytes: the table read as a stack trace
// reads the running program's, on the fault report's stack, and the chains
// and unwind rules that a trace looks up, at addresses taken from the bytes
// themselves (the last 16 words), so that they often hit. Every piece of
// every name and file of a chain must lie inside the bytes, and every rule
// found must be one the walk knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "fault_report_stack.hpp"
#include "reports/line_table.hpp"

namespace {

void checkInside(const kavro::LineTable::Text& text, std::span<const std::byte> bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    text.forEachPiece([&](std::string_view piece) {
        if (!piece.empty() &&
            (piece.data() < begin || piece.data() + piece.size() > begin + bytes.size())) {
            std::abort();
        }
    });
}

void checkRule(const kavro::sys::UnwindRule& rule) {
    using Kind = kavro::sys::UnwindRule::Kind;
    for (const auto& saved : rule.registers) {
        if (saved.kind > Kind::saved) std::abort();
    }
    if (rule.base != kavro::sys::UnwindRule::Base::stackPointer &&
        rule.base != kavro::sys::UnwindRule::Base::framePointer) {
        std::abort();
    }
}

void lookUpAll(std::span<const std::byte> bytes) {
    const kavro::LineTable table(bytes);
    const std::size_t words = bytes.size() / 8 < 16 ? bytes.size() / 8 : 16;
    for (std::size_t i = 1; i <= words; ++i) {
        std::uint64_t address = 0;
        std::memcpy(&address, bytes.data() + bytes.size() - i * 8, sizeof address);
        for (const std::uint64_t at : {address, address + 1}) {
            kavro::sys::UnwindRule rule{};
            if (table.ruleAt(at, rule)) checkRule(rule);
            const auto chain = table.chainAt(at);
            if (!chain) continue;
            if (chain->length == 0 || chain->length > kavro::LineTable::kMaxChain) std::abort();
            for (std::size_t j = 0; j < chain->length; ++j) {
                checkInside(chain->calls[j].name, bytes);
                if (chain->calls[j].place) checkInside(chain->calls[j].place->file, bytes);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kavro::testing::FaultReportStack stack;
    if (!stack.started()) std::abort();
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    stack.run([bytes] { lookUpAll(bytes); });
    return 0;
}
