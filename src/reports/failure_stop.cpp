#include "reports/failure_stop.hpp"

#include "base/exit_status.hpp"
#include "reports/stderr_lock.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

constinit unsigned stopsBegun = 0;

}  // namespace

bool beginFailureStop() {
    const unsigned stop = __atomic_add_fetch(&stopsBegun, 1, __ATOMIC_SEQ_CST);
    if (stop == 2) {
        // Under the lock like every other line: the failing thread mostly
        // holds it already (the report it broke), and it is recursive for
        // its owner. If this write fails in turn, the third stop ends the
        // process.
        writeStderrDirect("aborting due to recursive panic\n");
    }
    return stop == 1;
}

[[noreturn]] void endFailureStop() { sys::exitProcess(kExitInternalError); }

}  // namespace kavro
