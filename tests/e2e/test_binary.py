"""End-to-end tests of the built kavro binary, as its users meet it.

Run: python3 tests/e2e/test_binary.py --binary build/kavro --toolchain GCC:12.2.0
"""

import argparse
import os
import platform
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import normal_run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import program_cases  # noqa: E402
import late_reader  # noqa: E402
import pseudo_terminal  # noqa: E402

BINARY = None
BANNER = None  # the first line, from the toolchain the build names
EXIT_SNAPSHOT = None  # prints a program's /proc/PID/smaps as it exits
HARDENING_CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts", "check-hardening.py")

PLAIN_LINE = normal_run.WRITE_FAILED_LINE
COLOURED_LINE = b"\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mWriteFailed\n"


def base_environment(**extra):
    """A small environment without the colour variables of the caller."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    env.update(extra)
    return env


def run(args=(), env=None, **kwargs):
    return subprocess.run([BINARY, *args], env=env if env is not None else base_environment(),
                          capture_output=True, timeout=30, **kwargs)


def tool(*command):
    """A binutils tool's standard output."""
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=60).stdout


def assert_normal_output(test, data, runs=1):
    problem = normal_run.normal_output_problem(data, BANNER, runs)
    test.assertIsNone(problem, data)


class StandardOutput(program_cases.StandardOutputCases, unittest.TestCase):
    # The pipe, file and appended-file cases are the shared ones.
    ENVIRONMENTS = {
        "a table and a text of a page each": program_cases.table_and_text_of_a_page(150),
    }

    def test_arguments_are_ignored(self):
        for args in ([], ["--help"], ["-v", "x" * 10000], [""], ["a b", "\n", "--", "-"] * 50):
            with self.subTest(args=args[:3]):
                result = run(args)
                self.assert_success(result, result.stdout)

    def test_huge_environment_is_a_normal_run(self):
        env = base_environment(**{f"VARIABLE_{i}": "v" * (i % 50) for i in range(20000)})
        result = run(env=env)
        self.assert_success(result, result.stdout)

    def test_odd_environment_entries(self):
        # An entry without "=", an empty name, a leading "=".
        # os.execve wants a mapping, so call the C library's execve directly.
        code = ("import ctypes,sys; libc=ctypes.CDLL(None, use_errno=True); "
                "A=ctypes.c_char_p*5; p=sys.argv[1].encode(); "
                "libc.execve(p, (ctypes.c_char_p*2)(p, None), "
                "A(b'NOEQUALS', b'=C:=C:\\\\', b'=', b'A=1', None)); sys.exit(99)")
        result = subprocess.run([sys.executable, "-c", code, BINARY], capture_output=True, timeout=30)
        self.assert_success(result, result.stdout)

    def test_full_non_blocking_pipe_is_waited_for(self):
        # Waited for with poll, asleep: every byte arrives once the reader
        # drains the pipe.
        hold = 0.5
        result = late_reader.run_drained_late([BINARY], base_environment(), hold)
        late_reader.check_waited_idle(self, result, hold)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.received[:len(result.filler)], result.filler)
        assert_normal_output(self, result.received[len(result.filler):])


class FailedWrites(unittest.TestCase):
    def assert_write_failed(self, result):
        self.assertEqual(result.returncode, 1, "expected exit 1, not a signal death")
        self.assertEqual(result.stderr, PLAIN_LINE)

    def test_dev_full(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BINARY], stdout=full, stderr=subprocess.PIPE,
                                    env=base_environment(), timeout=30)
        self.assert_write_failed(result)

    def test_closed_standard_output(self):
        result = subprocess.run([BINARY], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=base_environment(), timeout=30,
                                preexec_fn=lambda: os.close(1))
        self.assert_write_failed(result)

    def test_broken_pipe(self):
        for disposition in (signal.SIG_DFL, signal.SIG_IGN):
            with self.subTest(sigpipe=disposition):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = subprocess.run(
                    [BINARY], stdout=write_end, stderr=subprocess.PIPE, env=base_environment(),
                    timeout=30, preexec_fn=lambda d=disposition: signal.signal(signal.SIGPIPE, d))
                os.close(write_end)
                self.assert_write_failed(result)

    def test_file_size_limit(self):
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        with tempfile.TemporaryFile() as out:
            result = subprocess.run([BINARY], stdout=out, stderr=subprocess.PIPE,
                                    env=base_environment(), timeout=30, preexec_fn=limit)
        self.assert_write_failed(result)


def run_with_pty_stderr(env):
    """Runs kavro with standard output on /dev/full and standard error on a
    pseudo-terminal; gives the exit status and what the terminal received."""
    return pseudo_terminal.run_with_stderr_on_terminal([BINARY], env, timeout=30)


class ErrorLineColour(unittest.TestCase):
    def test_terminal_gets_escape_sequences(self):
        status, received = run_with_pty_stderr(base_environment())
        self.assertEqual(status, 1)
        self.assertEqual(received, COLOURED_LINE)
        self.assertEqual(len(received), 44)

    def test_no_color_wins_on_a_terminal(self):
        for name, value in (("NO_COLOR", "1"), ("no_color", "1"), ("NO_COLOR", ""),
                            ("No_Color", "0")):
            with self.subTest(name=name, value=value):
                env = base_environment(**{name: value, "CLICOLOR_FORCE": "1"})
                status, received = run_with_pty_stderr(env)
                self.assertEqual(status, 1)
                self.assertEqual(received, PLAIN_LINE)

    def test_file_is_plain_unless_forced(self):
        cases = (({}, PLAIN_LINE), ({"CLICOLOR_FORCE": "1"}, COLOURED_LINE),
                 ({"clicolor_force": ""}, COLOURED_LINE),
                 ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, PLAIN_LINE),
                 # Names match whole: neither one that the flag's name begins
                 # with, nor one that begins with the flag's name.
                 ({"CLICOLOR": "1"}, PLAIN_LINE), ({"CLICOLOR_FORCED": "1"}, PLAIN_LINE),
                 ({"CLICOLOR_FORCE": "1", "NO": "1"}, COLOURED_LINE),
                 ({"CLICOLOR_FORCE": "1", "NO_COLO": "1"}, COLOURED_LINE),
                 ({"CLICOLOR_FORCE": "1", "NO_COLORS": "1"}, COLOURED_LINE))
        for extra, expected in cases:
            with self.subTest(extra=extra):
                with open("/dev/full", "wb") as full, tempfile.TemporaryFile() as err:
                    result = subprocess.run([BINARY], stdout=full, stderr=err,
                                            env=base_environment(**extra), timeout=30)
                    err.seek(0)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(err.read(), expected)

    def test_closed_standard_error_still_exits_one(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BINARY], stdout=full, stderr=subprocess.DEVNULL,
                                    env=base_environment(), timeout=30,
                                    preexec_fn=lambda: os.close(2))
        self.assertEqual(result.returncode, 1)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class SystemCalls(unittest.TestCase):
    def test_two_writes_to_standard_output_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "trace")
            result = subprocess.run(["strace", "-f", "-qq", "-o", trace, BINARY],
                                    capture_output=True, env=base_environment(), timeout=60)
            self.assertEqual(result.returncode, 0)
            with open(trace) as f:
                calls = [line.split("(", 1)[0].split()[-1] for line in f if "(" in line]
        writes = [c for c in calls if c == "write"]
        self.assertEqual(len(writes), 2, calls)
        for forbidden in ("clone", "clone3", "fork", "vfork", "open", "openat"):
            self.assertNotIn(forbidden, calls)
        self.assertLessEqual(len(calls), 14, calls)


@unittest.skipUnless(shutil.which("gdb"), "gdb is not installed")
class StackGuard(unittest.TestCase):
    def guard_of_a_run(self):
        """The stack protector's guard as a run has it once its own work
        began (gdb's answer, "$1 = 0x...")."""
        answer = subprocess.run(
            ["gdb", "-nx", "-batch", "-ex", "break kavro::runSequence", "-ex", "run",
             "-ex", "print/x (unsigned long) __stack_chk_guard", BINARY],
            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        values = re.findall(r"^\$1 = (0x[0-9a-f]+)$", answer.stdout, re.M)
        self.assertEqual(len(values), 1, answer.stdout + answer.stderr)
        return int(values[0], 16)

    def test_each_run_has_a_random_guard_with_its_first_byte_zero(self):
        # Set by the start from the kernel's random bytes: not left at 0, not
        # the same in two runs; its lowest byte (the first in memory) zero.
        guards = [self.guard_of_a_run() for _ in range(2)]
        self.assertNotEqual(guards[0], guards[1])
        for guard in guards:
            self.assertNotEqual(guard, 0)
            self.assertEqual(guard & 0xFF, 0)


@unittest.skipUnless(shutil.which("readelf"), "readelf is not installed")
class BinaryShape(unittest.TestCase):
    def test_static_pie_without_an_interpreter_and_with_symbols(self):
        headers = tool("readelf", "-hlSW", BINARY)
        self.assertRegex(headers, r"Type:\s+DYN ")
        self.assertNotIn("INTERP", headers)
        self.assertRegex(headers, r"\n  DYNAMIC ")
        self.assertIn(".symtab", headers)
        symbols = tool("readelf", "-sW", BINARY)
        self.assertIn("processEntry", symbols)
        self.assertNotIn("printf", symbols)

    def test_hardened(self):
        # No data in an executable segment, none writable and executable,
        # the stack protector in (scripts/check-hardening.py).
        checked = subprocess.run([sys.executable, HARDENING_CHECK, "--symbols", BINARY],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_the_code_of_a_run_takes_few_pages(self):
        # Each page of code that a run first touches costs it about as much
        # as a page fault. What stays beside the reports and the cold paths
        # is the code that a run executes (the test below shows that it
        # executes nothing else), and it fits two pages as GCC builds it;
        # clang's code is about a page longer (9 KiB), and builds only to
        # show that the program does not depend on one compiler.
        most_pages = 3 if BANNER.startswith(b"CLANG:") else 2
        headers = tool("readelf", "-lW", BINARY)
        executable = []
        for line in headers.splitlines():
            fields = line.split()
            if fields and fields[0] == "LOAD" and "E" in "".join(fields[6:-1]):
                executable.append((int(fields[2], 16), int(fields[5], 16)))
        address, size = executable[0]
        pages = (address + size - 1) // 4096 - address // 4096 + 1
        self.assertLessEqual(pages, most_pages, headers)

    def failure_report_layout(self):
        """The executable segments (the run's code, the reports'), the line
        table's segment and the symbols' addresses, as linked."""
        headers = tool("readelf", "-lW", BINARY)
        loads = []
        for line in headers.splitlines():
            fields = line.split()
            if fields and fields[0] == "LOAD":
                address, file_size, memory_size = (int(fields[i], 16) for i in (2, 4, 5))
                loads.append((address, file_size, memory_size, "".join(fields[6:-1])))
        executable = [load for load in loads if "E" in load[3]]
        self.assertEqual(len(executable), 2, headers)
        symbols = tool("nm", BINARY)
        address_of = {fields[2]: int(fields[0], 16) for fields in
                      (line.split() for line in symbols.splitlines()) if len(fields) == 3}
        return headers, loads, executable[0], executable[1], loads[-1], address_of

    def assert_reports_untouched(self, smaps):
        """The run whose memory map at exit is `smaps` touched neither the
        reports' code nor the line table, and ran code of its own."""
        _, _, run_code, report_code, line_table, _ = self.failure_report_layout()
        resident = {}  # start address of each mapping -> its Rss in kB
        start = None
        bias = None  # where the run placed the image: its first mapping of the file
        for line in smaps.splitlines():
            fields = line.split()
            if fields and "-" in fields[0] and not fields[0].endswith(":"):
                start = int(fields[0].split("-")[0], 16)
                if bias is None and fields[-1] == os.path.realpath(BINARY) and int(fields[2], 16) == 0:
                    bias = start
            elif fields and fields[0] == "Rss:":
                resident[start] = int(fields[1])
        self.assertIsNotNone(bias, smaps)
        for name, segment in (("the report code", report_code), ("the line table", line_table)):
            page = (segment[0] + bias) & ~0xFFF
            self.assertIn(page, resident, smaps)
            self.assertEqual(resident[page], 0, f"a successful run touched {name}")
        self.assertGreater(resident[(run_code[0] + bias) & ~0xFFF], 0)

    def test_a_run_never_touches_the_failure_reports(self):
        # The layout that keeps a run's page faults few: the report code in
        # an executable segment of its own, at least 64 KiB from the entry
        # code, which a successful run leaves unmapped, and a writable
        # segment made of file bytes alone. The reports' constants and line
        # table come last, in a read-only segment that a run leaves unmapped
        # too.
        if EXIT_SNAPSHOT is None:
            self.skipTest("no --exit-snapshot helper given")
        headers, loads, run_code, report_code, line_table, address_of = self.failure_report_layout()
        writable = [load for load in loads if "W" in load[3]]
        self.assertEqual(len(writable), 1, headers)
        self.assertEqual(line_table[3], "R", headers)
        self.assertGreater(line_table[0], writable[0][0], headers)
        self.assertEqual(writable[0][1], writable[0][2], "zero-filled part in the writable segment")
        entry = address_of["processEntry"]
        trace_writer = next(a for name, a in address_of.items()
                            if name.startswith("_ZN5kavro15writeStackTrace"))
        self.assertTrue(run_code[0] <= entry < run_code[0] + run_code[2])
        self.assertTrue(report_code[0] <= trace_writer < report_code[0] + report_code[2])
        self.assertGreaterEqual(report_code[0] - (entry & ~0xFFFF), 0x10000)
        self.assertTrue(line_table[0] <= address_of["kavro_line_table_start"]
                        < address_of["kavro_line_table_end"] <= line_table[0] + line_table[2],
                        headers)

        snapshot = subprocess.run([EXIT_SNAPSHOT, BINARY], capture_output=True, text=True,
                                  env=base_environment(), timeout=60)
        self.assertEqual(snapshot.returncode, 0, snapshot.stderr)
        self.assert_reports_untouched(snapshot.stdout)

    @unittest.skipUnless(shutil.which("gdb") and platform.machine() == "x86_64",
                         "needs gdb on x86-64")
    def test_no_elapsed_time_takes_a_run_into_the_failure_reports(self):
        # The time report's every shape, a run's own and longer ones: the
        # paths of the duration text (a fraction with and without its
        # leading zeros, whole units, a clock that went back) are code of
        # the run's, which the two pages above hold, never the cold code
        # beside the reports. gdb moves the second clock reading
        # (elapsed_time_gdb.py).
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "elapsed_time_gdb.py")
        cases = [
            (812, "812ns"), (1_045, "1.045us"), (2_310, "2.31us"), (51_200, "51.2us"),
            (1_234_000, "1.234ms"), (2_500_000_000, "2.5s"), (61_000_000_000, "1m1s"),
            (31_536_000_000_000_000 + 694_861_001_000_000, "1y1w1d1h1m1.001s"), (-5_000, "-5us"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            output = os.path.join(scratch, "output")
            smaps = os.path.join(scratch, "smaps")
            for elapsed, text in cases:
                with self.subTest(text):
                    environment = dict(base_environment(), KAVRO_ELAPSED_NS=str(elapsed),
                                       KAVRO_OUTPUT=output, KAVRO_SMAPS=smaps)
                    run = subprocess.run(["gdb", "-nx", "-batch", "-x", script, BINARY],
                                         capture_output=True, text=True, env=environment,
                                         timeout=60)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    with open(output, "rb") as written:
                        self.assertEqual(written.read(),
                                         BANNER + b"\nTOTAL EXECUTION TIME: " + text.encode() + b"\n")
                    with open(smaps) as memory_map:
                        self.assert_reports_untouched(memory_map.read())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--exit-snapshot")
    parser.add_argument("--toolchain", required=True,
                        help="LABEL:VERSION of the compiler that built the binary, e.g. GCC:12.2.0")
    options, rest = parser.parse_known_args()
    BINARY = os.path.abspath(options.binary)
    BANNER = normal_run.banner(*options.toolchain.split(":", 1))
    if options.exit_snapshot:
        EXIT_SNAPSHOT = os.path.abspath(options.exit_snapshot)
    program_cases.use(lambda env, stdout, stderr: subprocess.run(
        [BINARY], env=env if env is not None else base_environment(), stdout=stdout,
        stderr=stderr, timeout=30), base_environment, BANNER)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
