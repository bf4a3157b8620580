// kavro_fault_probe CASE (Linux arm64 and riscv64): starts as kavro does,
// then fails as CASE says, so that the end-to-end tests see the reports of
// the processor's signal context and of the frame records:
//
//   segmentation-fault   a write to address 0x10
//   illegal-instruction  an instruction that is permanently undefined (udf;
//                        unimp)
//   unaligned-access     an exclusive load (ldxr; lr.d) from a misaligned
//                        address, which faults whatever the alignment
//                        checking, and where the kernel or the firmware
//                        emulates misaligned loads and stores
//   misaligned-load      a plain load and store at a misaligned address,
//                        which the processor or the kernel completes: no
//                        fault, so the probe ends with status 4
//   stack-overflow       recursion without end
//   large-frame          a frame of 2 MiB touched at its lowest byte first: with
//                        a stack that may not grow that far, a fault 1 to 2 MiB
//                        below the stack
//   panic                an internal error
//   stack-smashing       a buffer in a guarded frame overrun up to the guard
//   null-call            a call through a null function pointer
//   unmapped-call        a call to unmapped memory (kUnmappedAddress)
//   data-call            a call into the program's writable data
//   constant-call        a call into the program's constants
//   vtable-call          a virtual call through an overwritten vtable pointer
//   wild-return          a return through an overwritten return address
//
// A test program only: kavro has no such hook.
#include <cstdint>
#include <string_view>

#include "base/error_kind.hpp"
#include "process_start.hpp"
#include "reports/report_error.hpp"
#include "support/probe_failures.hpp"
#include "support/wild_calls.hpp"
#include "system/faults.hpp"
#include "system/io_context.hpp"
#include "system/linux/process_start.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

__attribute__((noinline)) void executeUndefinedInstruction() {
    KEEP_FRAME_POINTER();
#if defined(__aarch64__) || defined(__arm__)
    asm volatile("udf #0");
#else
    asm volatile("unimp");
#endif
}

alignas(16) unsigned char exclusiveArea[32];

__attribute__((noinline)) void loadExclusiveMisaligned() {
    KEEP_FRAME_POINTER();
    std::uintptr_t value;
#if defined(__aarch64__)
    asm volatile("ldxr %0, [%1]" : "=r"(value) : "r"(exclusiveArea + 1) : "memory");
#elif defined(__arm__)
    asm volatile("ldrex %0, [%1]" : "=r"(value) : "r"(exclusiveArea + 1) : "memory");
#else
    asm volatile("lr.d %0, (%1)" : "=r"(value) : "r"(exclusiveArea + 1) : "memory");
#endif
    exclusiveArea[0] = static_cast<unsigned char>(value);
}

__attribute__((noinline)) void loadAndStoreMisaligned() {
    KEEP_FRAME_POINTER();
    std::uint64_t value;
#if defined(__aarch64__)
    asm volatile("ldr %0, [%1]\n\tstr %0, [%1]" : "=&r"(value) : "r"(exclusiveArea + 1) : "memory");
#elif defined(__arm__)
    // A pair of words: ARMv7 does a misaligned ldr itself, not an ldrd.
    asm volatile("ldrd %Q0, %R0, [%1]\n\tstrd %Q0, %R0, [%1]"
                 : "=&r"(value)
                 : "r"(exclusiveArea + 1)
                 : "memory");
#else
    asm volatile("ld %0, 0(%1)\n\tsd %0, 0(%1)" : "=&r"(value) : "r"(exclusiveArea + 1) : "memory");
#endif
}

// The frame's lowest byte lies below the frame record, and is touched first.
constexpr std::size_t kLargeFrameBytes = 2 * 1024 * 1024;

// Through a variable: with a constant index the compiler keeps only the
// bytes touched.
volatile std::size_t lowestByte = 0;

__attribute__((noinline)) void touchALargeFrame() {
    KEEP_FRAME_POINTER();
    volatile char frame[kLargeFrameBytes];
    frame[lowestByte] = 1;
    frame[kLargeFrameBytes - 1] = frame[lowestByte];
}

constexpr ProbeCase<std::string_view> kCases[] = {
    {"segmentation-fault", writeToLowAddress},
    {"illegal-instruction", executeUndefinedInstruction},
    {"unaligned-access", loadExclusiveMisaligned},
    {"misaligned-load", loadAndStoreMisaligned},
    {"stack-overflow", overflowTheStack},
    {"large-frame", touchALargeFrame},
    {"panic", panicOnPurpose},
    {"stack-smashing", probes::overrunAStackBuffer},
    {"null-call", callThroughNull},
    {"unmapped-call", callIntoUnmappedMemory},
    {"data-call", callIntoWritableData},
    {"constant-call", callIntoConstants},
    {"vtable-call", callThroughAnOverwrittenVtable},
    {"wild-return", returnThroughAnOverwrittenAddress},
};

}  // namespace
}  // namespace kavro

extern "C" [[noreturn]] void processEntry(const void* platformStart) {
    using namespace kavro;
    startProcess(platformStart);
    const sys::ProcessStart& start = sys::linuxProcessStart();
    const std::string_view wanted =
        start.argumentCount == 2 ? std::string_view(start.arguments[1]) : std::string_view();
    runProbeCase<std::string_view>(kCases, wanted);
}
