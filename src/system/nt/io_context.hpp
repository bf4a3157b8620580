// The I/O context on NT: the precise system time and NtWriteFile on the
// handles of the process parameters.
#pragma once

#include "io/io_context.hpp"
#include "system/nt/nt_api.hpp"

namespace kavro::sys {

class NtIoContext final : public IoContext {
public:
    constexpr NtIoContext() = default;

    Result<Timestamp> readRealTimeClock() override;
    SystemWrite write(Handle handle, const char* bytes, std::size_t length) override;
    Handle standardOutput() override;
    Handle standardError() override;
    void shutdown() override {}
};

// The kind recorded for a write that failed with `status`.
ErrorKind writeErrorKind(nt_abi::NtStatus status);

}  // namespace kavro::sys
