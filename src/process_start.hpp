// The start that every program of this build makes before its own work:
// kavro's entry and the test programs that must fail as kavro would, with
// its fault handler and I/O context in place.
#pragma once

#include "base/panic.hpp"
#include "system/faults.hpp"
#include "system/io_context.hpp"
#include "system/process.hpp"

namespace kavro {

// From here on a fault gives a report, and the I/O context is ready.
// Inlined into the entry, which never returns, so that no frame with a
// guard is live when the guard is set.
[[gnu::always_inline]] inline void startProcess(const void* platformStart) {
    sys::captureProcessStart(platformStart);
    sys::setStackGuard();
    sys::installFaultHandler();
    if (!sys::commandLineWellFormed()) {
        panic("the system gave a malformed command line");
    }
    sys::prepareIoContext();
}

}  // namespace kavro
