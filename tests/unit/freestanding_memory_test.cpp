// The freestanding binary's own memory functions, compiled here under other
// names (see tests/CMakeLists.txt) and checked against the C library's.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
// C linkage keeps these names unmangled, so they link to the functions compiled under them.
void* kavro_memcpy(void*, const void*, std::size_t);
void* kavro_memmove(void*, const void*, std::size_t);
void* kavro_memset(void*, int, std::size_t);
int kavro_memcmp(const void*, const void*, std::size_t);
void* kavro_memchr(const void*, int, std::size_t);
std::size_t kavro_strlen(const char*);
}

namespace {

// The C standard fixes only the sign of memcmp's result, so both results are reduced to -1, 0 or 1
// before they are compared.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(FreestandingMemory, AgreesWithTheCLibraryAtEveryAlignmentAndLength) {
    std::mt19937 random(42);
    std::vector<unsigned char> area(256), expected(256), actual(256);
    for (std::size_t start = 0; start < 32; ++start) {
        for (std::size_t length = 0; length < 100; ++length) {
            // Only the letters a to d are drawn, so no zero byte ends the string early and memchr
            // often has several matches to choose the first from.
            for (auto& b : area) b = static_cast<unsigned char>('a' + random() % 4);
            area[start + length] = 0;  // ends the string for strlen
            unsigned char* text = area.data() + start;

            EXPECT_EQ(kavro_strlen(reinterpret_cast<char*>(text)),
                      std::strlen(reinterpret_cast<char*>(text)));
            // 'z' never occurs, and the 0 at text[length] lies one past the searched bytes: a
            // search that reads too far finds it and fails.
            for (int wanted : {int{'a'}, int{'b'}, int{'z'}, 0}) {
                EXPECT_EQ(kavro_memchr(text, wanted, length), std::memchr(text, wanted, length))
                    << start << " " << length << " " << wanted;
            }

            expected = area;
            actual = area;
            std::memcpy(expected.data() + 100, text, length);
            kavro_memcpy(actual.data() + 100, text, length);
            // All 256 bytes are compared, so a write before or after the target range fails as
            // well as a wrong copy.
            EXPECT_EQ(actual, expected);

            std::memset(expected.data() + start, 0x5A, length);
            kavro_memset(actual.data() + start, 0x5A, length);
            EXPECT_EQ(actual, expected);

            // Once length exceeds the shift's size, source and target overlap. The negative shifts
            // need copying from the front, the positive ones from the back.
            for (std::ptrdiff_t shift : {-7, -1, 1, 16, 17}) {
                std::vector<unsigned char> e = area, a = area;
                std::memmove(e.data() + 40 + shift, e.data() + 40, length);
                kavro_memmove(a.data() + 40 + shift, a.data() + 40, length);
                EXPECT_EQ(a, e) << shift;
            }

            const auto first = area.begin() + static_cast<std::ptrdiff_t>(start);
            // The extra byte keeps the vector from being empty at length 0.
            std::vector<unsigned char> other(first,
                                             first + static_cast<std::ptrdiff_t>(length) + 1);
            // Flips the lowest bit of one byte or leaves it, so equal and unequal ranges both
            // occur.
            if (length > 0) other[random() % length] ^= static_cast<unsigned char>(random() % 2);
            EXPECT_EQ(sign(kavro_memcmp(text, other.data(), length)),
                      sign(std::memcmp(text, other.data(), length)));
        }
    }
}

}  // namespace
