// The system layer: the process environment block and its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavro::sys {

// The process environment as the system holds it.
struct EnvironmentEntry {
    std::string_view name;  // a leading "=" belongs to the name
    std::string_view value;
};

// An entry's `length` bytes at `text` as name and value: a leading "="
// belongs to the name ("=C:=C:\dir" on NT); an entry without "=" is a name
// with an empty value.
inline EnvironmentEntry splitEnvironmentEntry(const char* text, std::size_t length) {
    std::size_t equals = 1;
    while (equals < length && text[equals] != '=') {
        ++equals;
    }
    if (equals >= length) {
        return {{text, length}, {}};
    }
    return {{text, equals}, {text + equals + 1, length - equals - 1}};
}

// Walks the process's environment block entry by entry. Hold the process
// environment lock while walking. An entry's views stay valid until the next
// call or the lock's release, no longer: a platform may convert each entry
// (NT's are UTF-16) into a buffer that the lock guards.
class EnvironmentCursor {
public:
    constexpr EnvironmentCursor() = default;  // before the first entry
    bool next(EnvironmentEntry& entry);

private:
    const void* position_ = nullptr;  // the platform's own walking state
};

// The cursor of a failure report, which may run on a stack that damage has
// reached: it walks the block the process started with and reads nothing
// that damage could turn into a fault. On Linux the block lies at the top
// of the initial stack, where an overflow of a buffer in an outer frame
// reaches its pointers and strings: it follows only pointers into the area
// above them, up to the stack's end, and every scan ends there
// (linux/start_environment.cpp). On NT the block lies in the process parameters,
// away from every stack: as EnvironmentCursor. Walk it under the process
// environment lock, or without where tryLockProcessEnvironment says so.
class ReportEnvironmentCursor {
public:
    constexpr ReportEnvironmentCursor() = default;  // before the first entry
    bool next(EnvironmentEntry& entry);

private:
    EnvironmentCursor plain_;  // NT's, and a block that no start recorded
    std::size_t index_ = 0;
    std::uintptr_t textEnd_ = 0;  // Linux: where the strings' area ends, once known
};

// How many entries the environment has, and a bound for the bytes of all of
// them written as "name=value"; cheaper than a walk with the cursor.
struct EnvironmentSize {
    std::size_t entries;
    std::size_t textBytes;
};
EnvironmentSize measureEnvironment();

void lockProcessEnvironment();
void unlockProcessEnvironment();
// For a reader that must never wait on its own thread (a failure report may
// interrupt the holder): takes the lock and gives true, or gives false
// without it where the lock is held and the system cannot tell by whom. A
// platform gives false only where its block never changes, so the reader
// may then walk it unlocked. A lock that knows its owner waits for another
// thread and is taken again by its holder.
bool tryLockProcessEnvironment();

}  // namespace kavro::sys
