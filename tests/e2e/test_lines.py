"""Stack traces' chains of inlined calls and their source lines, from the
line table that the build places in the image (tools/line_table.py,
reports/line_table.hpp), held against binutils on the same link with its
DWARF (<binary>.debug; tests/support/binutils_traces.py says how):

  - the table's lookups at every instruction and at addresses spread across
    the whole code;
  - whole reports of the line probe (line_probe.cpp), which fails at marked
    statements: the four processor faults, a panic and a fault inside a
    function inlined into another; each frame's chain is addr2line's, and
    the marked lines are where they belong; and a buffer overrun that the
    stack protector's guard catches, whose trace names the function whose
    buffer it was, at its end, where the guard is checked;
  - whole reports of kavro itself, faults and a panic caused by strace's
    fault injection, a fault inside the fault handler among them (its
    trace crosses the signal frame).

Each report is taken from the program as built and from a stripped copy of
it (no symbol table), which must write the same bytes, each also with /proc
hidden. Report frames are looked up with addr2line one address per call.

Run: python3 tests/e2e/test_lines.py --binary build/kavro
       --probe build/tests/line_probe --lookup build/tests/line_lookup
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import binutils_traces  # noqa: E402
import normal_run  # noqa: E402
import program_cases  # noqa: E402
from test_faults import no_proc_wrapper  # noqa: E402

BINARY = PROBE = LOOKUP = None
PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "line_probe.cpp")
OVERRUN_SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "support", "stack_overrun.hpp")
TIME_LIMIT = 30
# The probe's failures, by the number of its arguments.
PROBE_KINDS = ("segmentation fault", "illegal instruction", "unaligned access", "stack overflow",
               "panic", "inlined segmentation fault", "stack smashing")
# The report's first line where it is not a fault's.
PROBE_HEADS = {"panic": rb"thread [1-9]\d* panic: the probe's internal error\n",
               "stack smashing": rb"thread [1-9]\d* panic: stack smashing detected\n"}
# The probe's calls and return to wild addresses (tests/support/wild_calls.hpp),
# by the number of its arguments: the report's first line, whose address is
# frame #0's, and the function that made the call (None for the return:
# what lies above the address it returned to is not a call's).
WILD_ADDRESS = "0x(dead0000)"
WILD_CALLS = ((7, "Segmentation fault at address 0x(0)", "callThroughNull()"),
              (8, "Segmentation fault at address " + WILD_ADDRESS, "callIntoUnmappedMemory()"),
              (9, "Segmentation fault at address 0x([0-9a-f]+)", "callIntoWritableData()"),
              (10, "Segmentation fault at address " + WILD_ADDRESS,
               "callThroughAnOverwrittenVtable()"),
              (11, "Segmentation fault at address " + WILD_ADDRESS, None),
              (12, "Segmentation fault at address 0x([0-9a-f]+)", "callIntoConstants()"))
# kavro's failures under strace's injection: a fault at a clock read, at the
# second (after the banner's write) and at the banner's write, a panic at a
# failed clock read, and a fault at the second clock read whose handler
# faults again when it opens /proc/self/maps.
KAVRO_INJECTIONS = (("clock_gettime:signal=SIGSEGV:when=1",),
                    ("clock_gettime:signal=SIGSEGV:when=2",),
                    ("write:signal=SIGSEGV:when=1",),
                    ("clock_gettime:error=EINVAL:when=1+",),
                    ("clock_gettime:signal=SIGSEGV:when=2", "open:signal=SIGSEGV:when=1"))


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True,
                          timeout=TIME_LIMIT).stdout


def marked_line(marker, source=PROBE_SOURCE):
    with open(source) as f:
        for number, line in enumerate(f, 1):
            if line.rstrip().endswith("// " + marker):
                folder = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(source))))
                return f"{os.path.relpath(source, folder)}:{number}"
    raise AssertionError(f"no line marked {marker!r} in {source}")


def section_range(program, name):
    """[start, end) of section `name` of `program`, as readelf gives it."""
    for line in run("readelf", "-SW", program).splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[1] == name:
            return int(fields[3], 16), int(fields[3], 16) + int(fields[5], 16)
    raise AssertionError(f"no section {name} in {program}")


def launch(command, wrapper=()):
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(list(wrapper) + list(command), capture_output=True, cwd=folder,
                              stdin=subprocess.DEVNULL, timeout=TIME_LIMIT)


class LineTableLookups(binutils_traces.TableLookups, unittest.TestCase):
    def table_under_test(self):
        return BINARY, BINARY + ".debug", ".kavro_lines", "", LOOKUP


class ReportChains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.stripped = {}
        for program in (BINARY, PROBE):
            copy = os.path.join(cls.folder.name, os.path.basename(program))
            run("strip", "-o", copy, program)
            cls.stripped[program] = copy
        cls.images = {program: binutils_traces.Image(program + ".debug")
                      for program in (BINARY, PROBE)}

    @classmethod
    def tearDownClass(cls):
        for image in cls.images.values():
            image.close()
        cls.folder.cleanup()

    def test_each_run_places_the_image_elsewhere(self):
        # The kernel loads the position-independent program at a random
        # base: two runs' traces give different load biases, and each is
        # whole against binutils once its own bias is taken off.
        reports = [launch([PROBE]).stderr for _ in range(2)]
        biases = [binutils_traces.load_bias(report) for report in reports]
        self.assertNotIn(0, biases, reports)
        self.assertNotEqual(biases[0], biases[1])
        for report in reports:
            self.assertEqual(report.decode(),
                             binutils_traces.expected_report(self.images[PROBE], report).decode())
        self.assertEqual(binutils_traces.link_addresses(reports[0]),
                         binutils_traces.link_addresses(reports[1]))

    def test_the_stripped_programs_have_no_symbol_table(self):
        for copy in self.stripped.values():
            self.assertNotIn(".symtab", run("readelf", "-SW", copy))

    def wrappers(self):
        """No wrapper, then one that hides /proc (or a note why none)."""
        wrapper, reason = no_proc_wrapper()
        if wrapper is None:
            print(f"\n  no mount namespace with an empty /proc: {reason}", file=sys.stderr)
            return [()]
        return [(), wrapper]

    def check_report(self, program, arguments, wrapper):
        """The report of `program` with `arguments`: exactly what binutils
        say, and the same from the stripped copy. Gives its chains."""
        result = launch(list(arguments[0]) + [program] + list(arguments[1]), wrapper)
        self.assertEqual(result.returncode, 3, result.stderr[-2000:])
        self.assertIsNone(normal_run.report_problem(result.stderr))
        stripped = launch(list(arguments[0]) + [self.stripped[program]] + list(arguments[1]),
                          wrapper)
        self.assertEqual(stripped.returncode, 3)
        binutils_traces.check_report(self, self.images[program], result.stderr, stripped.stderr)
        return binutils_traces.calls(result.stderr), result.stderr

    def test_the_probe_failures_name_their_chains_and_lines(self):
        for wrapper in self.wrappers():
            for count, kind in enumerate(PROBE_KINDS):
                with self.subTest(kind=kind, proc_hidden=bool(wrapper)):
                    chains, stderr = self.check_report(PROBE, ((), ["x"] * count), wrapper)
                    places = [[at for _, at in chain] for chain in chains]
                    if kind in PROBE_HEADS:
                        self.assertRegex(stderr.split(b"\n")[0] + b"\n", b"^" + PROBE_HEADS[kind])
                    if kind == "stack overflow":
                        # Frame 0 is wherever the stack ran out; frame 1 is in
                        # the recursion, at the call that recurses.
                        self.assertEqual(places[1], [marked_line("probe: " + kind)])
                    elif kind == "stack smashing":
                        # Frame 0 is the guard's stop; frame 1 the function
                        # whose guard was overwritten, where it checks it
                        # (clang gives that check line 0: no line).
                        self.assertEqual(chains[1][0][0].rsplit("+", 1)[0],
                                         "kavro::probes::overrunAStackBuffer()")
                        self.assertIn(places[1], ([marked_line("probe: " + kind, OVERRUN_SOURCE)],
                                                  [None]))
                        self.assertEqual(places[2], [marked_line("probe call: " + kind)])
                    elif kind.startswith("inlined"):
                        self.assertEqual(places[:2], [
                            [marked_line("probe: " + kind), marked_line("probe inlined call: " + kind)],
                            [marked_line("probe call: " + kind)]])
                    else:
                        self.assertEqual(places[:2], [[marked_line("probe: " + kind)],
                                                      [marked_line("probe call: " + kind)]])

    def test_a_call_to_a_wild_address_shows_its_caller(self):
        # Frame #0 is the target, outside every function; frame #1 the
        # function that called, at the call; then its callers, whole.
        for wrapper in self.wrappers():
            for count, first_line, function in WILD_CALLS:
                with self.subTest(function=function, proc_hidden=bool(wrapper)):
                    self.check_report(PROBE, ((), ["x"] * count), wrapper)
                    result = launch([PROBE] + ["x"] * count, wrapper)
                    head, names = program_cases.check_report(self, result, first_line.encode())
                    frames = binutils_traces.frames(result.stderr)
                    self.assertEqual(frames[0][0], int(head.group(1), 16))
                    if function == "callIntoConstants()":
                        # The target is in the constants, and the fetch
                        # faulted at its first byte.
                        low, high = section_range(PROBE, ".rodata")
                        bias = binutils_traces.load_bias(result.stderr)
                        self.assertTrue(low <= frames[0][0] - bias < high,
                                        result.stderr.decode())
                    if function is None:
                        self.assertEqual(names[0], None)
                    else:
                        self.assertEqual(names, [None, program_cases.probe_function(function),
                                                 "processEntry", "_start"], result.stderr.decode())

    def test_kavro_reports_name_their_chains_and_lines(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        crossed = deepest = 0
        for wrapper in self.wrappers():
            for injections in KAVRO_INJECTIONS:
                with self.subTest(injections=injections, proc_hidden=bool(wrapper)):
                    strace = ["strace", "-qq", "-o", os.devnull]
                    strace += [f"-einject={injection}" for injection in injections]
                    chains, _ = self.check_report(BINARY, (strace, ()), wrapper)
                    # Every frame's function has its line but _start's
                    # (assembler) and the restorer's; frame 0 may have none:
                    # clang gives line 0 to calls of panic that it merged.
                    lines = [chain[-1][1] for chain in chains[1:-1]
                             if chain[0][0] != binutils_traces.SIGNAL_FRAME]
                    self.assertTrue(all(lines), chains)
                    crossed += any(chain[0][0] == binutils_traces.SIGNAL_FRAME for chain in chains)
                    deepest = max([deepest] + [len(chain) for chain in chains])
        self.assertGreater(crossed, 0, "no report crossed a signal frame")
        self.assertGreaterEqual(deepest, 3, "no chain of two inlined calls")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--lookup", required=True)
    options, rest = parser.parse_known_args()
    BINARY, PROBE, LOOKUP = (os.path.abspath(p) for p in (options.binary, options.probe,
                                                           options.lookup))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
