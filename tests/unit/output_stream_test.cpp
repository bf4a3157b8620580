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

TEST(FileStream, EmptyWriteAndEmptyFlushMakeNoSystemWrite) {
    FakeIoContext io;
    char buffer[8];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "").ok());
    EXPECT_TRUE(stream.flush().ok());
    EXPECT_TRUE(io.writes.empty());
    EXPECT_EQ(stream.used(), 0u);
}

TEST(FileStream, ExactFitIsStoredAndOneMoreByteSendsThePendingFirst) {
    FakeIoContext io;
    char buffer[8];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "abcd").ok());
    EXPECT_TRUE(writeAll(stream, "efgh").ok());  // exactly fills
    EXPECT_TRUE(io.writes.empty());
    EXPECT_TRUE(writeAll(stream, "i").ok());
    ASSERT_EQ(io.writes.size(), 1u);
    EXPECT_EQ(io.writes[0].bytes, "abcdefgh");
    EXPECT_EQ(stream.pending(), "i");
}

TEST(FileStream, RunLongerThanTheBufferGoesStraightFromTheCaller) {
    FakeIoContext io;
    char buffer[4];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "0123456789").ok());
    ASSERT_EQ(io.writes.size(), 1u);
    EXPECT_EQ(io.writes[0].bytes, "0123456789");
    EXPECT_EQ(stream.used(), 0u);
}

TEST(FileStream, WriteByteIntoAFullBufferSendsThePendingThenStores) {
    FakeIoContext io;
    char buffer[2];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "ab").ok());
    EXPECT_TRUE(writeByte(stream, 'c').ok());
    ASSERT_EQ(io.writes.size(), 1u);
    EXPECT_EQ(io.writes[0].bytes, "ab");
    EXPECT_EQ(stream.pending(), "c");
}

TEST(FileStream, ZeroCapacitySendsEveryWriteStraightOn) {
    FakeIoContext io;
    FileStream stream = createFileStream(io, kStdout, {});
    EXPECT_TRUE(writeAll(stream, "ab").ok());
    EXPECT_TRUE(writeByte(stream, 'c').ok());
    EXPECT_TRUE(writeFill(stream, '-', 2).ok());
    EXPECT_EQ(io.output(kStdout), "abc--");
}

TEST(FileStream, FlushAfterAPartialWriteSendsTheRestInOrder) {
    FakeIoContext io;
    io.answers = {Answer::take(3), Answer::take(0), Answer::cancel()};
    char buffer[16];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "abcdefgh").ok());
    EXPECT_TRUE(stream.flush().ok());
    EXPECT_EQ(io.output(kStdout), "abcdefgh");
    // take 3, take nothing, cancelled and issued again, the rest.
    ASSERT_EQ(io.writes.size(), 4u);
    EXPECT_EQ(io.writes[1].bytes, "defgh");
    EXPECT_EQ(io.writes[3].bytes, "defgh");
}

TEST(FileStream, FailedWriteRecordsTheKindAndKeepsThePending) {
    for (const ErrorKind kind :
         {ErrorKind::NotOpenForWriting, ErrorKind::BrokenPipe, ErrorKind::Unexpected}) {
        FakeIoContext io;
        io.answers = {Answer::fail(kind)};
        char buffer[16];
        FileStream stream = createFileStream(io, kStdout, buffer);
        EXPECT_TRUE(writeAll(stream, "abc").ok());
        EXPECT_EQ(stream.flush(), Status(ErrorKind::WriteFailed));
        EXPECT_EQ(stream.lastError(), kind);
        EXPECT_EQ(stream.pending(), "abc");
        EXPECT_TRUE(io.output(kStdout).empty());
    }
}

TEST(FileStream, MakeRoomSendsTheHeadAndKeepsTheTail) {
    FakeIoContext io;
    io.answers = {Answer::take(2)};
    char buffer[8];
    FileStream stream = createFileStream(io, kStdout, buffer);
    EXPECT_TRUE(writeAll(stream, "abcdef").ok());
    EXPECT_TRUE(stream.makeRoom(2, 6).ok());
    EXPECT_EQ(io.output(kStdout), "abcd");
    EXPECT_EQ(stream.pending(), "ef");
    EXPECT_EQ(stream.copyFromFile(Handle{0}, 1).error(), ErrorKind::Unimplemented);
}

// An empty buffer has no storage at all: keeping nothing and making no room
// must not touch it.
TEST(FileStream, MakeRoomOnAZeroCapacityStreamMovesNothing) {
    FakeIoContext io;
    FileStream stream = createFileStream(io, kStdout, {});
    EXPECT_TRUE(stream.makeRoom(0, 0).ok());
    EXPECT_TRUE(stream.makeRoom(5, 0).ok());
    EXPECT_EQ(stream.makeRoom(0, 1), Status(ErrorKind::WriteFailed));
    EXPECT_TRUE(stream.flush().ok());
    EXPECT_TRUE(io.writes.empty());
    EXPECT_EQ(stream.used(), 0u);
}

// A count above the request would mean bytes dropped under a success; every
// path that writes stops instead of believing it.
TEST(FileStreamDeathTest, ACountAboveTheRequestIsAnInternalError) {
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
        for (const std::size_t extra : {std::size_t{1}, std::size_t{1} << 40}) {
            SCOPED_TRACE(path.name);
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
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        FakeIoContext io;
        const int failAt = static_cast<int>(random() % 40);
        for (int i = 0; i < 60; ++i) {
            switch (random() % 6) {
                case 0: io.answers.push_back(Answer::take(0)); break;
                case 1: io.answers.push_back(Answer::cancel()); break;
                default: io.answers.push_back(Answer::take(1 + random() % 9)); break;
            }
            if (i == failAt) io.answers.push_back(Answer::fail(ErrorKind::NoSpaceLeft));
        }
        std::vector<char> buffer(random() % 12);
        FileStream stream = createFileStream(io, kStdout, buffer);
        std::string accepted;  // what was written to the stream
        bool failed = false;
        for (int op = 0; op < 30 && !failed; ++op) {
            std::string piece;
            Status status;
            switch (random() % 4) {
                case 0:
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
                    status = printUnsigned(stream, std::stoull(piece), 10);
                    break;
            }
            failed = status.failed();
            accepted += piece;  // a failed piece may have gone out in part
        }
        if (!failed) {
            failed = stream.flush().failed();
        }
        const std::string& received = io.output(kStdout);
        if (failed) {
            EXPECT_EQ(stream.lastError(), ErrorKind::NoSpaceLeft);
            ASSERT_LE(received.size(), accepted.size());
            EXPECT_EQ(received, accepted.substr(0, received.size()));
        } else {
            EXPECT_EQ(received, accepted);
        }
    }
}

TEST(FixedStream, TakesWhatFitsThenFails) {
    char area[3];
    FixedStream stream(area);
    EXPECT_TRUE(printUnsigned(stream, 7, 10, {3, Alignment::right, '0'}).ok());
    EXPECT_EQ(stream.written(), "007");
    EXPECT_EQ(writeByte(stream, 'x'), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(stream.written(), "007");

    char wide[4];
    FixedStream partial(wide);
    EXPECT_EQ(writeAll(partial, "abcdef"), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(partial.written(), "abcd");
    EXPECT_TRUE(partial.flush().ok());
    EXPECT_EQ(partial.makeRoom(0, 1), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(partial.copyFromFile(Handle{0}, 1).error(), ErrorKind::Unimplemented);
}

std::string printed(std::uint64_t value, NumberBase base, PadOptions options = {}) {
    char area[128];
    FixedStream stream(area);
    EXPECT_TRUE(printUnsigned(stream, value, base, options).ok());
    return std::string(stream.written());
}

TEST(PrintUnsigned, DigitsBasesAndPadding) {
    EXPECT_EQ(printed(0, 10), "0");
    EXPECT_EQ(printed(12345, 10), "12345");
    EXPECT_EQ(printed(18446744073709551615u, 10), "18446744073709551615");
    EXPECT_EQ(printed(255, 16), "ff");
    EXPECT_EQ(printed(18446744073709551615u, 2), std::string(64, '1'));
    EXPECT_EQ(printed(35, 36), "z");
    EXPECT_EQ(printed(1234, 10, {3, Alignment::right, '0'}), "1234");
    EXPECT_EQ(printed(7, 10, {6, Alignment::center, '*'}), "**7***");
    EXPECT_EQ(printed(7, 10, {3, Alignment::left, ' '}), "7  ");
    for (std::uint64_t v : {9ull, 10ull, 99ull, 100ull, 101ull, 999ull, 1000ull, 4294967296ull}) {
        EXPECT_EQ(printed(v, 10), std::to_string(v));
    }
}

}  // namespace
}  // namespace kavro
