// Sixteen bytes a step in the processor's vector registers: SSE2 on x86-64,
// Advanced SIMD on aarch64 (every processor of either has them). For the
// scans and copies that a run makes over the whole environment, where a
// byte loop would cost more instructions than all the rest of the run.
#pragma once

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#error "byte_block.hpp knows the vector registers of x86-64 and aarch64 only"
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

#else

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

#endif

}  // namespace kavro::byte_block
