"""End-to-end tests of the Linux arm64 program, run under qemu-aarch64
(user-mode emulation): kavro as its users meet it, and kavro_fault_probe
for the reports of the four processor faults and of a panic.

Cross-builds both with Debian's aarch64 cross compiler first (an
incremental build when the folder exists). The cases need no ptrace of the
target: qemu runs it as a part of its own process.

Run: python3 tests/arm64/test_arm64.py [--build build-arm64]
Exits with 77 (what ctest counts as skipped) when the cross compiler or
qemu-aarch64 is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The output checks that the other end-to-end tests use too.
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import normal_run  # noqa: E402
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import binutils_traces  # noqa: E402
import late_reader  # noqa: E402
import pseudo_terminal  # noqa: E402
import program_cases  # noqa: E402
from program_cases import (COLOURED_LINE, PLAIN_LINE, BrokenPipeCase,  # noqa: E402
                           ColourInAFileCases, StandardOutputCases)
import arm64_cases  # noqa: E402

CROSS_COMPILER = "aarch64-linux-gnu-g++"
QEMU = "qemu-aarch64"
READELF = arm64_cases.BINUTILS_PREFIX + "readelf"
STRIP = arm64_cases.BINUTILS_PREFIX + "strip"
PACKAGES = "g++-aarch64-linux-gnu qemu-user"
SKIPPED = 77
BUILD_TIME_LIMIT = 600  # seconds, for the cross build from scratch

# Set up by main().
BANNER = None
KAVRO = None
PROBE = None
LOOKUP = None



def expected_banner():
    """The banner names the cross compiler's version as the compiler reports it."""
    version = subprocess.run([CROSS_COMPILER, "-dumpfullversion"], capture_output=True,
                             text=True, check=True, timeout=60).stdout.strip()
    return normal_run.banner("GCC", version)


def environment(**extra):
    """A small environment without the colour variables of the caller."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    env.update(extra)
    return env


def run(program, *args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs):
    return subprocess.run([QEMU, program, *args], env=env or environment(), stdout=stdout,
                          stderr=stderr, timeout=60, **kwargs)


class StandardOutput(StandardOutputCases, unittest.TestCase):
    ENVIRONMENTS = {
        "large": program_cases.LARGE_ENVIRONMENT,
        "a table and a text of a page each": program_cases.table_and_text_of_a_page(150),
        "one long value": {"LONG": "x" * 100_000},
        "non-ASCII": {"ÜNÏCÖDE_名前": "wert 😀 é"},
    }


class FailedWrites(BrokenPipeCase, unittest.TestCase):
    """One plain line on standard error, status 1."""

    def test_write_failures(self):
        cases = (("disk full", '"$QEMU" "$KAVRO" >/dev/full'),
                 ("closed standard output", '"$QEMU" "$KAVRO" >&-'))
        for name, command in cases:
            with self.subTest(name):
                result = subprocess.run(["sh", "-c", command], capture_output=True, timeout=60,
                                        env=environment(QEMU=QEMU, KAVRO=KAVRO))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, PLAIN_LINE)


class ErrorLineColour(ColourInAFileCases, unittest.TestCase):
    def test_terminal_is_coloured_unless_no_color(self):
        for extra, expected in (({}, COLOURED_LINE), ({"NO_COLOR": "1"}, PLAIN_LINE)):
            with self.subTest(sorted(extra)):
                status, received = pseudo_terminal.run_with_stderr_on_terminal(
                    [QEMU, KAVRO], environment(**extra), timeout=60)
                self.assertEqual(status, 1)
                self.assertEqual(received, expected)


class SystemCalls(unittest.TestCase):
    def test_a_run_makes_the_calls_of_the_x86_64_program(self):
        # qemu's own log of the guest's calls: the same calls in the same
        # order as on x86-64, and exactly two writes to standard output.
        result = subprocess.run([QEMU, "-strace", KAVRO], env=environment(),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = re.findall(rb"^\d+ (\w+)\((\d*)", result.stderr, re.M)
        names = [name.decode() for name, _ in calls]
        self.assertEqual(names, list(arm64_cases.RUN_CALLS), result.stderr.decode())
        self.assertEqual([fd for name, fd in calls if name == b"write"], [b"1", b"1"])

    def test_a_full_non_blocking_pipe_is_waited_for_with_ppoll(self):
        # The generic table has no poll: the wait for room is a ppoll without
        # a time limit, asleep, and every byte still arrives.
        hold = 0.5
        result = late_reader.run_drained_late([QEMU, "-strace", KAVRO], environment(), hold)
        late_reader.check_waited_idle(self, result, hold)
        self.assertEqual(result.status, 0, result.stderr[-2000:])
        self.assertEqual(result.received[:len(result.filler)], result.filler)
        output = result.received[len(result.filler):]
        self.assertIsNone(normal_run.normal_output_problem(output, BANNER), output)
        self.assertRegex(result.stderr, rb"\n\d+ write\(1,0x[0-9a-f]+,28\) = -1 errno=11 [^\n]*"
                                        rb"\n\d+ ppoll\(\d+,1,0,0,8,0\) = 1"
                                        rb"\n\d+ write\(1,0x[0-9a-f]+,28\) = 28\n")


class Faults(unittest.TestCase):
    """The probe's failures: the report's first line, a stack trace from the
    frame records that names every frame up to _start, each frame's chain of
    inlined calls and lines as the cross build's binutils give them
    (tests/support/binutils_traces.py), status 3; a stripped copy of the
    probe writes the same report."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which(STRIP):
            raise unittest.SkipTest(f"{STRIP} is not installed")
        cls.folder = tempfile.TemporaryDirectory()
        cls.stripped = os.path.join(cls.folder.name, "kavro_fault_probe")
        subprocess.run([STRIP, "-o", cls.stripped, PROBE], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_reports(self):
        for case, first_line, function in arm64_cases.PROBE_REPORTS:
            with self.subTest(case):
                arm64_cases.check_probe_report(self, run(PROBE, case), first_line, function,
                                               PROBE, stripped=run(self.stripped, case))


class LineTableLookups(binutils_traces.TableLookups, unittest.TestCase):
    """kavro's own table, read by the native build's lookup tool."""

    def table_under_test(self):
        return KAVRO, KAVRO + ".debug", ".kavro_lines", arm64_cases.BINUTILS_PREFIX, LOOKUP


class LargePages(unittest.TestCase):
    """Under qemu-user told a page size of 64 KiB (-p), as a kernel with
    such pages would tell it (Debian ships none for arm64): a normal run
    whose guard is one such page below the fault handler's stack, and a
    fault reported on that stack. The host's kernel stays behind it, so
    this checks the program's side only; no stack overflow either, since
    qemu's /proc/self/maps then leaves out the guest's stack."""

    def test_guard_and_stack_follow_the_page_size(self):
        page = 65536
        qemu = [QEMU, "-p", str(page)]
        result = subprocess.run([*qemu, "-strace", KAVRO], env=environment(), capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(normal_run.normal_output_problem(result.stdout, BANNER))
        self.assertRegex(result.stderr, rb"\n\d+ mmap\(NULL,%d,[^\n]*\) = (0x[0-9a-f]+)\n"
                         rb"\d+ mprotect\(\1,%d,PROT_NONE\) = 0\n" % (page + 131072, page))
        fault = subprocess.run([*qemu, PROBE, "segmentation-fault"], env=environment(),
                               capture_output=True, timeout=60)
        arm64_cases.check_probe_report(self, fault, *arm64_cases.PROBE_REPORTS[0][1:], PROBE)


class BinaryShape(unittest.TestCase):
    def test_static_aarch64_without_an_interpreter_and_with_symbols(self):
        if not shutil.which(READELF):
            self.skipTest(f"{READELF} is not installed")
        headers = subprocess.run([READELF, "-hlSW", KAVRO], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        self.assertRegex(headers, r"Machine:\s+AArch64")
        self.assertRegex(headers, r"Type:\s+EXEC")
        self.assertNotIn("INTERP", headers)
        self.assertNotIn(".dynamic", headers)
        self.assertIn(".symtab", headers)
        # The failure reports in an executable segment of their own.
        executable = [line for line in headers.splitlines()
                      if line.split()[:1] == ["LOAD"] and " R E " in line]
        self.assertEqual(len(executable), 2, headers)
        with open(KAVRO, "rb") as f:
            image = f.read()
        for hook in (b"segmentation-fault", b"panicOnPurpose"):
            self.assertNotIn(hook, image)


def cross_build(build):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/aarch64-linux-gnu.cmake"],
                       check=True, stdout=subprocess.DEVNULL, timeout=BUILD_TIME_LIMIT)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL,
                   timeout=BUILD_TIME_LIMIT)


def main():
    global BANNER, KAVRO, PROBE, LOOKUP
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-arm64"),
                        help="the cross build's folder, built here when out of date")
    parser.add_argument("--lookup", help="the native build's tests/line_lookup, which reads "
                                         "kavro's line table for the lookup test")
    options, rest = parser.parse_known_args()
    LOOKUP = options.lookup and os.path.abspath(options.lookup)
    build = os.path.abspath(options.build)

    missing = [name for name in (CROSS_COMPILER, QEMU, "cmake", "ninja") if not shutil.which(name)]
    if missing:
        print(f"arm64 tests skipped: they need {', '.join(missing)}; "
              f"install with: apt-get install {PACKAGES}")
        return SKIPPED

    cross_build(build)
    BANNER = expected_banner()
    KAVRO = os.path.join(build, "kavro")
    PROBE = os.path.join(build, "tests", "arm64", "kavro_fault_probe")
    program_cases.use(lambda env, stdout, stderr: run(KAVRO, env=env, stdout=stdout,
                                                      stderr=stderr), environment, BANNER)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
