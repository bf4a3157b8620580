// The console requests through kernel32's documented console functions, the
// only use of kernel32: the console driver's own request (IOCTL 0x500016) is
// undocumented and Wine does not carry it. For a handle that is no console,
// the device type tells a named pipe, whose name may show a terminal
// emulator's pipe ("\msys-...-pty...").
#include "system/console.hpp"

#include "system/nt/nt_api.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

struct ConsoleScreenBufferInfo {
    std::int16_t sizeX, sizeY;
    std::int16_t cursorX, cursorY;
    std::uint16_t attributes;
    std::int16_t left, top, right, bottom;
    std::int16_t maximumX, maximumY;
};
static_assert(sizeof(ConsoleScreenBufferInfo) == 22);
static_assert(offsetof(ConsoleScreenBufferInfo, attributes) == 8);

extern "C" {
__attribute__((dllimport)) std::int32_t GetConsoleMode(NtHandle console, std::uint32_t* mode);
__attribute__((dllimport)) std::int32_t SetConsoleMode(NtHandle console, std::uint32_t mode);
__attribute__((dllimport)) std::int32_t GetConsoleScreenBufferInfo(NtHandle console,
                                                                   ConsoleScreenBufferInfo* info);
__attribute__((dllimport)) std::int32_t SetConsoleTextAttribute(NtHandle console,
                                                                std::uint16_t attributes);
}

constexpr std::uint32_t kErrorInvalidHandle = 6;  // what a handle that is no console gives

// The longest pipe name looked at: a terminal emulator's is far shorter.
constexpr std::size_t kPipeNameUnits = 260;

NtHandle ntHandle(Handle handle) { return reinterpret_cast<NtHandle>(handle.value); }

ConsoleReply reply(std::int32_t succeededCall) {
    if (succeededCall != 0) {
        return ConsoleReply::success;
    }
    return lastError() == kErrorInvalidHandle ? ConsoleReply::invalidHandle : ConsoleReply::failure;
}

// The pipe's name as the file system gives it ("\msys-1888ae32e00d56aa-pty0-to-master"),
// at most kPipeNameUnits units, narrowed to ASCII ("?" for anything else).
void readPipeName(NtHandle pipe, NonConsoleKind& what) {
    struct {
        std::uint32_t nameBytes;
        char16_t name[kPipeNameUnits];
    } information{};
    IoStatusBlock ioStatus{};
    const NtStatus status = NtQueryInformationFile(pipe, &ioStatus, &information,
                                                   sizeof information, FileNameInformation);
    // A longer name comes cut to the buffer, with STATUS_BUFFER_OVERFLOW.
    if (!succeeded(status) && status != STATUS_BUFFER_OVERFLOW) {
        return;
    }
    std::size_t units = information.nameBytes / 2;
    units = units < kPipeNameUnits ? units : kPipeNameUnits;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = information.name[i];
        what.pipeName[i] = unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    what.pipeNameLength = static_cast<std::uint16_t>(units);
}

class NtConsole final : public Console {
public:
    constexpr NtConsole() = default;

    ConsoleReply getOutputMode(Handle handle, std::uint32_t& mode) override {
        return reply(GetConsoleMode(ntHandle(handle), &mode));
    }
    ConsoleReply setOutputMode(Handle handle, std::uint32_t mode) override {
        return reply(SetConsoleMode(ntHandle(handle), mode));
    }
    ConsoleReply getScreenBufferAttribute(Handle handle, std::uint16_t& attribute) override {
        ConsoleScreenBufferInfo info{};
        const ConsoleReply answer = reply(GetConsoleScreenBufferInfo(ntHandle(handle), &info));
        if (answer == ConsoleReply::success) {
            attribute = info.attributes;
        }
        return answer;
    }
    ConsoleReply setTextAttribute(Handle handle, std::uint16_t attribute) override {
        return reply(SetConsoleTextAttribute(ntHandle(handle), attribute));
    }

    NonConsoleKind describeNonConsole(Handle handle) override {
        NonConsoleKind what;
        FileFsDeviceInformationData device{};
        IoStatusBlock ioStatus{};
        const NtStatus status = NtQueryVolumeInformationFile(
            ntHandle(handle), &ioStatus, &device, sizeof device, FileFsDeviceInformation);
        if (succeeded(status) && device.deviceType == FILE_DEVICE_NAMED_PIPE) {
            what.kind = NonConsoleKind::Kind::namedPipe;
            readPipeName(ntHandle(handle), what);
        }
        return what;
    }
};

constinit NtConsole systemConsoleInstance;

}  // namespace

Console& systemConsole() { return systemConsoleInstance; }

}  // namespace kavro::sys
