// kavro_pipe_parent.exe CASE KAVRO ERRORS: starts KAVRO (a Windows path)
// with a pipe as standard output, set up as CASE says, and standard error
// on the file ERRORS; copies what the pipe received to its own standard
// output, byte for byte.
//
//   overlapped-late      an overlapped pipe end, drained after a second
//   no-synchronize       the same through a handle without SYNCHRONIZE access
//   shared               two processes on one overlapped pipe end
//   shared-parent-first  one process and the parent on one overlapped pipe
//                        end: the parent's write, issued first, completes
//                        while the child's still waits; drained after a
//                        second
//   no-wait-late         a pipe end in no-wait mode, drained after a second
//   reader-gone          an anonymous pipe whose read end is closed
//   server-closed        a named pipe whose server end is closed
//   server-disconnected  a named pipe whose server end is disconnected
//   closed-output        a standard output handle that is closed
//   closed-streams       standard output and standard error closed
//   msys-terminal        standard output closed, standard error a named pipe
//                        named as an msys terminal's ("\msys-...-pty0-to-master"),
//                        whose bytes are copied instead of the output's
//   msys-terminal-long-name  the same, the name going on to 1,000 units
//                        ("\msys-...-pty0-to-master-xxx...")
//
// Then it writes one line to its standard error:
//   "parent: exit <status>... held <yes|no> cpu-ms <n> wall-ms <n> pid <n>..."
// held: every child was still running when the drain began; cpu-ms: their
// processor time by then, wall-ms: the time since they started. Its own
// failures give "parent: ..." and status 2, after it has ended the children:
// each of its waits is bounded (kGiveUpMs), so that a child that hangs fails
// the case while the test's own limit for the parent is still ahead.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kPipeBuffer = 1;  // the banner never fits: writes wait for the reader
constexpr DWORD kNoWaitBuffer = 256;
constexpr DWORD kLateDrainMs = 1000;
constexpr DWORD kGiveUpMs = 30'000;
// Far more than the 260 units of a path: kernel32 refuses to make a pipe of
// such a name, the NT interface does not.
constexpr std::size_t kLongPipeNameUnits = 1000;

extern "C" NTSTATUS NTAPI NtCreateNamedPipeFile(
    PHANDLE pipe, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
    ULONG share, ULONG disposition, ULONG options, ULONG type, ULONG readMode, ULONG completionMode,
    ULONG instances, ULONG inboundQuota, ULONG outboundQuota, PLARGE_INTEGER timeout);

PROCESS_INFORMATION children[2];
int childCount = 0;

[[noreturn]] void stop(const char* why) {
    std::fputs(why, stderr);
    for (int i = 0; i < childCount; ++i) {
        TerminateProcess(children[i].hProcess, 2);
    }
    std::exit(2);
}

[[noreturn]] void fail(const char* what) {
    char line[200];
    std::snprintf(line, sizeof line, "parent: %s failed (error %lu)\n", what, GetLastError());
    stop(line);
}

struct Pipe {
    HANDLE reader = nullptr;  // the parent's end
    HANDLE writer = nullptr;  // the children's standard output
};

std::wstring pipeName() {
    static int serial = 0;
    return L"\\\\.\\pipe\\kavro-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial);
}

// A named pipe: the server end reads, synchronously; the client end, with
// `access` and `flags`, is inherited.
Pipe namedPipe(DWORD access, DWORD flags, DWORD buffer = kPipeBuffer,
               const std::wstring& name = pipeName()) {
    Pipe pipe;
    pipe.reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer,
                                   buffer, 0, nullptr);
    if (pipe.reader == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipeW");
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    pipe.writer = CreateFileW(name.c_str(), access, 0, &inherit, OPEN_EXISTING, flags, nullptr);
    if (pipe.writer == INVALID_HANDLE_VALUE) {
        fail("CreateFileW of the client end");
    }
    return pipe;
}

// The same through the NT interface, for a name (after "\Device\NamedPipe")
// longer than kernel32 takes.
Pipe ntNamedPipe(const std::wstring& name) {
    std::wstring path = L"\\Device\\NamedPipe" + name;
    const auto bytes = static_cast<USHORT>(path.size() * sizeof(wchar_t));
    UNICODE_STRING unicodeName{bytes, bytes, path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -500'000;            // 50 ms, kernel32's default
    constexpr ULONG kCreate = 2;            // FILE_CREATE
    constexpr ULONG kSynchronousIo = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
    constexpr ULONG kNonDirectory = 0x40;   // FILE_NON_DIRECTORY_FILE
    Pipe pipe;
    if (!NT_SUCCESS(
            NtCreateNamedPipeFile(&pipe.reader, GENERIC_READ | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES,
                                  &attributes, &ioStatus, FILE_SHARE_WRITE, kCreate, kSynchronousIo,
                                  0, 0, 0, 1, kPipeBuffer, kPipeBuffer, &timeout))) {
        stop("parent: NtCreateNamedPipeFile failed\n");
    }
    attributes.Attributes |= OBJ_INHERIT;
    if (!NT_SUCCESS(NtCreateFile(&pipe.writer, GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                 &attributes, &ioStatus, nullptr, 0, 0, FILE_OPEN,
                                 kSynchronousIo | kNonDirectory, nullptr, 0))) {
        stop("parent: NtCreateFile of the client end failed\n");
    }
    return pipe;
}

// A handle value that was valid once and is closed now, whatever the Unix
// descriptors behind the parent's own streams are.
HANDLE closedHandle() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) {
        fail("CreatePipe");
    }
    CloseHandle(reader);
    CloseHandle(writer);
    return writer;
}

HANDLE openErrors(const char* path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("CreateFileA of the error file");
    }
    return file;
}

PROCESS_INFORMATION start(const char* program, HANDLE output, HANDLE errors) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    std::string commandLine = std::string("\"") + program + "\"";
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        fail("CreateProcessA");
    }
    CloseHandle(process.hThread);
    return process;
}

bool allEnded() {
    for (int i = 0; i < childCount; ++i) {
        if (WaitForSingleObject(children[i].hProcess, 0) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

// Straight to the handle: the C runtime would turn "\n" into "\r\n".
void copyOut(const char* bytes, DWORD length, DWORD stream = STD_OUTPUT_HANDLE) {
    HANDLE out = GetStdHandle(stream);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(out, bytes, length, &written, nullptr)) {
            fail("WriteFile to standard output");
        }
        bytes += written;
        length -= written;
    }
}

// What the pipe holds now (also the bytes of writes still pending); 0 once
// every writer has gone.
DWORD available(HANDLE reader) {
    DWORD bytes = 0;
    return PeekNamedPipe(reader, nullptr, 0, nullptr, &bytes, nullptr) ? bytes : 0;
}

// Everything the pipe holds until every child has ended, to standard output.
void drain(HANDLE reader, DWORD skip) {
    char buffer[4096];
    const DWORD started = GetTickCount();
    for (;;) {
        const bool ended = allEnded();  // before the last look
        if (available(reader) > 0) {
            DWORD got = 0;
            if (!ReadFile(reader, buffer, sizeof buffer, &got, nullptr)) {
                fail("ReadFile");
            }
            const DWORD skipped = got < skip ? got : skip;
            skip -= skipped;
            copyOut(buffer + skipped, got - skipped);
            continue;
        }
        if (ended) {
            return;
        }
        if (GetTickCount() - started > kGiveUpMs) {
            stop("parent: the children did not end\n");
        }
        Sleep(10);
    }
}

// The parent's own write on the children's pipe end, which completes while
// theirs still wait: the end's file object is signalled by a completion that
// is not theirs. Issued before the child starts, so that it comes first in
// the pipe; completed, by reading exactly its bytes, once the child's write
// waits behind it.
class ParentWrite {
public:
    void issue(HANDLE writer) {
        std::memset(bytes_, 'p', sizeof bytes_);
        // No event: like the child's, the write signals the file object.
        if (WriteFile(writer, bytes_, sizeof bytes_, nullptr, &overlapped_) ||
            GetLastError() != ERROR_IO_PENDING) {
            fail("the parent's own write, which should wait");
        }
    }
    void complete(HANDLE reader) {
        const DWORD started = GetTickCount();
        while (available(reader) <= sizeof bytes_) {  // the child's write waits behind
            if (GetTickCount() - started > kGiveUpMs) {
                stop("parent: the child never wrote\n");
            }
            Sleep(10);
        }
        char read[sizeof bytes_];
        for (DWORD total = 0, got = 0; total < sizeof read; total += got) {
            if (!ReadFile(reader, read + total, sizeof read - total, &got, nullptr)) {
                fail("ReadFile of the parent's own bytes");
            }
        }
        if (std::memcmp(read, bytes_, sizeof read) != 0) {
            stop("parent: its own bytes did not come first\n");
        }
        while (!HasOverlappedIoCompleted(&overlapped_)) {
            if (GetTickCount() - started > kGiveUpMs) {
                stop("parent: its own write never completed\n");
            }
            Sleep(1);
        }
    }

private:
    char bytes_[64];
    OVERLAPPED overlapped_{};
};

std::uint64_t cpuMilliseconds(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        fail("GetProcessTimes");
    }
    auto ticks = [](FILETIME t) {
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10'000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kavro_pipe_parent.exe CASE KAVRO ERRORS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* program = argv[2];
    HANDLE errors = openErrors(argv[3]);

    Pipe pipe;
    int count = 1;
    bool late = true;
    DWORD skip = 0;  // filler bytes at the front, not the children's
    bool closedOutput = false;
    ParentWrite parentWrite;
    bool parentFirst = false;
    if (mode == "overlapped-late") {
        pipe = namedPipe(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    } else if (mode == "no-synchronize") {
        // CreateFileW adds SYNCHRONIZE to any access; a duplicate keeps
        // exactly what it is given.
        pipe = namedPipe(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        HANDLE limited = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), pipe.writer, GetCurrentProcess(), &limited,
                             FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, TRUE, 0)) {
            fail("DuplicateHandle");
        }
        CloseHandle(pipe.writer);
        pipe.writer = limited;
    } else if (mode == "shared") {
        pipe = namedPipe(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        count = 2;
    } else if (mode == "shared-parent-first") {
        pipe = namedPipe(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        parentWrite.issue(pipe.writer);
        parentFirst = true;
    } else if (mode == "no-wait-late") {
        // Wine takes no part of a no-wait write that does not fit whole:
        // a buffer with room for the output, filled before the child starts.
        pipe = namedPipe(GENERIC_WRITE, 0, kNoWaitBuffer);
        DWORD state = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(pipe.writer, &state, nullptr, nullptr)) {
            fail("SetNamedPipeHandleState");
        }
        for (DWORD taken = 1; taken > 0;) {
            const char filler[16] = {};
            if (!WriteFile(pipe.writer, filler, sizeof filler, &taken, nullptr)) {
                fail("WriteFile of the filler");
            }
            skip += taken;
        }
    } else if (mode == "reader-gone") {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&pipe.reader, &pipe.writer, &inherit, 0)) {
            fail("CreatePipe");
        }
        CloseHandle(pipe.reader);
        pipe.reader = nullptr;
        late = false;
    } else if (mode == "server-closed" || mode == "server-disconnected") {
        pipe = namedPipe(GENERIC_WRITE, 0);
        if (mode == "server-closed") {
            CloseHandle(pipe.reader);
            pipe.reader = nullptr;
        } else if (!DisconnectNamedPipe(pipe.reader)) {
            fail("DisconnectNamedPipe");
        }
        late = false;
    } else if (mode == "closed-output" || mode == "closed-streams") {
        pipe.writer = closedHandle();
        if (mode == "closed-streams") {
            CloseHandle(errors);
            errors = pipe.writer;
        }
        closedOutput = true;
        late = false;
    } else if (mode == "msys-terminal" || mode == "msys-terminal-long-name") {
        // The name as msys's terminal gives it, unique per parent.
        wchar_t name[80];
        swprintf(name, 80, L"\\msys-%016lx-pty0-to-master", GetCurrentProcessId());
        if (mode == "msys-terminal") {
            pipe = namedPipe(GENERIC_WRITE, 0, kPipeBuffer, std::wstring(L"\\\\.\\pipe") + name);
        } else {
            std::wstring longName = std::wstring(name) + L"-";
            longName.resize(kLongPipeNameUnits, L'x');
            pipe = ntNamedPipe(longName);
        }
        CloseHandle(errors);
        errors = pipe.writer;
        pipe.writer = closedHandle();
        closedOutput = true;
        late = false;
    } else {
        std::fprintf(stderr, "parent: no such case: %s\n", mode.c_str());
        return 2;
    }

    const DWORD started = GetTickCount();
    for (; childCount < count; ++childCount) {
        children[childCount] = start(program, pipe.writer, errors);
    }
    if (parentFirst) {
        parentWrite.complete(pipe.reader);
    }
    if (!closedOutput) {
        CloseHandle(pipe.writer);  // the children's copies stay
    }

    bool held = false;
    std::uint64_t cpu = 0;
    if (late) {
        Sleep(kLateDrainMs);
        held = WaitForMultipleObjects(count, &children[0].hProcess, FALSE, 0) == WAIT_TIMEOUT;
        for (int i = 0; i < count; ++i) {
            cpu += cpuMilliseconds(children[i].hProcess);
        }
    }
    const DWORD wall = GetTickCount() - started;
    if (pipe.reader != nullptr) {
        drain(pipe.reader, skip);
    }

    std::string line = "parent: exit";
    std::string pids;
    for (int i = 0; i < count; ++i) {
        if (WaitForSingleObject(children[i].hProcess, kGiveUpMs) != WAIT_OBJECT_0) {
            stop("parent: a child did not end\n");
        }
        DWORD status = 0;
        GetExitCodeProcess(children[i].hProcess, &status);
        line += " " + std::to_string(status);
        pids += " " + std::to_string(children[i].dwProcessId);
    }
    line += std::string(" held ") + (held ? "yes" : "no") + " cpu-ms " + std::to_string(cpu) +
            " wall-ms " + std::to_string(wall) + " pid" + pids + "\n";
    copyOut(line.data(), static_cast<DWORD>(line.size()), STD_ERROR_HANDLE);
    return 0;
}
