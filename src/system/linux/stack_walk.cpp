// Linux's stack walk: the frame-pointer chain, which every function keeps,
// and across a signal frame to the context that the signal interrupted.
#include "system/linux/frame_pointer_walk.hpp"
#include "system/linux/signal_frames.hpp"

namespace kavro::sys {

namespace {

// A processor whose leaf functions save the frame pointer alone, without a
// frame record (riscv64 under GCC 12: s0 just below where it points, the
// return address left in ra): in the frame that a signal interrupted, the
// word below the frame pointer is then the caller's frame pointer, a
// stack address above it, where a frame record holds a return address, a
// code address. Gives that caller's frame pointer and the return address,
// or false where the frame keeps a record.
template <typename Context>
bool leafFrame(const Context& context, std::uintptr_t framePointer, AddressRange stack,
               std::uintptr_t& callerFrame, std::uintptr_t& returnAddress) {
    if constexpr (requires { returnAddressRegister(context); }) {
        if (framePointer % 8 != 0 || framePointer < stack.low + 8 || framePointer > stack.high) {
            return false;
        }
        const std::uintptr_t saved = reinterpret_cast<const std::uintptr_t*>(framePointer)[-1];
        if (saved <= framePointer || saved >= stack.high) {
            return false;
        }
        callerFrame = saved;
        returnAddress = returnAddressRegister(context);  // found with the context's type
        return true;
    } else {
        (void)context, (void)framePointer, (void)stack, (void)callerFrame, (void)returnAddress;
        return false;
    }
}

}  // namespace

// Reads other functions' frames on purpose: no sanitizer is to watch that.
__attribute__((no_sanitize("address", "undefined"))) void walkFramePointers(
    std::uintptr_t framePointer, AddressRange stack, StackTrace& trace,
    const linux_abi::SignalContext* interruptedFrame) {
    // A frame record, kFrameRecordOffset from the frame pointer: [0] the
    // caller's frame pointer, [8] the return address into the caller.
    std::uintptr_t lowest = stack.low;
    const linux_abi::SignalContext* context = interruptedFrame;
    while (framePointer != 0) {
        std::uintptr_t callerFrame = 0;
        std::uintptr_t leafReturn = 0;
        if (context != nullptr &&
            leafFrame(*context, framePointer, stack, callerFrame, leafReturn)) {
            context = nullptr;
            if (leafReturn == 0 || !trace.add(leafReturn, StackTrace::Frame::returnAddress)) {
                break;
            }
            lowest = framePointer;
            framePointer = callerFrame;
            continue;
        }
        context = nullptr;
        // Where the frame pointer points above the record (riscv64), the
        // first frame's record lies below the stack's start, in the frame of
        // the function that walks.
        const std::uintptr_t record =
            framePointer + static_cast<std::uintptr_t>(linux_abi::kFrameRecordOffset);
        const bool valid = framePointer % 8 == 0 && framePointer >= lowest && record < stack.high &&
                           stack.high - record >= 16;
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
            context = interrupted;
            continue;
        }
        if (!trace.add(returnAddress, StackTrace::Frame::returnAddress)) {
            break;
        }
        lowest = framePointer + 16;  // the caller's frame lies above this one
        framePointer = frame[0];
    }
}

void walkStack(std::uintptr_t instruction, std::uintptr_t framePointer, AddressRange stack,
               StackTrace& trace) {
    walkFramePointers(framePointer, stack, trace,
                      instruction != 0 ? handledContext(instruction) : nullptr);
}

}  // namespace kavro::sys
