#include "system/linux/signal_frames.hpp"

namespace kavro::sys {

namespace {

constinit const linux_abi::SignalContext* handled[kMaxHandledSignals] = {};
// Calls under way, also those beyond what `handled` keeps.
constinit std::size_t depth = 0;

}  // namespace

HandledSignal::HandledSignal(const linux_abi::SignalContext& context) {
    if (depth < kMaxHandledSignals) {
        handled[depth] = &context;
    }
    ++depth;
}

HandledSignal::~HandledSignal() {
    --depth;
    if (depth < kMaxHandledSignals) {
        handled[depth] = nullptr;
    }
}

bool isSignalReturn(std::uintptr_t returnAddress) {
    return returnAddress == reinterpret_cast<std::uintptr_t>(&kavro_signal_return);
}

const linux_abi::SignalContext* interruptedContext(std::uintptr_t handlerFrame) {
    // The signal frame of a handler's call lies above its frames; a call
    // made inside it lies below them, on the same stack.
    const linux_abi::SignalContext* nearest = nullptr;
    for (const linux_abi::SignalContext* context : handled) {
        const auto at = reinterpret_cast<std::uintptr_t>(context);
        if (context != nullptr && at > handlerFrame &&
            (nearest == nullptr || at < reinterpret_cast<std::uintptr_t>(nearest))) {
            nearest = context;
        }
    }
    return nearest;
}

const linux_abi::SignalContext* handledContextAt(std::uintptr_t instruction,
                                                 std::uintptr_t stackPointer) {
    const std::size_t kept = depth < kMaxHandledSignals ? depth : kMaxHandledSignals;
    for (std::size_t i = kept; i-- > 0;) {
        const linux_abi::SignalContext* context = handled[i];
        if (context != nullptr && instructionPointer(*context) == instruction &&
            linux_abi::stackPointer(*context) == stackPointer) {
            return context;
        }
    }
    return nullptr;
}

}  // namespace kavro::sys
