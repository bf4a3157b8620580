// The system layer: the process-wide I/O context.
#pragma once

#include <cstdint>

#include "io/io_context.hpp"

namespace kavro::sys {

IoContext& systemIoContext();
// Holds off I/O cancellation of the calling thread while it lives, so that
// a report on standard error cannot be cut short. The design's guard for
// runs that cancel I/O; this program cancels none, and on Linux it is empty.
class IoCancellationHold {
public:
    IoCancellationHold();
    ~IoCancellationHold();
    IoCancellationHold(const IoCancellationHold&) = delete;
    IoCancellationHold& operator=(const IoCancellationHold&) = delete;

private:
    [[maybe_unused]] std::uintptr_t previous_;  // the setting to restore, where there is one
};

// Makes writes report broken pipes and file-size limits as failures instead
// of ending the process; part of creating the I/O context.
void prepareIoContext();

}  // namespace kavro::sys
