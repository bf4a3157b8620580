// The initial environment block from the process's stack, and the lock that
// stands for the system's process-environment lock.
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
    const std::size_t length = __builtin_strlen(text);
    // A leading "=" belongs to the name; an entry without "=" is a name with
    // an empty value.
    const auto* equals = length > 1
                             ? static_cast<const char*>(__builtin_memchr(text + 1, '=', length - 1))
                             : nullptr;
    if (equals == nullptr) {
        entry = {{text, length}, {}};
    } else {
        const auto nameLength = static_cast<std::size_t>(equals - text);
        entry = {{text, nameLength}, {equals + 1, length - nameLength - 1}};
    }
    return true;
}

EnvironmentSize measureEnvironment() {
    // Every entry's whole length bounds its name and value together.
    EnvironmentSize size{0, 0};
    for (const char* const* p = initialEnvironment(); p != nullptr && *p != nullptr; ++p) {
        ++size.entries;
        size.textBytes += __builtin_strlen(*p);
    }
    return size;
}

void lockProcessEnvironment() { environmentLock.lock(); }
void unlockProcessEnvironment() { environmentLock.unlock(); }

}  // namespace kavro::sys
