/*
 * Settles how standard error shows colour from two environment variables and the console's answers
 * about the handle. readEnvironmentFlags boils the environment down to two booleans, which
 * decideTerminalMode then weighs. NO_COLOR outranks everything, escape sequences come next, then
 * console attributes, and CLICOLOR_FORCE only lifts what would otherwise be plain.
 */
#include "reports/terminal_mode.hpp"

namespace kavro {
namespace {

// Folds only A to Z, so any other byte must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

TerminalMode escapeSequences() { return {TerminalMode::Kind::escapeSequences}; }

}  // namespace

EnvironmentFlags readEnvironmentFlags(EnvironmentSource& environment) {
    // The first report may come from a fault while its own thread holds the
    // lock (the start-up's copy): waiting would never end.
    EnvironmentFlags flags;
    const bool locked = environment.tryLock();
    environment.rewind();
    EnvironmentEntry entry;
    while (environment.next(entry)) {
        flags.noColor = flags.noColor || equalsIgnoringCase(entry.name, "NO_COLOR");
        flags.clicolorForce =
            flags.clicolorForce || equalsIgnoringCase(entry.name, "CLICOLOR_FORCE");
    }
    // The walk runs even when tryLock failed, but only a lock taken here may be given back.
    if (locked) {
        environment.unlock();
    }
    return flags;
}

bool isTerminalEmulatorPipeName(std::string_view name) {
    // "\msys-1a-pty0" passes; "\msys-1a" has the prefix but no "-pty" and fails.
    const bool knownPrefix = name.starts_with("\\msys-") || name.starts_with("\\cygwin-");
    return knownPrefix && name.find("-pty") != std::string_view::npos;
}

TerminalMode decideTerminalMode(Console& console, Handle standardError, EnvironmentFlags flags) {
    if (flags.noColor) {
        return {};
    }

    // Let standard error take escape sequences if it can.
    bool isConsole = false;
    std::uint32_t mode = 0;
    switch (console.getOutputMode(standardError, mode)) {
        case ConsoleReply::success:
            isConsole = true;
            // A bit already set needs no call. Otherwise it is added to the mode just read, which
            // keeps the other bits, and a refusal falls through with isConsole set.
            if ((mode & kVirtualTerminalProcessing) != 0 ||
                console.setOutputMode(standardError, mode | kVirtualTerminalProcessing) ==
                    ConsoleReply::success) {
                return escapeSequences();
            }
            break;
        case ConsoleReply::invalidHandle: {
            const NonConsoleKind what = console.describeNonConsole(standardError);
            if (what.kind == NonConsoleKind::Kind::terminal ||
                (what.kind == NonConsoleKind::Kind::namedPipe &&
                 isTerminalEmulatorPipeName(what.name()))) {
                return escapeSequences();
            }
            break;
        }
        case ConsoleReply::failure: break;
    }

    // A console that refuses escape sequences still takes text attributes.
    std::uint16_t attribute = 0;
    if (isConsole &&
        console.getScreenBufferAttribute(standardError, attribute) == ConsoleReply::success) {
        return {TerminalMode::Kind::consoleAttributes, &console, standardError, attribute};
    }
    // Reached by files, ordinary pipes and consoles whose attribute could not be read, so forcing
    // never displaces console attributes.
    if (flags.clicolorForce) {
        return escapeSequences();
    }
    return {};
}

}  // namespace kavro
