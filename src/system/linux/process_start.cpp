// Process start and end on Linux: what the kernel left on the initial stack,
// and exit_group.
#include "system/linux/process_start.hpp"

#include "system/linux/linux_api.hpp"
#include "system/process.hpp"

// Defined here, beside what sets it.
extern "C" {
constinit std::uintptr_t __stack_chk_guard = 0;  // NOLINT(bugprone-reserved-identifier)
}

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
    // The kernel puts AT_PAGESZ among the first pairs and AT_RANDOM a dozen
    // later, where the scan can end; a size that is no power of two would
    // be no page size.
    std::uintptr_t pageSize = 0;
    const std::byte* randomBytes = nullptr;
    for (const auto* pair = reinterpret_cast<const std::uintptr_t*>(environmentEnd + 1);
         pair[0] != kAuxEnd; pair += 2) {
        if (pair[0] == kAuxPageSize) {
            pageSize = pair[1];
        } else if (pair[0] == kAuxRandom) {
            randomBytes = reinterpret_cast<const std::byte*>(pair[1]);
            if (pageSize != 0) {
                break;
            }
        }
    }
    processStart.pageSize = (pageSize & (pageSize - 1)) == 0 ? pageSize : 0;
    processStart.randomBytes = randomBytes;
}

void setStackGuard() {
    // glibc's choice too: the guard's first byte in memory is zero, so that
    // a string copy that runs over a buffer cannot write it back as it was.
    std::uintptr_t guard = 0;
    if (processStart.randomBytes != nullptr) {
        __builtin_memcpy(&guard, processStart.randomBytes, sizeof guard);
    }
    __stack_chk_guard = guard & ~std::uintptr_t{0xff};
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
