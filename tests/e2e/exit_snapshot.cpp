// exit_snapshot PROGRAM: runs PROGRAM (no arguments, standard output on
// /dev/null) under ptrace, and when it is about to exit prints its
// /proc/PID/smaps, which show the pages that the run touched. Exits with the
// program's own status (128 + signal if a signal ended it, 125 on a failure
// of its own).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/traced_run.hpp"

namespace {

void printSmaps(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps";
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
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_snapshot PROGRAM\n");
        return 125;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int status = kavro::support::runTraced(
        argv[1], null, [](pid_t) {}, printSmaps);
    if (status < 0) {
        std::perror("exit_snapshot: traced run");
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
