// 32-bit ARM's 64-bit division (src/system/linux/arm/long_division.cpp),
// built on the host too, against the host's own division: at the limits,
// at every pair of bit lengths, and at random.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

// Checks the quotient and the remainder of each operand pair together, with the built-in / and %
// as the reference. The function returns the quotient and writes the remainder through its
// pointer. A zero divisor is tried apart from the rest, in a child process, since it ends the
// program.
extern "C" std::uint64_t kavro_divide_u64(std::uint64_t dividend, std::uint64_t divisor,
                                          std::uint64_t* remainder);

namespace {

void expectDivision(std::uint64_t dividend, std::uint64_t divisor) {
    // All ones can't be a remainder, which is below its divisor, so a call that leaves this
    // unwritten fails the check.
    std::uint64_t remainder = ~std::uint64_t{0};
    const std::uint64_t quotient = kavro_divide_u64(dividend, divisor, &remainder);
    ASSERT_EQ(quotient, dividend / divisor) << dividend << " / " << divisor;
    ASSERT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
}

TEST(LongDivision, AgreesWithTheHostsDivision) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    // The last pair has a dividend just past 32 bits: 2^32 / (2^32 - 1) gives 1, remainder 1.
    const std::uint64_t limits[][2] = {
        {0, 1},
        {1, 1},
        {kMax, 1},
        {kMax, kMax},
        {kMax - 1, kMax},
        {kMax, 2},
        {kMax, 1'000'000'000},
        {59'999'999'999'000, 1'000'000'000},
        {1ULL << 63, 3},
        {(1ULL << 63) - 1, 1ULL << 32},
        {1ULL << 32, (1ULL << 32) - 1},
    };
    for (const auto& [dividend, divisor] : limits) {
        expectDivision(dividend, divisor);
    }
    std::mt19937_64 random(20261218);
    for (int dividendBits = 1; dividendBits <= 64; ++dividendBits) {
        for (int divisorBits = 1; divisorBits <= 64; ++divisorBits) {
            // Setting the top bit before the shift gives exactly the wanted length: 3 bits give 4
            // to 7. It also keeps the divisor above zero.
            const std::uint64_t dividend = (random() | 1ULL << 63) >> (64 - dividendBits);
            const std::uint64_t divisor = (random() | 1ULL << 63) >> (64 - divisorBits);
            expectDivision(dividend, divisor);
        }
    }
    for (int i = 0; i < 100'000; ++i) {
        const std::uint64_t divisor = random() >> (random() % 64);
        // The shift can leave a divisor of 0, which would end the test program, so 1 stands in.
        expectDivision(random() >> (random() % 64), divisor == 0 ? 1 : divisor);
    }
}

TEST(LongDivisionDeathTest, ADivisorOfZeroIsAnInternalError) {
    std::uint64_t remainder = 0;
    EXPECT_EXIT((void)kavro_divide_u64(1, 0, &remainder), ::testing::ExitedWithCode(3),
                "^thread [0-9]+ panic: division by zero\n");
}

}  // namespace
