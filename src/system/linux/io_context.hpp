// The I/O context on Linux: CLOCK_REALTIME and write(2) on descriptors.
#pragma once

#include "io/io_context.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

class LinuxIoContext final : public IoContext {
public:
    constexpr LinuxIoContext() = default;

    Result<Timestamp> readRealTimeClock() override;
    SystemWrite write(Handle handle, const char* bytes, std::size_t length) override;
    Handle standardOutput() override { return Handle{1}; }
    Handle standardError() override { return Handle{2}; }
    void shutdown() override {}
};

// The kind recorded for a write that failed with `error` (an errno).
ErrorKind writeErrorKind(int error);

// A write(2) that takes no byte of a non-empty request and reports no error
// is issued again, but at most this many times in a row: each try is one
// system call and no wait, so a few ride over a momentary refusal, while a
// descriptor that never takes a byte fails within microseconds instead of
// spinning for ever (a wait for it to become writable might never end).
inline constexpr int kZeroWritesBeforeFailure = 8;

// One synchronous write of `length` bytes as the descriptor answers it:
// `issue` makes one write(2) of the request and gives its decoded result;
// `waitUntilWritable` sleeps until a non-blocking descriptor takes bytes and
// gives 0, or the errno of a wait that failed: the write then fails with it
// rather than spinning between a refused write and a failed wait.
template <typename Issue, typename Wait>
SystemWrite completeWrite(std::size_t length, Issue&& issue, Wait&& waitUntilWritable) {
    using namespace linux_abi;
    int zeroResults = 0;
    for (;;) {
        const SysResult<long> result = issue();
        if (!result.failed()) {
            if (result.value == 0 && length > 0) {
                if (++zeroResults < kZeroWritesBeforeFailure) {
                    continue;
                }
                return SystemWrite::failed(ErrorKind::Unexpected);
            }
            return SystemWrite::written(static_cast<std::size_t>(result.value));
        }
        if (result.error == kEagain) {
            if (const int waitError = waitUntilWritable(); waitError != 0) {
                return SystemWrite::failed(writeErrorKind(waitError));
            }
            continue;
        }
        if (result.error == kEintr) {
            return SystemWrite::cancelled();
        }
        return SystemWrite::failed(writeErrorKind(result.error));
    }
}

}  // namespace kavro::sys
