// The system layer: the process's start and end.
#pragma once

#include <cstdint>

namespace kavro::sys {

// Records what the platform handed the entry point (on Linux the initial
// stack pointer, where argc, argv, envp and auxv lie; on NT the PEB, which
// needs no recording). Makes no system call.
void captureProcessStart(const void* platformStart);
// The command line is well formed; nothing else of it is ever read.
bool commandLineWellFormed();
[[noreturn]] void exitProcess(std::uint32_t status);

}  // namespace kavro::sys
