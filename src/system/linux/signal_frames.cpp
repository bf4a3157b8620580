#include "system/linux/signal_frames.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

struct HandlerCall {
    const SignalContext* context;
    std::uintptr_t signalReturn;  // where the handler returns; 0 where that is unknown
};

constinit HandlerCall handled[kMaxHandledSignals] = {};
// Calls under way, also those beyond what `handled` keeps.
constinit std::size_t depth = 0;

// The handler is called with its way back as its return address: the
// restorer, or the kernel's trampoline (linux_api.hpp checks its code).
std::uintptr_t signalReturnOf(std::uintptr_t handlerReturn) {
    return isSignalReturnCode(handlerReturn) ? handlerReturn : 0;
}

}  // namespace

HandledSignal::HandledSignal(const SignalContext& context, std::uintptr_t handlerReturn) {
    if (depth < kMaxHandledSignals) {
        handled[depth] = {&context, signalReturnOf(handlerReturn)};
    }
    ++depth;
}

HandledSignal::~HandledSignal() {
    --depth;
    if (depth < kMaxHandledSignals) {
        handled[depth] = {};
    }
}

bool isSignalReturn(std::uintptr_t returnAddress) {
    if constexpr (kHasSignalRestorer) {
        // The restorer's address carries its instruction set (arm's Thumb bit).
        if (returnAddress ==
            instructionAddress(reinterpret_cast<std::uintptr_t>(&kavro_signal_return))) {
            return true;
        }
    }
    for (const HandlerCall& call : handled) {
        if (call.signalReturn != 0 && call.signalReturn == returnAddress) {
            return true;
        }
    }
    return false;
}

const SignalContext* interruptedContext(std::uintptr_t handlerFrame) {
    // The signal frame of a handler's call lies above its frames; a call
    // made inside it lies below them, on the same stack.
    const SignalContext* nearest = nullptr;
    for (const HandlerCall& call : handled) {
        const auto at = reinterpret_cast<std::uintptr_t>(call.context);
        if (call.context != nullptr && at > handlerFrame &&
            (nearest == nullptr || at < reinterpret_cast<std::uintptr_t>(nearest))) {
            nearest = call.context;
        }
    }
    return nearest;
}

const linux_abi::SignalContext* handledContextAt(std::uintptr_t instruction,
                                                 std::uintptr_t stackPointer) {
    const std::size_t kept = depth < kMaxHandledSignals ? depth : kMaxHandledSignals;
    for (std::size_t i = kept; i-- > 0;) {
        const SignalContext* context = handled[i].context;
        if (context != nullptr && instructionPointer(*context) == instruction &&
            linux_abi::stackPointer(*context) == stackPointer) {
            return context;
        }
    }
    return nullptr;
}

}  // namespace kavro::sys
