// Linux's stack walk. In a program built with its line table, it follows
// the build's unwind rules (system/faults.hpp, tools/line_table.py), which
// are right at every instruction: in a prologue, an epilogue, a function
// that sets up no frame, and across a signal frame, whose rule the
// restorer's call-frame information gives. A program without a table (the
// unit tests, a sanitizer build) follows the frame-pointer chain.
//
// One frame without a rule has a way up: the first of a fault. A call
// through a null, freed or damaged function pointer, or a damaged vtable,
// faults at its target, outside every function (or in the image's data or
// padding). There the registers are the ones the call left, so the walk
// takes the call's state (linux_api's callStateRule: on x86-64 the return
// address at the stack pointer and the caller's stack pointer 8 above, on
// arm64, riscv64 and arm the return address in the link register and the
// stack pointer unchanged), and goes on only where that return address is
// the program's own, one with a rule: otherwise the trace ends after frame
// #0. (On arm a return to a wild address leaves the link register at an
// address of the returning function's own: that frame, too, goes on only
// to a return address of the program's.)
// gdb and libunwind meet a pc in no known function the same way.
//
// Any other frame without a rule ends the walk; it does not take the call's
// state nor fall back to the frame pointers. Every function of the program
// has rules (the table tool checks them against the compiler's at every
// instruction), so a later frame without one is a return address outside
// the program: a damaged stack. Its stack pointer and link register are
// then guesses of the walk, not a call's state, and code built without
// frame pointers keeps anything in that register: a chain followed from
// there would print callers that are not. A shorter trace whose every frame
// is right is worth more to the reader than a longer one that may lie.
#include "system/linux/frame_pointer_walk.hpp"
#include "system/linux/linux_api.hpp"
#include "system/linux/rule_walk.hpp"
#include "system/linux/signal_frames.hpp"

namespace kavro::sys {

namespace {

// Reads other functions' frames on purpose: no sanitizer is to watch that.
// The word at `address` (a stack slot, as wide as a pointer), only when all
// of it lies in `stack`.
constexpr std::uintptr_t kSlotBytes = sizeof(std::uintptr_t);

__attribute__((no_sanitize("address", "undefined"))) bool readWord(std::uintptr_t address,
                                                                   const AddressRange& stack,
                                                                   std::uintptr_t& value) {
    if (address % kSlotBytes != 0 || address < stack.low || address >= stack.high ||
        stack.high - address < kSlotBytes) {
        return false;
    }
    value = *reinterpret_cast<const std::uintptr_t*>(address);
    return true;
}

// A register saved below the frame's stack pointer has been restored
// already: an epilogue popped it, which GCC's call-frame information for
// x86-64 does not mark (its slot still holds the value, below the stack).
// That holds for the saved registers, not for the return address, which
// stays above the stack pointer until the return.
bool recover(const UnwindRule::Register& rule, std::uintptr_t frameAddress, std::uintptr_t current,
             std::uintptr_t stackPointer, bool restoredBelow, const AddressRange& stack,
             std::uintptr_t& value) {
    const std::uintptr_t address =
        frameAddress + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(rule.offset));
    switch (rule.kind) {
        case UnwindRule::Kind::undefined: value = 0; return true;
        case UnwindRule::Kind::unchanged: value = current; return true;
        case UnwindRule::Kind::frameAddress: value = frameAddress; return true;
        case UnwindRule::Kind::saved:
            if (restoredBelow && address < stackPointer) {
                value = current;
                return true;
            }
            return readWord(address, stack, value);
    }
    return false;
}

// The caller's registers of the frame `at` under `rule`, and its canonical
// frame address; false where the rule reads outside `stack`.
bool unwind(const UnwindRule& rule, const WalkRegisters& at, const AddressRange& stack,
            WalkRegisters& caller, std::uintptr_t& frameAddress) {
    const std::uintptr_t base =
        rule.base == UnwindRule::Base::stackPointer ? at.stackPointer : at.framePointer;
    frameAddress = base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(rule.offset));
    // The program counter's "unchanged" is the link register, where the
    // return address still is.
    const std::uintptr_t current[UnwindRule::kRecovered] = {at.linkRegister, at.stackPointer,
                                                            at.framePointer, at.linkRegister};
    std::uintptr_t value[UnwindRule::kRecovered];
    for (unsigned i = 0; i < UnwindRule::kRecovered; ++i) {
        if (!recover(rule.registers[i], frameAddress, current[i], at.stackPointer,
                     i != UnwindRule::programCounter, stack, value[i])) {
            return false;
        }
    }
    // A return address's Thumb bit (arm) is no part of the instruction's.
    caller = {linux_abi::instructionAddress(value[UnwindRule::programCounter]),
              value[UnwindRule::stackPointer], value[UnwindRule::framePointer],
              value[UnwindRule::linkRegister]};
    return true;
}

}  // namespace

void walkRules(const UnwindRules& rules, const WalkRegisters& start, WalkFrom from,
               std::uintptr_t skipBelow, AddressRange stack, StackTrace& trace) {
    WalkRegisters at = start;
    bool atInstruction = true;
    bool reporting = from == WalkFrom::fault;
    bool faultingFrame = from == WalkFrom::fault;  // `at` is frame #0 of a fault
    bool add = false;                              // `at` is a frame of the trace, not yet appended
    bool fromLinkRegister = false;                 // the last step kept the stack pointer
    bool fromCallState = false;                    // `at` came from the call's state
    while (true) {
        UnwindRule rule;
        bool known = rules.ruleAt(atInstruction ? at.instruction : at.instruction - 1, rule);
        bool callState = false;
        if (!known && faultingFrame) {
            // A call to a wild address (the header comment says why only here).
            linux_abi::callStateRule(rule);
            known = callState = true;
        }
        faultingFrame = false;
        if (!known && !atInstruction && isSignalReturn(at.instruction)) {
            // A return into the kernel's own signal return (riscv64's vDSO),
            // which the table cannot describe: the processor's header knows
            // the kernel's signal frame there.
            known = linux_abi::kernelSignalFrameRule(rule);
        }
        if (add) {
            const StackTrace::Frame kind = known && rule.signalFrame
                                               ? StackTrace::Frame::signalReturn
                                           : atInstruction ? StackTrace::Frame::instruction
                                                           : StackTrace::Frame::returnAddress;
            if (!trace.add(at.instruction, kind)) {
                break;
            }
        }
        WalkRegisters caller{};
        std::uintptr_t frameAddress = 0;
        if (!known || !unwind(rule, at, stack, caller, frameAddress) ||
            rule.registers[UnwindRule::programCounter].kind == UnwindRule::Kind::undefined ||
            caller.instruction == 0) {
            break;  // no rule, a rule that leads outside the stack, or the outermost frame
        }
        // The call's state may be no call's: a return to a wild address
        // that left in the link register an address of the function's own
        // (arm's Thumb code returns by popping the pc), whose frame is then
        // gone. So its frame, too, goes on only to a return address of the
        // program's.
        UnwindRule callersRule;
        if ((callState || fromCallState) && !rules.ruleAt(caller.instruction - 1, callersRule)) {
            break;  // not a return address into the program
        }
        fromCallState = callState;
        if (rule.signalFrame) {
            // The interrupted context, on whatever stack it was.
            stack = stackAbove(caller.stackPointer);
            fromLinkRegister = false;
        } else {
            // A caller's frame lies above its callee's; only a return
            // address still in the link register leaves the stack pointer
            // where it was, and only once in a row.
            const bool same = caller.stackPointer == at.stackPointer;
            if (caller.stackPointer < at.stackPointer ||
                (same && (fromLinkRegister || rule.registers[UnwindRule::programCounter].kind !=
                                                  UnwindRule::Kind::unchanged))) {
                break;
            }
            fromLinkRegister = same;
            stack.low = caller.stackPointer;
        }
        // From a running function: its own frame is the first whose frame
        // address lies above its frame pointer.
        reporting = reporting || frameAddress > skipBelow;
        add = reporting;
        atInstruction = rule.signalFrame;
        at = caller;
    }
}

// Reads other functions' frames on purpose: no sanitizer is to watch that.
__attribute__((no_sanitize("address", "undefined"))) void walkFramePointers(
    std::uintptr_t framePointer, AddressRange stack, StackTrace& trace) {
    // A frame record, kFrameRecordOffset from the frame pointer: [0] the
    // caller's frame pointer, [1] the return address into the caller.
    std::uintptr_t lowest = stack.low;
    while (framePointer != 0) {
        // Where the frame pointer points above the record (riscv64), the
        // first frame's record lies below the stack's start, in the frame of
        // the function that walks.
        const std::uintptr_t record =
            framePointer + static_cast<std::uintptr_t>(linux_abi::kFrameRecordOffset);
        const bool valid = framePointer % kSlotBytes == 0 && framePointer >= lowest &&
                           record < stack.high && stack.high - record >= 2 * kSlotBytes;
        if (!valid) {
            break;
        }
        const auto* frame = reinterpret_cast<const std::uintptr_t*>(record);
        const std::uintptr_t returnAddress = linux_abi::instructionAddress(frame[1]);
        if (returnAddress == 0) {
            break;
        }
        if (isSignalReturn(returnAddress)) {
            // A signal handler's frame: the walk goes on where the signal
            // interrupted, at that instruction itself, on that stack.
            const linux_abi::SignalContext* interrupted = interruptedContext(record);
            if (!trace.add(returnAddress, StackTrace::Frame::signalReturn) ||
                interrupted == nullptr ||
                !trace.add(instructionPointer(*interrupted), StackTrace::Frame::instruction)) {
                break;
            }
            framePointer = linux_abi::framePointer(*interrupted);
            stack = stackAbove(stackPointer(*interrupted));
            lowest = stack.low;
            continue;
        }
        if (!trace.add(returnAddress, StackTrace::Frame::returnAddress)) {
            break;
        }
        lowest = framePointer + 2 * kSlotBytes;  // the caller's frame lies above this one
        framePointer = frame[0];
    }
}

// Not inlined, so that the registers it starts from are its own, in a
// frame whose rules the table holds.
__attribute__((noinline)) void walkStack(WalkFrom from, std::uintptr_t instruction,
                                         std::uintptr_t framePointer, AddressRange stack,
                                         StackTrace& trace, const UnwindRules* rules) {
    if (rules == nullptr) {
        walkFramePointers(framePointer, stack, trace);
        return;
    }
    if (from == WalkFrom::fault) {
        // The link register is in the signal context alone.
        const linux_abi::SignalContext* context = handledContextAt(instruction, stack.low);
        walkRules(
            *rules,
            {instruction, stack.low, framePointer, context != nullptr ? linkRegister(*context) : 0},
            WalkFrom::fault, 0, stack, trace);
        return;
    }
    // From here, through the walk's own frames, up to the caller's.
    const WalkRegisters here = linux_abi::currentRegisters();
    if (here.stackPointer < stack.low) {
        stack.low = here.stackPointer;
    }
    // The function's frame address lies above its frame record, which the
    // frame pointer points at or just above (riscv64).
    walkRules(*rules, here, WalkFrom::runningFunction,
              framePointer + static_cast<std::uintptr_t>(linux_abi::kFrameRecordOffset), stack,
              trace);
}

}  // namespace kavro::sys
