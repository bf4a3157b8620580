// How one write on a Linux descriptor ends, for every answer the kernel can
// give: scripted raw results in place of write(2).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "system/linux/io_context.hpp"

namespace kavro {
namespace {

using sys::completeWrite;
using sys::kZeroWritesBeforeFailure;
using Outcome = SystemWrite::Outcome;

// The raw results of a failed write(2): -errno.
constexpr long kEintr = -linux_abi::kEintr;
constexpr long kEagain = -linux_abi::kEagain;
constexpr long kEpipe = -linux_abi::kEpipe;

struct WriteCase {
    const char* name;
    std::size_t length;
    std::vector<long> results;  // what write(2) gives, one per issue
    Outcome outcome;
    std::size_t count;  // when written
    ErrorKind error;    // when failed
    std::size_t issues;
    int waits;
};

std::vector<long> zeros(int n, std::vector<long> then = {}) {
    std::vector<long> results(static_cast<std::size_t>(n), 0);
    results.insert(results.end(), then.begin(), then.end());
    return results;
}

const auto kZeros = static_cast<std::size_t>(kZeroWritesBeforeFailure);

const WriteCase kCases[] = {
    {"AllTaken", 5, {5}, Outcome::written, 5, {}, 1, 0},
    {"PartOfTheRequest", 5, {3}, Outcome::written, 3, {}, 1, 0},
    {"ZeroResultsJustShortOfTheLimit",
     5,
     zeros(kZeroWritesBeforeFailure - 1, {5}),
     Outcome::written,
     5,
     {},
     kZeros,
     0},
    {"ZeroResultsUpToTheLimitFail", 5, zeros(kZeroWritesBeforeFailure + 4), Outcome::failed, 0,
     ErrorKind::Unexpected, kZeros, 0},
    {"AWaitBetweenIsNoProgress", 5, zeros(kZeroWritesBeforeFailure / 2, {kEagain}), Outcome::failed,
     0, ErrorKind::Unexpected, kZeros + 1, 1},
    {"EmptyRequestTakesNothing", 0, {0}, Outcome::written, 0, {}, 1, 0},
    {"NonBlockingDescriptorIsWaitedFor", 5, {kEagain, kEagain, 5}, Outcome::written, 5, {}, 3, 2},
    {"InterruptedIsCancelled", 5, {kEintr}, Outcome::cancelled, 0, {}, 1, 0},
    {"BrokenPipe", 5, {kEpipe}, Outcome::failed, 0, ErrorKind::BrokenPipe, 1, 0},
};

class CompleteWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CompleteWriteTest, EndsAsTheKernelAnswers) {
    const WriteCase& c = GetParam();
    std::size_t issued = 0;
    int waits = 0;
    const SystemWrite result = completeWrite(
        c.length,
        [&] {
            // A script that runs out keeps refusing: the limit must end it.
            return linux_abi::decode(issued < c.results.size() ? c.results[issued++]
                                                               : (++issued, 0L));
        },
        [&] {
            ++waits;
            return 0;
        });
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome == Outcome::written) {
        EXPECT_EQ(result.count, c.count);
    }
    if (c.outcome == Outcome::failed) {
        EXPECT_EQ(result.error, c.error);
    }
    EXPECT_EQ(issued, c.issues);
    EXPECT_EQ(waits, c.waits);
}

// A wait that fails ends the write with the wait's error: a descriptor that
// refuses bytes and cannot be waited on would otherwise spin for ever.
TEST(CompleteWrite, FailedWaitEndsTheWrite) {
    int issued = 0;
    int waits = 0;
    const SystemWrite result = completeWrite(
        5,
        [&] {
            ++issued;
            return linux_abi::decode(-linux_abi::kEagain);
        },
        [&] {
            ++waits;
            return linux_abi::kEnomem;
        });
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.error, ErrorKind::SystemResources);
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(waits, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, CompleteWriteTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             return std::string(info.param.name);
                         });

// The kind that a failed write records for each errno the kernel gives it.
struct ErrnoCase {
    int error;
    ErrorKind kind;
};

const ErrnoCase kErrnoCases[] = {
    {linux_abi::kEbadf, ErrorKind::NotOpenForWriting},
    {linux_abi::kEnomem, ErrorKind::SystemResources},
    {linux_abi::kEnobufs, ErrorKind::SystemResources},
    {linux_abi::kEfault, ErrorKind::SystemResources},
    {linux_abi::kEacces, ErrorKind::AccessDenied},
    {linux_abi::kEperm, ErrorKind::AccessDenied},
    {linux_abi::kEnospc, ErrorKind::NoSpaceLeft},
    {linux_abi::kEdquot, ErrorKind::NoSpaceLeft},
    {linux_abi::kEpipe, ErrorKind::BrokenPipe},
    {linux_abi::kEfbig, ErrorKind::FileTooBig},
    {linux_abi::kEio, ErrorKind::InputOutput},
    {22, ErrorKind::Unexpected},  // EINVAL: none of the above
};

TEST(WriteErrorKindTest, EachErrnoHasItsKind) {
    for (const ErrnoCase& c : kErrnoCases) {
        EXPECT_EQ(sys::writeErrorKind(c.error), c.kind) << "errno " << c.error;
    }
}

}  // namespace
}  // namespace kavro
