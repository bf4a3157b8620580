#include "system/nt/io_context.hpp"

#include "base/panic.hpp"
#include "system/io_context.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

constinit NtIoContext systemIo;

// From 1601-01-01, where NT counts from, to 1970-01-01, in the system time's
// units of 100 ns.
constexpr std::int64_t kTicksFrom1601To1970 = std::int64_t{11'644'473'600} * 10'000'000;

Handle handleOf(NtHandle handle) { return Handle{reinterpret_cast<std::intptr_t>(handle)}; }

// SetStdHandle may change the fields at any time: read them afresh.
NtHandle readHandle(const NtHandle& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

}  // namespace

IoContext& systemIoContext() { return systemIo; }

Result<Timestamp> NtIoContext::readRealTimeClock() {
    return Timestamp{
        checkedMul(checkedSub(Int96{RtlGetSystemTimePrecise()}, Int96{kTicksFrom1601To1970}), 100)};
}

Handle NtIoContext::standardOutput() {
    return handleOf(readHandle(processParameters().standardOutput));
}

Handle NtIoContext::standardError() {
    return handleOf(readHandle(processParameters().standardError));
}

ErrorKind writeErrorKind(NtStatus status) {
    switch (status) {
        case STATUS_INVALID_HANDLE: return ErrorKind::NotOpenForWriting;
        case STATUS_NO_MEMORY:
        case STATUS_QUOTA_EXCEEDED:
        case STATUS_WORKING_SET_QUOTA:
        case STATUS_INVALID_USER_BUFFER: return ErrorKind::SystemResources;
        case STATUS_ACCESS_DENIED: return ErrorKind::AccessDenied;
        case STATUS_FILE_LOCK_CONFLICT: return ErrorKind::LockViolation;
        case STATUS_DISK_FULL: return ErrorKind::NoSpaceLeft;
        // A pipe whose reader has gone. Windows says PIPE_BROKEN; Wine says
        // PIPE_CLOSING (no reader, or the server end closed) or
        // PIPE_DISCONNECTED (the server end disconnected).
        case STATUS_PIPE_BROKEN:
        case STATUS_PIPE_CLOSING:
        case STATUS_PIPE_DISCONNECTED: return ErrorKind::BrokenPipe;
        default: return ErrorKind::Unexpected;
    }
}

namespace {

// A short sleep that doubles each time, from 1 ms up to 100 ms: a retry
// that waits for someone else (a reader, a completion) without spinning.
class Backoff {
public:
    void pause() {
        const std::int64_t interval = -delay_;  // relative
        NtDelayExecution(0, &interval);
        slept_ += delay_;
        delay_ = delay_ * 2 < kLongest ? delay_ * 2 : kLongest;
    }
    // Time slept so far, in 100-nanosecond units.
    std::int64_t slept() const { return slept_; }

    static constexpr std::int64_t kMillisecond = 10'000;
    static constexpr std::int64_t kLongest = 100 * kMillisecond;

private:
    std::int64_t delay_ = kMillisecond;
    std::int64_t slept_ = 0;
};

// How long a cancelled write may take to complete before the process stops.
constexpr std::int64_t kCancelCompletionLimit = 10'000 * Backoff::kMillisecond;

NtStatus blockStatus(const IoStatusBlock& block) {
    return __atomic_load_n(&block.status, __ATOMIC_ACQUIRE);
}

// Waits for a write that went on without us (a handle opened for overlapped
// I/O) until its status block leaves pending. The handle is signalled when
// any operation on its file object completes, and another process may share
// that object: the block, not the wake, says whether ours is done. Gives
// the status of a wait that failed, or success.
NtStatus awaitCompletion(NtHandle file, const IoStatusBlock& block) {
    Backoff backoff;
    while (blockStatus(block) == STATUS_PENDING) {
        // A bounded wait: the signal may have come and gone (a new operation
        // on the file object clears it) before we wait.
        std::int64_t timeout = -Backoff::kLongest;
        const NtStatus waited = NtWaitForSingleObject(file, 0, &timeout);
        if (!succeeded(waited)) {
            return waited;
        }
        if (waited != STATUS_TIMEOUT && blockStatus(block) == STATUS_PENDING) {
            // Someone else's completion left the handle signalled: waiting
            // on it again would return at once.
            backoff.pause();
        }
    }
    return STATUS_SUCCESS;
}

// After a failed wait: the write must not complete into a frame that has
// returned, so it is cancelled and its completion awaited without the
// handle. A write that will not complete even then stops the process here,
// with the frame still live.
void cancelAndDrain(NtHandle file, IoStatusBlock& block) {
    IoStatusBlock cancelStatus{};
    const NtStatus cancelled = NtCancelIoFileEx(file, &block, &cancelStatus);
    if (!succeeded(cancelled) && blockStatus(block) == STATUS_PENDING) {
        // Not found (already completing) or not offered: cancel all of this
        // thread's operations on the file, ours among them.
        NtCancelIoFile(file, &cancelStatus);
    }
    Backoff backoff;
    while (blockStatus(block) == STATUS_PENDING) {
        if (backoff.slept() >= kCancelCompletionLimit) {
            panic("a cancelled write never completed");
        }
        backoff.pause();  // also lets the system deliver the completion
    }
}

}  // namespace

SystemWrite NtIoContext::write(Handle handle, const char* bytes, std::size_t length) {
    const auto file = reinterpret_cast<NtHandle>(handle.value);
    // One write at the current position (the end, for a file opened for
    // appending): no event, APC, offset or key. The count is 32 bits wide.
    const auto count = static_cast<std::uint32_t>(length < 0xFFFFFFFFu ? length : 0xFFFFFFFFu);
    Backoff idle;
    for (;;) {
        // Marked pending before the call: the system writes the outcome
        // into it, now or when an overlapped write completes.
        IoStatusBlock ioStatus{};
        ioStatus.status = STATUS_PENDING;
        NtStatus status =
            NtWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, bytes, count, nullptr, nullptr);
        if (status == STATUS_PENDING) {
            if (const NtStatus waited = awaitCompletion(file, ioStatus); !succeeded(waited)) {
                cancelAndDrain(file, ioStatus);
                return SystemWrite::failed(writeErrorKind(waited));
            }
            status = blockStatus(ioStatus);
        }
        if (status == STATUS_CANCELLED) {
            return SystemWrite::cancelled();
        }
        if (!succeeded(status)) {
            return SystemWrite::failed(writeErrorKind(status));
        }
        if (ioStatus.information != 0 || count == 0) {
            return SystemWrite::written(ioStatus.information);
        }
        // Success with nothing taken: a full pipe in no-wait mode. Its reader
        // may drain it at any time, so the write is offered again, after a
        // growing pause rather than at once.
        idle.pause();
    }
}

void prepareIoContext() {
    // NT has no signal for a broken pipe or a file-size limit: the write
    // itself fails with a status. Nothing to prepare.
}

}  // namespace kavro::sys
