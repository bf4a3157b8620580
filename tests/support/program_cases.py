"""Cases that kavro passes however it is started (under Wine, under qemu):
its whole output to a pipe, a file and an appended file, environments of any
shape, a broken pipe, and the colour of the error line in a file.

A test module derives a unittest.TestCase from each mixin and, before the
tests run, calls use() with how it starts kavro. It puts tests/e2e on
sys.path first, for normal_run, and tests/support.
"""

import os
import re
import subprocess
import tempfile
import time

import binutils_traces
import normal_run

PLAIN_LINE = normal_run.WRITE_FAILED_LINE
COLOURED_LINE = b"\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mWriteFailed\n"
# The lines of a stack trace's frame (src/reports/stack_trace.hpp): the
# first, "  #<n> 0x<16 digits, 8 on a 32-bit processor> " and the innermost function, then a line
# for each caller it is inlined into, the out-of-line function with its
# offset last (the first line where nothing is inlined), each with
# " at <file>:<line>" where the code has line information; or "???", or
# "<signal frame>".
PLACE = rb"(?: at \S+:\d+)?"
FRAME = re.compile(rb"  #(\d+) 0x((?:[0-9a-f]{8}){1,2}) (?:\?\?\?|<signal frame>|.+\+0x[0-9a-f]+" + PLACE +
                   rb"|.+" + PLACE + rb"(?:\n +inlined into .+" + PLACE + rb")*\n +inlined into .+"
                   rb"\+0x[0-9a-f]+" + PLACE + rb")")
# The functions of tests/support/probe_failures.hpp, and of the probes.
PROBE_NAMESPACE = "kavro::(anonymous namespace)::"
# Thousands of variables, of many lengths.
LARGE_ENVIRONMENT = {f"VARIABLE_{i}": "v" * (i % 80) for i in range(4000)}


def table_and_text_of_a_page(variables):
    """`variables` variables of 18 bytes of text each. With the few of the
    caller's environment, 97 to 192 variables and 2 to 4 KB of text: the
    environment copy's table (256 slots) and its text each take a block of
    the allocator's 4 KiB class, the second more than its first chunk has
    left."""
    return {f"V{i:03d}": "v" * 12 for i in range(variables)}


# Set by use().
_launch = None
_environment = None
_banner = None


def use(launch, environment, banner):
    """`launch(env, stdout, stderr)` runs kavro once and gives the
    CompletedProcess (env None: its usual environment);
    `environment(**extra)` is that environment with `extra` added; `banner`
    is the first line kavro must write."""
    global _launch, _environment, _banner
    _launch, _environment, _banner = launch, environment, banner


def launch(env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    return _launch(env, stdout, stderr)


class StandardOutputCases:
    """The banner and the time report, whole, and nothing on standard error."""

    ENVIRONMENTS = {}  # a case's name: the variables it adds

    def assert_success(self, result, stdout, runs=1):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertIsNone(normal_run.normal_output_problem(stdout, _banner, runs=runs),
                          stdout)

    def test_pipe(self):
        result = launch()
        self.assert_success(result, result.stdout)

    def test_the_reported_time_is_measured(self):
        # More than nothing, and no more than the whole process took as the
        # test measured it around the process: a clock read without its
        # fractions of a second reports 0ns (or, across a second's turn, 1s).
        started = time.monotonic_ns()
        result = launch()
        wall = time.monotonic_ns() - started
        self.assert_success(result, result.stdout)
        reported = normal_run.reported_nanoseconds(result.stdout)
        self.assertGreater(reported, 0, result.stdout)
        self.assertLessEqual(reported, wall, result.stdout)

    def test_file(self):
        with tempfile.TemporaryFile() as out:
            result = launch(stdout=out)
            out.seek(0)
            self.assert_success(result, out.read())

    def test_appended_file_keeps_earlier_content(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            with open(path, "wb") as f:
                f.write(b"earlier line\n")
            for _ in range(2):
                with open(path, "ab") as out:
                    result = launch(stdout=out)
                    self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, "rb") as f:
                content = f.read()
        self.assertTrue(content.startswith(b"earlier line\n"), content)
        rest = content[len(b"earlier line\n"):]
        self.assertIsNone(normal_run.normal_output_problem(rest, _banner, runs=2), rest)

    def test_environments_of_any_shape_give_a_normal_run(self):
        for name, extra in self.ENVIRONMENTS.items():
            with self.subTest(name):
                result = launch(env=_environment(**extra))
                self.assert_success(result, result.stdout)


class BrokenPipeCase:
    def test_broken_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = launch(stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, PLAIN_LINE)


class ColourInAFileCases:
    """Standard output on /dev/full, standard error in a file: plain unless
    forced, and NO_COLOR wins."""

    COLOUR_CASES = (({}, PLAIN_LINE), ({"CLICOLOR_FORCE": "1"}, COLOURED_LINE),
                    ({"NO_COLOR": "1"}, PLAIN_LINE),
                    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, PLAIN_LINE))

    def test_file_is_plain_unless_forced(self):
        for extra, expected in self.COLOUR_CASES:
            with self.subTest(sorted(extra)):
                with open("/dev/full", "wb") as full, tempfile.TemporaryFile() as err:
                    result = launch(env=_environment(**extra), stdout=full, stderr=err)
                    err.seek(0)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(err.read(), expected)


def probe_function(name):
    return PROBE_NAMESPACE + name


def check_report(test, result, first_line):
    """A fault probe's report: status 3, nothing on standard output, on
    standard error a first line that fullmatches `first_line` and frames of
    a stack trace, the last line ended. Gives the first line's match and
    the names of the frames' out-of-line functions (None for "???" and a
    signal frame)."""
    test.assertEqual(result.returncode, 3, result.stderr)
    test.assertEqual(result.stdout, b"")
    head, _, rest = result.stderr.partition(b"\n")
    test.assertTrue(rest.endswith(b"\n"), "the report ends with a newline")
    match = re.fullmatch(first_line, head)
    test.assertTrue(match, head)
    bias, _, after = rest.partition(b"\n")
    if binutils_traces.LOAD_BIAS.fullmatch(bias.decode(errors="replace")):
        rest = after
    frames = re.split(rb"\n(?=  #)", rest[:-1])
    test.assertTrue(frames and all(FRAME.fullmatch(frame) for frame in frames),
                    result.stderr.decode())
    names = []
    for chain in binutils_traces.calls(result.stderr):
        name = chain[-1][0]
        names.append(None if name in ("???", binutils_traces.SIGNAL_FRAME)
                     else re.sub(r"\+0x[0-9a-f]+$", "", name))
    return match, names
