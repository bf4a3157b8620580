#include "runtime/panic.hpp"

#include "io/generic_writes.hpp"
#include "report/stderr_lock.hpp"
#include "system/system.hpp"

namespace kavro {
namespace {

// How many stops have begun in this process: the first reports, the second
// (a failure inside that report) says so, a third ends at once.
constinit unsigned stopsBegun = 0;

void writeRecursiveStopLine() {
    // The report itself may be what broke, so bypass the stream and the lock.
    constexpr std::string_view line = "aborting due to recursive panic\n";
    IoContext& io = sys::systemIoContext();
    (void)io.write(io.standardError(), line.data(), line.size());
}

}  // namespace

[[noreturn]] void panic(std::string_view message) {
    const unsigned stop = __atomic_add_fetch(&stopsBegun, 1, __ATOMIC_SEQ_CST);
    if (stop == 1) {
        char buffer[256];
        const StandardErrorAccess access = lockStderr(buffer);
        FileStream& out = access.stream;
        (void)(writeAll(out, "thread ").ok() && printUnsigned(out, sys::currentThreadId(), 10).ok() &&
               writeAll(out, " panic: ").ok() && writeAll(out, message).ok() &&
               writeAll(out, "\n").ok());
        unlockStderr();
    } else if (stop == 2) {
        writeRecursiveStopLine();
    }
    sys::exitProcess(3);
}

}  // namespace kavro
