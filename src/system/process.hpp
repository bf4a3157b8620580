// The system layer: the process's start and end.
#pragma once

#include <cstdint>

// The stack protector's guard, which every function with a guarded frame
// keeps between its locals and its return address and compares before it
// returns (__stack_chk_fail when they differ); zero until setStackGuard.
extern "C" std::uintptr_t __stack_chk_guard;  // NOLINT(bugprone-reserved-identifier)

namespace kavro::sys {

// Records what the platform handed the entry point (on Linux the initial
// stack pointer, where argc, argv, envp and auxv lie; on NT the PEB, which
// needs no recording). Makes no system call.
void captureProcessStart(const void* platformStart);
// Sets the stack protector's guard to a value of this process's own, from
// the system's random bytes, with no system call. Runs before any function
// with a guarded frame whose return is still to come: such a function would
// find the guard changed and stop the process as if its frame were smashed.
__attribute__((no_stack_protector)) void setStackGuard();
// The command line is well formed; nothing else of it is ever read.
bool commandLineWellFormed();
[[noreturn]] void exitProcess(std::uint32_t status);

}  // namespace kavro::sys
