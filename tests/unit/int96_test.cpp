// The 96-bit counts against the host compiler's 128-bit integers: every
// operation on random operands across the range, near the word boundaries
// and at the limits, and the internal error when a result or an operand
// leaves 96 bits.
#include "base/int96.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace kavro {
namespace {

using Int128 = __int128;

constexpr Int128 kMax = (Int128{1} << 95) - 1;
constexpr Int128 kMin = -(Int128{1} << 95);

Int96 toInt96(Int128 value) {
    return Int96::fromWords(static_cast<std::int64_t>(value >> 64),
                            static_cast<std::uint64_t>(value));
}

Int128 toInt128(Int96 value) {
    return static_cast<Int128>(static_cast<unsigned __int128>(value.highWord()) << 64 |
                               value.lowWord());
}

std::string decimal(Int128 value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        const int digit = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
        value /= 10;
    }
    return negative ? "-" + digits : digits;
}

bool fits(Int128 value) { return value >= kMin && value <= kMax; }

// Operands spread over the range, with many near the words' edges (the low
// word's carry, the 32-bit halves of a 32-bit processor) and the limits.
class Operands {
public:
    Int128 next() {
        switch (random_() % 5) {
            case 0: {  // anywhere
                const auto high = static_cast<std::int32_t>(random_());
                return Int128{high} << 64 | random_();
            }
            case 1: {  // a few units away from a multiple of 2^32 or 2^64
                const int shift = random_() % 2 ? 32 : 64;
                const Int128 base = static_cast<Int128>(random_() % 8) << shift;
                const Int128 value = base + static_cast<Int128>(random_() % 7) - 3;
                return random_() % 2 ? value : -value;
            }
            case 2:  // small
                return static_cast<Int128>(random_() % 2'000'000'000'000) - 1'000'000'000'000;
            case 3:  // 64-bit
                return static_cast<std::int64_t>(random_());
            default: {  // near the limits
                const Int128 offset = static_cast<Int128>(random_() % 1'000'000);
                return random_() % 2 ? kMax - offset : kMin + offset;
            }
        }
    }
    std::uint32_t factor() {
        const std::uint32_t units[] = {1, 60, 100, 1000, 1'000'000, 1'000'000'000, 0xffff'ffff};
        return random_() % 2 ? units[random_() % std::size(units)]
                             : static_cast<std::uint32_t>(random_()) | 1;
    }

private:
    std::mt19937_64 random_{20261218};
};

TEST(Int96, ConvertsFromSixtyFourBitsAndHoldsTheLimits) {
    EXPECT_EQ(toInt128(Int96{0}), 0);
    EXPECT_EQ(toInt128(Int96{-1}), -1);
    EXPECT_EQ(toInt128(Int96{INT64_MIN}), Int128{INT64_MIN});
    EXPECT_EQ(toInt128(Int96{INT64_MAX}), Int128{INT64_MAX});
    EXPECT_EQ(toInt128(kInt96Max), kMax);
    EXPECT_EQ(toInt128(kInt96Min), kMin);
    EXPECT_TRUE(kInt96Max.fitsInt96() && kInt96Min.fitsInt96());
    EXPECT_FALSE(toInt96(kMax + 1).fitsInt96());
    EXPECT_FALSE(toInt96(kMin - 1).fitsInt96());
    EXPECT_TRUE(Int96{INT64_MIN}.fitsInt64());
    EXPECT_FALSE(toInt96(Int128{INT64_MAX} + 1).fitsInt64());
    EXPECT_FALSE(toInt96(Int128{INT64_MIN} - 1).fitsInt64());
}

TEST(Int96, AgreesWithA128BitModelAcrossTheRange) {
    Operands operands;
    for (int i = 0; i < 200'000; ++i) {
        const Int128 a = operands.next();
        const Int128 b = operands.next();
        const std::uint32_t factor = operands.factor();
        SCOPED_TRACE(decimal(a) + " " + decimal(b) + " " + std::to_string(factor));
        const Int96 x = toInt96(a);
        const Int96 y = toInt96(b);
        ASSERT_EQ(x < y, a < b);
        ASSERT_EQ(x <= y, a <= b);
        ASSERT_EQ(x > y, a > b);
        ASSERT_EQ(x >= y, a >= b);
        ASSERT_EQ(x == y, a == b);
        ASSERT_EQ(x.isNegative(), a < 0);
        if (fits(a + b)) {
            ASSERT_EQ(decimal(toInt128(checkedAdd(x, y))), decimal(a + b));
        }
        if (fits(a - b)) {
            ASSERT_EQ(decimal(toInt128(checkedSub(x, y))), decimal(a - b));
        }
        if (fits(a * factor)) {
            ASSERT_EQ(decimal(toInt128(checkedMul(x, factor))), decimal(a * factor));
        }
        const Int96Division division = divide(x, factor);
        ASSERT_EQ(decimal(toInt128(division.quotient)), decimal(a / factor));
        ASSERT_EQ(decimal(division.remainder), decimal(a % factor));
    }
}

TEST(Int96, ComputesUpToTheLimits) {
    const struct {
        Int128 a;
        Int128 b;
    } sums[] = {
        {kMax, 0},
        {kMin, 0},
        {kMax - 1, 1},
        {kMin + 1, -1},
        {kMax, kMin},
        {Int128{1} << 64, -1},
        {(Int128{1} << 64) - 1, 1},
        {-(Int128{1} << 64), 1},
    };
    for (const auto& s : sums) {
        SCOPED_TRACE(decimal(s.a) + " + " + decimal(s.b));
        EXPECT_EQ(decimal(toInt128(checkedAdd(toInt96(s.a), toInt96(s.b)))), decimal(s.a + s.b));
        EXPECT_EQ(decimal(toInt128(checkedSub(toInt96(s.a + s.b), toInt96(s.b)))), decimal(s.a));
    }
    EXPECT_EQ(toInt128(checkedMul(toInt96(kMin / 2), 2)), kMin);
    EXPECT_EQ(toInt128(checkedMul(toInt96(kMax / 0xffff'ffff), 0xffff'ffff)),
              kMax / 0xffff'ffff * 0xffff'ffff);
    EXPECT_EQ(toInt128(divide(kInt96Min, 1).quotient), kMin);
    EXPECT_EQ(toInt128(divide(kInt96Min, 0xffff'ffff).quotient), kMin / 0xffff'ffff);
    EXPECT_EQ(divide(kInt96Min, 0xffff'ffff).remainder, kMin % 0xffff'ffff);
}

// A result outside 96 bits, or an operand outside them, is an internal error.
TEST(Int96DeathTest, LeavingTheRangeIsAnInternalError) {
    const Int96 max = kInt96Max;
    const Int96 min = kInt96Min;
    const Int96 outside = toInt96(kMax + 1);
    const struct {
        const char* name;
        void (*operation)(Int96, Int96, Int96);
    } cases[] = {
        {"max + 1", [](Int96 a, Int96, Int96) { (void)checkedAdd(a, 1); }},
        {"min + -1", [](Int96, Int96 b, Int96) { (void)checkedAdd(b, -1); }},
        {"min - 1", [](Int96, Int96 b, Int96) { (void)checkedSub(b, 1); }},
        {"max - -1", [](Int96 a, Int96, Int96) { (void)checkedSub(a, -1); }},
        {"max * 2", [](Int96 a, Int96, Int96) { (void)checkedMul(a, 2); }},
        {"min * 2", [](Int96, Int96 b, Int96) { (void)checkedMul(b, 2); }},
        {"min * max32", [](Int96, Int96 b, Int96) { (void)checkedMul(b, 0xffff'ffff); }},
        {"-min", [](Int96, Int96 b, Int96) { (void)checkedMul(b, 1), (void)checkedSub(0, b); }},
        {"outside + 0", [](Int96, Int96, Int96 c) { (void)checkedAdd(c, 0); }},
        {"0 - outside", [](Int96, Int96, Int96 c) { (void)checkedSub(0, c); }},
        {"outside * 1", [](Int96, Int96, Int96 c) { (void)checkedMul(c, 1); }},
        {"outside / 1", [](Int96, Int96, Int96 c) { (void)divide(c, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.operation(max, min, outside), ::testing::ExitedWithCode(3),
                    "^thread [0-9]+ panic: integer overflow\n");
    }
    EXPECT_EXIT((void)divide(max, 0), ::testing::ExitedWithCode(3),
                "^thread [0-9]+ panic: division by zero\n");
}

}  // namespace
}  // namespace kavro
