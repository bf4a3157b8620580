// Checked arithmetic gives the plain result whenever it fits, and a size
// whose sum, difference or product leaves std::size_t (past 2^32 on a 32-bit
// processor) is an internal error, never a wrapped small size. The panics'
// reports on overflow and on a bad index are in fault_report_test.cpp.
#include "base/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kavro {
namespace {

// Tables of operands with their results worked out beforehand drive the checks on the value side:
// one helper passes every row through addition, subtraction and multiplication, for signed,
// unsigned, size and, where present, 128-bit integers. Operations that cannot fit are run one by
// one in a child process, since the panic they must raise ends the process. The index check is
// tested only with indices that are in range.
template <typename T>
struct ArithmeticCase {
    T a;
    T b;
    T sum;
    T difference;
    T product;
};

// Taking the table by reference to an array lets the compiler deduce both the type and the row
// count. All three results of a row must fit T, as one that does not would panic here instead of
// failing an expectation; an unsigned row therefore needs a >= b.
template <typename T, std::size_t N>
void expectPlainResults(const ArithmeticCase<T> (&cases)[N]) {
    for (const ArithmeticCase<T>& c : cases) {
        // EXPECT_TRUE: gtest cannot print a 128-bit value.
        EXPECT_TRUE(checkedAdd(c.a, c.b) == c.sum);
        EXPECT_TRUE(checkedSub(c.a, c.b) == c.difference);
        EXPECT_TRUE(checkedMul(c.a, c.b) == c.product);
    }
}

TEST(CheckedArithmetic, GivesThePlainResultUpToTheLimits) {
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
    // The last two rows reach the minimum from both operations: (min + 1) + -1 and -1 - max both
    // give min exactly, one step short of overflow.
    const ArithmeticCase<std::int64_t> signedCases[] = {
        {2, 3, 5, -1, 6},
        {-7, 3, -4, -10, -21},
        {kMax64, 0, kMax64, kMax64, 0},
        {kMax64 - 1, 1, kMax64, kMax64 - 2, kMax64 - 1},
        {kMin64 + 1, -1, kMin64, kMin64 + 2, kMax64},
        {-1, kMax64, kMax64 - 1, kMin64, -kMax64},
    };
    expectPlainResults(signedCases);

    constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // 65537 * 65535 is 2^32 - 1, the largest product that fits.
    const ArithmeticCase<std::uint32_t> unsignedCases[] = {
        {7, 7, 14, 0, 49},
        {kMax32 - 1, 1, kMax32, kMax32 - 2, kMax32 - 1},
        {65537, 65535, 131072, 2, kMax32},
    };
    expectPlainResults(unsignedCases);

    constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
    // The maximum is odd, so halving drops 1 and doubling gives max - 1; it is divisible by 3 at
    // 32 and at 64 bits, so the last product is exactly the maximum.
    const ArithmeticCase<std::size_t> sizeCases[] = {
        {kMaxSize - 1, 1, kMaxSize, kMaxSize - 2, kMaxSize - 1},
        {kMaxSize / 2, 2, kMaxSize / 2 + 2, kMaxSize / 2 - 2, kMaxSize - 1},
        {kMaxSize / 3, 3, kMaxSize / 3 + 3, kMaxSize / 3 - 3, kMaxSize},
    };
    expectPlainResults(sizeCases);

#if defined(__SIZEOF_INT128__)  // the compiler's own 128-bit integer, where it has one
    // The 1 is widened before the shift, because shifting an int by 100 bits is undefined.
    const __int128 big = __int128{1} << 100;
    const ArithmeticCase<__int128> wideCases[] = {
        {big, 4, big + 4, big - 4, big * 4},
        {-big, 3, -big + 3, -big - 3, -big * 3},
    };
    expectPlainResults(wideCases);
#endif
}

TEST(CheckedArithmeticDeathTest, SizePastItsTypeIsAnInternalError) {
    constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
    const struct {
        const char* name;
        std::size_t (*operation)(std::size_t);
    } cases[] = {
        {"max + 1", [](std::size_t max) { return checkedAdd(max, std::size_t{1}); }},
        {"0 - 1", [](std::size_t) { return checkedSub(std::size_t{0}, std::size_t{1}); }},
        {"(max / 2 + 1) * 2",
         [](std::size_t max) { return checkedMul(max / 2 + 1, std::size_t{2}); }},
        {"(max / 16 + 1) * 16",
         [](std::size_t max) { return checkedMul(max / 16 + 1, std::size_t{16}); }},
        {"2^(bits / 2) squared",
         [](std::size_t max) {
             // Shifting by half the type's bits leaves 2^32 - 1 on 64 bits, so root is 2^32 and
             // its square 2^64, which would wrap to 0.
             const std::size_t root = (max >> (sizeof(std::size_t) * 4)) + 1;
             return checkedMul(root, root);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit code and the message must both match; the thread number varies, so the pattern
        // takes any digits.
        EXPECT_EXIT((void)c.operation(kMaxSize), ::testing::ExitedWithCode(3),
                    "^thread [0-9]+ panic: integer overflow\n");
    }
}

TEST(CheckedIndex, GivesTheIndexBelowTheSize) {
    EXPECT_EQ(checkedIndex(0, 1), 0u);
    EXPECT_EQ(checkedIndex(41, 42), 41u);
    // The highest index that the largest possible size admits.
    EXPECT_EQ(checkedIndex(SIZE_MAX - 1, SIZE_MAX), SIZE_MAX - 1);
}

}  // namespace
}  // namespace kavro
