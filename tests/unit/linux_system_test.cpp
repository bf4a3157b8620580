// The Linux system layer against the kernel itself: how a failed write is
// named, writes that a signal interrupts or a full pipe holds up, the
// entries of the environment block, what the start reads of the initial
// stack, and which signal frame a stack walk crosses.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_process_start.hpp"
#include "io/file_stream.hpp"
#include "io/generic_writes.hpp"
#include "system/environment.hpp"
#include "system/io_context.hpp"
#include "system/linux/io_context.hpp"
#include "system/linux/signal_frames.hpp"
#include "system/pages.hpp"
#include "system/process.hpp"

namespace kavro {
namespace {

// The kind of every errno a write can fail with; the errno values are the C
// library's, so the layer's own copies of them are checked too.
TEST(LinuxWriteErrorKind, NamesEachErrnoOfAFailedWrite) {
    const std::pair<int, ErrorKind> cases[] = {
        {EBADF, ErrorKind::NotOpenForWriting},
        {ENOMEM, ErrorKind::SystemResources},
        {ENOBUFS, ErrorKind::SystemResources},
        {EFAULT, ErrorKind::SystemResources},
        {EACCES, ErrorKind::AccessDenied},
        {EPERM, ErrorKind::AccessDenied},
        {ENOSPC, ErrorKind::NoSpaceLeft},
        {EDQUOT, ErrorKind::NoSpaceLeft},
        {EPIPE, ErrorKind::BrokenPipe},
        {EFBIG, ErrorKind::FileTooBig},
        {EIO, ErrorKind::InputOutput},
        {EINVAL, ErrorKind::Unexpected},
        {ENOENT, ErrorKind::Unexpected},
        {ENOTTY, ErrorKind::Unexpected},
        {0, ErrorKind::Unexpected},
        {4095, ErrorKind::Unexpected},
    };
    for (const auto& [error, kind] : cases) {
        EXPECT_EQ(sys::writeErrorKind(error), kind) << strerrordesc_np(error);
    }
}

// The signal mask that the start-up sets (SIGPIPE and SIGXFSZ blocked) for
// the test's duration, and a SIGALRM handler without SA_RESTART: each tick of
// the timer interrupts a blocked write.
class LinuxWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_), 0);
        sigset_t ioMask;
        sigemptyset(&ioMask);
        sigaddset(&ioMask, SIGPIPE);
        sigaddset(&ioMask, SIGXFSZ);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &ioMask, nullptr), 0);
        struct sigaction action {};
        action.sa_handler = [](int) { ticks.fetch_add(1); };
        ASSERT_EQ(sigaction(SIGALRM, &action, &savedAction_), 0);
        ticks = 0;
    }
    void TearDown() override {
        stopTicking();
        sigaction(SIGALRM, &savedAction_, nullptr);
        // Failed writes left their signals pending: take them before the
        // mask lets them end the test program.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigaddset(&blocked, SIGXFSZ);
        const timespec now{};
        while (sigtimedwait(&blocked, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        for (const int fd : {pipe_[0], pipe_[1]}) {
            if (fd >= 0) close(fd);
        }
    }

    static void tick(long microseconds) {
        const itimerval timer{{0, microseconds}, {0, microseconds}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    static void stopTicking() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }

    // A pipe filled to the brim; its write end blocking unless `nonBlocking`.
    // Returns how many bytes it holds.
    std::size_t fullPipe(bool nonBlocking) {
        EXPECT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
        const std::string block(4096, 'f');
        std::size_t held = 0;
        for (ssize_t n; (n = ::write(pipe_[1], block.data(), block.size())) > 0;) {
            held += static_cast<std::size_t>(n);
        }
        if (!nonBlocking) {
            EXPECT_EQ(fcntl(pipe_[1], F_SETFL, 0), 0);
        }
        return held;
    }

    // Reads `count` bytes from the pipe on a thread of its own, which leaves
    // SIGALRM to the writer; it starts once `ticks` interruptions came.
    std::thread drain(std::size_t count, int afterTicks, std::string& into) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &alarm, &previous);
        std::thread reader([this, count, afterTicks, &into] {
            while (ticks.load() < afterTicks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const int flags = fcntl(pipe_[0], F_GETFL);
            fcntl(pipe_[0], F_SETFL, flags & ~O_NONBLOCK);
            char chunk[65536];
            while (into.size() < count) {
                const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
                if (n <= 0) break;
                into.append(chunk, static_cast<std::size_t>(n));
            }
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return reader;
    }

    // Closes the write end, so that the reader stops at the end of what came
    // even when a write failed, and waits for it (the ticks it waits for go
    // on until then).
    void finishDraining(std::thread& reader) {
        close(pipe_[1]);
        pipe_[1] = -1;
        reader.join();
        stopTicking();
    }

    Handle writeEnd() const { return Handle{pipe_[1]}; }

    static inline std::atomic<int> ticks{0};
    int pipe_[2] = {-1, -1};
    sigset_t savedMask_{};
    struct sigaction savedAction_ {};
};

// A write that a signal interrupts before it took a byte is cancelled, not
// failed: the stream issues it again and every byte arrives in order.
TEST_F(LinuxWriteTest, InterruptedWriteIsCancelledAndIssuedAgain) {
    const std::size_t held = fullPipe(false);
    tick(2000);
    const SystemWrite interrupted = sys::systemIoContext().write(writeEnd(), "x", 1);
    EXPECT_EQ(interrupted.outcome, SystemWrite::Outcome::cancelled);

    std::string payload(200 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader = drain(held + payload.size(), ticks.load() + 3, received);
    char buffer[4096];
    FileStream stream(sys::systemIoContext(), writeEnd(), buffer);
    EXPECT_TRUE(writeAll(stream, payload).ok());
    EXPECT_TRUE(stream.flush().ok());
    EXPECT_EQ(stream.lastError(), std::nullopt);
    finishDraining(reader);
    EXPECT_EQ(received, std::string(held, 'f') + payload);
}

// A descriptor in non-blocking mode is written as if it blocked: a full pipe
// is waited for, through the interruptions, until it takes bytes.
TEST_F(LinuxWriteTest, NonBlockingWriteWaitsUntilThePipeTakesBytes) {
    const std::size_t held = fullPipe(true);
    tick(2000);
    std::string received;
    std::thread reader = drain(held + 3, 3, received);
    const SystemWrite write = sys::systemIoContext().write(writeEnd(), "abc", 3);
    finishDraining(reader);
    EXPECT_EQ(write.outcome, SystemWrite::Outcome::written);
    EXPECT_EQ(write.count, 3u);
    EXPECT_EQ(received, std::string(held, 'f') + "abc");
}

// Writes that fail in the field, each with the kind the kernel's errno maps
// to. Broken pipes and the file-size limit fail instead of ending the test.
TEST_F(LinuxWriteTest, FailedWritesCarryTheirKind) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const int full = open("/dev/full", O_WRONLY);
    const int readOnly = open("/dev/null", O_RDONLY);
    std::string name = ::testing::TempDir() + "kavro-fsize-XXXXXX";
    const int limited = mkstemp(name.data());
    ASSERT_GE(limited, 0);
    unlink(name.c_str());
    ASSERT_EQ(lseek(limited, 4096, SEEK_SET), 4096);
    rlimit savedLimit{};
    getrlimit(RLIMIT_FSIZE, &savedLimit);
    const rlimit limit{4096, savedLimit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int closed = dup(readOnly);
    close(closed);

    const std::pair<int, ErrorKind> cases[] = {
        {ends[1], ErrorKind::BrokenPipe},         {full, ErrorKind::NoSpaceLeft},
        {readOnly, ErrorKind::NotOpenForWriting}, {closed, ErrorKind::NotOpenForWriting},
        {limited, ErrorKind::FileTooBig},
    };
    for (const auto& [fd, kind] : cases) {
        SCOPED_TRACE(fd);
        const SystemWrite write = sys::systemIoContext().write(Handle{fd}, "abc", 3);
        EXPECT_EQ(write.outcome, SystemWrite::Outcome::failed);
        EXPECT_EQ(write.error, kind);
    }
    setrlimit(RLIMIT_FSIZE, &savedLimit);
    for (const int fd : {ends[1], full, readOnly, limited}) close(fd);
}

// The environment block walked entry by entry: a name ends at its first "="
// after the first byte, so a leading "=" belongs to the name.
TEST(LinuxEnvironment, SplitsEachEntryAfterItsFirstByte) {
    const std::string longName = "=" + std::string(20, 'N');
    const std::vector<std::string> texts{
        "PATH=/bin", "=C:=C:\\dir",     "==",     "=", "=x", "LONELY", "", "A=b=c",
        "X=",        longName + "=v=w", longName,
    };
    const std::vector<std::pair<std::string, std::string>> expected{
        {"PATH", "/bin"}, {"=C:", "C:\\dir"}, {"=", ""},      {"=", ""},
        {"=x", ""},       {"LONELY", ""},     {"", ""},       {"A", "b=c"},
        {"X", ""},        {longName, "v=w"},  {longName, ""},
    };
    std::vector<char*> pointers;
    std::vector<std::string> copies = texts;
    pointers.reserve(copies.size() + 1);
    for (std::string& text : copies) pointers.push_back(text.data());
    pointers.push_back(nullptr);

    char** const saved = environ;
    environ = pointers.data();
    std::vector<std::pair<std::string, std::string>> walked;
    sys::lockProcessEnvironment();
    sys::EnvironmentCursor cursor;
    for (sys::EnvironmentEntry entry; cursor.next(entry);) {
        walked.emplace_back(std::string(entry.name), std::string(entry.value));
    }
    sys::unlockProcessEnvironment();
    environ = saved;
    EXPECT_EQ(walked, expected);
}

// What the start reads of the initial stack: the page size from AT_PAGESZ,
// wherever it lies among the pairs, and the environment's extent. Where the
// kernel gave no page size (or none that is one) the C library that started
// the process answers, as it does where no start was captured at all. Each
// case captures its made-up start in a child of its own.
TEST(LinuxProcessStart, ReadsThePageSizeAndTheEnvironmentOfTheInitialStack) {
    using namespace std::string_view_literals;
    const std::string library = std::to_string(sysconf(_SC_PAGESIZE));
    const std::string_view twoEntries = "A=1\0BB=22\0"sv;
    const struct {
        const char* name;
        std::string_view environment;
        std::initializer_list<testing::AuxiliaryPair> auxiliary;
        std::string expected;  // page size, entries, text bytes
    } cases[] = {
        {"the only pair", twoEntries, {{AT_PAGESZ, 16384}}, "16384 2 10"},
        {"after the usual first pairs",
         twoEntries,
         {{AT_SYSINFO_EHDR, 0x1000}, {AT_MINSIGSTKSZ, 5120}, {AT_HWCAP, 0xFF}, {AT_PAGESZ, 65536}},
         "65536 2 10"},
        {"no environment", ""sv, {{AT_PAGESZ, 4096}}, "4096 0 0"},
        {"none given", twoEntries, {{AT_HWCAP, 0xFF}}, library + " 2 10"},
        {"no power of two", twoEntries, {{AT_PAGESZ, 12288}}, library + " 2 10"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                const testing::FakeProcessStart start(c.environment, c.auxiliary);
                sys::captureProcessStart(start.stack());
                const sys::EnvironmentSize size = sys::measureEnvironment();
                std::fprintf(stderr, "%zu %zu %zu\n", sys::pageSize(), size.entries,
                             size.textBytes);
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "^" + c.expected + "\n$");
    }
}

// The stack protector's guard: the first eight of the kernel's random bytes
// (AT_RANDOM), wherever their pair stands, with the first byte in memory
// zero; zero where the kernel gave none. The page size is still read when
// AT_RANDOM comes first.
TEST(LinuxProcessStart, TakesTheStackGuardFromTheKernelsRandomBytes) {
    alignas(8) static constexpr unsigned char random[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                                            0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                                            0xDD, 0xEE, 0xFF, 0x01};
    const auto bytes = reinterpret_cast<std::uintptr_t>(random);
    const struct {
        const char* name;
        std::initializer_list<testing::AuxiliaryPair> auxiliary;
        const char* expected;  // guard, page size
    } cases[] = {
        {"after the page size",
         {{AT_HWCAP, 0xFF}, {AT_PAGESZ, 16384}, {AT_UID, 0}, {AT_RANDOM, bytes}, {AT_EXECFN, 0}},
         "8877665544332200 16384"},
        {"before the page size",
         {{AT_RANDOM, bytes}, {AT_PAGESZ, 65536}},
         "8877665544332200 65536"},
        {"none given", {{AT_PAGESZ, 4096}}, "0 4096"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                const testing::FakeProcessStart start(std::string_view("A=1\0", 4), c.auxiliary);
                sys::captureProcessStart(start.stack());
                sys::setStackGuard();
                std::fprintf(stderr, "%jx %zu\n", static_cast<std::uintmax_t>(__stack_chk_guard),
                             sys::pageSize());
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("^") + c.expected + "\n$");
    }
}

// A process that no start of this program captured (this one) has the C
// library's page size.
TEST(LinuxProcessStart, WithoutACapturedStartThePageSizeIsTheLibrarys) {
    EXPECT_EQ(sys::pageSize(), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

// Handler calls nested on the handler's stack (a fault in the fault
// handler, then a failure in that call's report): each call's signal frame
// lies below the one before it, and a handler's frame lies just below its
// own call's. From a handler's frame, a walk goes on in the context of the
// nearest call above it, never in that of an outer call.
TEST(LinuxSignalFrames, AHandlersFrameLeadsToTheNearestInterruptedContext) {
    linux_abi::SignalContext frames[3]{};  // [0] the innermost call's, lowest
    const sys::HandledSignal outer(frames[2], 0);
    const sys::HandledSignal middle(frames[1], 0);
    const sys::HandledSignal inner(frames[0], 0);
    const auto at = [&](std::size_t call) {
        return reinterpret_cast<std::uintptr_t>(&frames[call]);
    };
    const struct {
        const char* name;
        std::uintptr_t handlerFrame;
        const linux_abi::SignalContext* expected;
    } cases[] = {
        {"the innermost handler", at(0) - 64, &frames[0]},
        {"the middle handler", at(1) - 64, &frames[1]},
        {"the outer handler", at(2) - 64, &frames[2]},
        {"just below the outer call's frame", at(2) - 1, &frames[2]},
        {"at the outer call's frame", at(2), nullptr},
        {"above every call", at(2) + sizeof frames[2], nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::interruptedContext(c.handlerFrame), c.expected) << c.name;
    }
}

// A handler call that has ended is no longer under way: a later walk from
// below its signal frame does not go on in the context it left.
TEST(LinuxSignalFrames, AnEndedHandlerCallLeadsNowhere) {
    linux_abi::SignalContext frame{};
    const auto below = reinterpret_cast<std::uintptr_t>(&frame) - 64;
    {
        const sys::HandledSignal call(frame, 0);
        ASSERT_EQ(sys::interruptedContext(below), &frame);
    }
    EXPECT_EQ(sys::interruptedContext(below), nullptr);
}

}  // namespace
}  // namespace kavro
