// exit_snapshot PROGRAM: runs PROGRAM (no arguments, standard output on
// /dev/null) under ptrace, and when it is about to exit prints its
// /proc/PID/smaps, which show the pages that the run touched. Exits with the
// program's own status (128 + signal if a signal ended it, 125 on a failure
// of its own).
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

void printFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("exit_snapshot: open smaps");
        return;
    }
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
        std::fwrite(chunk, 1, static_cast<std::size_t>(got), stdout);
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_snapshot PROGRAM\n");
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("exit_snapshot: fork");
        return 125;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        char* const childArgv[] = {argv[1], nullptr};
        execv(argv[1], childArgv);
        _exit(127);
    }
    int status = 0;
    bool optionsSet = false;
    for (;;) {
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("exit_snapshot: waitpid");
            return 125;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        long deliver = 0;
        if (!optionsSet) {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                                           PTRACE_O_EXITKILL));
            optionsSet = true;
        } else if (status >> 16 == PTRACE_EVENT_EXIT) {
            printFile("/proc/" + std::to_string(pid) + "/smaps");
            std::fflush(stdout);
        } else if (status >> 16 == 0) {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
    }
}
