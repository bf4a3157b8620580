// The signal frames that a stack walk crosses. While the fault handler runs,
// the kernel's frame of that signal lies on the stack just above the
// handler's own frames, and the handler returns into the restorer
// (kavro_signal_return): a walk that meets that return address continues
// from the context that the signal interrupted, kept here while the
// handler's call is under way. Only faults run this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/linux_api.hpp"

// The restorer (<processor>/signal_return.S): only rt_sigreturn.
extern "C" void kavro_signal_return();

namespace kavro::sys {

// For as long as it lives, the handler's call for `context` is under way.
class HandledSignal {
public:
    explicit HandledSignal(const linux_abi::SignalContext& context);
    ~HandledSignal();
    HandledSignal(const HandledSignal&) = delete;
    HandledSignal& operator=(const HandledSignal&) = delete;
};

// Calls under way that are kept, outermost first: a fault in the handler
// makes a second, and a fault in that one's report ends the process.
inline constexpr std::size_t kMaxHandledSignals = 4;

// The return address of a signal handler's frame.
bool isSignalReturn(std::uintptr_t returnAddress);

// The context that the signal interrupted, of the handler call whose frame
// is at `handlerFrame`: the nearest call under way above it on the stack;
// nullptr when none is kept.
const linux_abi::SignalContext* interruptedContext(std::uintptr_t handlerFrame);

// The context of a handler call under way that was interrupted at
// `instruction` with stack pointer `stackPointer`, the innermost such;
// nullptr when none is kept.
const linux_abi::SignalContext* handledContextAt(std::uintptr_t instruction,
                                                 std::uintptr_t stackPointer);

}  // namespace kavro::sys
