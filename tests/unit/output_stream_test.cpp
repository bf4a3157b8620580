/*
 * Drives a buffered FileStream over a fake system with scripted answers, then compares the writes
 * it was offered, the bytes it took and the bytes still pending. In the table test, perform turns
 * each step into a stream call. The death test and the random test use the same fake, with false
 * counts and with mixed answers. The last tests write into a FixedStream over a local array, which
 * also serves to read back printed numbers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "fakes.hpp"
#include "io/file_stream.hpp"
#include "io/fixed_stream.hpp"
#include "io/generic_writes.hpp"

namespace kavro {
namespace {

using testing::FakeIoContext;
using testing::kStdout;
using Answer = FakeIoContext::Answer;

// One call on a stream, and the status it must give.
struct Step {
    enum class Op : std::uint8_t { write, byte, fill, flush, makeRoom };
    Op op;
    std::string_view text = {};  // write
    char letter = 0;             // byte, fill
    std::size_t count = 0;       // fill: how many; makeRoom: the bytes to keep
    std::size_t room = 0;        // makeRoom
    Status expected = Status::success();
};

// The step holds a view, so the text must outlive it; the cases pass literals.
Step put(std::string_view text) { return {Step::Op::write, text}; }
Step putByte(char letter) { return {Step::Op::byte, {}, letter}; }
Step putFill(char letter, std::size_t count) { return {Step::Op::fill, {}, letter, count}; }
Step flush() { return {Step::Op::flush}; }
// The two empty fields before keep put it in count, the field that perform passes as the first
// argument of makeRoom.
Step makeRoom(std::size_t keep, std::size_t room) {
    return {Step::Op::makeRoom, {}, 0, keep, room};
}
// The stream reports WriteFailed whatever went wrong below; the sink's own error kind shows in
// lastError.
Step failing(Step step) {
    step.expected = ErrorKind::WriteFailed;
    return step;
}

Status perform(FileStream& stream, const Step& step) {
    switch (step.op) {
        case Step::Op::write: return writeAll(stream, step.text);
        case Step::Op::byte: return writeByte(stream, step.letter);
        case Step::Op::fill: return writeFill(stream, step.letter, step.count);
        case Step::Op::flush: return stream.flush();
        case Step::Op::makeRoom: return stream.makeRoom(step.count, step.room);
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return ErrorKind::Unexpected;
}

// What the sink and the stream hold after the steps.
struct Outcome {
    // Holds the whole of each request, with the bytes the sink did not take. A retried tail
    // therefore appears again: after a take of 3 from "abcdefgh", "defgh" is offered next.
    std::vector<std::string> offered;  // every system write, in order
    std::string delivered;             // what the sink took
    std::string pending;               // what the buffer holds at the end
    // Stays empty when the stream refuses by itself: makeRoom(0, 1) at zero capacity fails without
    // a system write.
    std::optional<ErrorKind> lastError = {};
};

struct FileStreamCase {
    const char* name;
    std::size_t capacity;  // 0: no storage at all, as an empty buffer has
    // One answer is used for each system write. When they run out, the fake takes all it is
    // offered, so an empty list is a sink that works.
    std::deque<Answer> answers;
    std::vector<Step> steps;
    Outcome outcome;
};

TEST(FileStream, SendsAndKeepsWhatEachCaseExpects) {
    const FileStreamCase cases[] = {
        {"an empty write and an empty flush make no system write",
         8,
         {},
         {put(""), flush()},
         {{}, "", ""}},
        {"an exact fit is stored", 8, {}, {put("abcd"), put("efgh")}, {{}, "", "abcdefgh"}},
        {"one more byte sends the pending first",
         8,
         {},
         {put("abcd"), put("efgh"), put("i")},
         {{"abcdefgh"}, "abcdefgh", "i"}},
        {"a run longer than the buffer goes straight from the caller",
         4,
         {},
         {put("0123456789")},
         {{"0123456789"}, "0123456789", ""}},
        {"a byte into a full buffer sends the pending, then is stored",
         2,
         {},
         {put("ab"), putByte('c')},
         {{"ab"}, "ab", "c"}},
        {"zero capacity sends every write straight on",
         0,
         {},
         {put("ab"), putByte('c'), putFill('-', 2)},
         {{"ab", "c", "-", "-"}, "abc--", ""}},
        // Take 3, take nothing, cancelled and issued again, the rest.
        {"a flush after a partial write sends the rest in order",
         16,
         {Answer::take(3), Answer::take(0), Answer::cancel()},
         {put("abcdefgh"), flush()},
         {{"abcdefgh", "defgh", "defgh", "defgh"}, "abcdefgh", ""}},
        {"a failed write records the kind and keeps the pending",
         16,
         {Answer::fail(ErrorKind::NotOpenForWriting)},
         {put("abc"), failing(flush())},
         {{"abc"}, "", "abc", ErrorKind::NotOpenForWriting}},
        {"a failed write records the kind and keeps the pending",
         16,
         {Answer::fail(ErrorKind::BrokenPipe)},
         {put("abc"), failing(flush())},
         {{"abc"}, "", "abc", ErrorKind::BrokenPipe}},
        {"a failed write records the kind and keeps the pending",
         16,
         {Answer::fail(ErrorKind::Unexpected)},
         {put("abc"), failing(flush())},
         {{"abc"}, "", "abc", ErrorKind::Unexpected}},
        {"makeRoom sends the head and keeps the tail",
         8,
         {Answer::take(2)},
         {put("abcdef"), makeRoom(2, 6)},
         {{"abcd", "cd"}, "abcd", "ef"}},
        // An empty buffer has no storage at all: keeping nothing and making
        // no room must not touch it.
        {"makeRoom on a zero capacity stream moves nothing",
         0,
         {},
         {makeRoom(0, 0), makeRoom(5, 0), failing(makeRoom(0, 1)), flush()},
         {{}, "", ""}},
    };
    for (const FileStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIoContext io;
        io.answers = c.answers;
        char storage[16];
        ASSERT_LE(c.capacity, sizeof storage);
        // A default span has no data pointer, unlike a span of length zero over storage, so a
        // stream that touches its buffer here has nothing valid to touch.
        const std::span<char> buffer =
            c.capacity == 0 ? std::span<char>{} : std::span<char>(storage, c.capacity);
        FileStream stream = createFileStream(io, kStdout, buffer);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // EXPECT lets the later steps and the outcome checks run after a wrong status.
            EXPECT_EQ(perform(stream, c.steps[i]), c.steps[i].expected) << "step " << i;
        }
        std::vector<std::string> offered;
        for (const FakeIoContext::Write& w : io.writes) {
            offered.push_back(w.bytes);
        }
        EXPECT_EQ(offered, c.outcome.offered);
        EXPECT_EQ(io.output(kStdout), c.outcome.delivered);
        // Nothing flushes the stream for this check, so text that just fits, such as 8 bytes in a
        // buffer of 8, must still be here and not in the sink.
        EXPECT_EQ(stream.pending(), c.outcome.pending);
        EXPECT_EQ(stream.lastError(), c.outcome.lastError);
    }
}

TEST(FileStream, CopyFromFileIsNotImplemented) {
    FakeIoContext io;
    char buffer[8];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_EQ(stream.copyFromFile(Handle{0}, 1).error(), ErrorKind::Unimplemented);
    EXPECT_TRUE(io.writes.empty());
}

// A count above the request would mean bytes dropped under a success; every
// path that writes stops instead of believing it.
TEST(FileStreamDeathTest, ACountAboveTheRequestIsAnInternalError) {
    // Each function reaches its first system write by another route through a buffer of 8. "abc"
    // fits and waits for the flush, and ten bytes are too many to store. Six pending bytes plus
    // room for 6 exceed 8, so makeRoom must send 4 and keep 2.
    const struct {
        const char* name;
        void (*write)(FileStream&);
    } paths[] = {
        {"flush", [](FileStream& s) { (void)(writeAll(s, "abc").ok() && s.flush().ok()); }},
        {"straight from the caller", [](FileStream& s) { (void)writeAll(s, "0123456789"); }},
        {"makeRoom",
         [](FileStream& s) { (void)(writeAll(s, "abcdef").ok() && s.makeRoom(2, 6).ok()); }},
    };
    for (const auto& path : paths) {
        // One byte too many is the smallest false count; 2^40 too many lies far outside the
        // buffer.
        for (const std::size_t extra : {std::size_t{1}, std::size_t{1} << 40}) {
            SCOPED_TRACE(path.name);
            // The block runs in a child process. If the stream believes the count, the child
            // reaches _Exit(0), and status 0 in place of 3 fails the test.
            EXPECT_EXIT(
                {
                    FakeIoContext io;
                    io.answers = {Answer::claimMore(extra)};
                    char buffer[8];
                    FileStream stream = createFileStream(io, kStdout, buffer);
                    path.write(stream);
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(3),
                "panic: a system write reported more bytes than it was given");
        }
    }
}

// Whatever the sink does (partial counts, nothing taken, interrupted), what
// it received equals what was written, in order, up to its failure.
TEST(FileStream, DeliversExactlyWhatWasWrittenUnderARandomSink) {
    // The fixed seed makes each run of the test repeat the same rounds.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        FakeIoContext io;
        // From 0 to 39, so the failure is always in the script of 60 other answers, though a round
        // may end before its writes reach it.
        const int failAt = static_cast<int>(random() % 40);
        for (int i = 0; i < 60; ++i) {
            // One answer in six takes nothing and one in six is cancelled; the others take 1 to 9
            // bytes.
            switch (random() % 6) {
                case 0: io.answers.push_back(Answer::take(0)); break;
                case 1: io.answers.push_back(Answer::cancel()); break;
                default: io.answers.push_back(Answer::take(1 + random() % 9)); break;
            }
            if (i == failAt) io.answers.push_back(Answer::fail(ErrorKind::NoSpaceLeft));
        }
        // Sizes 0 to 11, so some rounds have no buffer, and pieces of up to 19 bytes can be longer
        // than the largest one.
        std::vector<char> buffer(random() % 12);
        FileStream stream = createFileStream(io, kStdout, buffer);
        std::string accepted;  // what was written to the stream
        bool failed = false;
        for (int op = 0; op < 30 && !failed; ++op) {
            std::string piece;
            Status status;
            switch (random() % 4) {
                case 0:
                    // The letter changes with the operation, so pieces that are lost or swapped
                    // show in the comparison.
                    piece = std::string(random() % 20, char('a' + op % 26));
                    status = writeAll(stream, piece);
                    break;
                case 1:
                    piece = std::string(1, char('A' + op % 26));
                    status = writeByte(stream, piece[0]);
                    break;
                case 2: {
                    const std::size_t count = random() % 15;
                    piece = std::string(count, '.');
                    status = writeFill(stream, '.', count);
                    break;
                }
                default:
                    piece = std::to_string(random());
                    // The piece is turned back into its number, so the stream must print the same
                    // digits that std::to_string gave.
                    status = printUnsigned(stream, std::stoull(piece), 10);
                    break;
            }
            // The first failure ends the loop, so only the last piece in accepted can belong to a
            // failed call.
            failed = status.failed();
            accepted += piece;  // a failed piece may have gone out in part
        }
        if (!failed) {
            // Bytes may still wait in the buffer; without this flush a good round would come up
            // short.
            failed = stream.flush().failed();
        }
        const std::string& received = io.output(kStdout);
        if (failed) {
            // The script holds no other failure, so no other kind can be recorded.
            EXPECT_EQ(stream.lastError(), ErrorKind::NoSpaceLeft);
            ASSERT_LE(received.size(), accepted.size());
            // After a failure the sink may lack the pending bytes and part of the last piece, but
            // what it has must be an unbroken start of accepted.
            EXPECT_EQ(received, accepted.substr(0, received.size()));
        } else {
            EXPECT_EQ(received, accepted);
        }
    }
}

TEST(FixedStream, TakesWhatFitsThenFails) {
    char area[3];
    FixedStream stream(area);
    // Width 3 pads "7" to "007", which fills the area to its last byte.
    EXPECT_TRUE(printUnsigned(stream, 7, 10, {3, Alignment::right, '0'}).ok());
    EXPECT_EQ(stream.written(), "007");
    // The area is full, so the byte is refused and the text before it stays as it was.
    EXPECT_EQ(writeByte(stream, 'x'), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(stream.written(), "007");

    char wide[4];
    FixedStream partial(wide);
    // A write that does not fit still stores its start: 4 of the 6 bytes go in before the failure.
    EXPECT_EQ(writeAll(partial, "abcdef"), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(partial.written(), "abcd");
    EXPECT_TRUE(partial.flush().ok());
    // All 4 bytes are in use and a fixed area has no sink to empty them into, so room for even one
    // more is refused.
    EXPECT_EQ(partial.makeRoom(0, 1), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(partial.copyFromFile(Handle{0}, 1).error(), ErrorKind::Unimplemented);
}

// The result is copied into a string because the area ends with the call. Its 128 bytes hold the
// longest number without padding, 64 binary digits.
std::string printed(std::uint64_t value, NumberBase base, PadOptions options = {}) {
    char area[128];
    FixedStream stream(area);
    EXPECT_TRUE(printUnsigned(stream, value, base, options).ok());
    return std::string(stream.written());
}

TEST(PrintUnsigned, DigitsBasesAndPadding) {
    EXPECT_EQ(printed(0, 10), "0");
    EXPECT_EQ(printed(12345, 10), "12345");
    // 2^64 - 1, the largest value, has 20 decimal digits.
    EXPECT_EQ(printed(18446744073709551615u, 10), "18446744073709551615");
    EXPECT_EQ(printed(255, 16), "ff");
    EXPECT_EQ(printed(18446744073709551615u, 2), std::string(64, '1'));
    EXPECT_EQ(printed(35, 36), "z");
    // The width is a minimum: four digits in a width of 3 are neither cut nor padded.
    EXPECT_EQ(printed(1234, 10, {3, Alignment::right, '0'}), "1234");
    // Five fill characters cannot be split evenly; the odd one goes to the right, giving 2 before
    // and 3 after.
    EXPECT_EQ(printed(7, 10, {6, Alignment::center, '*'}), "**7***");
    EXPECT_EQ(printed(7, 10, {3, Alignment::left, ' '}), "7  ");
    // Values on both sides of a change in digit count, and 2^32, the first that 32 bits cannot
    // hold.
    for (std::uint64_t v : {9ull, 10ull, 99ull, 100ull, 101ull, 999ull, 1000ull, 4294967296ull}) {
        EXPECT_EQ(printed(v, 10), std::to_string(v));
    }
}

}  // namespace
}  // namespace kavro
