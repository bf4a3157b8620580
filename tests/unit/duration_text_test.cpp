#include "time/duration_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "decimal_model.hpp"
#include "io/fixed_stream.hpp"
#include "time/duration.hpp"

namespace kavro {
namespace {

namespace model = testing::decimal_model;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// The bounds of the signed 96-bit range as the high word holds them.
constexpr std::int64_t kHighest = (std::int64_t{1} << 31) - 1;
constexpr std::int64_t kLowest = -(std::int64_t{1} << 31);

std::string decimalOf(Int96 value) { return model::fromWords(value.highWord(), value.lowWord()); }

std::string textOf(Int96 nanoseconds) {
    char area[64];
    FixedStream stream(area);
    EXPECT_TRUE(writeDuration(stream, Duration{nanoseconds}).ok());
    return std::string(stream.written());
}

struct Case {
    Int96 nanoseconds;
    const char* text;
};

TEST(DurationText, WritesEachUnitWithoutRounding) {
    const Case cases[] = {
        {0, "0ns"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1us"},
        {1001, "1.001us"},
        {1010, "1.01us"},
        {1500, "1.5us"},
        {51200, "51.2us"},
        {1'000'000, "1ms"},
        {1'234'567, "1.234ms"},
        {123'456'789, "123.456ms"},
        {kSecond, "1s"},
        {kSecond * 3 / 2, "1.5s"},
        {1'050'000'000, "1.05s"},
        {1'000'500'000, "1s"},
        {1'999'999'999, "1.999s"},
        {59'999'999'999, "59.999s"},
        {kMinute, "1m"},
        {61 * kSecond, "1m1s"},
        {60 * kSecond + kSecond / 2, "1m500ms"},
        {kMinute + 1, "1m1ns"},
        {kHour, "1h"},
        {kHour + kMinute + kSecond, "1h1m1s"},
        {kHour + 500'000, "1h500us"},
        {kDay, "1d"},
        {kDay + 1, "1d1ns"},
        {7 * kDay, "1w"},
        {8 * kDay, "1w1d"},
        {364 * kDay, "52w"},
        {365 * kDay, "1y"},
        {400 * kDay, "1y5w"},
        {-1, "-1ns"},
        {-1'500'000, "-1.5ms"},
        {-61 * kSecond, "-1m1s"},
        {kInt96Max, "1256154276291y31w5d3h19m56.771s"},
        {kInt96Min, "-1256154276291y31w5d3h19m56.771s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(c.nanoseconds), c.text) << decimalOf(c.nanoseconds);
    }
}

TEST(DurationText, LongestTextFitsTheStatedBound) {
    // -(1256154276290 years, 51 weeks, 6 days, 23 hours, 59 minutes and
    // 999.999999 milliseconds): 223 days above the least count.
    const Int96 longest = Int96::fromWords(kLowest, 19'279'255'771'975'169);
    const std::string years = model::multiply(
        model::multiply(model::multiply("1256154276290", 365), 24 * 60 * 60), kSecond);
    EXPECT_EQ(decimalOf(longest),
              model::negate(model::add(years, std::to_string(51 * 7 * kDay + 6 * kDay + 23 * kHour +
                                                             59 * kMinute + 999'999'999))));
    const std::string text = textOf(longest);
    EXPECT_EQ(text, "-1256154276290y51w6d23h59m999.999ms");
    EXPECT_EQ(text.size(), kMaxDurationTextLength);
}

// An independent, deliberately plain model of the text: the count's
// magnitude as decimal digits, divided by a year by long division on the
// digits; what is left is below a year and fits 64 bits.
std::string modelText(Int96 d) {
    const std::string count = decimalOf(d);
    std::string out = model::isNegative(count) ? "-" : "";
    const model::MagnitudeDivision byYears =
        model::divideMagnitude(model::magnitudeOf(count), 365 * kDay);
    if (byYears.quotient != "0") {
        out += byYears.quotient + 'y';
        if (byYears.remainder == 0) return out;
    }
    std::uint64_t n = byYears.remainder;
    const std::pair<std::uint64_t, char> whole[] = {
        {7 * kDay, 'w'}, {kDay, 'd'}, {kHour, 'h'}, {kMinute, 'm'}};
    for (const auto& [unit, suffix] : whole) {
        if (n >= unit) {
            out += std::to_string(n / unit) + suffix;
            n %= unit;
            if (n == 0) return out;
        }
    }
    const std::pair<std::uint64_t, const char*> last[] = {
        {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "us"}};
    for (const auto& [unit, suffix] : last) {
        if (n >= unit) {
            std::string fraction =
                std::to_string(static_cast<unsigned>(n % unit * 1000 / unit) + 1000).substr(1);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            return out + std::to_string(n / unit) + (fraction.empty() ? "" : "." + fraction) +
                   suffix;
        }
    }
    return out + std::to_string(n) + "ns";
}

// -value in words, for a value inside 96 bits; the negation of the least
// count leaves the range.
Int96 negatedWords(Int96 value) {
    const std::uint64_t low = ~value.lowWord() + 1;
    return Int96::fromWords(~value.highWord() + (low == 0 ? 1 : 0), low);
}

// Counts made from random 64-bit words (no 128-bit integer), of the same
// kinds as a duration's: anywhere, near a unit's multiples, small, near the
// extremes, and negated.
TEST(DurationText, MatchesAPlainModelAcrossTheWholeRange) {
    std::mt19937_64 random(20261215);
    const std::int64_t boundaries[] = {1000,  1'000'000, kSecond,  kMinute,
                                       kHour, kDay,      7 * kDay, 365 * kDay};
    for (int i = 0; i < 200'000; ++i) {
        Int96 d = 0;
        switch (random() % 4) {
            case 0: {  // anywhere in the signed 96-bit range: 96 random bits
                const std::uint64_t top = random();
                const std::uint64_t bottom = random();
                d = Int96::fromWords(static_cast<std::int64_t>(top >> 32) + kLowest,
                                     top << 32 | bottom >> 32);
                break;
            }
            case 1: {  // near a multiple of a unit (at most 99 years: 64 bits)
                const std::int64_t unit = boundaries[random() % std::size(boundaries)];
                const auto multiple = static_cast<std::int64_t>(random() % 100);
                d = unit * multiple + static_cast<std::int64_t>(random() % 5) - 2;
                break;
            }
            case 2:  // small
                d = static_cast<std::int64_t>(random() % 100'000'000'000);
                break;
            default: {  // near the extremes, inside them
                const bool nearHighest = random() % 2 != 0;
                const bool inward = random() % 2 != 0;
                const std::uint64_t offset = random() % 1'000'000'000'000;
                if (nearHighest) {
                    d = inward ? Int96::fromWords(kHighest, ~std::uint64_t{0} - offset) : kInt96Max;
                } else {
                    d = inward || offset == 0 ? Int96::fromWords(kLowest, offset) : kInt96Max;
                }
                break;
            }
        }
        if (random() % 2) d = d == kInt96Min ? kInt96Min : negatedWords(d);
        ASSERT_EQ(textOf(d), modelText(d)) << decimalOf(d);
    }
}

// A stream that fails after `room` bytes: no byte after the failing piece.
TEST(DurationText, StopsAtTheFirstFailedWrite) {
    const std::string full = "1h1m1.5s";
    for (std::size_t room = 0; room < full.size(); ++room) {
        char area[64];
        FixedStream stream(std::span<char>(area, room));
        EXPECT_EQ(writeDuration(stream, Duration{kHour + kMinute + kSecond * 3 / 2}),
                  Status(ErrorKind::WriteFailed));
        EXPECT_EQ(std::string(stream.written()), full.substr(0, room));
    }
}

// Beyond 96 bits the counts would be cut to 64 bits and printed wrong.
TEST(DurationTextDeathTest, OutsideTheRangeIsAnInternalError) {
    const Int96 outside[] = {
        Int96::fromWords(kHighest + 1, 0),                 // the greatest count + 1
        Int96::fromWords(kLowest - 1, ~std::uint64_t{0}),  // the least count - 1
        Int96::fromWords(INT64_MAX, ~std::uint64_t{0}),    // the greatest of 128 bits
        Int96::fromWords(INT64_MIN, 0),                    // the least of 128 bits
    };
    for (const Int96 nanoseconds : outside) {
        EXPECT_EXIT(
            {
                char area[64];
                FixedStream stream(area);
                (void)writeDuration(stream, Duration{nanoseconds});
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(3),
            "panic: writeDuration: duration outside the signed 96-bit range");
    }
}

TEST(DurationBetween, IsTheExactSignedDifference) {
    EXPECT_EQ(durationBetween(Timestamp{5}, Timestamp{3}), Duration{-2});
    EXPECT_EQ(durationBetween(Timestamp{kInt96Min}, Timestamp{-1}), Duration{kInt96Max});
}

// Readings or a difference outside the signed 96-bit range stop the process
// as an internal error. Readings outside it may have a small difference.
TEST(DurationBetweenDeathTest, OutsideTheRangeIsAnInternalError) {
    const Int96 aboveTheRange = Int96::fromWords(kHighest + 1, 0);
    const Int96 belowTheRange = Int96::fromWords(kLowest - 1, ~std::uint64_t{0});
    const struct {
        Int96 first;
        Int96 second;
    } cases[] = {
        {kInt96Min, 1},                                      // the difference
        {kInt96Max, -2},                                     // the difference, negative
        {aboveTheRange, Int96::fromWords(kHighest + 1, 1)},  // both readings, a difference of 1
        {belowTheRange, belowTheRange},                      // both readings, no difference
        {belowTheRange, 0},                                  // the first reading
        {0, aboveTheRange},                                  // the second reading
        {Int96::fromWords(INT64_MIN, 0),
         Int96::fromWords(INT64_MAX, ~std::uint64_t{0})},  // past even 128 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        EXPECT_EXIT((void)durationBetween(Timestamp{c.first}, Timestamp{c.second}),
                    ::testing::ExitedWithCode(3), "^thread [0-9]+ panic: integer overflow\n");
    }
}

}  // namespace
}  // namespace kavro
