// NT's stack walk, by the functions' unwind data (.pdata and .xdata) through
// ntdll's RtlLookupFunctionEntry and RtlVirtualUnwind, as the system's own
// exception dispatch walks. The frame pointers do not lead there: GCC lays
// out a frame for its unwind data (rbp pushed first, then the other saved
// registers, then rbp set to a point inside the frame), so [rbp] holds the
// caller's frame pointer only in a function that saves no other register.
// Nothing here allocates; the context record lives on the report's stack.
#include "system/faults.hpp"
#include "system/nt/fault_context.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

// A function that addresses its frame through a register once its prologue
// has run is unwound from that register's value: it must point into the
// stack, or RtlVirtualUnwind would read wherever a damaged frame points.
bool frameRegisterInStack(const RuntimeFunction& function, std::uint64_t imageBase,
                          const Context& context, std::uintptr_t stackHigh) {
    if ((function.unwindData & 1) != 0) {
        return true;  // an entry that refers to another: the system resolves it
    }
    const auto& info = *reinterpret_cast<const UnwindInfoHead*>(imageBase + function.unwindData);
    const unsigned frameRegister = info.frameRegisterAndOffset & 0x0F;
    if (frameRegister == 0 ||
        context.rip - (imageBase + function.beginAddress) < info.prologueBytes) {
        return true;
    }
    constexpr std::uint64_t Context::*kRegisters[16] = {
        &Context::rax, &Context::rcx, &Context::rdx, &Context::rbx, &Context::rsp, &Context::rbp,
        &Context::rsi, &Context::rdi, &Context::r8,  &Context::r9,  &Context::r10, &Context::r11,
        &Context::r12, &Context::r13, &Context::r14, &Context::r15};
    const std::uint64_t value = context.*kRegisters[frameRegister];
    return value >= context.rsp && value < stackHigh;
}

}  // namespace

// The build's rules are Linux's: the system has unwind data of its own.
void walkStack(WalkFrom from, std::uintptr_t instruction, std::uintptr_t framePointer,
               AddressRange stack, StackTrace& trace, const UnwindRules* /*rules*/) {
    const bool fromFault = from == WalkFrom::fault;
    Context context;
    if (fromFault) {
        const Context* fault = reportedFaultContext();
        if (fault != nullptr && fault->rip == instruction && fault->rsp == stack.low) {
            context = *fault;
        } else {
            context = Context{};
            context.rip = instruction;
            context.rsp = stack.low;
            context.rbp = framePointer;
        }
    } else {
        RtlCaptureContext(&context);  // in this function: its frames and its callers' are skipped
    }
    for (bool firstFrame = true; trace.count < StackTrace::kMaxFrames; firstFrame = false) {
        const std::uintptr_t stackPointer = context.rsp;
        // From a frame, the walk's own frames lie below `stack`.
        if (stackPointer % 8 != 0 || stackPointer >= stack.high || stack.high - stackPointer < 8 ||
            (fromFault && stackPointer < stack.low)) {
            break;
        }
        std::uint64_t imageBase = 0;
        RuntimeFunction* function = RtlLookupFunctionEntry(context.rip, &imageBase, nullptr);
        if (function == nullptr) {
            // A leaf function keeps no unwind data: its return address is on
            // top, as the call left it; so it is after a call to a wild
            // address (a null or damaged function pointer). Only a fault's
            // first frame can be either: every function that calls has
            // unwind data. And the walk goes on only into a function that
            // has it too: any other word on top is no return address.
            std::uint64_t callersBase = 0;
            const std::uint64_t returnAddress =
                *reinterpret_cast<const std::uint64_t*>(stackPointer);
            if (!fromFault || !firstFrame ||
                RtlLookupFunctionEntry(returnAddress - 1, &callersBase, nullptr) == nullptr) {
                break;
            }
            context.rip = returnAddress;
            context.rsp = stackPointer + 8;
        } else {
            if (!frameRegisterInStack(*function, imageBase, context, stack.high)) {
                break;
            }
            void* handlerData = nullptr;
            std::uint64_t establisherFrame = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.rip, function, &context,
                             &handlerData, &establisherFrame, nullptr);
        }
        // The outermost frame returns to 0; a stack that does not climb is damaged.
        if (context.rip == 0 || context.rsp <= stackPointer) {
            break;
        }
        // Frame `framePointer` spans from its stack pointer up to its caller's:
        // the first caller shown is the one whose stack pointer lies above it.
        // Equal when the address given is the running function's own stack
        // pointer, its frame's lowest address: that frame is still its own
        // (the fault probe's trace-from-stack-pointer). GCC's frame address,
        // which panic gives, lies above the frame's saved registers and the
        // home space of its calls: never equal.
        if (!fromFault && context.rsp <= framePointer) {
            continue;
        }
        trace.add(context.rip, StackTrace::Frame::returnAddress);
    }
}

}  // namespace kavro::sys
