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
    // [argc][argv...][nullptr][envp...][nullptr][auxv pairs...][AT_NULL, 0]
    const auto* stack = static_cast<const std::uintptr_t*>(platformStart);
    processStart.argumentCount = static_cast<long>(stack[0]);
    processStart.arguments = reinterpret_cast<const char* const*>(stack + 1);
    processStart.environment = processStart.arguments + processStart.argumentCount + 1;
    const char* const* environmentEnd = processStart.environment;
    while (*environmentEnd != nullptr) {
        ++environmentEnd;
    }
    processStart.environmentEnd = environmentEnd;
    // The kernel puts AT_PAGESZ among the first pairs; a size that is no
    // power of two would be no page size.
    for (const auto* pair = reinterpret_cast<const std::uintptr_t*>(environmentEnd + 1);
         pair[0] != kAuxEnd; pair += 2) {
        if (pair[0] == kAuxPageSize) {
            const std::uintptr_t size = pair[1];
            processStart.pageSize = (size & (size - 1)) == 0 ? size : 0;
            break;
        }
    }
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
