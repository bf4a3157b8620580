// The I/O context on Linux: CLOCK_REALTIME and write(2) on descriptors.
#pragma once

#include "io/io_context.hpp"

namespace kavro::sys {

class LinuxIoContext final : public IoContext {
public:
    constexpr LinuxIoContext() = default;

    Timestamp readRealTimeClock() override;
    SystemWrite write(Handle handle, const char* bytes, std::size_t length) override;
    Handle standardOutput() override { return Handle{1}; }
    Handle standardError() override { return Handle{2}; }
    void shutdown() override {}
};

// The kind recorded for a write that failed with `error` (an errno).
ErrorKind writeErrorKind(int error);

}  // namespace kavro::sys
