// Process start and end on NT: the loader hands the entry point the PEB,
// which is also at gs:[0x60], so nothing needs recording; RtlExitUserProcess
// ends the process.
#include "system/process.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

void captureProcessStart(const void*) {}

bool commandLineWellFormed() {
    // A counted UTF-16 string: whole units, inside its buffer.
    const UnicodeString& line = processParameters().commandLine;
    return line.length % 2 == 0 && line.length <= line.maximumLength &&
           (line.buffer != nullptr || line.length == 0);
}

[[noreturn]] void exitProcess(std::uint32_t status) {
    RtlExitUserProcess(static_cast<NtStatus>(status));
}

}  // namespace kavro::sys
