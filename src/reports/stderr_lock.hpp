// The process-wide standard-error stream and its recursive lock. Everything
// written to standard error is written under it, so lines from different
// threads never interleave.
#pragma once

#include <span>
#include <string_view>

#include "io/file_stream.hpp"
#include "reports/terminal_mode.hpp"

namespace kavro {

struct StandardErrorAccess {
    FileStream& stream;
    const TerminalMode& mode;
};

// Takes the lock for the calling thread (again, if it owns it), makes the
// stream and decides its terminal mode the first time in the process, and
// lends the stream `buffer` until unlockStderr.
StandardErrorAccess lockStderr(std::span<char> buffer);
// Flushes unless a write already failed, forgets any recorded error, takes
// the buffer back and releases the lock one level.
void unlockStderr();

// Writes `line` under the lock in one write of its own, past the stream: for
// the line of a failure inside a report, whose stream may be what broke.
// What the broken report left in its buffer goes first, as its holder would
// have flushed it, and `line` then starts a line of its own even where the
// report stopped in the middle of one. Gives no failure back.
void writeStderrDirect(std::string_view line);

// Where the stream writes, which console it asks and which environment gives
// the colour flags. The process uses the system's; tests install their own,
// which also forgets the stream, the mode and the flags made so far.
struct StandardErrorServices {
    IoContext* io;
    Console* console;
    EnvironmentSource* environment;
};
void setStandardErrorServices(const StandardErrorServices& services);

// The calling thread holds the lock this many times (0 when it does not).
std::uint64_t stderrLockDepth();

}  // namespace kavro
