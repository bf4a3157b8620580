/*
 * Prints a panic message, tagged with the thread's id, and a stack trace. The fault handler is
 * removed before anything else, and the trace is captured before the stderr lock is taken. A
 * caller that beginFailureStop turns down skips the printing and goes straight to endFailureStop,
 * which does not return.
 */
#include "base/panic.hpp"

#include "io/generic_writes.hpp"
#include "reports/failure_stop.hpp"
#include "reports/stack_trace.hpp"
#include "reports/stderr_lock.hpp"
#include "system/faults.hpp"
#include "system/threads.hpp"

namespace kavro {

// "thread <id> panic: <message>", then the stack trace from the caller.
[[noreturn]] void panic(std::string_view message) {
    sys::removeFaultHandler();
    if (beginFailureStop()) {
        const StackTrace trace = traceFromFrame(__builtin_frame_address(0));
        char buffer[512];
        FileStream& out = lockStderr(buffer).stream;
        ignoreFailure(writeAll(out, "thread ", decimal(sys::currentThreadId()), " panic: ", message,
                               "\n", trace));
        unlockStderr();
    }
    endFailureStop();
}

}  // namespace kavro
