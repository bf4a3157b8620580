// Linux's stack walk: the frame-pointer chain, which every function keeps,
// and across a signal frame to the context that the signal interrupted.
#include "system/linux/frame_pointer_walk.hpp"
#include "system/linux/signal_frames.hpp"

namespace kavro::sys {

// Reads other functions' frames on purpose: no sanitizer is to watch that.
__attribute__((no_sanitize("address", "undefined"))) void walkFramePointers(
    std::uintptr_t framePointer, AddressRange stack, StackTrace& trace) {
    // A frame record, kFrameRecordOffset from the frame pointer: [0] the
    // caller's frame pointer, [8] the return address into the caller.
    std::uintptr_t lowest = stack.low;
    while (framePointer != 0) {
        const std::uintptr_t record =
            framePointer + static_cast<std::uintptr_t>(linux_abi::kFrameRecordOffset);
        const bool valid =
            record % 8 == 0 && record >= lowest && record < stack.high && stack.high - record >= 16;
        if (!valid) {
            break;
        }
        const auto* frame = reinterpret_cast<const std::uintptr_t*>(record);
        const std::uintptr_t returnAddress = frame[1];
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
        lowest = record + 16;  // the caller's frame record lies above this one
        framePointer = frame[0];
    }
}

void walkStack(std::uintptr_t /*instruction*/, std::uintptr_t framePointer, AddressRange stack,
               StackTrace& trace) {
    walkFramePointers(framePointer, stack, trace);
}

}  // namespace kavro::sys
