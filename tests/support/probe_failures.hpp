// The failures that every fault probe (tests/nt, tests/arm64) makes the same
// way, whatever the processor or system: a write to a low address, recursion
// without end, a panic. Each keeps a frame of its own, so that a trace shows
// it and its caller. Included by one source per probe; the names stay those
// the tests expect (kavro::(anonymous namespace)::...).
#pragma once

#include <cstdint>
#include <span>

#include "base/error_kind.hpp"
#include "base/panic.hpp"
#include "reports/report_error.hpp"
#include "support/stack_overrun.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

// A function that takes its own frame address keeps a frame of its own even
// where GCC would leave a leaf without one: the trace then shows its caller.
#define KEEP_FRAME_POINTER() asm volatile("" : : "r"(__builtin_frame_address(0)))

// Through a variable: the compiler rejects a constant address as out of bounds.
volatile std::uintptr_t lowAddress = 0x10;

__attribute__((noinline)) void writeToLowAddress() {
    KEEP_FRAME_POINTER();
    *reinterpret_cast<volatile int*>(lowAddress) = 1;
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

__attribute__((noinline)) void panicOnPurpose() {
    KEEP_FRAME_POINTER();
    panic("the probe stops on purpose");
}

void overflowTheStack() { (void)recurseWithoutEnd(0); }

// A probe's case: its name on the command line and the failure it makes.
template <typename Text>
struct ProbeCase {
    Text name;
    void (*fail)();
};

// Makes the failure that `wanted` names. A failure that did not stop the
// probe ends it with status 4, an unknown name with status 2, each after an
// error line.
template <typename Text>
[[noreturn]] void runProbeCase(std::span<const ProbeCase<Text>> cases, Text wanted) {
    for (const ProbeCase<Text>& probe : cases) {
        if (probe.name == wanted) {
            probe.fail();
            reportError(ErrorKind::Unexpected, "the failure did not stop the probe: ");
            sys::exitProcess(4);
        }
    }
    reportError(ErrorKind::Unimplemented, "no such probe case: ");
    sys::exitProcess(2);
}

}  // namespace
}  // namespace kavro
