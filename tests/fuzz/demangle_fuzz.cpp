// The demangler over any text, as a stack trace gives it a symbol's name: on
// the fault report's stack, into the report's buffer. The result is the
// symbol itself or a text inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fault_report_stack.hpp"
#include "reports/demangle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kavro::testing::FaultReportStack stack;
    if (!stack.started()) std::abort();
    const std::string_view symbol(reinterpret_cast<const char*>(data), size);
    stack.run([symbol] {
        char buffer[1024];
        const std::string_view readable = kavro::demangle(symbol, buffer);
        const bool inBuffer = readable.data() >= buffer &&
                              readable.data() + readable.size() <= buffer + sizeof buffer;
        if (readable != symbol && !inBuffer) std::abort();
    });
    return 0;
}
