#include "system/linux/io_context.hpp"

#include "system/io_context.hpp"
#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

constinit LinuxIoContext systemIo;

// A descriptor in non-blocking mode is still written synchronously: wait
// until it takes bytes. Gives 0 once it does (or reports why it cannot: the
// next write then says so), else the errno of the failed poll.
int waitUntilWritable(int fd) {
    PollDescriptor descriptor{fd, kPollOut, 0};
    for (;;) {
        const int error = sysPoll(&descriptor, 1, -1).error;
        if (error != kEintr) {
            return error;
        }
    }
}

}  // namespace

IoContext& systemIoContext() { return systemIo; }

Result<Timestamp> LinuxIoContext::readRealTimeClock() {
    KernelTimespec now{};
    const SysResult<long> read = sysClockGettime(kClockRealtime, now);
    if (read.failed() || now.nanoseconds < 0 || now.nanoseconds >= kNanosecondsPerSecond) {
        return ErrorKind::Unexpected;
    }
    return Timestamp{
        checkedAdd(checkedMul(Int96{now.seconds}, kNanosecondsPerSecond), Int96{now.nanoseconds})};
}

[[gnu::cold]] ErrorKind writeErrorKind(int error) {
    switch (error) {
        case kEbadf: return ErrorKind::NotOpenForWriting;
        case kEnomem:
        case kEnobufs:
        case kEfault: return ErrorKind::SystemResources;
        case kEacces:
        case kEperm: return ErrorKind::AccessDenied;
        case kEnospc:
        case kEdquot: return ErrorKind::NoSpaceLeft;
        case kEpipe: return ErrorKind::BrokenPipe;
        case kEfbig: return ErrorKind::FileTooBig;
        case kEio: return ErrorKind::InputOutput;
        default: return ErrorKind::Unexpected;
    }
}

SystemWrite LinuxIoContext::write(Handle handle, const char* bytes, std::size_t length) {
    const int fd = static_cast<int>(handle.value);
    return completeWrite(
        length, [&] { return sysWrite(fd, bytes, length); }, [&] { return waitUntilWritable(fd); });
}

// SIGPIPE and SIGXFSZ are blocked already: installFaultHandler sets the
// whole signal mask in one call.
void prepareIoContext() {}

}  // namespace kavro::sys
