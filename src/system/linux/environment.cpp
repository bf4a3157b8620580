// The initial environment block from the process's stack, and the lock that
// stands for the system's process-environment lock.
#include <cstdint>

#include "base/byte_block.hpp"
#include "system/environment.hpp"
#include "system/linux/process_start.hpp"
#include "system/mutex.hpp"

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

// The first byte at or after `start` that `match` marks (a bit per byte of a
// 16-byte block): sixteen bytes a step. Aligned loads never cross a page, so
// the bytes read around the text are safe; they are masked off, and the
// address sanitizer is told not to check them (here and in both callers,
// which must not be inlined into checked code).
template <typename Match>
__attribute__((no_sanitize("address"))) const char* scan(const char* start, Match match) {
    const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(start) & 15);
    const char* block = start - offset;
    for (unsigned skip = offset;; block += 16, skip = 0) {
        const byte_block::Block bytes = byte_block::loadAligned(block);
        const unsigned hits = match(bytes) >> skip << skip;
        if (hits != 0) {
            return block + byte_block::firstMatch(hits);
        }
    }
}

unsigned zeroBytes(byte_block::Block bytes) {
    return byte_block::equalBytes(bytes, byte_block::splat(0));
}

// The first "=" after the entry's first byte, or its terminating NUL.
__attribute__((no_sanitize("address"))) const char* findNameEnd(const char* text) {
    return scan(text + 1, [](byte_block::Block bytes) {
        return zeroBytes(bytes) | byte_block::equalBytes(bytes, byte_block::splat('='));
    });
}

__attribute__((no_sanitize("address"))) const char* findTextEnd(const char* text) {
    return scan(text, zeroBytes);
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
        // An empty entry: no name, no value. The name still points into the
        // block, so that no one computes with a null pointer.
        entry = {std::string_view(text), {}};
        return true;
    }
    const char* nameEnd = findNameEnd(text);
    const std::string_view name(text, static_cast<std::size_t>(nameEnd - text));
    if (*nameEnd == '\0') {
        entry = {name, {}};
    } else {
        const char* value = nameEnd + 1;
        entry = {name, {value, static_cast<std::size_t>(findTextEnd(value) - value)}};
    }
    return true;
}

EnvironmentSize measureEnvironment() {
    // "name=value" is the entry itself; one more byte for an entry without "=".
    EnvironmentSize size{0, 0};
    const ProcessStart& start = linuxProcessStart();
    if (start.environment != nullptr) {
        // The kernel's block, whose end the start found. The kernel lays its
        // strings out back to back in the order of their pointers: their
        // bytes, NULs included, are the span from the first to the end of
        // the last. (The copy checks each entry against this measure.)
        size.entries = static_cast<std::size_t>(start.environmentEnd - start.environment);
        if (size.entries != 0) {
            const char* first = start.environment[0];
            size.textBytes =
                static_cast<std::size_t>(findTextEnd(start.environmentEnd[-1]) + 1 - first);
        }
        return size;
    }
    // Any other block (the C library's, in the tests): entry by entry.
    const char* const* entries = initialEnvironment();
    if (entries == nullptr) {
        return size;
    }
    for (const char* const* p = entries; *p != nullptr; ++p) {
        size.textBytes += static_cast<std::size_t>(findTextEnd(*p) - *p) + 1;
        ++size.entries;
    }
    return size;
}

void lockProcessEnvironment() { environmentLock.lock(); }
// The lock does not know its holder, and the block it guards is the kernel's,
// which nothing in the process ever writes: a reader that finds the lock
// held (perhaps by its own thread, interrupted by a fault) may go on without.
[[gnu::cold]] bool tryLockProcessEnvironment() { return environmentLock.tryLock(); }
void unlockProcessEnvironment() { environmentLock.unlock(); }

}  // namespace kavro::sys
