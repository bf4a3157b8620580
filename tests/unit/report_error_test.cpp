/*
 * Runs reportError, the stderr lock and the direct write against fake io, console and environment
 * services, so the bytes, the number of writes and the console requests can be checked exactly. A
 * test calls use() to set up the fakes and install them, reports an error, and then reads what the
 * fakes recorded. The colour mode is decided at the first use after that and kept, so a test that
 * changes the environment or the kind of standard error calls use() again before its next report.
 * The remaining tests cover failing writes, nested locking, a line written past a half-finished
 * report, and two threads writing at once.
 */
#include "reports/report_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "io/generic_writes.hpp"
#include "reports/stderr_lock.hpp"
#include "reports/terminal_mode.hpp"

namespace kavro {
namespace {

using testing::FakeConsole;
using testing::FakeEnvironment;
using testing::FakeIoContext;
using testing::kStderr;
using Answer = FakeIoContext::Answer;
using Kind = NonConsoleKind::Kind;

constexpr std::string_view kPlainLine = "error: WriteFailed\n";
constexpr std::string_view kColouredLine =
    "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mWriteFailed\n";

// Standard error as each kind of file or console would answer.
enum class Stderr {
    file,
    pipe,
    terminal,
    msysPty,
    cygwinPty,
    otherPipe,
    vtConsole,
    plainConsole,
    stubbornConsole,
    brokenConsole,
    invalid
};

// Sets only the fields in which a kind differs from a fresh FakeConsole; file, pipe and invalid
// change nothing. What an earlier kind set therefore stays, and a caller that goes through several
// console kinds has to assign a new FakeConsole first.
void configure(FakeConsole& console, Stderr kind) {
    switch (kind) {
        case Stderr::file:
        case Stderr::pipe:
        case Stderr::invalid: break;
        case Stderr::terminal: console.nonConsoleKind = Kind::terminal; break;
        case Stderr::msysPty:
            console.nonConsoleKind = Kind::namedPipe;
            console.pipeName = "\\msys-1888ae32e00d56aa-pty0-to-master";
            break;
        case Stderr::cygwinPty:
            console.nonConsoleKind = Kind::namedPipe;
            console.pipeName = "\\cygwin-e022582115c10879-pty3-from-master";
            break;
        case Stderr::otherPipe:
            console.nonConsoleKind = Kind::namedPipe;
            // Carries a known prefix but no pty part, so it has to be treated as an ordinary pipe
            // and stay plain.
            console.pipeName = "\\cygwin-e022582115c10879-sshd";
            break;
        case Stderr::vtConsole:  // already takes escape sequences
            console.getModeReply = ConsoleReply::success;
            console.outputMode = 0x3 | kVirtualTerminalProcessing;
            break;
        case Stderr::plainConsole:  // takes them once asked
            console.getModeReply = ConsoleReply::success;
            console.outputMode = 0x3;
            console.setModeReply = ConsoleReply::success;
            break;
        case Stderr::stubbornConsole:  // refuses; attributes only
            console.getModeReply = ConsoleReply::success;
            console.outputMode = 0x3;
            console.setModeReply = ConsoleReply::failure;
            console.screenReply = ConsoleReply::success;
            // Differs from every attribute the report sets itself, so a reset that puts back the
            // console's own attribute can be told apart in the recorded list.
            console.screenAttribute = 0x0017;
            break;
        case Stderr::brokenConsole: console.getModeReply = ConsoleReply::failure; break;
    }
}

class ReportErrorTest : public ::testing::Test {
protected:
    // Assigning a new FakeEnvironment also starts its read and lock counts afresh, which the tests
    // that compare those counts rely on. The services are installed last, once the fakes hold
    // their final state.
    void use(std::vector<std::string> environmentEntries, Stderr kind) {
        environment = FakeEnvironment(std::move(environmentEntries));
        configure(console, kind);
        setStandardErrorServices({&io, &console, &environment});
    }
    // The installed services point at this fixture's members, so they are taken out before the
    // members are destroyed.
    void TearDown() override { setStandardErrorServices({nullptr, nullptr, nullptr}); }

    // The services hold the addresses of these three objects. Tests reset them by assignment,
    // which keeps the addresses valid.
    FakeIoContext io;
    FakeConsole console;
    FakeEnvironment environment;
};

struct ColourCase {
    std::vector<std::string> environment;
    Stderr kind;
    TerminalMode::Kind mode;
};

TEST_F(ReportErrorTest, DecidesTheModeAndWritesTheExactLine) {
    using M = TerminalMode::Kind;
    // NO_COLOR wins over CLICOLOR_FORCE in either order and with any value, even an empty one or
    // 0, and names match without regard to case. CLICOLOR_FORCE turns a plain result into escape
    // sequences, also for a console whose mode cannot be read, but a console that refuses the
    // sequences still gets attributes.
    const ColourCase cases[] = {
        {{}, Stderr::file, M::plain},
        {{}, Stderr::pipe, M::plain},
        {{"CLICOLOR_FORCE=1"}, Stderr::file, M::escapeSequences},
        {{"clicolor_force="}, Stderr::pipe, M::escapeSequences},
        {{}, Stderr::terminal, M::escapeSequences},
        {{"NO_COLOR=1"}, Stderr::terminal, M::plain},
        {{"no_color=1"}, Stderr::terminal, M::plain},
        {{"NO_COLOR="}, Stderr::terminal, M::plain},
        {{"NO_COLOR=", "CLICOLOR_FORCE=1"}, Stderr::file, M::plain},
        {{"CLICOLOR_FORCE=1", "No_Color=0"}, Stderr::vtConsole, M::plain},
        {{"=NO_COLOR=1", "NO_COLORS=1"}, Stderr::terminal, M::escapeSequences},
        // Names match whole: neither one that the flag's name begins with,
        // nor one that begins with the flag's name.
        {{"CLICOLOR=1"}, Stderr::file, M::plain},
        {{"clicolor_forced=1"}, Stderr::file, M::plain},
        {{"NO=1"}, Stderr::terminal, M::escapeSequences},
        {{"CLICOLOR_FORCE=1", "NO=1"}, Stderr::file, M::escapeSequences},
        {{"CLICOLOR_FORCE=1", "no_colo=1"}, Stderr::file, M::escapeSequences},
        {{"CLICOLOR_FORCE=1", "NO_COLORS=1"}, Stderr::file, M::escapeSequences},
        {{}, Stderr::msysPty, M::escapeSequences},
        {{}, Stderr::cygwinPty, M::escapeSequences},
        {{}, Stderr::otherPipe, M::plain},
        {{}, Stderr::vtConsole, M::escapeSequences},
        {{}, Stderr::plainConsole, M::escapeSequences},
        {{}, Stderr::stubbornConsole, M::consoleAttributes},
        {{"CLICOLOR_FORCE=1"}, Stderr::stubbornConsole, M::consoleAttributes},
        {{}, Stderr::brokenConsole, M::plain},
        {{"CLICOLOR_FORCE=1"}, Stderr::brokenConsole, M::escapeSequences},
        {{}, Stderr::invalid, M::plain},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Fresh fakes for each row: otherwise the output would pile up, and a console set up by an
        // earlier row would change the answer of a later one.
        io = FakeIoContext{};
        console = FakeConsole{};
        use(cases[i].environment, cases[i].kind);
        reportError(ErrorKind::WriteFailed);
        char buffer[8];
        // Takes the lock only to read the mode the report has used. Nothing is written under it,
        // so the write counts checked below are still those of the report alone.
        const TerminalMode mode = lockStderr(buffer).mode;
        unlockStderr();
        EXPECT_EQ(mode.kind, cases[i].mode);
        switch (cases[i].mode) {
            case M::plain:
                EXPECT_EQ(io.output(kStderr), kPlainLine);
                EXPECT_EQ(io.writesTo(kStderr), 1u);
                break;
            case M::escapeSequences:
                EXPECT_EQ(io.output(kStderr), kColouredLine);
                EXPECT_EQ(io.writesTo(kStderr), 1u);
                break;
            // An attribute applies to whatever reaches the console after it, so buffered text has
            // to be flushed before each reset. That gives three writes: "error" at the first
            // reset, ": " at the second, and the rest at the unlock.
            case M::consoleAttributes:
                EXPECT_EQ(io.output(kStderr), kPlainLine);
                ASSERT_EQ(io.writesTo(kStderr), 3u);
                EXPECT_EQ(io.writes[0].bytes, "error");
                EXPECT_EQ(io.writes[1].bytes, ": ");
                EXPECT_EQ(io.writes[2].bytes, "WriteFailed\n");
                // Red, then bold, then the console's own 0x0017 again around "error"; dim, bold
                // and 0x0017 around the colon.
                EXPECT_EQ(console.attributes, (std::vector<std::uint16_t>{0x0004, 0x000F, 0x0017,
                                                                          0x0008, 0x000F, 0x0017}));
                break;
        }
        // Searching backwards from position 0 is a test for a prefix: "NO_COLOR=1" passes it,
        // "=NO_COLOR=1" does not. In these rows the variable alone settles the mode, so the
        // console must not be asked at all.
        if (!cases[i].environment.empty() && cases[i].environment[0].rfind("NO_COLOR", 0) == 0) {
            EXPECT_TRUE(console.log.empty()) << "no console request with NO_COLOR";
        }
    }
}

TEST_F(ReportErrorTest, ConsoleKeepsTheVirtualTerminalBitItWasGiven) {
    use({}, Stderr::plainConsole);
    reportError(ErrorKind::WriteFailed);
    // The report does not put the old mode back: the console starts at 0x3 and keeps the added bit
    // after the line is out.
    EXPECT_EQ(console.outputMode, 0x3 | kVirtualTerminalProcessing);
}

TEST_F(ReportErrorTest, ModeAndFlagsAreDecidedOncePerProcess) {
    use({"CLICOLOR_FORCE=1"}, Stderr::file);
    reportError(ErrorKind::WriteFailed);
    // Counted after the first report, which has made the decision. The second may add neither an
    // environment read nor a console request.
    const int reads = environment.reads;
    const std::size_t requests = console.log.size();
    reportError(ErrorKind::WriteFailed);
    EXPECT_EQ(environment.reads, reads);
    EXPECT_EQ(console.log.size(), requests);
    EXPECT_EQ(environment.locks, 1);
    EXPECT_EQ(io.output(kStderr), std::string(kColouredLine) + std::string(kColouredLine));
}

// A report from the thread that holds the environment lock (a fault during
// the start-up's copy) reads the flags without waiting for it; the fake
// fails the test if its held lock is taken again.
TEST_F(ReportErrorTest, FlagsAreReadWithoutWaitingForAHeldEnvironmentLock) {
    const struct {
        const char* variable;
        std::string_view line;
    } cases[] = {
        {"NO_COLOR=", kPlainLine},
        {"CLICOLOR_FORCE=1", kColouredLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        io = FakeIoContext{};
        // The unrelated first entry makes the search go on past an entry that does not match.
        use({"PATH=/bin", c.variable}, Stderr::file);
        environment.lock();
        reportError(ErrorKind::WriteFailed);
        EXPECT_EQ(io.output(kStderr), c.line);
        // One attempt is made and fails because the lock is held; the flags are then read all the
        // same, and the lock is left to its holder.
        EXPECT_EQ(environment.tryLocks, 1);
        EXPECT_EQ(environment.locks, 1);  // the holder's own
        EXPECT_TRUE(environment.held);
        environment.unlock();
    }
}

// Plain, the parts are 7, 39 and 12 bytes: 58 in all, which fit the 64-byte buffer and go out
// once. With colour the prefix takes 32, and 32 + 39 = 71 is too much, so the prefix is sent alone
// and the remaining 39 + 12 = 51 bytes follow in a second write.
TEST_F(ReportErrorTest, StartUpLineIsSplitByTheSixtyFourByteBuffer) {
    use({}, Stderr::file);
    reportError(ErrorKind::OutOfMemory, "failed to parse environment variables: ");
    EXPECT_EQ(io.output(kStderr), "error: failed to parse environment variables: OutOfMemory\n");
    EXPECT_EQ(io.output(kStderr).size(), 58u);
    EXPECT_EQ(io.writesTo(kStderr), 1u);

    io = FakeIoContext{};
    use({}, Stderr::terminal);
    reportError(ErrorKind::OutOfMemory, "failed to parse environment variables: ");
    ASSERT_EQ(io.writesTo(kStderr), 2u);
    EXPECT_EQ(io.writes[0].bytes, "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0m");
    EXPECT_EQ(io.writes[0].bytes.size(), 32u);
    EXPECT_EQ(io.writes[1].bytes, "failed to parse environment variables: OutOfMemory\n");
    EXPECT_EQ(io.writes[1].bytes.size(), 51u);
}

TEST_F(ReportErrorTest, FailedWriteOnStandardErrorIsSwallowedAndForgotten) {
    use({}, Stderr::file);
    io.answers = {Answer::fail(ErrorKind::NotOpenForWriting)};
    reportError(ErrorKind::WriteFailed);  // returns; the line is lost
    // The fake lists a refused write among its writes but adds nothing to the output, so the two
    // checks together show one attempt and no delivered bytes.
    EXPECT_TRUE(io.output(kStderr).empty());
    EXPECT_EQ(io.writesTo(kStderr), 1u) << "the failed flush is not retried";
    char buffer[8];
    // The next holder of the lock must start without the error of the previous report, or its own
    // text would be dropped.
    EXPECT_FALSE(lockStderr(buffer).stream.lastError());
    unlockStderr();
}

TEST_F(ReportErrorTest, TextStepsStopAtTheFirstFailedWrite) {
    // The long start-up text does not fit behind the colour prefix, so its
    // write sends the prefix first; that write fails and nothing follows.
    use({}, Stderr::terminal);
    io.answers = {Answer::fail(ErrorKind::BrokenPipe)};
    reportError(ErrorKind::OutOfMemory, "failed to parse environment variables: ");
    ASSERT_EQ(io.writesTo(kStderr), 1u);
    EXPECT_EQ(io.writes[0].bytes.size(), 32u);
    EXPECT_TRUE(io.output(kStderr).empty());
}

TEST_F(ReportErrorTest, FailedFlushOnAConsoleKeepsTheColourAndTheText) {
    use({}, Stderr::stubbornConsole);
    io.answers = {Answer::fail(ErrorKind::BrokenPipe)};
    reportError(ErrorKind::WriteFailed);
    // The first reset could not flush "error", so it changed no attribute;
    // the next step's flush sent the text, and the report went on. The
    // recorded failure keeps the unlock from flushing the rest: a standard
    // error that failed once is not written again.
    EXPECT_EQ(io.output(kStderr), "error: ");
    // The attempts are "error", which is refused, "error" again, and ": ". The final
    // "WriteFailed\n" stays in the buffer.
    EXPECT_EQ(io.writesTo(kStderr), 3u);
    // One entry fewer than in a report without failures: the 0x0017 of the first reset is missing.
    EXPECT_EQ(console.attributes,
              (std::vector<std::uint16_t>{0x0004, 0x000F, 0x0008, 0x000F, 0x0017}));
}

// A nested lock hands out the same stream, so the inner text lands behind what the outer holder
// has pending. The inner unlock only lowers the depth from 2 to 1, and the outer holder can go on
// writing.
TEST_F(ReportErrorTest, LockIsRecursiveForItsOwner) {
    use({}, Stderr::file);
    char outer[32];
    char inner[32];
    EXPECT_EQ(stderrLockDepth(), 0u);
    FileStream& stream = lockStderr(outer).stream;
    EXPECT_TRUE(writeAll(stream, "outer ").ok());
    EXPECT_EQ(stderrLockDepth(), 1u);
    FileStream& same = lockStderr(inner).stream;
    EXPECT_EQ(&same, &stream);
    EXPECT_EQ(stderrLockDepth(), 2u);
    EXPECT_TRUE(writeAll(same, "inner\n").ok());
    unlockStderr();
    EXPECT_EQ(stderrLockDepth(), 1u);
    EXPECT_TRUE(writeAll(stream, "outer again\n").ok());
    unlockStderr();
    EXPECT_EQ(stderrLockDepth(), 0u);
    EXPECT_EQ(io.output(kStderr), "outer inner\nouter again\n");
}

// A failure inside a report: its line comes after what the report left in
// its buffer, on a line of its own wherever the report stopped.
TEST_F(ReportErrorTest, DirectLineFollowsWhatABrokenReportLeftPending) {
    struct Case {
        std::string pending;
        std::string expected;
    };
    // A buffer filled to its last byte is pending whole.
    const std::string full(63, 'x');
    for (const Case& c : {Case{"", "line\n"}, Case{"  #4 0x1 _st", "  #4 0x1 _st\nline\n"},
                          Case{"  #4 0x1 _start\n", "  #4 0x1 _start\nline\n"},
                          Case{full + "\n", full + "\nline\n"}}) {
        SCOPED_TRACE(c.pending);
        io = FakeIoContext();
        use({}, Stderr::file);
        char buffer[64];
        FileStream& stream = lockStderr(buffer).stream;
        EXPECT_TRUE(writeAll(stream, c.pending).ok());
        // Called while this thread holds the lock. It sends the pending text first and adds a line
        // break only if that text is not empty and does not end in one: "_st" gets one, "_start\n"
        // does not.
        writeStderrDirect("line\n");
        EXPECT_EQ(io.output(kStderr), c.expected);
        stream.lendBuffer({});  // what the broken report held is out already
        unlockStderr();
    }
}

TEST_F(ReportErrorTest, LinesFromTwoThreadsNeverInterleave) {
    use({}, Stderr::file);
    auto writer = [](char letter) {
        for (int i = 0; i < 2000; ++i) {
            char buffer[4];  // smaller than a line: each line needs several writes
            FileStream& stream = lockStderr(buffer).stream;
            for (int j = 0; j < 10; ++j) (void)writeByte(stream, letter);
            (void)writeByte(stream, '\n');
            unlockStderr();
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    // Read only after both threads have been joined, since they add to it while they run.
    const std::string& out = io.output(kStderr);
    ASSERT_EQ(out.size(), 4000u * 11);
    // Every line has 10 letters and a line break, so 2 times 2000 lines fill 44000 bytes and each
    // starts at a multiple of 11. A line broken into by the other thread would show mixed letters
    // or a misplaced break.
    for (std::size_t line = 0; line < 4000; ++line) {
        const std::string text = out.substr(line * 11, 11);
        EXPECT_TRUE(text == "aaaaaaaaaa\n" || text == "bbbbbbbbbb\n") << text;
    }
}

// The leading backslash, the msys or cygwin prefix and the pty part are all required; each
// rejected name lacks just one of them. Both directions of the pipe count.
TEST(TerminalEmulatorPipeName, NeedsAKnownPrefixAndPty) {
    EXPECT_TRUE(isTerminalEmulatorPipeName("\\msys-abc-pty1-from-master"));
    EXPECT_TRUE(isTerminalEmulatorPipeName("\\cygwin-abc-pty0-to-master"));
    EXPECT_FALSE(isTerminalEmulatorPipeName("\\cygwin-abc-sshd"));
    EXPECT_FALSE(isTerminalEmulatorPipeName("\\other-pty1"));
    EXPECT_FALSE(isTerminalEmulatorPipeName("msys-abc-pty1"));
}

}  // namespace
}  // namespace kavro
