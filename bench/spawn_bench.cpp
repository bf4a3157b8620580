// spawn_bench: whole-process cost of running small programs.
//
//   spawn_bench [--warmup W] [--rss-runs M] [--json] N PROGRAM...
//
// Runs the programs interleaved, in rounds of one spawn each in a shuffled
// order (C A B, B C A, ...), N rounds after W untimed warm-up rounds, with
// stdout on /dev/null. For each spawn it takes CLOCK_MONOTONIC just before
// posix_spawn and just after wait4 returned, and keeps ru_maxrss from wait4.
// Reports per program the median, p10 and p90 of the wall time and the
// median ru_maxrss; with --json also every spawn's wall time, in the order
// of the spawns.
//
// ru_maxrss of a spawned child also covers the memory image it had before
// execve, which with posix_spawn (vfork-like) is this harness's own, so for
// tiny programs it measures the harness. A second pass (M runs per program,
// 0 to skip) therefore runs each program under ptrace, stops it at exit and
// reads VmHWM from /proc/PID/status: the peak of the program's own image,
// and the minor page faults taken from its execve to its exit (minflt of
// /proc/PID/stat at both stops), which on a virtual machine are much of the
// cost of a short run.
//
// It measures only; it never judges the figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/traced_run.hpp"

extern char** environ;

namespace {

struct Program {
    std::string path;
    std::vector<std::int64_t> wallNs;
    std::vector<std::int64_t> ruMaxRssKib;
    std::vector<std::int64_t> peakRssKib;
    std::vector<std::int64_t> pageFaults;
    int failures = 0;
    int lastStatus = 0;
};

struct Options {
    long spawns = 0;
    long warmup = 20;
    long rssRuns = 20;
    bool json = false;
    std::vector<std::string> programs;
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "spawn_bench: %s\n"
                 "usage: spawn_bench [--warmup W] [--rss-runs M] [--json] N PROGRAM...\n",
                 message);
    std::exit(2);
}

long parseCount(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        usage(what);
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view arg = argv[index];
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--warmup" && index + 1 < argc) {
            options.warmup = parseCount(argv[++index], "bad --warmup value");
        } else if (arg == "--rss-runs" && index + 1 < argc) {
            options.rssRuns = parseCount(argv[++index], "bad --rss-runs value");
        } else if (arg == "--") {
            ++index;
            break;
        } else if (arg.starts_with("--")) {
            usage("unknown option");
        } else {
            break;
        }
    }
    if (index >= argc) {
        usage("missing N");
    }
    options.spawns = parseCount(argv[index++], "bad N");
    if (options.spawns == 0) {
        usage("N must be at least 1");
    }
    for (; index < argc; ++index) {
        options.programs.emplace_back(argv[index]);
    }
    if (options.programs.empty()) {
        usage("no program given");
    }
    return options;
}

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// One timed spawn; returns false when the program could not be started.
bool timedSpawn(Program& program, const posix_spawn_file_actions_t& actions, bool record) {
    char* childArgv[] = {program.path.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    rusage usage{};

    const std::int64_t start = monotonicNs();
    const int error =
        posix_spawn(&pid, program.path.c_str(), &actions, nullptr, childArgv, environ);
    if (error != 0) {
        std::fprintf(stderr, "spawn_bench: cannot spawn %s: %s\n", program.path.c_str(),
                     std::strerror(error));
        return false;
    }
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("spawn_bench: wait4");
            return false;
        }
    }
    const std::int64_t end = monotonicNs();

    if (record) {
        program.wallNs.push_back(end - start);
        program.ruMaxRssKib.push_back(usage.ru_maxrss);
        if (!exitedCleanly(status)) {
            ++program.failures;
        }
        program.lastStatus = status;
    }
    return true;
}

std::string readProcFile(pid_t pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// VmHWM (kB) of a stopped process, or -1.
std::int64_t readPeakRss(pid_t pid) {
    const std::string text = readProcFile(pid, "status");
    const std::size_t at = text.find("VmHWM:");
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtoll(text.c_str() + at + 6, nullptr, 10);
}

// minflt, the 10th field of /proc/PID/stat (after the parenthesised name), or -1.
std::int64_t readMinorFaults(pid_t pid) {
    const std::string text = readProcFile(pid, "stat");
    std::size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return -1;
    }
    for (int field = 2; field < 10; ++field) {
        at = text.find(' ', at + 1);
        if (at == std::string::npos) {
            return -1;
        }
    }
    return std::strtoll(text.c_str() + at + 1, nullptr, 10);
}

struct TracedRun {
    std::int64_t peakRssKib = -1;
    std::int64_t pageFaults = -1;
};

// Runs the program under ptrace and reads its own peak RSS and page faults
// when it exits.
TracedRun tracedRun(Program& program, int devNull) {
    TracedRun run;
    std::int64_t faultsAtExec = -1;
    const int status = kavro::support::runTraced(
        program.path.data(), devNull, [&](pid_t pid) { faultsAtExec = readMinorFaults(pid); },
        [&](pid_t pid) {
            run.peakRssKib = readPeakRss(pid);
            const std::int64_t faults = readMinorFaults(pid);
            if (faultsAtExec >= 0 && faults >= faultsAtExec) {
                run.pageFaults = faults - faultsAtExec;
            }
        });
    if (status < 0) {
        std::perror("spawn_bench: traced run");
        return {};
    }
    return exitedCleanly(status) ? run : TracedRun{};
}

double median(std::vector<std::int64_t> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1) {
        return static_cast<double>(values[n / 2]);
    }
    return (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
}

// Nearest-rank percentile.
double percentile(std::vector<std::int64_t> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const double rank = p / 100.0 * static_cast<double>(values.size());
    std::size_t index = static_cast<std::size_t>(rank);
    if (static_cast<double>(index) < rank) {
        ++index;
    }
    index = std::clamp<std::size_t>(index, 1, values.size()) - 1;
    return static_cast<double>(values[index]);
}

double mean(const std::vector<std::int64_t>& values) {
    if (values.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const std::int64_t value : values) {
        sum += static_cast<double>(value);
    }
    return sum / static_cast<double>(values.size());
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

void printJson(const Options& options, const std::vector<Program>& programs) {
    std::printf("{\"spawns\": %ld, \"warmup\": %ld, \"rss_runs\": %ld, \"programs\": [",
                options.spawns, options.warmup, options.rssRuns);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const Program& p = programs[i];
        std::printf(
            "%s\n  {\"path\": %s, \"runs\": %zu, \"failures\": %d, \"last_status\": %d,"
            " \"wall_ns\": {\"median\": %.1f, \"p10\": %.1f, \"p90\": %.1f, \"min\": %.1f, \"mean\": %.1f},"
            " \"ru_maxrss_kib_median\": %.1f, \"peak_rss_kib_median\": %.1f, \"peak_rss_samples\": %zu,"
            " \"page_faults_median\": %.1f, \"page_faults_mean\": %.2f, \"wall_ns_samples\": [",
            i == 0 ? "" : ",", jsonString(p.path).c_str(), p.wallNs.size(), p.failures,
            p.lastStatus, median(p.wallNs), percentile(p.wallNs, 10), percentile(p.wallNs, 90),
            percentile(p.wallNs, 0), mean(p.wallNs), median(p.ruMaxRssKib),
            p.peakRssKib.empty() ? -1.0 : median(p.peakRssKib), p.peakRssKib.size(),
            p.pageFaults.empty() ? -1.0 : median(p.pageFaults),
            p.pageFaults.empty() ? -1.0 : mean(p.pageFaults));
        for (std::size_t j = 0; j < p.wallNs.size(); ++j) {
            std::printf("%s%lld", j == 0 ? "" : ", ", static_cast<long long>(p.wallNs[j]));
        }
        std::printf("]}");
    }
    std::printf("\n]}\n");
}

void printText(const Options& options, const std::vector<Program>& programs) {
    std::printf("%ld spawns each, interleaved, after %ld warm-up rounds; stdout on /dev/null\n",
                options.spawns, options.warmup);
    std::printf("%-40s %10s %10s %10s %10s %10s %7s %6s\n", "program", "median us", "p10 us",
                "p90 us", "maxrss KiB", "VmHWM KiB", "faults", "fails");
    for (const Program& p : programs) {
        std::printf("%-40s %10.1f %10.1f %10.1f %10.0f %10.0f %7.2f %6d\n", p.path.c_str(),
                    median(p.wallNs) / 1e3, percentile(p.wallNs, 10) / 1e3,
                    percentile(p.wallNs, 90) / 1e3, median(p.ruMaxRssKib),
                    p.peakRssKib.empty() ? -1.0 : median(p.peakRssKib),
                    p.pageFaults.empty() ? -1.0 : mean(p.pageFaults), p.failures);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);

    std::vector<Program> programs;
    for (const std::string& path : options.programs) {
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "spawn_bench: not executable: %s\n", path.c_str());
            return 2;
        }
        Program program;
        program.path = path;
        program.wallNs.reserve(static_cast<std::size_t>(options.spawns));
        program.ruMaxRssKib.reserve(static_cast<std::size_t>(options.spawns));
        programs.push_back(std::move(program));
    }

    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
        std::perror("spawn_bench: /dev/null");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devNull, STDOUT_FILENO);

    // A new order every round, the same on every run: a program's spawn
    // pays for what the one before it left behind (a large program's exit
    // and its evicted caches cost the next spawn tens of microseconds), so
    // each program follows each other one about equally often.
    std::vector<std::size_t> order(programs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::mt19937 shuffler(20261216);
    const long rounds = options.warmup + options.spawns;
    for (long round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const std::size_t index : order) {
            if (!timedSpawn(programs[index], actions, round >= options.warmup)) {
                return 1;
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);

    for (long round = 0; round < options.rssRuns; ++round) {
        for (Program& program : programs) {
            const TracedRun run = tracedRun(program, devNull);
            if (run.peakRssKib >= 0) {
                program.peakRssKib.push_back(run.peakRssKib);
            }
            if (run.pageFaults >= 0) {
                program.pageFaults.push_back(run.pageFaults);
            }
        }
    }
    close(devNull);

    if (options.json) {
        printJson(options, programs);
    } else {
        printText(options, programs);
    }
    for (const Program& p : programs) {
        if (p.failures != 0) {
            std::fprintf(stderr, "spawn_bench: %s exited abnormally %d times (last status 0x%x)\n",
                         p.path.c_str(), p.failures, static_cast<unsigned>(p.lastStatus));
        }
    }
    return 0;
}
