"""End-to-end tests of a Linux program of another processor (arm64,
riscv64), run under qemu-user: kavro as its users meet it, and
kavro_fault_probe (tests/cross/fault_probe.cpp) for the reports of the four
processor faults and of a panic. tests/arm64/test_arm64.py and
tests/riscv64/test_riscv64.py run these for their processor (main()); the
processor's own cases beside them.

Cross-builds both with the processor's Debian cross compiler first (an
incremental build when the folder exists). The cases need no ptrace of the
target: qemu runs it as a part of its own process.

Exits with 77 (what ctest counts as skipped) when the cross compiler or
qemu is not installed.
"""

import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import normal_run
import binutils_traces
import cross_cases
import late_reader
import pseudo_terminal
import program_cases
from program_cases import (COLOURED_LINE, PLAIN_LINE, BrokenPipeCase, ColourInAFileCases,
                           StandardOutputCases)

# What a processor's test module takes with `import *`: the test cases, and
# the cross build, environment and banner that its full-system test uses.
__all__ = ["StandardOutput", "FailedWrites", "ErrorLineColour", "SystemCalls", "Faults",
           "MisalignedAccesses", "LineTableLookups", "BinaryShape", "cross_build", "environment",
           "expected_banner"]

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
BUILD_TIME_LIMIT = 600  # seconds, for the cross build from scratch


@dataclasses.dataclass(frozen=True)
class Target:
    """A processor whose Linux program these tests run under qemu-user."""
    name: str  # Debian's name, which names its tests: "arm64"
    triplet: str  # of its cross tools and toolchain file: "aarch64-linux-gnu"
    qemu: str  # "qemu-aarch64"
    machine: str  # readelf's name of the processor: "AArch64"
    segment_alignment: int  # of the program's segments: its largest page
    cases: object  # its <name>_cases module (a tests/support/cross_cases binding)

    @property
    def cross_compiler(self):
        return self.triplet + "-g++"

    @property
    def binutils_prefix(self):
        return self.triplet + "-"

    @property
    def packages(self):
        return f"g++-{self.triplet} qemu-user"


# Set up by main().
TARGET = None
BANNER = None
KAVRO = None
PROBE = None
LOOKUP = None


def expected_banner():
    """The banner names the cross compiler's version as the compiler reports it."""
    version = subprocess.run([TARGET.cross_compiler, "-dumpfullversion"], capture_output=True,
                             text=True, check=True, timeout=60).stdout.strip()
    return normal_run.banner("GCC", version)


def environment(**extra):
    """A small environment without the colour variables of the caller."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    env.update(extra)
    return env


def run(program, *args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs):
    return subprocess.run([TARGET.qemu, program, *args], env=env or environment(), stdout=stdout,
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
                                        env=environment(QEMU=TARGET.qemu, KAVRO=KAVRO))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, PLAIN_LINE)


class ErrorLineColour(ColourInAFileCases, unittest.TestCase):
    def test_terminal_is_coloured_unless_no_color(self):
        for extra, expected in (({}, COLOURED_LINE), ({"NO_COLOR": "1"}, PLAIN_LINE)):
            with self.subTest(sorted(extra)):
                status, received = pseudo_terminal.run_with_stderr_on_terminal(
                    [TARGET.qemu, KAVRO], environment(**extra), timeout=60)
                self.assertEqual(status, 1)
                self.assertEqual(received, expected)


    def test_a_name_that_only_begins_with_no_color_is_another(self):
        # NO_COLOR, then a byte 0x80 (the last byte of "😀" in UTF-8, whose
        # low seven bits are 0) before the "=": the 16-byte scans must take
        # that byte neither for the name's end nor for the text's.
        with open("/dev/full", "wb") as full, tempfile.TemporaryFile() as err:
            result = run(KAVRO, env=environment(CLICOLOR_FORCE="1", **{"NO_COLOR\udc80": "1"}),
                         stdout=full, stderr=err)
            err.seek(0)
            self.assertEqual((result.returncode, err.read()), (1, COLOURED_LINE))


class SystemCalls(unittest.TestCase):
    def test_a_run_makes_the_calls_of_the_x86_64_program(self):
        # qemu's own log of the guest's calls: the same calls in the same
        # order as on x86-64, and exactly two writes to standard output.
        result = subprocess.run([TARGET.qemu, "-strace", KAVRO], env=environment(),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = re.findall(rb"^\d+ (\w+)\((\d*)", result.stderr, re.M)
        names = [name.decode() for name, _ in calls]
        self.assertEqual(names, list(TARGET.cases.RUN_CALLS), result.stderr.decode())
        self.assertEqual([fd for name, fd in calls if name == b"write"], [b"1", b"1"])

    def test_a_full_non_blocking_pipe_is_waited_for(self):
        # The generic table has no poll: the wait for room is a ppoll without
        # a time limit (arm's table has poll: its cases say), asleep, and
        # every byte still arrives.
        hold = 0.5
        result = late_reader.run_drained_late([TARGET.qemu, "-strace", KAVRO], environment(),
                                              hold)
        late_reader.check_waited_idle(self, result, hold)
        self.assertEqual(result.status, 0, result.stderr[-2000:])
        self.assertEqual(result.received[:len(result.filler)], result.filler)
        output = result.received[len(result.filler):]
        self.assertIsNone(normal_run.normal_output_problem(output, BANNER), output)
        wait = getattr(TARGET.cases, "WAIT_FOR_ROOM", rb"ppoll\(\d+,1,0,0,8,0\) = 1")
        self.assertRegex(result.stderr, rb"\n\d+ write\(1,0x[0-9a-f]+,28\) = -1 errno=11 [^\n]*"
                                        rb"\n\d+ " + wait +
                                        rb"\n\d+ write\(1,0x[0-9a-f]+,28\) = 28\n")


class Faults(unittest.TestCase):
    """The probe's failures: the report's first line, a stack trace from the
    frame records that names every frame up to _start, each frame's chain of
    inlined calls and lines as the cross build's binutils give them
    (tests/support/binutils_traces.py), status 3; a stripped copy of the
    probe writes the same report."""

    @classmethod
    def setUpClass(cls):
        strip = TARGET.binutils_prefix + "strip"
        if not shutil.which(strip):
            raise unittest.SkipTest(f"{strip} is not installed")
        cls.folder = tempfile.TemporaryDirectory()
        cls.stripped = os.path.join(cls.folder.name, "kavro_fault_probe")
        subprocess.run([strip, "-o", cls.stripped, PROBE], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_reports(self):
        for case, first_line, function in TARGET.cases.PROBE_REPORTS:
            with self.subTest(case):
                TARGET.cases.check_probe_report(self, run(PROBE, case), first_line, function,
                                                PROBE, stripped=run(self.stripped, case))


class MisalignedAccesses(unittest.TestCase):
    def test_a_plain_misaligned_load_and_store_are_no_fault(self):
        # Only the exclusive loads and atomics refuse a misaligned address
        # (the probe's unaligned-access); plain accesses complete, here as
        # on the kernels, which emulate them where the processor does not:
        # no report is due, and the probe goes on to say that it was not
        # stopped.
        case, status, stderr = cross_cases.PLAIN_MISALIGNED_ACCESS
        result = run(PROBE, case)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, b"", stderr))


class LineTableLookups(binutils_traces.TableLookups, unittest.TestCase):
    """kavro's own table, read by the native build's lookup tool."""

    def table_under_test(self):
        return KAVRO, KAVRO + ".debug", ".kavro_lines", TARGET.binutils_prefix, LOOKUP


class BinaryShape(unittest.TestCase):
    def test_static_pie_without_an_interpreter_and_with_symbols(self):
        readelf = TARGET.binutils_prefix + "readelf"
        if not shutil.which(readelf):
            self.skipTest(f"{readelf} is not installed")
        headers = subprocess.run([readelf, "-hlSW", KAVRO], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        self.assertRegex(headers, r"Machine:\s+" + re.escape(TARGET.machine) + "\n")
        # Position-independent, loaded at random, relocating itself.
        self.assertRegex(headers, r"Type:\s+DYN ")
        self.assertNotIn("INTERP", headers)
        self.assertRegex(headers, r"\n  DYNAMIC ")
        self.assertIn(".symtab", headers)
        loads = [line.split() for line in headers.splitlines() if line.split()[:1] == ["LOAD"]]
        # The failure reports in an executable segment of their own.
        self.assertEqual(len([load for load in loads if "E" in load[6:-1]]), 2, headers)
        # Aligned for the largest page that the processor's kernels use.
        self.assertEqual({int(load[-1], 16) for load in loads}, {TARGET.segment_alignment},
                         headers)
        with open(KAVRO, "rb") as f:
            image = f.read()
        for hook in (b"segmentation-fault", b"panicOnPurpose"):
            self.assertNotIn(hook, image)


def cross_build(build):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/{TARGET.triplet}.cmake"],
                       check=True, stdout=subprocess.DEVNULL, timeout=BUILD_TIME_LIMIT)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL,
                   timeout=BUILD_TIME_LIMIT)


def use(target):
    """The processor whose program the functions above build and run."""
    global TARGET
    TARGET = target


def main(target):
    """Runs the test cases of the calling test module (__main__), which
    imports the ones above, for `target`."""
    global BANNER, KAVRO, PROBE, LOOKUP
    use(target)
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-" + target.name),
                        help="the cross build's folder, built here when out of date")
    parser.add_argument("--lookup", help="the native build's tests/line_lookup, which reads "
                                         "kavro's line table for the lookup test")
    options, rest = parser.parse_known_args()
    LOOKUP = options.lookup and os.path.abspath(options.lookup)
    build = os.path.abspath(options.build)

    missing = [name for name in (target.cross_compiler, target.qemu, "cmake", "ninja")
               if not shutil.which(name)]
    if missing:
        print(f"{target.name} tests skipped: they need {', '.join(missing)}; "
              f"install with: apt-get install {target.packages}")
        return SKIPPED

    cross_build(build)
    BANNER = expected_banner()
    KAVRO = os.path.join(build, "kavro")
    PROBE = os.path.join(build, "tests", target.name, "kavro_fault_probe")
    program_cases.use(lambda env, stdout, stderr: run(KAVRO, env=env, stdout=stdout,
                                                      stderr=stderr), environment, BANNER)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1
