"""Failure paths of the built kavro binary, caused as they happen in the
field: failed and odd system calls (strace's fault injection), resource
limits, inherited signal masks and dispositions, odd standard streams and
a system without /proc. One runner and one table of cases.

Every case holds four rules:
  - it ends within the time limit, and it dies by a signal only where no
    report can be due (the signal came before kavro had a handler for it,
    or the system could not start kavro at all);
  - exit status 0 only with the exact, complete output of a normal run;
  - exit status 1 only with a known error line;
  - exit status 3 only with a report.
Some cases also name the statuses they allow. Where the sound outcome is a
judgement call, a case allows every status and a comment says why.

The system-call cases follow the binary: a normal run is traced first, and
each of its calls, at each occurrence, gets its cases.

Run: python3 tests/e2e/test_faults.py --binary build/kavro --toolchain GCC:12.2.0
"""

import argparse
import collections
import concurrent.futures
import dataclasses
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import Callable, Optional

import normal_run

KAVRO = None
BANNER = None
TIME_LIMIT = 5  # seconds; a normal run takes a few milliseconds
WORKERS = 2
SKIPPED = 77

ANY_STATUS = frozenset({0, 1, 3})
FAULT_SIGNALS = ("SIGSEGV", "SIGBUS", "SIGILL")
STACK_OVERFLOW_LINE = "Stack overflow (no address available)"
# A traced call that put a handler in place for a signal.
HANDLER_INSTALLED = re.compile(r"rt_sigaction\((SIG[A-Z]+), \{sa_handler=0x[0-9a-f]+,.*\) = 0$")


def small_environment(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    env.update(extra)
    return env


def many_variables(count=1000):
    return small_environment(**{f"VARIABLE_{i}": "v" * 20 for i in range(count)})


@dataclasses.dataclass
class Case:
    name: str
    wrapper: tuple = ()  # runs kavro: e.g. ("prlimit", "--as=212992")
    env: dict = dataclasses.field(default_factory=small_environment)
    # strace injections as (syscall, action, when), `when` counting kavro's
    # own calls; a wrapper's calls are added to it.
    inject: tuple = ()
    # Injections only into calls on standard output (a file for this).
    inject_stdout_only: bool = False
    # Traced even without injections: tells the system's failure to start
    # kavro, and a signal before its handler, from kavro's own failures.
    traced: bool = False
    before_exec: Optional[Callable[[], None]] = None  # in the child, before exec
    # file, closed, /dev/full, broken pipe, read-only, full non-blocking pipe
    stdout: str = "file"
    stderr: str = "pipe"  # pipe, closed, /dev/full
    statuses: frozenset = ANY_STATUS
    report: Optional[str] = None  # a regular expression for a report's first line
    error_line: Optional[bytes] = None  # the one line that status 1 comes with
    # Signals that kavro leaves to the system by design, so that they may
    # end it although its handler is installed.
    passed_on: frozenset = frozenset()
    # The injections reach the error line's writes too: none can arrive.
    error_line_lost: bool = False
    # The fault may come before the start-up has installed the handler for
    # it; the trace must then show that it did.
    early_fault: bool = False


# ---- the runner ------------------------------------------------------------

def trace_command(trace_file, injections, stdout_path):
    command = ["strace", "-f", "-qq", "-o", trace_file]
    if stdout_path:
        # The binary's path too: its execve shows that kavro started.
        command += ["-P", stdout_path, "-P", KAVRO]
    for syscall, action, when in injections:
        command += ["-e", f"inject={syscall}:{action}:when={when}"]
    return command


def split_at_start(trace):
    """kavro's process's traced lines (without the pid) before and after the
    execve that started kavro; None when kavro never started."""
    started = re.compile(r"(\d+) +execve\(\"" + re.escape(KAVRO) + r"\", .*\) = 0$")
    lines = trace.splitlines()
    for index, line in enumerate(lines):
        match = started.match(line)
        if match:
            def own(part):
                return [text.split(" ", 1)[1].lstrip() for text in part
                        if text.split(" ", 1)[0] == match.group(1)]
            return own(lines[:index]), own(lines[index + 1:])
    return None


def kavro_lines(trace):
    """The traced lines of kavro's own process from its start on, or None
    when kavro never started."""
    parts = split_at_start(trace)
    return parts[1] if parts else None


def calls_before_kavro(trace):
    """How often kavro's process made each call before it became kavro: a
    wrapper's calls count toward strace's `when`."""
    parts = split_at_start(trace)
    if parts is None:
        raise RuntimeError("kavro did not start under its wrapper")
    return collections.Counter(call_name(line) for line in parts[0] if "resumed>" not in line)


def call_name(line):
    return line.split("(", 1)[0]


def signal_without_handler(lines, death):
    """True when kavro's process got the fault signal that killed it before
    it had installed its handler for that signal."""
    if death not in FAULT_SIGNALS:
        return False
    installed = set()
    last_arrival_installed = None
    for line in lines:
        handler = HANDLER_INSTALLED.match(line)
        if handler:
            installed.add(handler.group(1))
        arrival = re.match(r"--- (SIG[A-Z]+) ", line)
        if arrival and arrival.group(1) == death:
            last_arrival_installed = death in installed
    return last_arrival_installed is False


def launch(case, folder, injections, stdout_path):
    """Runs the case once; gives (status or None on a hang, stdout, stderr, trace)."""
    out_path = os.path.join(folder, "stdout")
    trace_path = os.path.join(folder, "trace")
    command = list(case.wrapper) + [KAVRO]
    if case.traced or injections:
        command = trace_command(trace_path, injections, stdout_path) + command
    opened = []
    kept = []  # ends that must stay open until kavro has ended

    def open_stream(kind, path):
        if kind == "file":
            opened.append(open(path, "wb"))
        elif kind == "/dev/full":
            opened.append(open("/dev/full", "wb"))
        elif kind == "read-only":
            opened.append(open(os.devnull, "rb"))
        elif kind == "broken pipe":
            read_end, write_end = os.pipe()
            os.close(read_end)
            opened.append(os.fdopen(write_end, "wb"))
        elif kind == "full non-blocking pipe":
            # Refuses every write with EAGAIN until the reader drains it,
            # which it never does.
            read_end, write_end = os.pipe()
            os.set_blocking(write_end, False)
            try:
                while True:
                    os.write(write_end, b"x" * 4096)
            except BlockingIOError:
                pass
            kept.append(read_end)
            opened.append(os.fdopen(write_end, "wb"))
        elif kind == "closed":
            return subprocess.DEVNULL
        elif kind == "pipe":
            return subprocess.PIPE
        else:
            raise ValueError(kind)
        return opened[-1]

    stdout = open_stream(case.stdout, out_path)
    stderr = open_stream(case.stderr, None)

    def child():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if case.stdout == "closed":
            os.close(1)
        if case.stderr == "closed":
            os.close(2)
        if case.before_exec:
            case.before_exec()

    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               env=case.env, preexec_fn=child, start_new_session=True, cwd=folder)
    for f in opened:
        f.close()
    try:
        _, stderr = process.communicate(timeout=TIME_LIMIT)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        try:
            _, stderr = process.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            # Something outside the group holds standard error open.
            process.kill()
            process.wait()
            stderr = None
        status = None
    for fd in kept:
        os.close(fd)

    def read(path):
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    trace = read(trace_path)
    return status, read(out_path), stderr, trace.decode(errors="replace") if trace else None


def run_case(case):
    """Gives ("ok" | "skip" | "FAIL", detail)."""
    with tempfile.TemporaryDirectory() as folder:
        injections = case.inject
        stdout_path = os.path.join(folder, "stdout") if case.inject_stdout_only else None
        if injections and case.wrapper:
            _, _, _, trace = launch(dataclasses.replace(case, inject=(), traced=True), folder, (), None)
            offsets = calls_before_kavro(trace)
            injections = tuple((syscall, action, shift_when(when, offsets[syscall]))
                               for syscall, action, when in injections)
        status, stdout, stderr, trace = launch(case, folder, injections, stdout_path)
    lines = kavro_lines(trace) if trace is not None else None
    if trace is not None and lines is None:
        return "skip", f"the system could not start kavro (status {status})"
    if status is None:
        return "FAIL", f"no end within {TIME_LIMIT} s"
    if status < 0:
        death = signal.Signals(-status).name
        if case.early_fault and lines is not None and signal_without_handler(lines, death):
            return "ok", f"{death} before the handler was installed"
        if death in case.passed_on:
            return "ok", f"{death} passed on to the system"
        return "FAIL", f"killed by {death}; stderr {stderr!r}"
    if status not in case.statuses:
        return "FAIL", f"status {status}, expected {sorted(case.statuses)}; stderr {stderr!r}"
    if status == 0:
        if stdout is not None:
            problem = normal_run.normal_output_problem(stdout, BANNER)
            if problem:
                return "FAIL", f"status 0 but {problem}"
        if stderr not in (None, b""):
            return "FAIL", f"status 0 but stderr {stderr!r}"
    elif status == 1:
        lost = case.error_line_lost and stderr == b""
        lines = (case.error_line,) if case.error_line else normal_run.ERROR_LINES
        if stderr is not None and stderr not in lines and not lost:
            return "FAIL", f"status 1 with stderr {stderr!r}"
    elif status == 3:
        if stderr is not None:
            problem = normal_run.report_problem(stderr)
            if problem:
                return "FAIL", f"status 3: {problem}"
            first = stderr.split(b"\n", 1)[0].decode(errors="replace")
            if case.report and not re.fullmatch(case.report, first):
                return "FAIL", f"status 3 with {first!r}, expected {case.report!r}"
    else:
        return "FAIL", f"status {status}; stderr {stderr!r}"
    first = (stderr or b"").split(b"\n", 1)[0].decode(errors="replace")
    return "ok", f"status {status}" + (f": {first}" if first else "")


def shift_when(when, offset):
    first, plus, rest = when.partition("+")
    return f"{int(first) + offset}{plus}{rest}"


# ---- the table -------------------------------------------------------------

def traced_calls(env):
    """kavro's calls in a normal run: (name, occurrence, line) in order."""
    with tempfile.TemporaryDirectory() as folder:
        trace_path = os.path.join(folder, "trace")
        subprocess.run(["strace", "-f", "-qq", "-o", trace_path, KAVRO], env=env,
                       capture_output=True, timeout=60, check=True)
        with open(trace_path) as f:
            lines = kavro_lines(f.read())
    seen = collections.Counter()
    calls = []
    for line in lines:
        if line.startswith("---") or line.startswith("+++") or "resumed>" in line:
            continue
        name = call_name(line)
        seen[name] += 1
        calls.append((name, seen[name], line))
    return calls


# The errors each call gets; any other call gets EINVAL, and its outcome is
# judged by the four rules alone.
ERRORS = {
    "mmap": ("ENOMEM",),
    "mprotect": ("ENOMEM",),
    "munmap": ("EINVAL",),
    "sigaltstack": ("ENOMEM",),
    "write": ("EIO", "EINTR", "EAGAIN", "ENOSPC"),
}

# Outcomes that are not a judgement call. Calls that cannot fail with the
# arguments kavro gives end in an internal-error stop, and so does a clock
# that cannot be read (a duration from it would be wrong). A failed write is
# the error line; an interrupted or a would-block write is issued again.
EXPECTED = {
    ("rt_sigaction", "EINVAL"): ({3}, normal_run.PANIC_LINE.pattern),
    ("rt_sigprocmask", "EINVAL"): ({3}, normal_run.PANIC_LINE.pattern),
    ("clock_gettime", "EINVAL"): ({3}, normal_run.PANIC_LINE.pattern),
    ("write", "EIO"): ({1}, None),
    ("write", "ENOSPC"): ({1}, None),
    ("write", "EINTR"): ({0}, None),
    ("write", "EAGAIN"): ({0}, None),
}


# A SIGBUS that is no misaligned access (as an injected one) is not a fault
# that kavro reports: it keeps the system's default action.
PASSED_ON = frozenset({"SIGBUS"})


def system_call_cases(scenario, env, signals):
    """Each call of a normal run, at each occurrence: failed, and interrupted
    by each processor-fault signal. A signal that arrives before kavro has
    its handler kills it, and that is no failure of kavro: the runner tells
    it from the trace."""
    cases = []
    handled = set()  # the signals whose handler is in place at this call
    for name, occurrence, line in traced_calls(env):
        if name in ("execve", "exit_group", "exit"):
            continue
        at = f"{scenario}: {name} #{occurrence}"
        for error in ERRORS.get(name, ("EINVAL",)):
            statuses, report = EXPECTED.get((name, error), (ANY_STATUS, None))
            error_line = None
            if (name, error) == ("mmap", "ENOMEM") and "MAP_STACK" not in line:
                # Every mapping but the fault handler's stack is the
                # environment copy's: the start-up's line, status 1.
                statuses, error_line = {1}, normal_run.START_UP_OUT_OF_MEMORY_LINE
            cases.append(Case(f"{at} error={error}", env=env, statuses=frozenset(statuses),
                              report=report, error_line=error_line,
                              inject=((name, f"error={error}", str(occurrence)),)))
        for sig in signals:
            cases.append(Case(f"{at} signal={sig}", env=env, statuses=frozenset({3}),
                              inject=((name, f"signal={sig}", str(occurrence)),),
                              passed_on=PASSED_ON, early_fault=sig not in handled))
        # A signal comes as the call is entered: this call's handler counts
        # from the next call on.
        installed = HANDLER_INSTALLED.match(line)
        if installed:
            handled.add(installed.group(1))
    return cases


def block(*names):
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.Signals[n] for n in names})


def block_all():
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP})


def dispose(disposition, *names):
    def apply():
        for name in names:
            signal.signal(signal.Signals[name], disposition)
    return apply


def both(first, second):
    def apply():
        first()
        second()
    return apply


def stack_overflow_wrapper(length, randomised=False, outer=(), limits=()):
    """An environment of one variable of `length` bytes and a 4 KiB stack:
    kavro runs out of stack during its start-up, or the system cannot start
    it at all (a skipped case)."""
    wrapper = tuple(outer) + ("env", "-i") + (("X=" + "a" * length,) if length else ())
    if not randomised:
        wrapper += ("setarch", "-R")
    return wrapper + ("prlimit", "--stack=4096") + tuple(limits)


# A real stack overflow is reported as one, or the run had stack enough.
# 4 KiB of stack may run out before the handler is in place.
OVERFLOW = dict(traced=True, statuses=frozenset({0, 3}), report=re.escape(STACK_OVERFLOW_LINE),
                early_fault=True)
INJECTED_FAULT = ("clock_gettime", "signal=SIGSEGV", "1")


def no_proc_wrapper():
    """A mount namespace whose /proc is an empty file system, or the reason
    why the machine gives none."""
    wrapper = ("unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh")
    try:
        probe = subprocess.run(list(wrapper) + ["sh", "-c", "test ! -e /proc/self/maps"],
                               capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    if probe.returncode != 0:
        return None, (probe.stderr.decode(errors="replace").strip()
                      or f"unshare -m and mount gave status {probe.returncode}")
    return wrapper, None


def all_cases(skips):
    cases = []
    have_strace = strace_works()
    if not have_strace:
        skips.append("system-call injection and traced cases: strace cannot trace here")

    # Odd standard streams, as a user meets them (no strace).
    cases += [
        Case("standard output closed", stdout="closed", statuses=frozenset({1})),
        Case("standard output /dev/full", stdout="/dev/full", statuses=frozenset({1})),
        Case("standard output a broken pipe", stdout="broken pipe", statuses=frozenset({1})),
        Case("standard output read-only", stdout="read-only", statuses=frozenset({1})),
        Case("standard error closed", stderr="closed", statuses=frozenset({0})),
        Case("standard error /dev/full", stderr="/dev/full", statuses=frozenset({0})),
        # Nowhere to write the error line: the status alone tells.
        Case("both streams closed", stdout="closed", stderr="closed", statuses=frozenset({1})),
        Case("both streams /dev/full", stdout="/dev/full", stderr="/dev/full",
             statuses=frozenset({1})),
        Case("broken pipe, SIGPIPE ignored", stdout="broken pipe", statuses=frozenset({1}),
             before_exec=dispose(signal.SIG_IGN, "SIGPIPE")),
        Case("broken pipe, SIGPIPE default and blocked", stdout="broken pipe",
             statuses=frozenset({1}),
             before_exec=both(dispose(signal.SIG_DFL, "SIGPIPE"), block("SIGPIPE"))),
        Case("file size limit 0, SIGXFSZ default", statuses=frozenset({1}),
             before_exec=both(dispose(signal.SIG_DFL, "SIGXFSZ"),
                              lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))),
        # Inherited masks and dispositions change nothing in a normal run.
        Case("fault signals blocked by the parent", statuses=frozenset({0}),
             before_exec=block(*FAULT_SIGNALS)),
        Case("every signal blocked by the parent", statuses=frozenset({0}), before_exec=block_all),
        Case("fault signals ignored by the parent", statuses=frozenset({0}),
             before_exec=dispose(signal.SIG_IGN, *FAULT_SIGNALS)),
        Case("no file descriptors", wrapper=("prlimit", "--nofile=0"), statuses=frozenset({0})),
    ]
    # Too little memory to map what the start-up wants: the system may not
    # start kavro at all (a signal before any handler), and what it does then
    # is a judgement call; the four rules hold for every limit.
    cases += [Case(f"address space {limit} bytes", wrapper=("prlimit", f"--as={limit}"),
                   traced=True, early_fault=True)
              for limit in (65536, 131072, 163840, 196608, 212992, 262144, 1048576)]
    cases += [Case(f"data {limit} bytes", wrapper=("prlimit", f"--data={limit}"), traced=True,
                   early_fault=True)
              for limit in (0, 4096, 8192, 16384, 65536)]
    if not have_strace:
        return [case for case in cases if not case.traced and not case.inject]

    # Every call of a normal run fails, or is interrupted by a fault, in turn.
    cases += system_call_cases("small environment", small_environment(), FAULT_SIGNALS)
    cases += system_call_cases("1000 variables", many_variables(), ("SIGSEGV",))

    # Writes that keep taking nothing: the error line, never a spin. Only
    # standard output's writes are touched, so the line can be read.
    cases += [
        Case("every write to standard output takes 0 bytes", statuses=frozenset({1}),
             inject=(("write", "retval=0", "1+"),), inject_stdout_only=True),
        Case("the second write to standard output takes 0 bytes for ever",
             statuses=frozenset({1}), inject=(("write", "retval=0", "2+"),),
             inject_stdout_only=True),
        Case("one write takes 0 bytes, then all", statuses=frozenset({0}),
             inject=(("write", "retval=0", "1"),)),
        Case("every write to standard output fails", statuses=frozenset({1}),
             inject=(("write", "error=EIO", "1+"),), inject_stdout_only=True),
        # Every write takes nothing, the error line's too: the status tells.
        Case("every write takes 0 bytes", statuses=frozenset({1}), error_line_lost=True,
             inject=(("write", "retval=0", "1+"),)),
        # A count above the request is no count a system gives.
        Case("a write reports more bytes than it was given", statuses=frozenset({3}),
             report=r"thread [1-9][0-9]* panic: .*", inject=(("write", "retval=100000", "1"),)),
        # With the signal mask unchanged, a broken pipe would kill kavro.
        Case("failed rt_sigprocmask, then a broken pipe", stdout="broken pipe",
             statuses=frozenset({3}), inject=(("rt_sigprocmask", "error=EINVAL", "1+"),)),
        # A descriptor that refuses bytes and cannot be waited on: the
        # error line, never a spin between the two.
        Case("a full non-blocking pipe that poll cannot wait on", statuses=frozenset({1}),
             stdout="full non-blocking pipe", inject=(("poll", "error=ENOMEM", "1+"),)),
        Case("every clock read fails", statuses=frozenset({3}),
             report=normal_run.PANIC_LINE.pattern,
             inject=(("clock_gettime", "error=EINVAL", "1+"),)),
    ]

    # A fault after start-up is reported whatever the parent left behind,
    # and whatever memory was left for the alternate stack.
    cases += [
        Case("fault signals blocked by the parent, then a fault", statuses=frozenset({3}),
             before_exec=block(*FAULT_SIGNALS), inject=(INJECTED_FAULT,)),
        Case("every signal blocked by the parent, then a fault", statuses=frozenset({3}),
             before_exec=block_all, inject=(INJECTED_FAULT,)),
        Case("fault signals ignored by the parent, then a fault", statuses=frozenset({3}),
             before_exec=dispose(signal.SIG_IGN, *FAULT_SIGNALS), inject=(INJECTED_FAULT,)),
        # Room to start (the line table's segment counts too, and the
        # kernel reserves the position-independent image's whole span, its
        # gaps included, while it maps it), none left for the alternate stack.
        Case("address space 311296 bytes, then a fault", wrapper=("prlimit", "--as=311296"),
             statuses=frozenset({3}), inject=(INJECTED_FAULT,)),
        Case("data 16384 bytes, then a fault", wrapper=("prlimit", "--data=16384"),
             statuses=frozenset({3}), inject=(INJECTED_FAULT,)),
        Case("no alternate stack, then a fault", statuses=frozenset({3}),
             inject=(("mmap", "error=ENOMEM", "1"), INJECTED_FAULT)),
        Case("no file descriptors, then a fault", wrapper=("prlimit", "--nofile=0"),
             statuses=frozenset({3}), inject=(INJECTED_FAULT,)),
    ]

    # Stack overflows during the start-up's environment copy, over a range
    # of layouts; then the same under an inherited mask, without file
    # descriptors (no /proc to read), and with the layout randomised.
    for length in range(2600, 3800, 20):
        cases.append(Case(f"stack overflow, variable of {length} bytes",
                          wrapper=stack_overflow_wrapper(length), **OVERFLOW))
    for length in range(2600, 3800, 60):
        cases.append(Case(f"stack overflow, variable of {length} bytes, fault signals blocked",
                          wrapper=stack_overflow_wrapper(length),
                          before_exec=block(*FAULT_SIGNALS), **OVERFLOW))
        cases.append(Case(f"stack overflow, variable of {length} bytes, no file descriptors",
                          wrapper=stack_overflow_wrapper(length, limits=("--nofile=0",)),
                          **OVERFLOW))
    for attempt in range(30):
        cases.append(Case(f"stack overflow, empty environment, randomised layout #{attempt + 1}",
                          wrapper=stack_overflow_wrapper(0, randomised=True), **OVERFLOW))

    wrapper, reason = no_proc_wrapper()
    if wrapper is None:
        skips.append(f"cases without /proc: {reason}")
    else:
        cases.append(Case("no /proc", wrapper=wrapper, statuses=frozenset({0})))
        cases.append(Case("no /proc, then a fault", wrapper=wrapper, statuses=frozenset({3}),
                          inject=(INJECTED_FAULT,)))
        for length in range(2600, 3800, 60):
            cases.append(Case(f"no /proc, stack overflow, variable of {length} bytes",
                              wrapper=stack_overflow_wrapper(length, outer=wrapper), **OVERFLOW))
    return cases


def strace_works():
    if not shutil.which("strace"):
        return False
    probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


def main():
    global KAVRO, BANNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--toolchain", required=True,
                        help="LABEL:VERSION of the compiler that built the binary, e.g. GCC:12.2.0")
    parser.add_argument("-k", "--filter", help="only the cases whose name contains this")
    options = parser.parse_args()
    KAVRO = os.path.abspath(options.binary)
    BANNER = normal_run.banner(*options.toolchain.split(":", 1))

    skips = []
    cases = [case for case in all_cases(skips)
             if not options.filter or options.filter in case.name]
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        results = list(pool.map(run_case, cases))
    counts = collections.Counter()
    for case, (verdict, detail) in zip(cases, results):
        counts[verdict] += 1
        print(f"{verdict:4} {case.name}: {detail}")
    for reason in skips:
        print(f"skipped {reason}")
    print(", ".join(f"{n} {verdict}" for verdict, n in sorted(counts.items())))
    if counts["FAIL"]:
        return 1
    return SKIPPED if not cases else 0


if __name__ == "__main__":
    sys.exit(main())
