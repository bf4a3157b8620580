"""End-to-end tests of the Windows program, run under Wine: kavro.exe as its
users meet it, and kavro_fault_probe.exe for the reports of faults and
panics.

Cross-builds both with MinGW-w64 first (an incremental build when the
folder exists), creates the Wine prefix if it is missing, keeps one Wine
server running for all the tests and stops it at the end, also on failure.

Run: python3 tests/nt/test_windows.py [--build build-windows] [--wineprefix DIR]
Exits with 77 (what ctest counts as skipped) when the cross compiler or
Wine is not installed.
"""

import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Optional

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The output checks that the Linux tests use too.
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import normal_run  # noqa: E402
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import binutils_traces  # noqa: E402
import pseudo_terminal  # noqa: E402
import program_cases  # noqa: E402
from program_cases import (COLOURED_LINE, PLAIN_LINE, BrokenPipeCase,  # noqa: E402
                           ColourInAFileCases, StandardOutputCases, probe_function)
CROSS_COMPILER = "x86_64-w64-mingw32-g++-posix"
OBJDUMP = "x86_64-w64-mingw32-objdump"
PACKAGES = "g++-mingw-w64-x86-64-posix wine64 wine"
SKIPPED = 77
BUILD_TIME_LIMIT = 600  # seconds, for the cross build from scratch

# Set up by main().
BANNER = None
KAVRO = None
KAVRO_DEBUG = None
PROBE = None
PARENT = None
PROBE_DEBUG = None
LOOKUP = None
WINE = None
WINESERVER = None
WINE_ENVIRONMENT = None

# The cross build's binutils: addr2line for the chains and lines the traces
# should give, strip for a copy without the symbol table.
BINUTILS_PREFIX = "x86_64-w64-mingw32-"
ADDR2LINE = BINUTILS_PREFIX + "addr2line"
STRIP = BINUTILS_PREFIX + "strip"


def find_wine():
    """Debian keeps the 64-bit loader off PATH; `wine` itself also works."""
    for candidate in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def find_wineserver():
    for candidate in (shutil.which("wineserver"), "/usr/lib/wine/wineserver64"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def expected_banner():
    """The banner names the cross compiler as its own macros give its version."""
    macros = subprocess.run([CROSS_COMPILER, "-dM", "-E", "-x", "c++", "-"], input=b"",
                            capture_output=True, check=True, timeout=60).stdout.decode()
    version = [re.search(rf"#define {name} (\d+)", macros).group(1)
               for name in ("__GNUC__", "__GNUC_MINOR__", "__GNUC_PATCHLEVEL__")]
    return f"GCC: v{'.'.join(version)}, KAVRO: v0.0.2\n".encode()


def wine_environment(**extra):
    """Headless Wine with its own prefix and no debug output but the errors
    that tell a failed start (WINE_START_FAILURE); no colour variables of
    the caller."""
    env = dict(WINE_ENVIRONMENT)
    env.update(extra)
    return env


def restart_server():
    """After a case that timed out: its processes end with the server, and a
    fresh server takes the next case, which then cannot hang on the old one."""
    for flag in ("-k", "-w", "-p"):
        subprocess.run([WINESERVER, flag], env=WINE_ENVIRONMENT, stderr=subprocess.DEVNULL,
                       timeout=60)


def bounded(command, **kwargs):
    try:
        return subprocess.run(command, timeout=60, **kwargs)
    except subprocess.TimeoutExpired:
        restart_server()
        raise


# Wine's own failure to start a process. Now and then a new Wine process
# finds the fixed address of the shared user data page (0x7ffe0000) already
# taken on its Unix side, and ends with status 1 before any Windows code
# runs, writing only this line, on the err channel of "virtual" (which the
# tests keep on for it; the optional prefix is that of a debug channel).
# kavro.exe has not started then; a parent whose CreateProcess started such
# a child gets a failure (ERROR_INTERNAL_ERROR, 1359), and the line comes on
# the parent's standard error. Measured: 1 in 1,500 starts of kavro.exe with
# the non-ASCII environment and 2 in 3,000 pipe parent runs of server-closed
# (one start of the parent, one of its child), 16 at a time beside 3 busy
# loops; none in about 1,800 runs one at a time. It was the cause of this
# test's two failures that had no explanation (status 1 with empty output,
# and "the parent failed: 2"). Such a run is made again.
WINE_START_FAILURE = re.compile(rb"^(?:\d+\.\d+:)?(?:[0-9a-f]{4}:){0,2}err:virtual:"
                                rb"virtual_alloc_first_teb wine: failed to map the shared "
                                rb"user data: c0000018$", re.M)
WINE_START_ATTEMPTS = 3


def again_after_wine_start_failure(launch):
    """launch() once more while what it gives back shows that Wine failed to
    start a process of the run, up to WINE_START_ATTEMPTS runs in all.
    `launch` gives (result, the run's standard error)."""
    for attempt in range(1, WINE_START_ATTEMPTS + 1):
        result, stderr = launch()
        if attempt == WINE_START_ATTEMPTS or not stderr or not WINE_START_FAILURE.search(stderr):
            return result
        print(f"\n  Wine failed to start a process (attempt {attempt}); run again",
              file=sys.stderr)


def run(program, *args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs):
    """One Wine program; made again where Wine could not start it. Standard
    error may be a file that can be read back: what the run wrote there is
    looked at, and taken back when the run is made again."""
    def launch():
        start = stderr.tell() if hasattr(stderr, "tell") else None
        result = bounded([WINE, program, *args], env=env or wine_environment(), stdout=stdout,
                         stderr=stderr, **kwargs)
        if start is None:
            return result, result.stderr
        stderr.seek(start)
        written = stderr.read()
        if WINE_START_FAILURE.search(written):
            stderr.seek(start)
            stderr.truncate()
        return result, written
    return again_after_wine_start_failure(launch)


def run_in_shell(command, env=None):
    """`command`, which starts one Wine program, in sh, with $WINE, $KAVRO
    and $PROBE set; made again where Wine could not start it."""
    environment = dict(env or wine_environment(), WINE=WINE, KAVRO=KAVRO, PROBE=PROBE)

    def launch():
        result = bounded(["sh", "-c", command], env=environment, capture_output=True)
        return result, result.stderr
    return again_after_wine_start_failure(launch)


class StandardOutput(StandardOutputCases, unittest.TestCase):
    """The same bytes as on Linux: the banner, the time report, no "\\r"."""

    # The environment block is UTF-16: each entry is converted on the way.
    # Wine adds some 50 variables of its own (1.5 KB): fewer of the test's
    # make a table and a text of a page each.
    ENVIRONMENTS = {
        "large": program_cases.LARGE_ENVIRONMENT,
        "a table and a text of a page each": program_cases.table_and_text_of_a_page(100),
        "non-ASCII": {"ÜNÏCÖDE_名前": "wert 😀 é", "PLAIN": "ñ" * 100},
        "longer than Windows allows": {"LONG": "é" * 40000},
    }

    def test_cancelled_writes_are_issued_again(self):
        # Wine cannot cancel a synchronous write: the probe's import table
        # has the system report the first two as cancelled, one at once and
        # one on completion. Each is issued again: a normal run.
        result = run(PROBE, "cancelled-writes")
        self.assert_success(result, result.stdout)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class SystemWrites(unittest.TestCase):
    def test_the_output_takes_exactly_two_writes(self):
        # Wine turns each NtWriteFile on a Unix file into one write(2) on
        # the descriptor behind the handle: all of that descriptor's writes
        # in kavro's process are counted.
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "trace")

            def launch():
                result = bounded(
                    ["strace", "-f", "-qq", "-s", "64", "-e", "trace=write,writev,pwrite64",
                     "-o", trace, WINE, KAVRO], env=wine_environment(), capture_output=True)
                return result, result.stderr
            result = again_after_wine_start_failure(launch)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(trace) as f:
                calls = re.findall(r"^(\d+) +(\w+)\((\d+), (.*)\) += \d+$", f.read(), re.M)
        banner = [(pid, fd) for pid, _, fd, data in calls if data.startswith('"GCC: v')]
        self.assertEqual(len(banner), 1, calls)
        writes = [data for pid, _, fd, data in calls if (pid, fd) == banner[0]]
        self.assertEqual(len(writes), 2, writes)
        self.assertTrue(writes[1].startswith('"\\nTOTAL EXECUTION TIME: '), writes)


class ExitStatus(unittest.TestCase):
    def test_statuses_reach_the_shell(self):
        # Standard error stays the test's, where Wine's failure to start
        # would show.
        cases = (
            ('"$WINE" "$KAVRO" >/dev/null', 0),
            ('"$WINE" "$KAVRO" >/dev/full', 1),
            ('"$WINE" "$PROBE" access-violation', 3),
            ('"$WINE" "$PROBE" panic', 3),
        )
        for command, status in cases:
            with self.subTest(command):
                result = run_in_shell(f'{command}; echo "status $?"')
                self.assertEqual(result.stdout, f"status {status}\n".encode(), result.stderr)


class FailedWrites(BrokenPipeCase, unittest.TestCase):
    """One plain line on standard error, status 1."""

    def test_write_failures(self):
        cases = (
            # Standard input stays open: with it closed too, Wine puts a
            # descriptor of its own in standard output's place.
            ("closed standard output", '"$WINE" "$KAVRO" >&- </dev/null'),
            ("disk full", '"$WINE" "$KAVRO" >/dev/full'),
        )
        for name, command in cases:
            with self.subTest(name):
                result = run_in_shell(command)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, PLAIN_LINE)


def windows_path(path):
    """Wine's drive Z: is the Unix root."""
    return "Z:" + path.replace("/", "\\")


TRAILER = re.compile(rb"parent: exit((?: \d+)+) held (yes|no) cpu-ms (\d+) wall-ms (\d+) "
                     rb"pid((?: \d+)+)\n")


# A line of a Wine debug channel: "<seconds>.<milliseconds>:" under
# +timestamp, then "<pid>:<tid>:..." under +pid, else "<tid>:...".
DEBUG_LINE = re.compile(rb"(?:\d+\.\d+:)?(?:[0-9a-f]{4}:){1,2}")


def parent_lines(stderr):
    """What the parent itself wrote to standard error, without the lines of
    a debug channel, which may follow it by many kilobytes."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not DEBUG_LINE.match(line))[-2000:]


def run_parent(case, env=None):
    """kavro_pipe_parent.exe CASE: gives what the pipe received, what the
    children wrote to standard error, the parent's own standard error, and
    its report line as a match. Made again where Wine could not start the
    parent or a child."""
    def launch():
        outcome = run_parent_once(case, env)
        return outcome, outcome[2]
    stdout, child_errors, stderr, result = again_after_wine_start_failure(launch)
    # The line is the parent's last, though a debug channel may go on.
    trailers = [TRAILER.fullmatch(line) for line in stderr.splitlines(keepends=True)]
    trailer = next((t for t in reversed(trailers) if t), None)
    if result.returncode != 0 or not trailer:
        raise AssertionError(f"the parent failed: {result.returncode}\n"
                             f"{parent_lines(stderr)!r}\n{stderr[-2000:]!r}")
    return stdout, child_errors, stderr, trailer


def run_parent_once(case, env):
    with tempfile.TemporaryDirectory() as folder:
        errors = os.path.join(folder, "errors")
        # The parent's standard error, with every line of a debug channel,
        # goes to a file: a pipe that the test drains too slowly would hold
        # up each traced call, and the trace would time the test's reading.
        with tempfile.TemporaryFile(dir=folder) as parent_errors:
            result = run(PARENT, case, windows_path(KAVRO), windows_path(errors), env=env,
                         stderr=parent_errors)
            parent_errors.seek(0)
            stderr = parent_errors.read()
        # A parent that Wine could not start made no file.
        child_errors = b""
        if os.path.exists(errors):
            with open(errors, "rb") as f:
                child_errors = f.read()
    return result.stdout, child_errors, stderr, result


def statuses(trailer):
    return [int(n) for n in trailer.group(1).split()]


# A call of an ntdll function, or its return, in a +timestamp,+pid,+relay
# trace: the time, the process, the function, the arguments or the value.
RELAY_LINE = re.compile(rb"(\d+\.\d+):([0-9a-f]{4}):[0-9a-f]{4}:(?:Call ntdll\.(\w+)\((.*?)\)"
                        rb"|Ret  ntdll\.(\w+)\(\) retval=([0-9a-f]+)) ret=")


@dataclasses.dataclass
class Call:
    time: float  # when it was made, in seconds on Wine's clock
    arguments: bytes
    status: Optional[int] = None  # the return value
    returned: Optional[float] = None  # when it returned


def kavro_calls(trace, trailer, function, child=0):
    """The calls of ntdll's `function` in a child (the first by default), in
    order, from a +timestamp,+pid,+relay trace."""
    pid = int(trailer.group(5).split()[child])
    calls = []
    for line in trace.splitlines():
        relay = RELAY_LINE.match(line)
        if not relay or int(relay.group(2), 16) != pid:
            continue
        if relay.group(3) == function.encode():
            calls.append(Call(float(relay.group(1)), relay.group(4)))
        elif relay.group(5) == function.encode() and calls:
            calls[-1].status = int(relay.group(6), 16)
            calls[-1].returned = float(relay.group(1))
    return calls


def relay_environment():
    return wine_environment(WINEDEBUG="+timestamp,+pid,+relay")


class UnusualPipes(unittest.TestCase):
    """Pipes that a parent program hands over: overlapped, shared, in no-wait
    mode, without SYNCHRONIZE access, their reader gone. Each drained pipe is
    read only after a second, so the writes wait for it."""

    # kavro.exe's calls of the functions it retries and waits with, at most
    # one per this many milliseconds of the wait, on average: a pause or a
    # bounded wait takes 1 to 100 ms, a spin far less. (A spin on calls like
    # these burns wineserver's processor time more than kavro.exe's own.)
    WAITING_CALLS = ("NtWriteFile", "NtWaitForSingleObject")
    MILLISECONDS_PER_CALL = 10
    # The longest pause between two tries of a no-wait write: 100 ms, which
    # load may stretch; never the 256 ms and more that doubling without a
    # cap reaches before the drain.
    LONGEST_RETRY_PAUSE = 0.25

    def run_late(self, case, runs=1):
        """A case whose pipe is drained after a second: every child wrote
        all of its output, waited for the reader, and waited asleep: little
        processor time of its own and few calls. Gives what the pipe
        received and the trace."""
        output, child_errors, trace, trailer = run_parent(case, env=relay_environment())
        self.assertEqual(statuses(trailer), [0] * runs)
        self.assertEqual(child_errors, b"")
        self.assertEqual(trailer.group(2), b"yes", "the writes did not wait for the reader")
        if runs == 1:
            self.assertIsNone(normal_run.normal_output_problem(output, BANNER), output)
        cpu, wall = int(trailer.group(3)), int(trailer.group(4))
        calls = [{function: len(kavro_calls(trace, trailer, function, child))
                  for function in self.WAITING_CALLS} for child in range(runs)]
        print(f"\n  {case}: drained after {wall} ms; kavro.exe used {cpu} ms of processor time; "
              f"calls {calls}", file=sys.stderr)
        self.assertLess(cpu, wall / 2)
        for made in calls:
            self.assertLess(sum(made.values()), wall / self.MILLISECONDS_PER_CALL, made)
        return output, trace, trailer

    def test_overlapped_pipe_drained_late(self):
        self.run_late("overlapped-late")

    def test_two_processes_share_one_overlapped_pipe(self):
        # Each write is whole in the pipe: two banners and two time reports,
        # each report after a banner, no byte twice.
        output, _, _ = self.run_late("shared", runs=2)
        banner = re.escape(BANNER)
        report = re.escape(normal_run.TIME_LABEL) + rb"[^\n]*\n"
        pieces = re.findall(rb"(" + banner + rb")|(" + report + rb")", output)
        self.assertEqual(b"".join(b or r for b, r in pieces), output)
        for _, r in pieces:
            if r:
                duration = r[len(normal_run.TIME_LABEL):-1].decode("ascii", errors="replace")
                self.assertIsNone(normal_run.duration_problem(duration), r)
        order = [b"B" if b else b"R" for b, r in pieces]
        self.assertEqual(sorted(order), [b"B", b"B", b"R", b"R"], output)
        self.assertEqual(order[0], b"B", output)
        self.assertNotEqual(order[:3], [b"B", b"R", b"R"], output)

    def test_a_completion_not_its_own_is_waited_out(self):
        # The parent's write on the shared pipe end completes while
        # kavro.exe's still waits: the end stays signalled, and every wait
        # on it returns at once. kavro.exe pauses between them.
        self.run_late("shared-parent-first")

    def test_no_wait_pipe_drained_late(self):
        # A full no-wait pipe takes 0 bytes: the writes pause, their pauses
        # growing up to 100 ms, instead of spinning; every byte arrives.
        _, trace, trailer = self.run_late("no-wait-late")
        tries = kavro_calls(trace, trailer, "NtWriteFile")
        pauses = [later.time - earlier.returned for earlier, later in zip(tries, tries[1:])]
        self.assertLess(max(pauses), self.LONGEST_RETRY_PAUSE, pauses)

    def test_handle_without_synchronize(self):
        # The wait on the handle fails: the write is cancelled, its
        # completion awaited, and the run ends with the error line. One
        # write to standard output, one to standard error.
        output, child_errors, trace, trailer = run_parent("no-synchronize",
                                                          env=relay_environment())
        self.assertEqual(statuses(trailer), [1])
        self.assertEqual(child_errors, PLAIN_LINE)
        self.assertEqual(output, b"")
        self.assertLess(int(trailer.group(4)), 30_000)
        writes = kavro_calls(trace, trailer, "NtWriteFile")
        print(f"\n  handle without SYNCHRONIZE: {len(writes)} NtWriteFile calls", file=sys.stderr)
        self.assertEqual([call.status for call in writes], [0x103, 0])
        waits = kavro_calls(trace, trailer, "NtWaitForSingleObject")
        self.assertEqual([call.status for call in waits], [0xC0000022])
        cancels = kavro_calls(trace, trailer, "NtCancelIoFileEx")
        self.assertEqual(len(cancels), 1)

    def test_reader_gone(self):
        # Wine's statuses for a pipe without its reader; each is BrokenPipe.
        cases = (("reader-gone", 0xC00000B1), ("server-closed", 0xC00000B1),
                 ("server-disconnected", 0xC00000B0))
        for case, status in cases:
            with self.subTest(case):
                output, child_errors, trace, trailer = run_parent(case, env=relay_environment())
                self.assertEqual(statuses(trailer), [1])
                self.assertEqual(child_errors, PLAIN_LINE)
                self.assertEqual(output, b"")
                writes = kavro_calls(trace, trailer, "NtWriteFile")
                self.assertEqual([call.status for call in writes], [status, 0])

    def test_closed_streams(self):
        # Closed handles as Windows passes them, whatever the Unix
        # descriptors of this test are: the error line where it can go.
        for case, expected in (("closed-output", PLAIN_LINE), ("closed-streams", b"")):
            with self.subTest(case):
                output, child_errors, _, trailer = run_parent(case)
                self.assertEqual(statuses(trailer), [1])
                self.assertEqual(output, b"")
                self.assertEqual(child_errors, expected)


class ErrorLineColour(ColourInAFileCases, unittest.TestCase):
    """Standard error is no console here: plain unless forced, and NO_COLOR
    wins. (A console's own modes and attributes are the console interface's,
    tested with its fake in the unit tests.)"""

    COLOUR_CASES = (({}, PLAIN_LINE), ({"CLICOLOR_FORCE": "1"}, COLOURED_LINE),
                    ({"clicolor_force": ""}, COLOURED_LINE), ({"NO_COLOR": "1"}, PLAIN_LINE),
                    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, PLAIN_LINE),
                    # Names match whole, here too.
                    ({"CLICOLOR": "1", "CLICOLOR_FORCED": "1"}, PLAIN_LINE),
                    ({"CLICOLOR_FORCE": "1", "NO": "1", "NO_COLORS": "1"}, COLOURED_LINE),
                    # Found also behind an entry that takes pages of its own.
                    ({"CLICOLOR_FORCE": "1", "LONG": "é" * 40000}, COLOURED_LINE))

    def test_the_lines_have_their_known_lengths(self):
        self.assertEqual(len(COLOURED_LINE), 44)
        self.assertEqual(len(PLAIN_LINE), 19)

    def test_pipe_is_plain(self):
        # A named pipe without a terminal emulator's name.
        with open("/dev/full", "wb") as full:
            result = run(KAVRO, stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, PLAIN_LINE)

    def test_terminal_emulator_pipe_is_coloured_unless_no_color(self):
        # A pipe named as msys's terminal names it: the console answers that
        # the handle is none of its own, and the name makes it a terminal.
        # A name of 1,000 units is read as far as its first 260, which hold
        # the terminal's name.
        for case in ("msys-terminal", "msys-terminal-long-name"):
            for extra, expected in (({}, COLOURED_LINE), ({"NO_COLOR": "1"}, PLAIN_LINE)):
                with self.subTest(case, variables=sorted(extra)):
                    output, _, _, trailer = run_parent(case, env=wine_environment(**extra))
                    self.assertEqual(statuses(trailer), [1])
                    self.assertEqual(output, expected)


def run_with_pty_stderr(env):
    """kavro.exe with standard output on /dev/full and standard error on a
    pseudo-terminal; gives the exit status and what the terminal received.
    Made again where Wine could not start it."""
    def launch():
        status, received = pseudo_terminal.run_with_stderr_on_terminal([WINE, KAVRO], env,
                                                                         timeout=60)
        return (status, received), received
    return again_after_wine_start_failure(launch)


class ConsoleOnATerminal(unittest.TestCase):
    """Standard error on a terminal: Wine gives the process a console, which
    takes escape sequences once asked (SetConsoleMode) and passes them on.
    Wine's console adds cursor sequences and "\r\n" of its own."""

    def test_escape_sequences_unless_no_color(self):
        status, received = run_with_pty_stderr(wine_environment())
        self.assertEqual(status, 1)
        self.assertIn(COLOURED_LINE.rstrip(b"\n"), received)
        status, received = run_with_pty_stderr(wine_environment(NO_COLOR="1"))
        self.assertEqual(status, 1)
        self.assertIn(PLAIN_LINE.rstrip(b"\n"), received)
        self.assertNotIn(b"\x1b[31m", received)




# The callers of a deep failure, innermost first: functions that save
# callee-saved registers, whose frame pointers point into their frames.
DEEP_CALLERS = [probe_function(name) for name in (
    "innerSavesRegisters(int)", "middleSavesRegisters(int)", "outerSavesRegisters(int)",
    "failDeep(void (*)())")]
# The thread's start outside kavro's image: kernel32's BaseThreadInitThunk,
# then ntdll's RtlUserThreadStart, whose caller is 0.
THREAD_START = [None, None]


class Faults(unittest.TestCase):
    """The probe's failures: the report's first line, a stack trace that
    names every frame up to the thread's start, each frame in the probe with
    its chain of inlined calls and lines as MinGW's binutils give them
    (tests/support/binutils_traces.py), status 3; a stripped copy of the
    probe writes the same report. The deep cases fail below callers whose
    frames only their unwind data describes."""

    CASES = (
        ("access-violation", rb"Segmentation fault at address 0x10",
         [probe_function("writeToLowAddress()")]),
        ("illegal-instruction", rb"Illegal instruction at address 0x([1-9a-f][0-9a-f]*)",
         ["kavro_probe_undefined_instruction"]),
        ("panic", rb"thread [1-9]\d* panic: the probe stops on purpose",
         [probe_function("panicOnPurpose()")]),
        ("deep-access-violation", rb"Segmentation fault at address 0x10",
         [probe_function("writeToLowAddressSavingRegisters()")] + DEEP_CALLERS),
        # A leaf without a frame or unwind data: its return address is on top.
        ("deep-illegal-instruction", rb"Illegal instruction at address 0x([1-9a-f][0-9a-f]*)",
         ["kavro_probe_undefined_instruction"] + DEEP_CALLERS),
        ("deep-panic", rb"thread [1-9]\d* panic: the probe stops on purpose",
         [probe_function("panicOnPurpose()")] + DEEP_CALLERS),
        # The guard's stop, then the function whose guard was overwritten.
        ("stack-smashing", rb"thread [1-9]\d* panic: stack smashing detected",
         ["__stack_chk_fail", "kavro::probes::overrunAStackBuffer()"]),
        # Calls to wild addresses (tests/support/wild_calls.hpp): frame #0 is
        # the target, outside every function, then the function that called,
        # at the call, by the leaf rule of the unwind data.
        ("null-call", rb"Segmentation fault at address 0x(0)",
         [None, probe_function("callThroughNull()")]),
        ("unmapped-call", rb"Segmentation fault at address 0x(dead0000)",
         [None, probe_function("callIntoUnmappedMemory()")]),
        ("data-call", rb"Segmentation fault at address 0x([0-9a-f]+)",
         [None, probe_function("callIntoWritableData()")]),
        ("constant-call", rb"Segmentation fault at address 0x([0-9a-f]+)",
         [None, probe_function("callIntoConstants()")]),
        ("vtable-call", rb"Segmentation fault at address 0x(dead0000)",
         [None, probe_function("callThroughAnOverwrittenVtable()")]),
        # A return to a wild address: the word now on top of the stack is no
        # return address into a function, so the trace ends at frame #0.
        ("wild-return", rb"Segmentation fault at address 0x(dead0000)", [None]),
        ("stack-overflow", rb"Stack overflow \(no address available\)", None),
        # Not a failure: a trace that a function asks for from its stack
        # pointer (the lowest address of its frame) starts where it was
        # called, as one from its frame address does.
        ("trace-from-stack-pointer", rb"trace from the stack pointer of a running function", []),
    )

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.stripped = os.path.join(cls.folder.name, "kavro_fault_probe.exe")
        subprocess.run([STRIP, "-o", cls.stripped, PROBE], check=True, timeout=60)
        cls.image = binutils_traces.Image(PROBE_DEBUG, BINUTILS_PREFIX)

    @classmethod
    def tearDownClass(cls):
        cls.image.close()
        cls.folder.cleanup()

    def test_reports(self):
        for case, first_line, functions in self.CASES:
            with self.subTest(case):
                result = run(PROBE, case)
                head, names = program_cases.check_report(self, result, first_line)
                binutils_traces.check_report(self, self.image, result.stderr,
                                             run(self.stripped, case).stderr)
                # Frame 0 has its line, but in the probe's assembler and
                # outside every function.
                innermost = binutils_traces.calls(result.stderr)[0][0]
                self.assertTrue(innermost[1] or functions and (
                    functions[0] is None or functions[0].startswith("kavro_probe")),
                    result.stderr.decode())
                if functions is None:
                    # A trace stops at its limit, every frame the recursion's.
                    self.assertEqual(len(names), 64)
                    self.assertEqual(set(names), {probe_function("recurseWithoutEnd(int)")
                                                  + " [clone .isra.0]"}, result.stderr.decode())
                    continue
                expected = functions if functions == [None] else (
                    functions + ["processEntry"] + THREAD_START)
                self.assertEqual(names, expected, result.stderr.decode())
                if head.groups():
                    # Frame #0 is the faulting instruction itself.
                    self.assertEqual(int(head.group(1), 16),
                                     binutils_traces.frames(result.stderr)[0][0])

    def test_other_exceptions_are_left_to_the_system(self):
        # An integer division by zero, also below callers that only unwind
        # data describes: no report of KAVRO's; the system's dispatch walks
        # the frames to the thread's start, finds no handler and ends the
        # process with the exception's code. (Wine would start its debugger
        # for a dump, which takes seconds: it is left out.)
        without_debugger = WINE_ENVIRONMENT["WINEDLLOVERRIDES"] + ";winedbg.exe=d"
        unhandled = re.compile(rb"wine: Unhandled division by zero at address ([0-9A-F]{16}) "
                               rb"\(thread [0-9a-f]{4}\), starting debugger\.\.\.\n")
        places = []
        for case in ("divide-by-zero", "deep-divide-by-zero"):
            with self.subTest(case):
                result = run(PROBE, case, env=wine_environment(WINEDLLOVERRIDES=without_debugger))
                self.assertEqual(result.returncode, 0xC0000094 & 0xFF, result.stderr)
                self.assertEqual(result.stdout, b"")
                line = unhandled.fullmatch(result.stderr)
                self.assertTrue(line, result.stderr)
                places.append(line.group(1))
        self.assertEqual(len(set(places)), 1, places)  # the one division, however deep


class StackMapping(unittest.TestCase):
    def test_every_address_of_the_stack_finds_the_committed_stack(self):
        # From a frame, the stack's ends, the guard page and the reserved
        # pages below: always the stack as the TEB gives it (StackLimit to
        # StackBase), which bounds the walks of the stack traces.
        result = run(PROBE, "stack-mapping")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^stack 0x[0-9a-f]+-0x[0-9a-f]+$")
        stack = lines[0].split()[1]
        self.assertEqual(lines[1:], [f"mapping {stack}"] * 5)


class LineTableLookups(binutils_traces.TableLookups, unittest.TestCase):
    """kavro.exe's own table, read by the native build's lookup tool."""

    def table_under_test(self):
        return KAVRO, KAVRO_DEBUG, ".kvlines", BINUTILS_PREFIX, LOOKUP


class BinaryShape(unittest.TestCase):
    """kavro.exe: no C runtime, kernel32 only for the console, symbols kept,
    no test hook."""

    def test_imports_and_symbols(self):
        if not shutil.which(OBJDUMP):
            self.skipTest(f"{OBJDUMP} is not installed")
        headers = subprocess.run([OBJDUMP, "-p", KAVRO], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        libraries = re.findall(r"DLL Name: (\S+)", headers)
        self.assertEqual(sorted(name.lower() for name in libraries), ["kernel32.dll", "ntdll.dll"])
        kernel32 = headers.split("DLL Name: KERNEL32.dll")[1].split("DLL Name:")[0]
        # Rows of "vma hint name" under the library's name.
        self.assertEqual(sorted(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", kernel32, re.M)),
                         ["GetConsoleMode", "GetConsoleScreenBufferInfo", "SetConsoleMode",
                          "SetConsoleTextAttribute"])
        symbols = subprocess.run([OBJDUMP, "-t", KAVRO], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        self.assertIn("processEntry", symbols)
        self.assertIn("kavro_load_bias_anchor", symbols)
        with open(KAVRO, "rb") as f:
            image = f.read()
        for hook in (b"access-violation", "access-violation".encode("utf-16-le"),
                     b"panicOnPurpose"):
            self.assertNotIn(hook, image)


def cross_build(build):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/mingw-w64.cmake"],
                       check=True, stdout=subprocess.DEVNULL, timeout=BUILD_TIME_LIMIT)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL,
                   timeout=BUILD_TIME_LIMIT)


def create_prefix(timings, status):
    start = time.monotonic()
    result = subprocess.run([WINE, "wineboot", "--init"], env=WINE_ENVIRONMENT,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    status.append(result.returncode)
    timings.append(("Wine prefix creation, beside the cross build", time.monotonic() - start))


def main():
    global KAVRO, KAVRO_DEBUG, PROBE, PROBE_DEBUG, PARENT, WINE, WINESERVER, WINE_ENVIRONMENT
    global BANNER, LOOKUP
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-windows"),
                        help="the cross build's folder, built here when out of date")
    parser.add_argument("--wineprefix", help="default: BUILD/wineprefix")
    parser.add_argument("--lookup", help="the native build's tests/line_lookup, which reads "
                                         "kavro.exe's line table for the lookup test")
    options, rest = parser.parse_known_args()
    LOOKUP = options.lookup and os.path.abspath(options.lookup)
    build = os.path.abspath(options.build)
    prefix = os.path.abspath(options.wineprefix or os.path.join(build, "wineprefix"))

    WINE = find_wine()
    wineserver = WINESERVER = find_wineserver()
    missing = [name for name, found in ((CROSS_COMPILER, shutil.which(CROSS_COMPILER)),
                                        (ADDR2LINE, shutil.which(ADDR2LINE)),
                                        (STRIP, shutil.which(STRIP)),
                                        ("wine64", WINE), ("wineserver", wineserver),
                                        ("cmake", shutil.which("cmake")),
                                        ("ninja", shutil.which("ninja"))) if not found]
    if missing:
        print(f"Windows tests skipped: they need {', '.join(missing)}; "
              f"install with: apt-get install {PACKAGES}")
        return SKIPPED

    KAVRO = os.path.join(build, "kavro.exe")
    KAVRO_DEBUG = os.path.join(build, "kavro.debug.exe")
    PROBE = os.path.join(build, "tests", "nt", "kavro_fault_probe.exe")
    PROBE_DEBUG = os.path.join(build, "tests", "nt", "kavro_fault_probe.debug.exe")
    PARENT = os.path.join(build, "tests", "nt", "kavro_pipe_parent.exe")
    # No display, no debug channels but the errors of "virtual" (which tell
    # Wine's failure to start a process, WINE_START_FAILURE), no Mono or
    # Gecko installers.
    WINE_ENVIRONMENT = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
                        "HOME": os.environ.get("HOME", "/"), "WINEPREFIX": prefix,
                        "WINEDEBUG": "-all,err+virtual", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    if "USER" in os.environ:
        WINE_ENVIRONMENT["USER"] = os.environ["USER"]

    timings = []
    server = [wineserver]
    os.makedirs(prefix, exist_ok=True)
    passed = False
    try:
        # One server for the prefix's creation and every test, started
        # first: each run then takes a fraction of a second, and nothing
        # waits for a server to wind down. One left from an earlier run of
        # this prefix goes first.
        subprocess.run(server + ["-k"], env=WINE_ENVIRONMENT, stderr=subprocess.DEVNULL,
                       timeout=60)
        subprocess.run(server + ["-w"], env=WINE_ENVIRONMENT, timeout=60)
        subprocess.run(server + ["-p"], env=WINE_ENVIRONMENT, check=True, timeout=60)
        # A new prefix announces itself on standard error: it is made before
        # any test compares standard error, while the cross build runs.
        # (The server writes system.reg when it stops: a prefix without it
        # was never completed.)
        prefix_creation = None
        created = []
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            prefix_creation = threading.Thread(target=create_prefix, args=(timings, created))
            prefix_creation.start()
        start = time.monotonic()
        cross_build(build)
        timings.append(("cross build", time.monotonic() - start))
        if prefix_creation:
            prefix_creation.join()
            if created != [0]:
                raise RuntimeError(f"wineboot --init failed in {prefix}: {created}")
        # The first program under a server starts Wine's services, which keep
        # the standard handles they inherit open: a test's pipe would not
        # see its end. Start them here, with none of a test's handles.
        start = time.monotonic()
        subprocess.run([WINE, KAVRO], env=WINE_ENVIRONMENT, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        timings.append(("first run", time.monotonic() - start))
        BANNER = expected_banner()
        start = time.monotonic()
        program_cases.use(lambda env, stdout, stderr: run(KAVRO, env=env, stdout=stdout,
                                                          stderr=stderr),
                          wine_environment, BANNER)
        program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
        timings.append(("tests", time.monotonic() - start))
        passed = program.result.wasSuccessful()
    finally:
        start = time.monotonic()
        subprocess.run(server + ["-k"], env=WINE_ENVIRONMENT, timeout=60)
        timings.append(("server stop", time.monotonic() - start))
    print("Wine steps: " + ", ".join(f"{name} {seconds:.1f} s" for name, seconds in timings))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
