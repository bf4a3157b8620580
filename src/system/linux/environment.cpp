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
    const std::string_view text(*position);
    position_ = position + 1;
    // A leading "=" belongs to the name; an entry without "=" is a name with
    // an empty value.
    const std::size_t equals = text.find('=', 1);
    if (equals == std::string_view::npos) {
        entry = {text, {}};
    } else {
        entry = {{text.data(), equals}, {text.data() + equals + 1, text.size() - equals - 1}};
    }
    return true;
}

void lockProcessEnvironment() { environmentLock.lock(); }
void unlockProcessEnvironment() { environmentLock.unlock(); }

}  // namespace kavro::sys
