#include "system/linux/io_context.hpp"

#include "system/io_context.hpp"
#include "system/linux/syscall.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

constinit LinuxIoContext systemIo;

constexpr long kClockRealtime = 0;
constexpr short kPollOut = 0x004;

struct KernelTimespec {
    long seconds;
    long nanoseconds;
};

struct PollDescriptor {
    int fd;
    short events;
    short revents;
};

// A descriptor in non-blocking mode is still written synchronously: wait
// until it takes bytes. Any failure of the wait shows in the next write.
void waitUntilWritable(int fd) {
    PollDescriptor descriptor{fd, kPollOut, 0};
    while (decode(syscall3(Nr::poll, reinterpret_cast<long>(&descriptor), 1, -1)).error ==
           err::EINTR) {
    }
}

}  // namespace

IoContext& systemIoContext() { return systemIo; }

Result<Timestamp> LinuxIoContext::readRealTimeClock() {
    constexpr long kNanosecondsPerSecond = 1'000'000'000;
    KernelTimespec now{};
    const SyscallResult read =
        decode(syscall2(Nr::clock_gettime, kClockRealtime, reinterpret_cast<long>(&now)));
    if (read.failed() || now.nanoseconds < 0 || now.nanoseconds >= kNanosecondsPerSecond) {
        return ErrorKind::Unexpected;
    }
    return Timestamp{Int128{now.seconds} * kNanosecondsPerSecond + now.nanoseconds};
}

ErrorKind writeErrorKind(int error) {
    switch (error) {
        case err::EBADF: return ErrorKind::NotOpenForWriting;
        case err::ENOMEM:
        case err::ENOBUFS:
        case err::EFAULT: return ErrorKind::SystemResources;
        case err::EACCES:
        case err::EPERM: return ErrorKind::AccessDenied;
        case err::ENOSPC:
        case err::EDQUOT: return ErrorKind::NoSpaceLeft;
        case err::EPIPE: return ErrorKind::BrokenPipe;
        case err::EFBIG: return ErrorKind::FileTooBig;
        case err::EIO: return ErrorKind::InputOutput;
        default: return ErrorKind::Unexpected;
    }
}

SystemWrite LinuxIoContext::write(Handle handle, const char* bytes, std::size_t length) {
    const int fd = static_cast<int>(handle.value);
    return completeWrite(
        length,
        [&] {
            return syscall3(Nr::write, fd, reinterpret_cast<long>(bytes),
                            static_cast<long>(length));
        },
        [&] { waitUntilWritable(fd); });
}

// SIGPIPE and SIGXFSZ are blocked already: installFaultHandler sets the
// whole signal mask in one call.
void prepareIoContext() {}

}  // namespace kavro::sys
