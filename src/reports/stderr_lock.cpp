#include "reports/stderr_lock.hpp"

#include <optional>

#include "system/console.hpp"
#include "system/io_context.hpp"
#include "system/mutex.hpp"
#include "system/threads.hpp"

namespace kavro {
namespace {

struct StandardError {
    Mutex mutex;
    std::uint64_t owner = 0;  // thread id of the holder, 0 for none
    std::uint64_t depth = 0;
    std::optional<FileStream> stream;
    TerminalMode mode;
    std::optional<EnvironmentFlags> flags;
    StandardErrorServices services{nullptr, nullptr, nullptr};
};

constinit StandardError standardError;

// The system's environment, used unless tests install their own.
constinit SystemEnvironment systemEnvironment;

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
    const std::uint64_t self = sys::currentThreadId();
    if (__atomic_load_n(&standardError.owner, __ATOMIC_RELAXED) == self) {
        ++standardError.depth;
    } else {
        standardError.mutex.lock();
        __atomic_store_n(&standardError.owner, self, __ATOMIC_RELAXED);
        standardError.depth = 1;
    }
}

void releaseStderrLock() {
    if (--standardError.depth == 0) {
        __atomic_store_n(&standardError.owner, std::uint64_t{0}, __ATOMIC_RELAXED);
        standardError.mutex.unlock();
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
    const bool owned =
        __atomic_load_n(&standardError.owner, __ATOMIC_RELAXED) == sys::currentThreadId();
    return owned ? standardError.depth : 0;
}

}  // namespace kavro
