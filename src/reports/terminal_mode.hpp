// How standard error shows colour, decided once per process.
#pragma once

#include <cstdint>

#include "io/handle.hpp"
#include "services/environment_source.hpp"
#include "system/console.hpp"

namespace kavro {

struct TerminalMode {
    enum class Kind : std::uint8_t { plain, escapeSequences, consoleAttributes };

    Kind kind = Kind::plain;
    // For consoleAttributes: where to send attribute changes, and the
    // attribute word the console had when the mode was decided.
    Console* console = nullptr;
    Handle handle{-1};
    std::uint16_t savedAttribute = 0;
};

// Only the presence of the variables counts, never their values.
struct EnvironmentFlags {
    bool noColor = false;
    bool clicolorForce = false;
};

// Scans the environment once, under its lock where taking it cannot wait on
// the calling thread itself (EnvironmentSource::tryLock); names match in any
// case.
EnvironmentFlags readEnvironmentFlags(EnvironmentSource& environment);

// "\msys-...-pty..." or "\cygwin-...-pty...": a terminal emulator's pipe.
bool isTerminalEmulatorPipeName(std::string_view name);

TerminalMode decideTerminalMode(Console& console, Handle standardError, EnvironmentFlags flags);

}  // namespace kavro
