// Runs a program under ptrace and calls back while it is stopped at its
// execve and at its exit, when its /proc/PID files still describe it (peak
// RSS, page faults, memory map). Shared by the benchmark harness and the
// end-to-end tests' exit snapshot.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::support {

// PROGRAM runs with no arguments, the caller's environment and standard
// output on `standardOutput`. Returns its wait status, or -1 if it could not
// be traced to its end.
template <typename AtExec, typename AtExit>
int runTraced(char* program, int standardOutput, AtExec atExec, AtExit atExit) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);  // lets the parent set its options before the execve
        dup2(standardOutput, STDOUT_FILENO);
        char* const arguments[] = {program, nullptr};
        execv(program, arguments);
        _exit(127);
    }
    bool optionsSet = false;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        long deliver = 0;
        const int event = status >> 16;
        if (!optionsSet) {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                                           PTRACE_O_EXITKILL));
            optionsSet = true;
        } else if (event == PTRACE_EVENT_EXEC) {
            atExec(pid);
        } else if (event == PTRACE_EVENT_EXIT) {
            atExit(pid);
        } else if (event == 0) {
            deliver = WSTOPSIG(status);  // the program's own signal
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
    }
}

}  // namespace kavro::support
