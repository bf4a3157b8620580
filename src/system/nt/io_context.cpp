#include "system/nt/io_context.hpp"

#include "system/system.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

constinit NtIoContext systemIo;

// From 1601-01-01, where NT counts from, to 1970-01-01, in nanoseconds.
constexpr Int128 kNanosecondsFrom1601To1970 = Int128{11'644'473'600} * 1'000'000'000;

Handle handleOf(NtHandle handle) { return Handle{reinterpret_cast<std::intptr_t>(handle)}; }

// SetStdHandle may change the fields at any time: read them afresh.
NtHandle readHandle(const NtHandle& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

}  // namespace

IoContext& systemIoContext() { return systemIo; }

Result<Timestamp> NtIoContext::readRealTimeClock() {
    return Timestamp{Int128{RtlGetSystemTimePrecise()} * 100 - kNanosecondsFrom1601To1970};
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
        // PIPE_DISCONNECTED, for which BrokenPipe is the kind that fits.
        case STATUS_PIPE_BROKEN:
        case STATUS_PIPE_DISCONNECTED: return ErrorKind::BrokenPipe;
        default: return ErrorKind::Unexpected;
    }
}

SystemWrite NtIoContext::write(Handle handle, const char* bytes, std::size_t length) {
    const auto file = reinterpret_cast<NtHandle>(handle.value);
    IoStatusBlock ioStatus{};
    // One synchronous write at the current position (the end, for a file
    // opened for appending): no event, APC, offset or key. The count is 32
    // bits wide.
    const auto count = static_cast<std::uint32_t>(length < 0xFFFFFFFFu ? length : 0xFFFFFFFFu);
    NtStatus status =
        NtWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, bytes, count, nullptr, nullptr);
    if (status == STATUS_PENDING) {
        // A handle opened for overlapped I/O: the write goes on without us.
        // The handle is signalled when it completes; then the block holds
        // the outcome.
        NtWaitForSingleObject(file, 0, nullptr);
        status = __atomic_load_n(&ioStatus.status, __ATOMIC_ACQUIRE);
    }
    if (succeeded(status)) {
        // A full pipe in the obsolete no-wait mode takes nothing and says
        // success; the stream then offers the bytes again until it has room.
        return SystemWrite::written(ioStatus.information);
    }
    if (status == STATUS_CANCELLED) {
        return SystemWrite::cancelled();
    }
    return SystemWrite::failed(writeErrorKind(status));
}

void prepareIoContext() {
    // NT has no signal for a broken pipe or a file-size limit: the write
    // itself fails with a status. Nothing to prepare.
}

}  // namespace kavro::sys
