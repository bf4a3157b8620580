// Linux has no console: every console request answers that the handle is not
// one, and a terminal (a descriptor that answers TCGETS) takes escape
// sequences.
#include "system/console.hpp"

#include "system/linux/linux_api.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

class LinuxConsole final : public Console {
public:
    constexpr LinuxConsole() = default;

    ConsoleReply getOutputMode(Handle, std::uint32_t&) override {
        return ConsoleReply::invalidHandle;
    }
    ConsoleReply setOutputMode(Handle, std::uint32_t) override {
        return ConsoleReply::invalidHandle;
    }
    ConsoleReply getScreenBufferAttribute(Handle, std::uint16_t&) override {
        return ConsoleReply::invalidHandle;
    }
    ConsoleReply setTextAttribute(Handle, std::uint16_t) override {
        return ConsoleReply::invalidHandle;
    }

    NonConsoleKind describeNonConsole(Handle handle) override {
        TerminalSettings settings{};
        NonConsoleKind what;
        if (!sysGetTerminalSettings(static_cast<int>(handle.value), settings).failed()) {
            what.kind = NonConsoleKind::Kind::terminal;
        }
        return what;
    }
};

constinit LinuxConsole systemConsoleInstance;

}  // namespace

Console& systemConsole() { return systemConsoleInstance; }

}  // namespace kavro::sys
