// The initial environment block from the process's stack, and the lock that
// stands for the system's process-environment lock.
#include <emmintrin.h>

#include <cstdint>

#include "runtime/mutex.hpp"
#include "system/linux/process_start.hpp"
#include "system/system.hpp"

// Present only when a C library started the process (the tests).
extern "C" __attribute__((weak)) char** environ;

namespace kavro::sys {
namespace {

constinit Mutex environmentLock;

const char* const* initialEnvironment() {
    const ProcessStart& start = linuxProcessStart();
    if (start.environment != nullptr) {
        return start.environment;
    }
    return &environ != nullptr ? environ : nullptr;
}

// The first "=" after the entry's first byte, or its terminating NUL: one
// pass, sixteen bytes a step, instead of a length and then a search. Aligned
// loads never cross a page, so the bytes read around the text are safe; they
// are masked off.
__attribute__((no_sanitize("address"))) const char* findNameEnd(const char* text) {
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i zero = _mm_setzero_si128();
    const char* start = text + 1;
    const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(start) & 15);
    const char* block = start - offset;
    for (unsigned skip = offset;; block += 16, skip = 0) {
        const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                                  _mm_cmpeq_epi8(bytes, equals), _mm_cmpeq_epi8(bytes, zero)))) >>
                              skip << skip;
        if (hits != 0) {
            return block + __builtin_ctz(hits);
        }
    }
}

}  // namespace

bool EnvironmentCursor::next(EnvironmentEntry& entry) {
    auto position = static_cast<const char* const*>(position_);
    if (position == nullptr) {
        position = initialEnvironment();
    }
    if (position == nullptr || *position == nullptr) {
        return false;
    }
    const char* text = *position;
    position_ = position + 1;
    // A leading "=" belongs to the name; an entry without "=" is a name with
    // an empty value.
    if (*text == '\0') {
        entry = {};  // an empty entry: no name, no value
        return true;
    }
    const char* nameEnd = findNameEnd(text);
    const std::string_view name(text, static_cast<std::size_t>(nameEnd - text));
    if (*nameEnd == '\0') {
        entry = {name, {}};
    } else {
        entry = {name, {nameEnd + 1, __builtin_strlen(nameEnd + 1)}};
    }
    return true;
}

EnvironmentSize measureEnvironment() {
    // "name=value" is the entry itself; one more byte for an entry without "=".
    EnvironmentSize size{0, 0};
    for (const char* const* p = initialEnvironment(); p != nullptr && *p != nullptr; ++p) {
        ++size.entries;
        size.textBytes += __builtin_strlen(*p) + 1;
    }
    return size;
}

void lockProcessEnvironment() { environmentLock.lock(); }
void unlockProcessEnvironment() { environmentLock.unlock(); }

}  // namespace kavro::sys
