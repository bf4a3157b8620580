// The system layer: everything KAVRO asks of the operating system. The
// program's own code reaches the system only through these declarations;
// each platform folder (system/linux, ...) implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/io_context.hpp"

namespace kavro {
class Console;
struct StackTrace;
}  // namespace kavro

namespace kavro::sys {

// Process start and end.

// Records what the platform handed the entry point (on Linux the initial
// stack pointer, where argc, argv, envp and auxv lie; on NT the PEB, which
// needs no recording). Makes no system call.
void captureProcessStart(const void* platformStart);
// The command line is well formed; nothing else of it is ever read.
bool commandLineWellFormed();
[[noreturn]] void exitProcess(std::uint32_t status);

// Processor faults become a report on standard error and status 3.
// installFaultHandler prepares the calling thread (the main thread) only:
// the report of a stack overflow needs a stack of its own per thread. Where
// that stack cannot be had, every other fault is still reported. A system
// call of it that fails although its arguments are valid is an internal
// error (runtime/panic.hpp) that names the call.
void installFaultHandler();
// Faults keep the system's default again; what install set aside is kept.
void removeFaultHandler();

// Failure reports: what a stack trace needs of the system. Each asks the
// system afresh, allocates nothing and is safe in a fault handler; none is
// used by a run that does not fail.

// A range of the process's address space, [low, high).
struct AddressRange {
    std::uintptr_t low;
    std::uintptr_t high;
};

// The readable and writable mapping that holds `address`, or else the lowest
// one above it: for a stack pointer, its stack (also when an overflow left
// the pointer just below it). False when the system cannot tell.
bool findStackMapping(std::uintptr_t address, AddressRange& mapping);

// Appends to `trace` the return addresses up the calling thread's stack, up
// to its frame limit. From a fault (`instruction` not 0): the callers of the
// faulting context with that instruction, frame pointer `framePointer` and
// stack pointer `stack.low`. From a running function (`instruction` 0):
// `framePointer` is its frame address, and the first address is where it
// was called. Reads no stack outside `stack` but the walk's own frames.
// Linux follows the frame pointers; NT the functions' unwind data.
void walkStack(std::uintptr_t instruction, std::uintptr_t framePointer, AddressRange stack,
               StackTrace& trace);

// The running program's executable file, mapped read-only in whole.
struct MappedImage {
    const std::byte* bytes;  // nullptr when the file could not be mapped
    std::size_t size;
};
MappedImage mapExecutableImage();
void unmapExecutableImage(MappedImage image);

// Whole pages from the system; nullptr when there are none.
void* allocatePages(std::size_t bytes);
void freePages(void* pages, std::size_t bytes);
inline constexpr std::size_t kPageSize = 4096;

// The process environment as the system holds it.
struct EnvironmentEntry {
    std::string_view name;  // a leading "=" belongs to the name
    std::string_view value;
};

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

// Threads.
std::uint64_t currentThreadId();
// Sleeps while *word == expected (or until woken); may return spuriously.
void futexWait(std::uint32_t* word, std::uint32_t expected);
void futexWake(std::uint32_t* word, int waiters);

// The process-wide I/O context.
IoContext& systemIoContext();
// The console requests of the colour decision.
Console& systemConsole();

// Holds off I/O cancellation of the calling thread while it lives, so that
// a report on standard error cannot be cut short.
class IoCancellationHold {
public:
    IoCancellationHold();
    ~IoCancellationHold();
    IoCancellationHold(const IoCancellationHold&) = delete;
    IoCancellationHold& operator=(const IoCancellationHold&) = delete;

private:
    [[maybe_unused]] std::uintptr_t previous_;  // the setting to restore, where there is one
};

// Makes writes report broken pipes and file-size limits as failures instead
// of ending the process; part of creating the I/O context.
void prepareIoContext();

}  // namespace kavro::sys
