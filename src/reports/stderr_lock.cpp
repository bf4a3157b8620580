#include "reports/stderr_lock.hpp"

#include <optional>

#include "system/console.hpp"
#include "system/environment.hpp"
#include "system/io_context.hpp"
#include "system/lock_word.hpp"
#include "system/threads.hpp"

namespace kavro {
namespace {

struct StandardError {
    // Its holder is the owning thread's lock id: a fault report, whatever
    // instruction of taking or releasing the lock the fault came at, finds it
    // free or its own thread's, and never waits on its own thread.
    LockWord lock;
    // How many times the holder holds it; only the holder changes it. A
    // fault between a step of the word and a step of the depth leaves the
    // depth one short (0 while the word names the thread), which the report
    // takes from there: it counts up to 1 and back to 0 and releases.
    std::uint64_t depth = 0;
    std::optional<FileStream> stream;
    TerminalMode mode;
    std::optional<EnvironmentFlags> flags;
    StandardErrorServices services{nullptr, nullptr, nullptr};
};

constinit StandardError standardError;

// The system's environment as a report reads it, used unless tests install
// their own. The report that takes standard error first reads the colour
// flags there, perhaps after a buffer's overflow in an outer frame wrote
// over the top of the initial stack, where Linux keeps the block: the
// report's cursor reads nothing there that the damage could turn into a
// fault (system/environment.hpp). A normal run never takes the lock.
class ReportEnvironment final : public EnvironmentSource {
public:
    constexpr ReportEnvironment() = default;
    void lock() override { sys::lockProcessEnvironment(); }
    void unlock() override { sys::unlockProcessEnvironment(); }
    bool tryLock() override { return sys::tryLockProcessEnvironment(); }
    void rewind() override { cursor_ = sys::ReportEnvironmentCursor(); }
    bool next(EnvironmentEntry& entry) override { return cursor_.next(entry); }

private:
    sys::ReportEnvironmentCursor cursor_;
};

constinit ReportEnvironment systemEnvironment;

StandardErrorServices currentServices() {
    StandardErrorServices services = standardError.services;
    if (services.io == nullptr) {
        services.io = &sys::systemIoContext();
    }
    if (services.console == nullptr) {
        services.console = &sys::systemConsole();
    }
    if (services.environment == nullptr) {
        services.environment = &systemEnvironment;
    }
    return services;
}

void holdStderrLock() {
    const std::uint32_t self = sys::currentThreadLockId();
    if (standardError.lock.holder() == self) {
        ++standardError.depth;
    } else {
        standardError.lock.lock(self);
        standardError.depth = 1;
    }
}

void releaseStderrLock() {
    if (--standardError.depth == 0) {
        standardError.lock.unlock();
    }
}

}  // namespace

StandardErrorAccess lockStderr(std::span<char> buffer) {
    holdStderrLock();

    if (!standardError.stream) {
        const StandardErrorServices services = currentServices();
        const Handle handle = services.io->standardError();
        standardError.stream.emplace(*services.io, handle, std::span<char>{});
        if (!standardError.flags) {
            standardError.flags = readEnvironmentFlags(*services.environment);
        }
        standardError.mode = decideTerminalMode(*services.console, handle, *standardError.flags);
    }

    FileStream& stream = *standardError.stream;
    ignoreFailure(stream.flush());  // what an outer holder left pending goes first
    stream.lendBuffer(buffer);
    return {stream, standardError.mode};
}

void unlockStderr() {
    FileStream& stream = *standardError.stream;
    if (!stream.lastError()) {
        ignoreFailure(stream.flush());
    }
    stream.forgetError();
    stream.lendBuffer({});
    releaseStderrLock();
}

void writeStderrDirect(std::string_view line) {
    holdStderrLock();
    IoContext& io = *currentServices().io;
    // Read, not flushed through the stream: only its buffer's bounds, and
    // only while they are sound.
    std::string_view pending;
    if (standardError.stream && standardError.stream->used() <= standardError.stream->capacity()) {
        pending = standardError.stream->pending();
    }
    if (!pending.empty()) {
        (void)io.write(io.standardError(), pending.data(), pending.size());
        if (pending.back() != '\n') {
            (void)io.write(io.standardError(), "\n", 1);
        }
    }
    (void)io.write(io.standardError(), line.data(), line.size());
    releaseStderrLock();
}

void setStandardErrorServices(const StandardErrorServices& services) {
    standardError.services = services;
    standardError.stream.reset();
    standardError.flags.reset();
    standardError.mode = TerminalMode{};
}

std::uint64_t stderrLockDepth() {
    return standardError.lock.holder() == sys::currentThreadLockId() ? standardError.depth : 0;
}

}  // namespace kavro
