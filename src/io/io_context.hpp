// The service through which KAVRO reads the clock and writes to handles.
// Every operation completes on the calling thread. It is an interface so that
// tests can record writes, inject failures and move the clock.
#pragma once

#include <cstddef>

#include "base/error_kind.hpp"
#include "base/status.hpp"
#include "base/timestamp.hpp"
#include "io/handle.hpp"

namespace kavro {

// What one synchronous system write did.
struct SystemWrite {
    enum class Outcome : unsigned char { written, cancelled, failed };

    Outcome outcome;
    std::size_t count;  // bytes taken, when written
    ErrorKind error;    // the underlying kind, when failed

    static constexpr SystemWrite written(std::size_t count) {
        return {Outcome::written, count, ErrorKind::Unexpected};
    }
    static constexpr SystemWrite cancelled() {
        return {Outcome::cancelled, 0, ErrorKind::Unexpected};
    }
    static constexpr SystemWrite failed(ErrorKind error) { return {Outcome::failed, 0, error}; }
};

class IoContext {
public:
    // Fails only where the system could not read its clock.
    virtual Result<Timestamp> readRealTimeClock() = 0;

    // One synchronous write at the handle's current position.
    virtual SystemWrite write(Handle handle, const char* bytes, std::size_t length) = 0;

    // The handles as the system reports them at the moment of the call.
    virtual Handle standardOutput() = 0;
    virtual Handle standardError() = 0;

    // Waits for workers, unloads and closes what the context itself opened.
    // The design's last exit step for the I/O context; this program's
    // contexts open nothing, so it has nothing to do yet.
    virtual void shutdown() = 0;

protected:
    IoContext() = default;
    ~IoContext() = default;
    IoContext(const IoContext&) = default;
    IoContext& operator=(const IoContext&) = default;
};

}  // namespace kavro
