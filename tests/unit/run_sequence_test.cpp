/*
 * Runs the whole sequence against a fake io context with scripted clock readings and write
 * answers. The run reads the clock, writes and flushes the banner, reads the clock again and
 * writes the time between the readings. The tests stop it at each of these steps and check the
 * status, the bytes delivered and how often the clock was read. Failures of a write come back as a
 * status, while a bad clock reading ends the process and so needs a death test.
 */
#include "run_sequence.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "banner.hpp"
#include "fakes.hpp"

namespace kavro {
namespace {

using testing::FakeIoContext;
using testing::kStdout;
using Answer = FakeIoContext::Answer;

// Built from the toolchain's own constants, so the tests hold whichever toolchain compiles them.
std::string expectedBanner() {
    return std::string(toolchainLabel) + ": v" + std::to_string(toolchainVersion.major) + "." +
           std::to_string(toolchainVersion.minor) + "." + std::to_string(toolchainVersion.patch) +
           ", KAVRO: v0.0.2\n";
}

TEST(RunSequence, WritesTheBannerAndTheTimeReportInTwoWrites) {
    FakeIoContext io;
    // The readings lie 1'234'600 ns apart. The report shows 1.234ms, so further digits are cut off
    // and not rounded up to 1.235.
    io.clock = {Timestamp{1'000'000'000}, Timestamp{1'001'234'600}};
    EXPECT_TRUE(runSequence(io).ok());
    ASSERT_EQ(io.writes.size(), 2u);
    EXPECT_EQ(io.writes[0].bytes, expectedBanner());
    EXPECT_EQ(io.writes[1].bytes, "\nTOTAL EXECUTION TIME: 1.234ms\n");
    EXPECT_EQ(io.writesTo(testing::kStderr), 0u);
}

// The banner's numbers are the toolchain's, fixed when it is built; the
// lengths its line is formed with hold for every other number too.
TEST(BannerLine, DecimalDigitsAtEachPowerOfTen) {
    const struct {
        unsigned value;
        std::size_t digits;
    } cases[] = {{0, 1},
                 {9, 1},
                 {10, 2},
                 {99, 2},
                 {100, 3},
                 {999'999'999, 9},
                 {1'000'000'000, 10},
                 {4'294'967'295u, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(banner_line::decimalLength(c.value), c.digits) << c.value;
        // Room for the longest value, 4294967295. The digits are compared by length, so no
        // terminating zero is expected.
        char digits[10] = {};
        banner_line::writeDecimal(digits, c.value);
        EXPECT_EQ(std::string(digits, c.digits), std::to_string(c.value));
    }
}

TEST(RunSequence, ClockSetBackGivesANegativeDuration) {
    FakeIoContext io;
    // 3500 - 5000 = -1500 ns, shown with its sign and without trailing zeros.
    io.clock = {Timestamp{5'000}, Timestamp{3'500}};
    EXPECT_TRUE(runSequence(io).ok());
    EXPECT_EQ(io.output(kStdout), expectedBanner() + "\nTOTAL EXECUTION TIME: -1.5us\n");
}

TEST(RunSequence, FailedBannerFlushEndsTheRunWithoutReadingTheClockAgain) {
    FakeIoContext io;
    io.answers = {Answer::fail(ErrorKind::NotOpenForWriting)};
    // The caller sees WriteFailed whatever the cause of the failed write was.
    EXPECT_EQ(runSequence(io), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(io.clockReads, 1);
    EXPECT_EQ(io.writes.size(), 1u);
    EXPECT_TRUE(io.output(kStdout).empty());
}

TEST(RunSequence, FailedTimeReportLeavesTheBannerDelivered) {
    FakeIoContext io;
    // The first answer accepts the banner whole, so the failure falls on the time report.
    io.answers = {Answer::take(SIZE_MAX), Answer::fail(ErrorKind::BrokenPipe)};
    EXPECT_EQ(runSequence(io), Status(ErrorKind::WriteFailed));
    EXPECT_EQ(io.clockReads, 2);
    EXPECT_EQ(io.writes.size(), 2u);
    EXPECT_EQ(io.output(kStdout), expectedBanner());
}

TEST(RunSequence, PartialWritesStillDeliverEverythingInOrder) {
    FakeIoContext io;
    io.clock = {Timestamp{0}, Timestamp{812}};
    // After five accepted bytes the rest has to be sent from the sixth on. Neither a cancelled
    // write nor one that takes nothing may end the run or lose bytes.
    io.answers = {Answer::take(5), Answer::cancel(), Answer::take(0)};
    EXPECT_TRUE(runSequence(io).ok());
    EXPECT_EQ(io.output(kStdout), expectedBanner() + "\nTOTAL EXECUTION TIME: 812ns\n");
}

TEST(RunSequenceDeathTest, ReadingsOutOfRangeStopBeforeTheTimeReport) {
    FakeIoContext io;
    // The difference 1 - kInt96Min is larger than the type can hold, and the run must panic
    // instead of wrapping round to a wrong duration.
    io.clock = {Timestamp{kInt96Min}, Timestamp{1}};
    EXPECT_EXIT((void)runSequence(io), ::testing::ExitedWithCode(3), "panic: integer overflow");
}

// A clock that cannot be read gives no duration at all, not one counted
// from 0: the run stops before its time report.
TEST(RunSequenceDeathTest, FailedClockReadIsAnInternalError) {
    const struct {
        const char* name;
        std::deque<Result<Timestamp>> clock;
    } cases[] = {
        {"first reading", {ErrorKind::Unexpected, Timestamp{1}}},
        {"second reading", {Timestamp{1}, ErrorKind::Unexpected}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIoContext io;
        io.clock = c.clock;
        // The message must be followed directly by the first frame of a stack trace.
        EXPECT_EXIT((void)runSequence(io), ::testing::ExitedWithCode(3),
                    "^thread [0-9]+ panic: the real-time clock could not be read\n  #0 ");
    }
}

}  // namespace
}  // namespace kavro
