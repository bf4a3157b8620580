// Process start and end on NT: the loader hands the entry point the PEB,
// which is also at gs:[0x60], so nothing needs recording; RtlExitUserProcess
// ends the process.
#include "system/process.hpp"
#include "system/nt/nt_api.hpp"

// Defined here, beside what sets it.
extern "C" {
constinit std::uintptr_t __stack_chk_guard = 0;  // NOLINT(bugprone-reserved-identifier)
}

namespace kavro::sys {

using namespace nt_abi;

void captureProcessStart(const void*) {}

void setStackGuard() {
    // The native interface hands out no random bytes without one DLL more
    // (bcrypt's BCryptGenRandom), and the loader's own per-image cookie
    // wants a load-configuration directory, which MinGW's linker does not
    // write. So, as the Windows C runtimes seed their cookie where the
    // loader did not: the precise time, the processor's time-stamp counter,
    // the process and thread ids and the stack's address (which the system
    // places at random), each bit of the guard made to depend on all of
    // them.
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    const std::uint64_t stackAddress = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uint64_t mix = static_cast<std::uint64_t>(RtlGetSystemTimePrecise()) ^
                        ((std::uint64_t{high} << 32) | low) ^ (readTebWord(kTebProcessId) << 32) ^
                        readTebWord(kTebThreadId) ^ (stackAddress << 16);
    // SplitMix64's finaliser.
    mix = (mix ^ (mix >> 30)) * 0xbf58476d1ce4e5b9;
    mix = (mix ^ (mix >> 27)) * 0x94d049bb133111eb;
    mix ^= mix >> 31;
    // Its first byte in memory is zero, so that a string copy that runs over
    // a buffer cannot write it back as it was.
    __stack_chk_guard = mix & ~std::uint64_t{0xff};
}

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
