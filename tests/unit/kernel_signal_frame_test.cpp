// The walk by unwind rules where a signal handler returns into the kernel's
// own signal return (riscv64's vDSO trampoline), which no table describes:
// there the processor's header knows the kernel's signal frame. Built for
// riscv64 too (tests/cross_unit), where that is the only way across a
// fault handler's frames; on the processors with a restorer of the
// program's own, the table holds the signal frame's rule, and a return
// address without one ends the walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "line_table_builder.hpp"
#include "reports/line_table.hpp"
#include "reports/stack_trace.hpp"
#include "system/linux/rule_walk.hpp"
#include "system/linux/signal_frames.hpp"
#include "trace_frames.hpp"

namespace kavro {
namespace {

using testing::Frames;
using testing::framesOf;

// The kernel's struct rt_sigframe on riscv64, as words: a siginfo (128
// bytes), then the ucontext, whose uc_mcontext (at 176 in it) holds pc and
// then x1 to x31.
constexpr std::size_t kContextWord = (128 + 176) / 8;
constexpr std::size_t kProgramCounterWord = kContextWord;
constexpr std::size_t kReturnAddressWord = kContextWord + 1;  // x1, ra
constexpr std::size_t kStackPointerWord = kContextWord + 2;   // x2, sp
constexpr std::size_t kFramePointerWord = kContextWord + 8;   // x8, s0
constexpr std::size_t kFrameWords = (128 + 176 + 8 * 32) / 8 + 8;

// The fault handler, a leaf of testing::ruleTable() at 0x1004, returns to
// the trampoline from its link register, with the stack pointer at the
// kernel's frame. The signal interrupted `framed` where its stack pointer
// or its frame pointer gives its caller, or `leaf` with its return address
// in the link register: each reads its own of the frame's registers, and the
// walk goes on to the outermost frame (0x1045).
TEST(RuleWalk, CrossesTheKernelsSignalFrameAtItsTrampoline) {
    const testing::LineTableBuilder made = testing::ruleTable();
    const LineTable table(made.bytes);
    // `li a7, 139` (rt_sigreturn), `ecall`: the trampoline's code, which
    // riscv64 recognises a handler's return address by.
    alignas(8) static const std::uint32_t trampoline[2] = {0x08b00893, 0x00000073};
    const auto trampolineAddress = reinterpret_cast<std::uintptr_t>(trampoline);
    const struct {
        const char* name;
        std::uintptr_t instruction;
        std::uintptr_t returnAddress;  // in the link register
    } cases[] = {{"framed, at its first instruction", 0x1010, 0},
                 {"framed, after its frame pointer is set", 0x1018, 0},
                 {"leaf", 0x1004, 0x1045}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The interrupted stack: framed's return address at the stack
        // pointer (word 0), and again above its frame record at word 4 (fp).
        alignas(16) std::uintptr_t interrupted[8] = {0x1045, 0, 0, 0, 0, 0x1045};
        alignas(16) std::uintptr_t frame[kFrameWords] = {};
        frame[kProgramCounterWord] = c.instruction;
        frame[kReturnAddressWord] = c.returnAddress;
        frame[kStackPointerWord] = reinterpret_cast<std::uintptr_t>(&interrupted[0]);
        frame[kFramePointerWord] = reinterpret_cast<std::uintptr_t>(&interrupted[4]);
        const linux_abi::SignalContext context{};
        const sys::HandledSignal handled(context, trampolineAddress);
        const auto low = reinterpret_cast<std::uintptr_t>(&frame[0]);
        StackTrace trace;
        sys::walkRules(table, {0x1004, low, 0, trampolineAddress}, sys::WalkFrom::fault, 0,
                       {low, low + sizeof frame}, trace);
        if constexpr (linux_abi::kHasSignalRestorer) {
            EXPECT_EQ(framesOf(trace),
                      (Frames{{trampolineAddress, StackTrace::Frame::returnAddress}}));
        } else {
            EXPECT_EQ(framesOf(trace), (Frames{{trampolineAddress, StackTrace::Frame::signalReturn},
                                               {c.instruction, StackTrace::Frame::instruction},
                                               {0x1045, StackTrace::Frame::returnAddress}}));
        }
    }
}

}  // namespace
}  // namespace kavro
