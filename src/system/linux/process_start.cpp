// Process start and end on Linux: what the kernel left on the initial stack,
// and exit_group.
#include "system/linux/process_start.hpp"

#include "system/linux/linux_api.hpp"
#include "system/process.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {
constinit ProcessStart processStart{};
}  // namespace

const ProcessStart& linuxProcessStart() { return processStart; }

void captureProcessStart(const void* platformStart) {
    // [argc][argv...][nullptr][envp...][nullptr][auxv pairs...]
    const auto* stack = static_cast<const std::uintptr_t*>(platformStart);
    processStart.argumentCount = static_cast<long>(stack[0]);
    processStart.arguments = reinterpret_cast<const char* const*>(stack + 1);
    processStart.environment = processStart.arguments + processStart.argumentCount + 1;
}

bool commandLineWellFormed() {
    const ProcessStart& start = processStart;
    return start.argumentCount >= 0 && start.arguments[start.argumentCount] == nullptr;
}

[[noreturn]] void exitProcess(std::uint32_t status) {
    for (;;) {
        sysExitGroup(static_cast<int>(status));
    }
}

}  // namespace kavro::sys
