// The 96-bit counts against plain models: every operation on random
// operands across the range, near the word boundaries and at the limits,
// against decimal arithmetic on every processor and against the compiler's
// 128-bit integers where it has them; and the internal error when a result
// or an operand leaves 96 bits.
#include "base/int96.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "decimal_model.hpp"

namespace kavro {
namespace {

namespace model = testing::decimal_model;

// The limits' high words, and the limits as text.
constexpr std::int64_t kHighest = (std::int64_t{1} << 31) - 1;
// A count is high * 2^64 + low. With a high word of -2^31 and a low word of 0 that is -2^95, the
// least 96-bit value; the greatest has all low bits set under kHighest.
constexpr std::int64_t kLowest = -(std::int64_t{1} << 31);
const std::string kMaxText = "39614081257132168796771975167";
const std::string kMinText = "-39614081257132168796771975168";

// Goes through the two words and the model alone, so a fault in the arithmetic under test can't
// hide itself in the conversion.
std::string decimalOf(Int96 value) { return model::fromWords(value.highWord(), value.lowWord()); }

// Tells whether an exact result may be asked of the checked operations, which end the process when
// a result leaves the range.
bool fits(const std::string& value) {
    return model::compare(value, kMinText) >= 0 && model::compare(value, kMaxText) <= 0;
}

// -value in words (two's complement over both).
Int96 negatedWords(Int96 value) {
    // The added 1 carries into the high word only when the low word is 0. For 2^64, words 1 and 0,
    // the low word stays 0 and the high word becomes ~1 + 1 = -1, which is -2^64. For 5 there is
    // no carry: the high word is ~0 = -1 and the low word 2^64 - 5.
    const std::uint64_t low = ~value.lowWord() + 1;
    return Int96::fromWords(~value.highWord() + (low == 0 ? 1 : 0), low);
}

// Operands spread over the range, with many near the words' edges (the low
// word's carry, the 32-bit halves of a 32-bit processor) and the limits,
// made from random 64-bit words.
class Operands {
public:
    Int96 next() {
        switch (random_() % 5) {
            case 0: {  // anywhere
                // Cutting the high word to 32 signed bits keeps the value within 96 bits whatever
                // the low word is.
                const auto high = static_cast<std::int32_t>(random_());
                return Int96::fromWords(high, random_());
            }
            case 1: {  // a few units away from a multiple of 2^32 or 2^64
                const bool wordBoundary = random_() % 2 == 0;
                const auto multiple = static_cast<std::int64_t>(random_() % 8);
                // The offset runs from -3 to 3. A negative one wraps in the low word and must
                // borrow from the high word: multiple 2 with offset -1 gives high word 1 and low
                // word 2^64 - 1, which is 2 * 2^64 - 1.
                const auto offset = static_cast<std::int64_t>(random_() % 7) - 3;
                // multiple * 2^32 + offset, or multiple * 2^64 + offset
                const Int96 value = wordBoundary
                                        ? Int96::fromWords(multiple - (offset < 0 ? 1 : 0),
                                                           static_cast<std::uint64_t>(offset))
                                        : Int96((multiple << 32) + offset);
                // Negated through its words, so that making an operand doesn't depend on the
                // checked subtraction being tested.
                return random_() % 2 ? value : negatedWords(value);
            }
            case 2:  // small
                // From -10^12 to 10^12 - 1. The remainder is taken unsigned and converted before
                // the subtraction, which would otherwise wrap.
                return static_cast<std::int64_t>(random_() % 2'000'000'000'000) - 1'000'000'000'000;
            case 3:  // 64-bit
                return static_cast<std::int64_t>(random_());
            default: {  // near the limits
                // Less than a million units from a limit: downwards from the greatest value,
                // upwards from the least. Sums and products of these often leave the range, and
                // the tests then skip them.
                const std::uint64_t offset = random_() % 1'000'000;
                return random_() % 2 ? Int96::fromWords(kHighest, ~std::uint64_t{0} - offset)
                                     : Int96::fromWords(kLowest, offset);
            }
        }
    }
    // Never 0, since the listed units are nonzero and the random ones have their lowest bit set.
    // The callers divide by it without a check.
    std::uint32_t factor() {
        const std::uint32_t units[] = {1, 60, 100, 1000, 1'000'000, 1'000'000'000, 0xffff'ffff};
        return random_() % 2 ? units[random_() % std::size(units)]
                             : static_cast<std::uint32_t>(random_()) | 1;
    }

private:
    // The fixed seed makes a failure repeatable. Both range tests draw two operands and a factor
    // in the same order from a new object, so they see the same triples.
    std::mt19937_64 random_{20261218};
};

TEST(Int96, ConvertsFromSixtyFourBitsAndHoldsTheLimits) {
    EXPECT_EQ(decimalOf(Int96{}), "0");  // a count made without a value
    EXPECT_EQ(decimalOf(Int96{0}), "0");
    EXPECT_EQ(decimalOf(Int96{-1}), "-1");
    EXPECT_EQ(decimalOf(Int96{INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(decimalOf(Int96{INT64_MAX}), "9223372036854775807");
    EXPECT_EQ(decimalOf(kInt96Max), kMaxText);
    EXPECT_EQ(decimalOf(kInt96Min), kMinText);
    EXPECT_TRUE(kInt96Max.fitsInt96() && kInt96Min.fitsInt96());
    // fromWords takes a 64-bit high word, so it can hold values beyond 96 bits; fitsInt96 has to
    // tell them apart.
    EXPECT_FALSE(Int96::fromWords(kHighest + 1, 0).fitsInt96());                 // max + 1
    EXPECT_FALSE(Int96::fromWords(kLowest - 1, ~std::uint64_t{0}).fitsInt96());  // min - 1
    EXPECT_TRUE(Int96{INT64_MIN}.fitsInt64());
    // As a 64-bit signed value this low word would be negative while the high word is 0. A value
    // fits only when the high word repeats the low word's top bit.
    EXPECT_FALSE(Int96::fromWords(0, std::uint64_t{1} << 63).fitsInt64());         // INT64_MAX + 1
    EXPECT_FALSE(Int96::fromWords(-1, (std::uint64_t{1} << 63) - 1).fitsInt64());  // INT64_MIN - 1
}

TEST(Int96, AgreesWithADecimalModelAcrossTheRange) {
    Operands operands;
    for (int i = 0; i < 200'000; ++i) {
        const Int96 x = operands.next();
        const Int96 y = operands.next();
        const std::uint32_t factor = operands.factor();
        const std::string a = decimalOf(x);
        const std::string b = decimalOf(y);
        // Written out only when an assertion fails.
        const auto operandsText = [&] {
            return ::testing::Message() << a << ' ' << b << ' ' << factor;
        };
        // One ordering from the model decides all the comparisons below, so they are also checked
        // for agreeing with each other.
        const int order = model::compare(a, b);
        ASSERT_EQ(x < y, order < 0) << operandsText();
        ASSERT_EQ(x <= y, order <= 0) << operandsText();
        ASSERT_EQ(x > y, order > 0) << operandsText();
        ASSERT_EQ(x >= y, order >= 0) << operandsText();
        ASSERT_EQ(x == y, order == 0) << operandsText();
        ASSERT_EQ(x.isNegative(), model::isNegative(a)) << operandsText();
        // The sum is computed in the model first: checkedAdd on an unfit sum would end the test
        // program. Difference and product are guarded in the same way.
        if (const std::string sum = model::add(a, b); fits(sum)) {
            ASSERT_EQ(decimalOf(checkedAdd(x, y)), sum) << operandsText();
        }
        if (const std::string difference = model::subtract(a, b); fits(difference)) {
            ASSERT_EQ(decimalOf(checkedSub(x, y)), difference) << operandsText();
        }
        if (const std::string product = model::multiply(a, factor); fits(product)) {
            ASSERT_EQ(decimalOf(checkedMul(x, factor)), product) << operandsText();
        }
        // Needs no such guard: with a factor of at least 1 the quotient is no larger in size than
        // x.
        const Int96Division division = divide(x, factor);
        const model::Division expected = model::divide(a, factor);
        ASSERT_EQ(decimalOf(division.quotient), expected.quotient) << operandsText();
        ASSERT_EQ(std::to_string(division.remainder), expected.remainder) << operandsText();
    }
}

#if defined(__SIZEOF_INT128__)
// The same operations against the compiler's own 128-bit arithmetic, where it
// has one (not on a 32-bit processor).
using Int128 = __int128;

Int128 toInt128(Int96 value) {
    // The high word is sign-extended to 128 bits and shifted as unsigned, then the low word fills
    // the lower half. For -1 both words are all ones, and so is the result.
    return static_cast<Int128>(static_cast<unsigned __int128>(value.highWord()) << 64 |
                               value.lowWord());
}

std::string decimal(Int128 value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        // For a negative value the remainder is negative or zero, so each digit is negated rather
        // than the whole value, whose positive counterpart might not exist. -42 gives -2, then -4,
        // and so the text "-42".
        const int digit = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
        value /= 10;
    }
    return negative ? "-" + digits : digits;
}

// Overloads the text version; the argument's type picks the model.
bool fits(Int128 value) { return value >= toInt128(kInt96Min) && value <= toInt128(kInt96Max); }

TEST(Int96, AgreesWithA128BitModelAcrossTheRange) {
    Operands operands;
    for (int i = 0; i < 200'000; ++i) {
        const Int96 x = operands.next();
        const Int96 y = operands.next();
        const std::uint32_t factor = operands.factor();
        const Int128 a = toInt128(x);
        const Int128 b = toInt128(y);
        // The trace belongs to one round of the loop and is added to the message of an assertion
        // that fails in it.
        SCOPED_TRACE(decimal(a) + " " + decimal(b) + " " + std::to_string(factor));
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
        // The product can't overflow the model itself: an operand is at most 2^95 in size and the
        // factor below 2^32, so the product stays below 2^127.
        if (fits(a * factor)) {
            ASSERT_EQ(decimal(toInt128(checkedMul(x, factor))), decimal(a * factor));
        }
        const Int96Division division = divide(x, factor);
        // C++ division rounds toward zero and the remainder takes the dividend's sign, so -7 by 2
        // must give -3 and -1.
        ASSERT_EQ(decimal(toInt128(division.quotient)), decimal(a / factor));
        ASSERT_EQ(decimal(division.remainder), decimal(a % factor));
    }
}
#endif

TEST(Int96, ComputesUpToTheLimits) {
    const struct {
        Int96 a;
        Int96 b;
    } sums[] = {
        {kInt96Max, 0},
        {kInt96Min, 0},
        {Int96::fromWords(kHighest, ~std::uint64_t{0} - 1), 1},  // max - 1
        {Int96::fromWords(kLowest, 1), -1},                      // min + 1
        {kInt96Max, kInt96Min},
        {Int96::fromWords(1, 0), -1},                 // 2^64
        {Int96::fromWords(0, ~std::uint64_t{0}), 1},  // 2^64 - 1
        {Int96::fromWords(-1, 0), 1},                 // -2^64
    };
    for (const auto& s : sums) {
        const std::string a = decimalOf(s.a);
        const std::string b = decimalOf(s.b);
        const std::string sum = model::add(a, b);
        SCOPED_TRACE(::testing::Message() << a << " + " << b);
        EXPECT_EQ(decimalOf(checkedAdd(s.a, s.b)), sum);
        // Taking b away again must give a. The sum is in range, and so is a, so neither step may
        // fail: max + min is -1, and -1 - min is max.
        EXPECT_EQ(decimalOf(checkedSub(checkedAdd(s.a, s.b), s.b)), a);
    }
    // -2^30 * 2^64 doubled is exactly -2^95: the product lands on the least value and must still
    // be accepted.
    EXPECT_EQ(decimalOf(checkedMul(Int96::fromWords(-(std::int64_t{1} << 30), 0), 2)), kMinText);
    // Rounding toward zero makes this the largest count whose product with the factor still fits.
    const Int96 maxOverFactor = divide(kInt96Max, 0xffff'ffff).quotient;
    EXPECT_EQ(decimalOf(maxOverFactor), model::divide(kMaxText, 0xffff'ffff).quotient);
    EXPECT_EQ(decimalOf(checkedMul(maxOverFactor, 0xffff'ffff)),
              model::multiply(model::divide(kMaxText, 0xffff'ffff).quotient, 0xffff'ffff));
    // The least value has no positive counterpart within 96 bits, so a division that works on
    // magnitudes must have room for 2^95.
    EXPECT_EQ(decimalOf(divide(kInt96Min, 1).quotient), kMinText);
    EXPECT_EQ(decimalOf(divide(kInt96Min, 0xffff'ffff).quotient),
              model::divide(kMinText, 0xffff'ffff).quotient);
    // 2^32 leaves 1 when divided by 2^32 - 1, so 2^95 leaves 2^31, and the remainder here is
    // -2^31.
    EXPECT_EQ(std::to_string(divide(kInt96Min, 0xffff'ffff).remainder),
              model::divide(kMinText, 0xffff'ffff).remainder);
}

// A result outside 96 bits, or an operand outside them, is an internal error.
TEST(Int96DeathTest, LeavingTheRangeIsAnInternalError) {
    const Int96 max = kInt96Max;
    const Int96 min = kInt96Min;
    // Can be made without an error, because the range is enforced by the operations and not by
    // fromWords.
    const Int96 outside = Int96::fromWords(kHighest + 1, 0);  // max + 1
    // Lambdas without captures convert to plain function pointers, so the three operands come in
    // as arguments and each case uses the one it needs. In "-min" the product min * 1 is in range,
    // while 0 - min is 2^95, one more than the maximum.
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
        // The operation runs in a child process, so the loop goes on after each expected exit. An
        // operation that returns normally fails the test, as does another exit code or message.
        EXPECT_EXIT(c.operation(max, min, outside), ::testing::ExitedWithCode(3),
                    "^thread [0-9]+ panic: integer overflow\n");
    }
    // A zero divisor is reported by its own message, not as an overflow, though the dividend is in
    // range.
    EXPECT_EXIT((void)divide(max, 0), ::testing::ExitedWithCode(3),
                "^thread [0-9]+ panic: division by zero\n");
}

}  // namespace
}  // namespace kavro
