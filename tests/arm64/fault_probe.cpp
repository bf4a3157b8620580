// kavro_fault_probe CASE (Linux arm64): starts as kavro does, then fails as
// CASE says, so that the end-to-end tests see the reports of the aarch64
// signal context and of the frame records:
//
//   segmentation-fault   a write to address 0x10
//   illegal-instruction  udf, an instruction that is permanently undefined
//   unaligned-access     an exclusive load from a misaligned address, which
//                        faults whatever the alignment checking
//   stack-overflow       recursion without end
//   panic                an internal error
//
// A test program only: kavro has no such hook.
#include <cstdint>
#include <string_view>

#include "base/error_kind.hpp"
#include "base/panic.hpp"
#include "reports/report_error.hpp"
#include "system/faults.hpp"
#include "system/io_context.hpp"
#include "system/linux/process_start.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

// A function that takes its own frame address keeps a frame record of its
// own even where GCC would leave a leaf without one: the trace then shows
// its caller.
#define KEEP_FRAME_POINTER() asm volatile("" : : "r"(__builtin_frame_address(0)))

// Through a variable: the compiler rejects a constant address as out of bounds.
volatile std::uintptr_t lowAddress = 0x10;

__attribute__((noinline)) void writeToLowAddress() {
    KEEP_FRAME_POINTER();
    *reinterpret_cast<volatile int*>(lowAddress) = 1;
}

__attribute__((noinline)) void executeUndefinedInstruction() {
    KEEP_FRAME_POINTER();
    asm volatile("udf #0");
}

alignas(16) unsigned char exclusiveArea[32];

__attribute__((noinline)) void loadExclusiveMisaligned() {
    KEEP_FRAME_POINTER();
    std::uint64_t value;
    asm volatile("ldxr %0, [%1]" : "=r"(value) : "r"(exclusiveArea + 1) : "memory");
    exclusiveArea[0] = static_cast<unsigned char>(value);
}

// A depth never reached: the compiler must not see that the recursion never ends.
volatile int unreachableDepth = -1;

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
    KEEP_FRAME_POINTER();
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth == unreachableDepth) {
        return 0;
    }
    return recurseWithoutEnd(depth + 1) + frame[0];
}

void overflowTheStack() { (void)recurseWithoutEnd(0); }

__attribute__((noinline)) void panicOnPurpose() {
    KEEP_FRAME_POINTER();
    panic("the probe stops on purpose");
}

struct ProbeCase {
    std::string_view name;
    void (*fail)();
};

constexpr ProbeCase kCases[] = {
    {"segmentation-fault", writeToLowAddress},
    {"illegal-instruction", executeUndefinedInstruction},
    {"unaligned-access", loadExclusiveMisaligned},
    {"stack-overflow", overflowTheStack},
    {"panic", panicOnPurpose},
};

}  // namespace
}  // namespace kavro

extern "C" [[noreturn]] void processEntry(const void* platformStart) {
    using namespace kavro;
    sys::captureProcessStart(platformStart);
    sys::installFaultHandler();
    sys::prepareIoContext();
    const sys::ProcessStart& start = sys::linuxProcessStart();
    const std::string_view wanted =
        start.argumentCount == 2 ? std::string_view(start.arguments[1]) : std::string_view();
    for (const ProbeCase& probe : kCases) {
        if (probe.name == wanted) {
            probe.fail();
            reportError(ErrorKind::Unexpected, "the failure did not stop the probe: ");
            sys::exitProcess(4);
        }
    }
    reportError(ErrorKind::Unimplemented, "no such probe case: ");
    sys::exitProcess(2);
}
