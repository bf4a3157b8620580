// The failure stops, run for real in a child process each: processor faults,
// panics, a failure inside a report. Each child installs the fault handler
// itself, as the program's start-up does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "fake_process_start.hpp"
#include "fakes.hpp"
#include "keep_frame_pointer.hpp"
#include "reports/stderr_lock.hpp"
#include "system/environment.hpp"
#include "system/faults.hpp"
#include "system/linux/stack_overflow.hpp"
#include "system/process.hpp"
#include "time/duration.hpp"

namespace kavro {
namespace {

// The failing points, each in a function of its own so that frame #0 of the
// trace can be checked to name it.

// Through a variable: the compiler rejects a constant address as out of bounds.
volatile std::uintptr_t lowAddress = 0x10;

__attribute__((noinline)) void writeToLowAddress() {
    KAVRO_KEEP_FRAME_POINTER();
    *reinterpret_cast<volatile int*>(lowAddress) = 1;
}

}  // namespace
}  // namespace kavro

// ud2 at a known address: the report must name exactly this instruction.
asm(R"(
    .text
    .globl kavro_test_undefined_instruction
    .type kavro_test_undefined_instruction, @function
kavro_test_undefined_instruction:
    push %rbp
    mov %rsp, %rbp
    ud2
    .size kavro_test_undefined_instruction, . - kavro_test_undefined_instruction
)");
extern "C" void kavro_test_undefined_instruction();

namespace kavro {
namespace {

// Where the ud2 lies: the function plus the prologue's 4 bytes.
std::uintptr_t undefinedInstructionAddress() {
    return reinterpret_cast<std::uintptr_t>(&kavro_test_undefined_instruction) + 4;
}

// A depth the recursion never reaches: the compiler must not see that it
// never ends.
volatile int unreachableDepth = -1;

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
    KAVRO_KEEP_FRAME_POINTER();
    volatile char frame[64];
    frame[0] = static_cast<char>(depth);
    if (depth == unreachableDepth) {
        return 0;
    }
    return recurseWithoutEnd(depth + 1) + frame[0];
}

void overflowTheStack() {
    // The usual 8 MiB limit, also where the tests run with an unlimited stack.
    rlimit limit{};
    getrlimit(RLIMIT_STACK, &limit);
    constexpr rlim_t kEightMiB = 8 * 1024 * 1024;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kEightMiB) {
        limit.rlim_cur = kEightMiB;
        setrlimit(RLIMIT_STACK, &limit);
    }
    recurseWithoutEnd(0);
}

// A 4-byte load from an odd address with EFLAGS.AC (bit 18) set: the
// processor raises an alignment-check fault instead of doing it. The pushes
// step over the red zone first.
__attribute__((noinline)) void loadMisalignedWithAlignmentCheck() {
    KAVRO_KEEP_FRAME_POINTER();
    alignas(8) static char bytes[16] = {};
    const char* odd = bytes + 1;
    asm volatile(
        "lea -128(%%rsp), %%rsp\n\t"
        "pushfq\n\t"
        "orq $0x40000, (%%rsp)\n\t"
        "popfq\n\t"
        "movl (%0), %%eax\n\t"
        "pushfq\n\t"
        "andq $~0x40000, (%%rsp)\n\t"
        "popfq\n\t"
        "lea 128(%%rsp), %%rsp"
        :
        : "r"(odd)
        : "eax", "memory", "cc");
}

__attribute__((noinline)) void addPastTheLargestValue() {
    KAVRO_KEEP_FRAME_POINTER();
    volatile std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    (void)checkedAdd<std::int64_t>(largest, 1);
}

// Standard error as it is, except that the calling thread's id reads
// "<this thread>": the expected text can require the panic line to name the
// failing thread, whose id the parent process cannot know.
class StderrNamingThisThread final : public IoContext {
public:
    Result<Timestamp> readRealTimeClock() override { return Timestamp{0}; }
    SystemWrite write(Handle, const char* bytes, std::size_t length) override {
        std::string text(bytes, length);
        const std::string self = std::to_string(syscall(SYS_gettid));
        for (std::size_t at = text.find(self); at != std::string::npos; at = text.find(self, at)) {
            text.replace(at, self.size(), "<this thread>");
        }
        (void)!::write(2, text.data(), text.size());
        return SystemWrite::written(length);
    }
    Handle standardOutput() override { return Handle{1}; }
    Handle standardError() override { return Handle{2}; }
    void shutdown() override {}
};

__attribute__((noinline)) void panicOnOverflowNamingTheThread() {
    KAVRO_KEEP_FRAME_POINTER();
    static StderrNamingThisThread io;
    static testing::FakeConsole console;
    setStandardErrorServices({&io, &console, nullptr});
    addPastTheLargestValue();
    asm volatile("");  // a call, not a jump: this frame stays in the trace
}

__attribute__((noinline)) void readPastTheEnd() {
    KAVRO_KEEP_FRAME_POINTER();
    volatile std::size_t size = 3;
    (void)checkedIndex(size, size);
}

void measureOutOfRangeDuration() { (void)durationBetween(Timestamp{kInt96Min}, Timestamp{1}); }

// Standard error whose first `failingWrites` writes each fail in turn (the
// report's, then the "recursive panic" line's), before their bytes go out
// or, `afterTheBytes`, once they have; every later write reaches descriptor
// 2, and says so where it comes without the lock.
class FailingStderr final : public IoContext {
public:
    FailingStderr(void (*failure)(), int failingWrites, bool afterTheBytes)
        : failure_(failure), failingWrites_(failingWrites), afterTheBytes_(afterTheBytes) {}
    Result<Timestamp> readRealTimeClock() override { return Timestamp{0}; }
    SystemWrite write(Handle, const char* bytes, std::size_t length) override {
        const bool fails = failed_ < failingWrites_;
        if (fails && !afterTheBytes_) {
            ++failed_;
            failure_();
        }
        if (stderrLockDepth() == 0) {
            const std::string_view unlocked = "written without the standard-error lock: ";
            (void)!::write(2, unlocked.data(), unlocked.size());
        }
        (void)!::write(2, bytes, length);
        if (fails && afterTheBytes_) {
            ++failed_;
            failure_();
        }
        return SystemWrite::written(length);
    }
    Handle standardOutput() override { return Handle{1}; }
    Handle standardError() override { return Handle{2}; }
    void shutdown() override {}

private:
    void (*failure_)();
    int failingWrites_;
    bool afterTheBytes_;
    int failed_ = 0;
};

template <void (*Failure)(), int FailingWrites = 1, bool AfterTheBytes = false>
void failWhileReporting(void (*firstFailure)()) {
    static FailingStderr io(Failure, FailingWrites, AfterTheBytes);
    static testing::FakeConsole console;
    setStandardErrorServices({&io, &console, nullptr});
    firstFailure();
}

void panicWithMessage() { panic("the first failure"); }

// A failure while the thread holds the process-environment lock, as in the
// start-up's copy: the report reads the colour flags and must not wait for
// the lock. The alarm turns a hang into a failed test.
template <void (*Failure)()>
void failHoldingTheEnvironmentLock() {
    alarm(20);
    setStandardErrorServices({nullptr, nullptr, nullptr});  // the system's environment
    sys::lockProcessEnvironment();
    Failure();
}
void panicInsidePanicReport() { failWhileReporting<panicWithMessage>(panicWithMessage); }
void faultInsideFaultReport() { failWhileReporting<writeToLowAddress>(writeToLowAddress); }
// A third failure, inside the "recursive panic" line: the process ends at
// once, writing nothing more.
void panicInsideRecursivePanicLine() { failWhileReporting<panicWithMessage, 2>(panicWithMessage); }
void faultInsideRecursivePanicLine() {
    failWhileReporting<writeToLowAddress, 2>(writeToLowAddress);
}

// A read-only page right below a writable one, as the program's own code and
// constants lie below its data. Mapped once, by the parent as it fills in
// the expected text, so that the forked child writes where that text says.
volatile char* readOnlyPageBelowAWritableOne() {
    static volatile char* const page = [] {
        const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* pages =
            mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED || mprotect(pages, size, PROT_READ) != 0) {
            std::abort();
        }
        return static_cast<volatile char*>(pages);
    }();
    return page;
}

// The last byte before the writable page: a segmentation fault there, not
// a stack overflow, however close the writable mapping above it is.
std::uintptr_t belowWritableAddress() {
    return reinterpret_cast<std::uintptr_t>(readOnlyPageBelowAWritableOne()) +
           static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
}

__attribute__((noinline)) void writeBelowAWritablePage() {
    KAVRO_KEEP_FRAME_POINTER();
    *reinterpret_cast<volatile char*>(belowWritableAddress()) = 1;
}

struct FailureCase {
    const char* name;
    void (*fail)();
    // A regular expression over all of standard error; "{ud2}" stands for
    // the address of the ud2 instruction in hex, "{ud2:16}" for the same
    // with 16 digits, "{below-writable}" for belowWritableAddress().
    const char* expected;
    // The functions that frames 0, 1, ... lie in: this program has no line
    // table, so its frames show their addresses only.
    std::vector<const void*> frameFunctions = {};
};

std::string hex(std::uintptr_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lx", digits, static_cast<unsigned long>(value));
    return text;
}

std::string withAddresses(std::string pattern) {
    const std::pair<std::string, std::string> fills[] = {
        {"{ud2}", hex(undefinedInstructionAddress(), 1)},
        {"{ud2:16}", hex(undefinedInstructionAddress(), 16)},
        {"{below-writable}", hex(belowWritableAddress(), 1)},
    };
    for (const auto& [name, value] : fills) {
        for (std::size_t at = pattern.find(name); at != std::string::npos;
             at = pattern.find(name)) {
            pattern.replace(at, name.size(), value);
        }
    }
    return pattern;
}

template <typename Function>
const void* code(Function* function) {
    return reinterpret_cast<const void*>(function);
}

// Each frame of `report` that `functions` names lies in that function: its
// address at most this far past the function's start (the failing
// functions here are short; the sanitizers' checks make durationBetween's
// 96-bit arithmetic some 1.4 KiB long).
constexpr std::uintptr_t kFunctionSpan = 0x800;
bool framesLieIn(const std::string& report, const std::vector<const void*>& functions) {
    std::size_t at = report.find('\n');
    for (std::size_t i = 0; i < functions.size(); ++i) {
        std::size_t index = 0;
        unsigned long address = 0;
        if (at == std::string::npos ||
            std::sscanf(report.c_str() + at + 1, "  #%zu 0x%lx", &index, &address) != 2 ||
            index != i) {
            return false;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(functions[i]);
        if (address < start || address - start >= kFunctionSpan) {
            return false;
        }
        at = report.find('\n', at + 1);
    }
    return true;
}

// A frame of this program's traces: its address and "???".
#define FRAME "0x[0-9a-f]{16} \\?\\?\\?\n"

const FailureCase kFailureCases[] = {
    {"WriteToLowAddress",
     writeToLowAddress,
     "^Segmentation fault at address 0x10\n  #0 " FRAME,
     {code(writeToLowAddress)}},
    {"UndefinedInstruction", kavro_test_undefined_instruction,
     // Frame 0 is the faulting instruction itself, not one byte before it.
     "^Illegal instruction at address 0x{ud2}\n  #0 0x{ud2:16} \\?\\?\\?\n"},
    {"UnboundedRecursion",
     overflowTheStack,
     "^Stack overflow \\(no address available\\)\n  #0 " FRAME,
     {code(recurseWithoutEnd)}},
    {"MisalignedLoadWithAlignmentCheck",
     loadMisalignedWithAlignmentCheck,
     "^Unaligned memory access \\(no address available\\)\n  #0 " FRAME,
     {code(loadMisalignedWithAlignmentCheck)}},
    {"PanicOnIntegerOverflow",
     panicOnOverflowNamingTheThread,
     "^thread <this thread> panic: integer overflow\n  #0 " FRAME "  #1 " FRAME,
     {code(addPastTheLargestValue), code(panicOnOverflowNamingTheThread)}},
    {"PanicOnIndexOutOfRange",
     readPastTheEnd,
     "^thread [0-9]+ panic: index out of range\n  #0 " FRAME,
     {code(readPastTheEnd)}},
    {"DurationOutOfRange",
     measureOutOfRangeDuration,
     "^thread [0-9]+ panic: integer overflow\n  #0 " FRAME,
     {code(durationBetween)}},
    {"FaultHoldingTheEnvironmentLock",
     failHoldingTheEnvironmentLock<writeToLowAddress>,
     "^Segmentation fault at address 0x10\n  #0 " FRAME,
     {code(writeToLowAddress)}},
    {"PanicHoldingTheEnvironmentLock", failHoldingTheEnvironmentLock<panicWithMessage>,
     "^thread [0-9]+ panic: the first failure\n  #0 " FRAME},
    // The broken report's bytes go out first, then the line of its own.
    {"PanicInsidePanicReport", panicInsidePanicReport,
     "^thread [0-9]+ panic: the first failure\n(  #[^\n]*\n)+aborting due to recursive panic\n$"},
    {"FaultInsideFaultReport", faultInsideFaultReport,
     "^Segmentation fault at address 0x[0-9a-f]+\n(  #[^\n]*\n)+"
     "aborting due to recursive panic\n$"},
    {"PanicInsideRecursivePanicLine", panicInsideRecursivePanicLine, "^$"},
    {"FaultInsideRecursivePanicLine", faultInsideRecursivePanicLine, "^$"},
    {"WriteBelowAWritablePage",
     writeBelowAWritablePage,
     "^Segmentation fault at address 0x{below-writable}\n  #0 " FRAME,
     {code(writeBelowAWritablePage)}},
};

// The child is forked ("fast"): its code lies where the parent's does, so
// the expected text can hold the addresses the parent sees.
class FailureStopTest : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_P(FailureStopTest, ReportsOnStandardErrorAndExitsWith3) {
    const FailureCase& c = GetParam();
    EXPECT_EXIT(
        {
            sys::installFaultHandler();
            c.fail();
        },
        ::testing::ExitedWithCode(3),
        ::testing::AllOf(::testing::ContainsRegex(withAddresses(c.expected)),
                         ::testing::Truly([&c](const std::string& report) {
                             return framesLieIn(report, c.frameFunctions);
                         })));
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureStopTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Every trace line of a report has the documented layout, and the walk goes
// past the failing function into its callers.
TEST(FailureStopTrace, EveryLineOfAReportIsAFrame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string frame = std::string("(  #[0-9]+ ") + FRAME + ")";
    EXPECT_EXIT(
        {
            sys::installFaultHandler();
            writeToLowAddress();
        },
        ::testing::ExitedWithCode(3),
        "^Segmentation fault at address 0x10\n" + frame + frame + "+$");
}

// Signals that are no processor fault of this program keep the system's
// default action: the process ends by that signal, with no report. So does
// a fault while a panic is reported, after what the report wrote so far:
// the panic removed the handler before it began.
void sendSegmentationFaultSignal() { kill(getpid(), SIGSEGV); }
void sendBusErrorSignal() { kill(getpid(), SIGBUS); }
void sendAbortSignal() { raise(SIGABRT); }

// A bus error that is no misalignment: a mapped page past the end of its file.
void readPastTheEndOfAMappedFile() {
    const int fd = memfd_create("empty", 0);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    (void)page[0];
}

void disableCoreFiles() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void faultOnceThePanicLineIsWritten() {
    failWhileReporting<writeToLowAddress, 1, true>(panicWithMessage);
}

struct DefaultCase {
    const char* name;
    void (*fail)();
    int signal;
    const char* expected;  // over all of standard error
};

const DefaultCase kDefaultCases[] = {
    {"SentSegmentationFault", sendSegmentationFaultSignal, SIGSEGV, "^$"},
    {"SentBusError", sendBusErrorSignal, SIGBUS, "^$"},
    {"BusErrorPastEndOfFile", readPastTheEndOfAMappedFile, SIGBUS, "^$"},
    {"Abort", sendAbortSignal, SIGABRT, "^$"},
    {"FaultInsidePanicReport", faultOnceThePanicLineIsWritten, SIGSEGV,
     "^thread [0-9]+ panic: the first failure\n  #0 "},
};

class DefaultSignalTest : public ::testing::TestWithParam<DefaultCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(DefaultSignalTest, EndsByTheSignal) {
    const DefaultCase& c = GetParam();
    EXPECT_EXIT(
        {
            disableCoreFiles();
            sys::installFaultHandler();
            c.fail();
        },
        ::testing::KilledBySignal(c.signal), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, DefaultSignalTest, ::testing::ValuesIn(kDefaultCases),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) {
                             return std::string(info.param.name);
                         });

// Installing and removing leave the process usable: no fault, no output.
TEST(FaultHandler, InstallsAndRemovesWithoutSideEffects) {
    sigset_t saved;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &saved), 0);
    sys::installFaultHandler();
    sys::installFaultHandler();
    sys::removeFaultHandler();
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved, nullptr), 0);
}

// The start-up leaves a working handler however the process was started.
// Each child is a fresh process ("threadsafe"), so the handler's stack is
// mapped anew in it.
void blockFaultSignals() {
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigaddset(&faults, SIGILL);
    sigprocmask(SIG_BLOCK, &faults, nullptr);
}

// An address-space limit of the process's size now plus `room` bytes.
void leaveAddressSpaceFor(std::size_t room) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kib = 0;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    }
    if (status != nullptr) std::fclose(status);
    const rlimit limit{kib * 1024 + room, kib * 1024 + room};
    setrlimit(RLIMIT_AS, &limit);
}

// Not one page more of address space: the handler's stack cannot be mapped.
void leaveNoAddressSpace() { leaveAddressSpaceFor(0); }

// Half the report's stack: room for the smaller stack that the handler
// falls back to (and for the overflowing stack to grow a little), not for
// the whole one.
void leaveRoomForASmallerHandlerStack() { leaveAddressSpaceFor(sys::kFaultReportStackBytes / 2); }

struct StartCase {
    const char* name;
    void (*prepare)();
    void (*fail)();
    const char* expected;
};

const StartCase kStartCases[] = {
    {"InheritedMaskBlocksTheFaultSignals", blockFaultSignals, writeToLowAddress,
     "^Segmentation fault at address 0x10\n  #0 "},
    {"InheritedMaskAndAStackOverflow", blockFaultSignals, overflowTheStack,
     "^Stack overflow \\(no address available\\)\n  #0 "},
    // Judgement: without a stack of its own the handler reports every fault
    // but a stack overflow; this one needs none.
    {"NoAddressSpaceForTheHandlerStack", leaveNoAddressSpace, writeToLowAddress,
     "^Segmentation fault at address 0x10\n  #0 "},
    {"RoomForASmallerHandlerStackAndAStackOverflow", leaveRoomForASmallerHandlerStack,
     overflowTheStack, "^Stack overflow \\(no address available\\)\n  #0 "},
};

class StartUpTest : public ::testing::TestWithParam<StartCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(StartUpTest, FaultIsStillReported) {
    const StartCase& c = GetParam();
    EXPECT_EXIT(
        {
            c.prepare();
            sys::installFaultHandler();
            c.fail();
        },
        ::testing::ExitedWithCode(3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(StartUps, StartUpTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// The mapping that holds an address, from /proc/self/maps, read without
// allocating: the address space may be spent.
struct Mapping {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    char permissions[5] = "none";
};

Mapping mappingAt(std::uintptr_t address) {
    static char maps[1 << 16];
    std::size_t length = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    for (ssize_t n = 1; fd >= 0 && n > 0 && length < sizeof maps - 1;
         length += std::max<ssize_t>(n, 0)) {
        n = read(fd, maps + length, sizeof maps - 1 - length);
    }
    if (fd >= 0) close(fd);
    maps[length] = '\0';
    Mapping found;
    for (const char* line = maps; *line != '\0';) {
        Mapping mapping;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &mapping.low, &mapping.high,
                        mapping.permissions) == 3 &&
            mapping.low <= address && address < mapping.high) {
            found = mapping;
        }
        const char* next = std::strchr(line, '\n');
        line = next != nullptr ? next + 1 : line + std::strlen(line);
    }
    return found;
}

// On pages of every size the handler's stack is whole pages above a guard of
// one page: the usual size, or the smaller one where the address space has
// room for that alone. A stack overflow is reported on either. The page size
// is the one a made-up start gives; the kernel's own pages (4 KiB) divide it.
struct PageCase {
    const char* name;
    std::size_t pageBytes;
    bool roomy;
    const char* expected;
};

const PageCase kPageCases[] = {
    {"FourKiB", 4096, true, "stack of 131072 bytes \\(rw-p\\) above a guard of 4096 bytes"},
    {"FourKiBSmaller", 4096, false, "stack of 16384 bytes \\(rw-p\\) above a guard of 4096 bytes"},
    {"SixteenKiB", 16384, true, "stack of 131072 bytes \\(rw-p\\) above a guard of 16384 bytes"},
    {"SixteenKiBSmaller", 16384, false,
     "stack of 16384 bytes \\(rw-p\\) above a guard of 16384 bytes"},
    {"SixtyFourKiB", 65536, true, "stack of 131072 bytes \\(rw-p\\) above a guard of 65536 bytes"},
    {"SixtyFourKiBSmaller", 65536, false,
     "stack of 65536 bytes \\(rw-p\\) above a guard of 65536 bytes"},
};

class HandlerStackTest : public ::testing::TestWithParam<PageCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(HandlerStackTest, WholePagesAboveAGuardPageThatTakeAStackOverflow) {
    const PageCase& c = GetParam();
    EXPECT_EXIT(
        {
            const testing::FakeProcessStart start("", {{AT_PAGESZ, c.pageBytes}});
            sys::captureProcessStart(start.stack());
            if (!c.roomy) {
                // Room for the page size's smaller stack and its guard.
                leaveAddressSpaceFor(c.pageBytes + std::max<std::size_t>(c.pageBytes, 16384));
            }
            sys::installFaultHandler();
            stack_t stack{};
            sigaltstack(nullptr, &stack);
            const auto low = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
            const Mapping usable = mappingAt(low);
            const Mapping guard = mappingAt(low - 1);
            char line[160];
            const int length = std::snprintf(
                line, sizeof line, "stack of %zu bytes (%s) above a guard of %zu bytes (%s)\n",
                stack.ss_size, usable.permissions, guard.high == low ? low - guard.low : 0,
                guard.permissions);
            (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(length));
            overflowTheStack();
        },
        ::testing::ExitedWithCode(3),
        std::string("^") + c.expected +
            " \\(---p\\)\nStack overflow \\(no address available\\)\n  #0 ");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, HandlerStackTest, ::testing::ValuesIn(kPageCases),
                         [](const ::testing::TestParamInfo<PageCase>& info) {
                             return std::string(info.param.name);
                         });

// A function whose frame of 2 MiB is touched at its lowest byte first, on a
// stack that may grow by 64 KiB at most: the fault lies 1 to 2 MiB below
// the stack's mapping, past the kernel's guard gap of 256 pages of 4 KiB,
// inside that of 16 KiB or 64 KiB pages.
constexpr std::size_t kLargeFrameBytes = 2 * 1024 * 1024;

// Through a variable: with a constant index the compiler keeps only the
// bytes touched.
volatile std::size_t lowestByte = 0;

__attribute__((noinline)) int touchALargeFrame() {
    KAVRO_KEEP_FRAME_POINTER();
    volatile char frame[kLargeFrameBytes];
    frame[lowestByte] = 1;
    return frame[lowestByte];
}

void touchALargeFrameOnAFullStack() {
    int here = 0;
    const Mapping stack = mappingAt(reinterpret_cast<std::uintptr_t>(&here));
    const rlimit limit{stack.high - stack.low + 64 * 1024, RLIM_INFINITY};
    setrlimit(RLIMIT_STACK, &limit);
    (void)touchALargeFrame();
}

// The handler's rule takes the page size that the start read (AT_PAGESZ),
// not the processor's usual one.
struct LargeFrameCase {
    const char* name;
    std::size_t pageBytes;
    const char* expected;
};

const LargeFrameCase kLargeFrameCases[] = {
    {"FourKiB", 4096, "^Segmentation fault at address 0x[0-9a-f]+\n  #0 "},
    {"SixteenKiB", 16384, "^Stack overflow \\(no address available\\)\n  #0 "},
    {"SixtyFourKiB", 65536, "^Stack overflow \\(no address available\\)\n  #0 "},
};

class LargeFrameTest : public ::testing::TestWithParam<LargeFrameCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(LargeFrameTest, AFaultFarBelowTheStackIsAnOverflowWithinTheGapOfThePageSize) {
    const LargeFrameCase& c = GetParam();
    EXPECT_EXIT(
        {
            const testing::FakeProcessStart start("", {{AT_PAGESZ, c.pageBytes}});
            sys::captureProcessStart(start.stack());
            sys::installFaultHandler();
            touchALargeFrameOnAFullStack();
        },
        ::testing::ExitedWithCode(3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, LargeFrameTest, ::testing::ValuesIn(kLargeFrameCases),
                         [](const ::testing::TestParamInfo<LargeFrameCase>& info) {
                             return std::string(info.param.name);
                         });

// Where /proc cannot say which mapping is the stack, the fault address
// against the interrupted stack pointer decides; where it can, the mapping.
TEST(StackOverflowClassification, WithAndWithoutTheStackMapping) {
    constexpr std::uintptr_t sp = 0x7ffd'0000'2000;
    const sys::AddressRange stack{0x7ffd'0000'0000, 0x7ffd'0010'0000};
    const sys::AddressRange belowStack{sp - 0x10'0000, sp - 0x8'0000};
    constexpr std::size_t k4KiB = 4096;
    constexpr std::size_t k16KiB = 16384;
    constexpr std::size_t k64KiB = 65536;
    const struct {
        const char* name;
        std::uintptr_t fault;
        std::uintptr_t stackPointer;
        const sys::AddressRange* mapping;
        std::size_t pageBytes;
        bool overflow;
    } cases[] = {
        {"call just below the pointer", sp - 8, sp, nullptr, k4KiB, true},
        {"red zone", sp - 128, sp, nullptr, k4KiB, true},
        {"first touch of a large frame", sp + 0x3000, sp, nullptr, k4KiB, true},
        {"null pointer", 0x10, sp, nullptr, k4KiB, false},
        {"far below the pointer", sp - 0x2'0000, sp, nullptr, k4KiB, false},
        {"far above the pointer", sp + 0x10'0000, sp, nullptr, k4KiB, false},
        {"two 4 KiB pages below the pointer", sp - 0x2000, sp, nullptr, k4KiB, false},
        {"within a 16 KiB page below the pointer", sp - 0x2000, sp, nullptr, k16KiB, true},
        {"within a 64 KiB page below the pointer", sp - 0xF000, sp, nullptr, k64KiB, true},
        {"just below the mapping", stack.low - 8, stack.low - 8, &stack, k4KiB, true},
        {"inside the guard gap", stack.low - 0x8'0000, stack.low - 0x8'0000, &stack, k4KiB, true},
        {"pointer in its stack, fault elsewhere", 0x10, sp, &stack, k4KiB, false},
        {"pointer far below the mapping", belowStack.low - 8, belowStack.low - 0x20'0000,
         &belowStack, k4KiB, false},
        // The kernel's gap is 256 pages: 1 MiB, 4 MiB or 16 MiB.
        {"2 MiB below: past a gap of 4 KiB pages", stack.low - 0x20'0000, stack.low - 0x20'0000,
         &stack, k4KiB, false},
        {"2 MiB below: in a gap of 16 KiB pages", stack.low - 0x20'0000, stack.low - 0x20'0000,
         &stack, k16KiB, true},
        {"5 MiB below: past a gap of 16 KiB pages", stack.low - 0x50'0000, stack.low - 0x50'0000,
         &stack, k16KiB, false},
        {"5 MiB below: in a gap of 64 KiB pages", stack.low - 0x50'0000, stack.low - 0x50'0000,
         &stack, k64KiB, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::isStackOverflow(c.fault, c.stackPointer, c.mapping, c.pageBytes), c.overflow)
            << c.name;
    }
}

}  // namespace
}  // namespace kavro
