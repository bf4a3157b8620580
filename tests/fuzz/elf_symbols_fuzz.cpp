// The ELF symbol reader over any file, as a stack trace reads the running
// executable: on the fault report's stack, every lookup a report makes. A
// symbol found lies inside the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fault_report_stack.hpp"
#include "lookups.hpp"
#include "runtime/elf_symbols.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kavro::testing::FaultReportStack stack;
    if (!stack.started()) std::abort();
    const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
    stack.run([image] { kavro::fuzz::lookUpAll(kavro::ElfSymbolTable(image), image); });
    return 0;
}
