// Sixteen bytes a step in the processor's vector registers: SSE2 on x86-64,
// Advanced SIMD on aarch64 (every processor of either has them); elsewhere
// (riscv64's RV64GC has no vector registers, Debian's armhf baseline does
// not promise NEON) in two 64-bit words: general registers, on 32-bit ARM
// each a pair of them. For the scans and copies that a run makes over the whole
// environment, where a byte loop would cost more instructions than all the
// rest of the run.
#pragma once

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#include <cstdint>
#endif

namespace kavro::byte_block {

#if defined(__x86_64__)

using Block = __m128i;

[[gnu::always_inline]] inline Block load(const void* p) {
    return _mm_loadu_si128(static_cast<const Block*>(p));
}
// `p` 16-aligned: such a load never crosses a page.
[[gnu::always_inline]] inline Block loadAligned(const void* p) {
    return _mm_load_si128(static_cast<const Block*>(p));
}
[[gnu::always_inline]] inline void store(void* p, Block b) {
    _mm_storeu_si128(static_cast<Block*>(p), b);
}
[[gnu::always_inline]] inline Block splat(unsigned char value) {
    return _mm_set1_epi8(static_cast<char>(value));
}
// Bit i set where byte i of `a` and `b` are equal.
[[gnu::always_inline]] inline unsigned equalBytes(Block a, Block b) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
}

#elif defined(__aarch64__)

using Block = uint8x16_t;

[[gnu::always_inline]] inline Block load(const void* p) {
    return vld1q_u8(static_cast<const unsigned char*>(p));
}
[[gnu::always_inline]] inline Block loadAligned(const void* p) { return load(p); }
[[gnu::always_inline]] inline void store(void* p, Block b) {
    vst1q_u8(static_cast<unsigned char*>(p), b);
}
[[gnu::always_inline]] inline Block splat(unsigned char value) { return vdupq_n_u8(value); }
// Bit i set where byte i of `a` and `b` are equal: each equal byte keeps
// the weight of its bit, and each half adds up to its 8 bits.
[[gnu::always_inline]] inline unsigned equalBytes(Block a, Block b) {
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(vceqq_u8(a, b), weights);
    return static_cast<unsigned>(vaddv_u8(vget_low_u8(bits))) |
           static_cast<unsigned>(vaddv_u8(vget_high_u8(bits))) << 8;
}

#else

struct Block {
    std::uint64_t low;  // bytes 0 to 7, little-endian
    std::uint64_t high;
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Sixteen bytes at any address, read and written as the processor allows:
// not through memcpy, which these implement, and not as misaligned words,
// which the kernel may have to emulate one trap at a time.
struct [[gnu::packed, gnu::may_alias]] AnyAlignment {
    std::uint64_t low;
    std::uint64_t high;
};
struct [[gnu::may_alias]] Aligned {
    std::uint64_t low;
    std::uint64_t high;
};

[[gnu::always_inline]] inline Block load(const void* p) {
    const auto* bytes = static_cast<const AnyAlignment*>(p);
    return {bytes->low, bytes->high};
}
[[gnu::always_inline]] inline Block loadAligned(const void* p) {
    const auto* bytes = static_cast<const Aligned*>(p);
    return {bytes->low, bytes->high};
}
[[gnu::always_inline]] inline void store(void* p, Block b) {
    auto* bytes = static_cast<AnyAlignment*>(p);
    bytes->low = b.low;
    bytes->high = b.high;
}
[[gnu::always_inline]] inline Block splat(unsigned char value) {
    const std::uint64_t word = 0x0101010101010101ULL * value;
    return {word, word};
}

// Bit i set where byte i of `word` is 0: adding 0x7f to each byte's low 7
// bits carries into its top bit unless they are 0, and no carry leaves a
// byte; the multiplication gathers bit 8i, for every i, at bit 56 + i.
[[gnu::always_inline]] inline unsigned zeroBytes(std::uint64_t word) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    const std::uint64_t zeroTops = ~(((word & kLow7) + kLow7) | word | kLow7);
    return static_cast<unsigned>(((zeroTops >> 7) * 0x0102040810204080ULL) >> 56);
}
// Bit i set where byte i of `a` and `b` are equal.
[[gnu::always_inline]] inline unsigned equalBytes(Block a, Block b) {
    return zeroBytes(a.low ^ b.low) | zeroBytes(a.high ^ b.high) << 8;
}

// The lowest bit set in `mask` (not 0). RV64GC has no instruction for it,
// and GCC would call libgcc's __ctzdi2, which has no call-frame information
// (a stack trace could not pass it): the lowest bit alone, times a de Bruijn
// sequence, leaves a different number in the top five bits for each.
[[gnu::always_inline]] inline unsigned firstMatch(unsigned mask) {
    constexpr unsigned char kPositions[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                              15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                              16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
    const std::uint32_t lowest = mask & (0U - mask);
    return kPositions[static_cast<std::uint32_t>(lowest * 0x077CB531U) >> 27];
}

#endif

#if defined(__x86_64__) || defined(__aarch64__)
// The lowest bit set in `mask` (not 0): the first match.
[[gnu::always_inline]] inline unsigned firstMatch(unsigned mask) {
    return static_cast<unsigned>(__builtin_ctz(mask));
}
#endif

}  // namespace kavro::byte_block
