// The memory functions the compiler may call, for the binary that links no C
// library. Sixteen bytes a step (base/byte_block.hpp): the start-up copies
// the whole environment through memcpy (where the compiler does not copy
// inline, as GCC on x86-64 does when it optimises for size), and a byte
// loop would cost more instructions than all the rest of the run. Byte loops that remain carry an
// empty asm so the compiler cannot turn them back into calls to the very
// function they implement.
#include <cstddef>
#include <cstdint>

#include "base/byte_block.hpp"

namespace {

using kavro::byte_block::Block;
using kavro::byte_block::load;
using kavro::byte_block::splat;
using kavro::byte_block::store;

// A word at any address, read and written as the processor allows: not
// through __builtin_memcpy, which GCC optimising for size makes a call to
// memcpy where words may be misaligned (riscv64), and this is memcpy.
template <typename Word>
struct [[gnu::packed, gnu::may_alias]] AnyAlignmentWord {
    Word value;
};

template <typename Word>
Word loadWord(const void* p) {
    return static_cast<const AnyAlignmentWord<Word>*>(p)->value;
}

template <typename Word>
void storeWord(void* p, Word word) {
    static_cast<AnyAlignmentWord<Word>*>(p)->value = word;
}

// Copies `n` bytes, one to two words of them, as a word at each end: the two
// may overlap, and both are read before either is written.
template <typename Word>
void copyEnds(unsigned char* d, const unsigned char* s, std::size_t n) {
    const Word head = loadWord<Word>(s);
    const Word tail = loadWord<Word>(s + n - sizeof(Word));
    storeWord(d, head);
    storeWord(d + n - sizeof(Word), tail);
}

// Copies up to 16 bytes with two overlapping moves of the largest fitting size.
void copySmall(unsigned char* d, const unsigned char* s, std::size_t n) {
    if (n >= 8) {
        copyEnds<std::uint64_t>(d, s, n);
    } else if (n >= 4) {
        copyEnds<std::uint32_t>(d, s, n);
    } else if (n > 0) {
        const unsigned char first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

// The bit of every byte in the aligned 16-byte block at `p` equal to `value`.
unsigned matchesIn(const unsigned char* p, Block value) {
    return kavro::byte_block::equalBytes(kavro::byte_block::loadAligned(p), value);
}

}  // namespace

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (count <= 16) {
        if (count == 16) {
            store(d, load(s));
        } else {
            copySmall(d, s, count);
        }
        return destination;
    }
    // Whole blocks, then one last block that may overlap the previous one.
    const Block last = load(s + count - 16);
    for (std::size_t i = 0; i + 16 < count; i += 16) {
        store(d + i, load(s + i));
    }
    store(d + count - 16, last);
    return destination;
}

[[gnu::cold]] void* memmove(void* destination, const void* source, std::size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (d + count <= s || s + count <= d) {
        return memcpy(destination, source, count);
    }
    if (d < s) {
        for (std::size_t i = 0; i < count; ++i) {
            d[i] = s[i];
            asm volatile("");
        }
    } else {
        for (std::size_t i = count; i > 0; --i) {
            d[i - 1] = s[i - 1];
            asm volatile("");
        }
    }
    return destination;
}

void* memset(void* destination, int value, std::size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    if (count < 16) {
        for (std::size_t i = 0; i < count; ++i) {
            d[i] = static_cast<unsigned char>(value);
            asm volatile("");
        }
        return destination;
    }
    const Block fill = splat(static_cast<unsigned char>(value));
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        store(d + i, fill);
        store(d + i + 16, fill);
        store(d + i + 32, fill);
        store(d + i + 48, fill);
    }
    for (; i + 16 < count; i += 16) {
        store(d + i, fill);
    }
    store(d + count - 16, fill);
    return destination;
}

[[gnu::cold]] int memcmp(const void* a, const void* b, std::size_t count) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < count; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
        asm volatile("");
    }
    return 0;
}

// clang calls bcmp where only equality matters.
[[gnu::cold]] int bcmp(const void* a, const void* b, std::size_t count) {
    return memcmp(a, b, count);
}

// Aligned 16-byte loads never cross a page, so reading a little before the
// start or past the end of the text is safe; those bytes are masked off.
[[gnu::cold]] void* memchr(const void* area, int value, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(area);
    const Block wanted = splat(static_cast<unsigned char>(value));
    const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 15);
    const unsigned char* block = p - offset;
    unsigned matches = matchesIn(block, wanted) >> offset;
    std::size_t at = kavro::byte_block::firstMatch(matches | 0x10000);  // 16 and more: no match yet
    while (matches == 0) {
        block += 16;
        if (static_cast<std::size_t>(block - p) >= count) {
            return nullptr;
        }
        matches = matchesIn(block, wanted);
        at = static_cast<std::size_t>(block - p) + kavro::byte_block::firstMatch(matches | 0x10000);
    }
    return at < count ? const_cast<unsigned char*>(p + at) : nullptr;
}

std::size_t strlen(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const Block zero = splat(0);
    const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 15);
    const unsigned char* block = p - offset;
    unsigned matches = matchesIn(block, zero) >> offset;
    if (matches != 0) {
        return kavro::byte_block::firstMatch(matches);
    }
    for (;;) {
        block += 16;
        matches = matchesIn(block, zero);
        if (matches != 0) {
            return static_cast<std::size_t>(block - p) + kavro::byte_block::firstMatch(matches);
        }
    }
}

}  // extern "C"
