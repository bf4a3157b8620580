// The system layer: the console requests the colour decision needs, and what a handle is
// when it is no console. On Linux there is no console: every request answers
// that the handle is not one, and a terminal is recognised instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "io/handle.hpp"

namespace kavro {

enum class ConsoleReply : std::uint8_t { success, invalidHandle, failure };

// What a handle that is not a console is.
struct NonConsoleKind {
    enum class Kind : std::uint8_t { terminal, namedPipe, other };
    Kind kind = Kind::other;
    char pipeName[261] = {};  // for a named pipe: its name, when it could be read
    std::uint16_t pipeNameLength = 0;

    std::string_view name() const { return {pipeName, pipeNameLength}; }
};

// Virtual-terminal processing: the console interprets escape sequences.
inline constexpr std::uint32_t kVirtualTerminalProcessing = 0x0004;

class Console {
public:
    virtual ConsoleReply getOutputMode(Handle handle, std::uint32_t& mode) = 0;
    virtual ConsoleReply setOutputMode(Handle handle, std::uint32_t mode) = 0;
    virtual ConsoleReply getScreenBufferAttribute(Handle handle, std::uint16_t& attribute) = 0;
    virtual ConsoleReply setTextAttribute(Handle handle, std::uint16_t attribute) = 0;
    virtual NonConsoleKind describeNonConsole(Handle handle) = 0;

protected:
    Console() = default;
    ~Console() = default;
    Console(const Console&) = default;
    Console& operator=(const Console&) = default;
};

namespace sys {
// The console requests of the colour decision.
Console& systemConsole();
}  // namespace sys

}  // namespace kavro
