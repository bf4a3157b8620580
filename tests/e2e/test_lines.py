"""Source lines in stack traces, from the line table that the build places
in the image (tools/line_table.py, reports/line_table.hpp), held against
binutils' addr2line on the same link with its DWARF (<binary>.debug):

  - the table's lookups, over addresses spread across the whole code;
  - whole reports of the line probe (line_probe.cpp), which fails at marked
    statements: the four processor faults and a panic, each also with /proc
    hidden; frame 0 is on the failing statement's line, frame 1 on its call's;
  - whole reports of kavro itself, a fault and a panic caused by strace's
    fault injection, also with /proc hidden.

Every frame line of a report must be exactly what addr2line and the symbol
table give for its address (looked up at address - 1 for a return address).

Run: python3 tests/e2e/test_lines.py --binary build/kavro
       --probe build/tests/line_probe --lookup build/tests/line_lookup
"""

import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import normal_run
from test_faults import no_proc_wrapper

BINARY = PROBE = LOOKUP = None
PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "line_probe.cpp")
TIME_LIMIT = 30
FRAME = re.compile(r"  #([0-9]+) 0x([0-9a-f]{16}) .*")
# The probe's failures, by the number of its arguments.
PROBE_KINDS = ("segmentation fault", "illegal instruction", "unaligned access", "stack overflow",
               "panic")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True,
                          timeout=TIME_LIMIT).stdout


class Image:
    """What binutils say of a binary's code: its functions, demangled, and
    the source line of any address."""

    def __init__(self, binary):
        self.debug = binary + ".debug"
        found = {}
        for line in run("readelf", "-sW", self.debug).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[3] == "FUNC" and fields[6] != "UND":
                if int(fields[2], 0) > 0:
                    found.setdefault(int(fields[1], 16), (int(fields[2], 0), fields[7]))
        self.starts = sorted(found)
        mangled = [found[start][1] for start in self.starts]
        demangled = run("c++filt", *mangled).splitlines() if mangled else []
        self.functions = [(start, found[start][0], mangled[i], demangled[i])
                          for i, start in enumerate(self.starts)]

    def function(self, address):
        """(start, mangled, demangled) of the function holding `address`."""
        index = bisect.bisect_right(self.starts, address) - 1
        if index < 0:
            return None
        start, size, mangled, demangled = self.functions[index]
        return (start, mangled, demangled) if address < start + size else None

    def places(self, addresses):
        """"file:line" (as the build records the file) or None, per address.
        addr2line (binutils 2.40) asked many addresses at once now and then
        answers "??" for one that it knows when asked alone: each "??" is
        asked again alone."""
        result = self.batch_places(addresses)
        return [place or (self.batch_places([a])[0] if len(addresses) > 1 else None)
                for a, place in zip(addresses, result)]

    def batch_places(self, addresses):
        if not addresses:
            return []
        result = []
        for line in run("addr2line", "-e", self.debug, *(f"{a:#x}" for a in addresses)).splitlines():
            line = re.sub(r" \(discriminator [0-9]+\)$", "", line)
            path, _, number = line.rpartition(":")
            while path.startswith("./"):
                path = path[2:]
            result.append(None if path == "??" or not number.isdigit() or number == "0"
                          else f"{path}:{number}")
        return result


def expected_report(image, stderr):
    """The report that `stderr` should be: its own first line and frame
    addresses, each frame written from binutils' answers."""
    lines = stderr.decode(errors="replace").split("\n")
    addresses = []
    for line in lines[1:]:
        match = FRAME.fullmatch(line)
        if match:
            addresses.append(int(match.group(2), 16))
    at_fault = normal_run.FAULT_LINE.fullmatch(lines[0]) is not None
    lookups = [a if i == 0 and at_fault else a - 1 for i, a in enumerate(addresses)]
    places = image.places(lookups)
    frames = []
    for i, (address, lookup, place) in enumerate(zip(addresses, lookups, places)):
        function = image.function(lookup)
        text = f"  #{i} 0x{address:016x} "
        if function is None:
            text += "???"
        else:
            text += f"{function[2]}+0x{address - function[0]:x}"
            if place:
                text += f" at {place}"
        frames.append(text)
    return (lines[0] + "\n" + "".join(f + "\n" for f in frames)).encode(), places


def marked_line(marker):
    with open(PROBE_SOURCE) as f:
        for number, line in enumerate(f, 1):
            if line.rstrip().endswith("// " + marker):
                return f"tests/e2e/line_probe.cpp:{number}"
    raise AssertionError(f"no line marked {marker!r} in {PROBE_SOURCE}")


def launch(command, wrapper=()):
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(list(wrapper) + list(command), capture_output=True, cwd=folder,
                              stdin=subprocess.DEVNULL, timeout=TIME_LIMIT)


class LineTableLookups(unittest.TestCase):
    def test_lookups_agree_with_addr2line(self):
        image = Image(BINARY)
        addresses = set()
        for start, size, _, _ in image.functions:
            addresses.update((start, start + size // 2, start + size - 1, start + size))
        for line in run("readelf", "-lW", BINARY).splitlines():
            fields = line.split()
            if fields and fields[0] == "LOAD" and "E" in fields[6:-1]:
                low, size = int(fields[2], 16), int(fields[5], 16)
                addresses.update(range(low, low + size, 37))
        addresses = sorted(addresses)
        with tempfile.TemporaryDirectory() as folder:
            table = os.path.join(folder, "table")
            run("objcopy", "-O", "binary", "--only-section=.kavro_lines", BINARY, table)
            answers = run(LOOKUP, table, *(f"{a:x}" for a in addresses)).splitlines()
        self.assertEqual(len(answers), len(addresses))
        self.assertGreater(len(addresses), 1000)
        places = image.places(addresses)
        wrong = []
        for address, answer, place in zip(addresses, answers, places):
            # The table keeps the first of the symbols at one address, as Image does.
            function = image.function(address)
            expected = (f"{function[1]} {function[0]} {place or '-'}" if function is not None
                        else "- - -")
            if answer.split(" ", 1)[1] != expected:
                wrong.append((hex(address), expected, answer))
        self.maxDiff = None
        self.assertEqual(wrong[:40], [], f"{len(wrong)} of {len(addresses)} lookups differ")


class ReportLines(unittest.TestCase):
    def proc_hidden(self):
        """A wrapper that runs a command with an empty /proc, or a skip."""
        wrapper, reason = no_proc_wrapper()
        if wrapper is None:
            self.skipTest(f"no mount namespace with an empty /proc: {reason}")
        return wrapper

    def check_report(self, image, result):
        self.assertEqual(result.returncode, 3, result.stderr[-2000:])
        expected, places = expected_report(image, result.stderr)
        self.assertEqual(result.stderr, expected)
        self.assertIsNone(normal_run.report_problem(result.stderr))
        self.assertGreaterEqual(len(places), 2, result.stderr)
        return places

    def probe_cases(self, wrapper):
        image = Image(PROBE)
        for count, kind in enumerate(PROBE_KINDS):
            with self.subTest(kind=kind, proc_hidden=bool(wrapper)):
                places = self.check_report(image, launch([PROBE] + ["x"] * count, wrapper))
                if kind == "stack overflow":
                    # Frame 0 is wherever the stack ran out; frame 1 is in the
                    # recursion, at the call that recurses.
                    self.assertEqual(places[1], marked_line("probe: " + kind))
                else:
                    self.assertEqual(places[:2], [marked_line("probe: " + kind),
                                                  marked_line("probe call: " + kind)])

    def test_the_probe_failures_name_their_lines(self):
        self.probe_cases(())

    def test_the_probe_failures_name_their_lines_without_proc(self):
        self.probe_cases(self.proc_hidden())

    def kavro_cases(self, wrapper):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        image = Image(BINARY)
        for injection in ("signal=SIGSEGV:when=1", "error=EINVAL:when=1+"):
            with self.subTest(injection=injection, proc_hidden=bool(wrapper)):
                strace = ("strace", "-qq", "-o", os.devnull,
                          f"-einject=clock_gettime:{injection}")
                places = self.check_report(image, launch(strace + (BINARY,), wrapper))
                # The callers have lines, all but _start (assembler). Frame 0
                # may have none: clang gives line 0 to calls of panic that
                # it merged into one.
                self.assertTrue(all(places[1:-1]), places)

    def test_kavro_reports_name_their_lines(self):
        self.kavro_cases(())

    def test_kavro_reports_name_their_lines_without_proc(self):
        self.kavro_cases(self.proc_hidden())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--lookup", required=True)
    options, rest = parser.parse_known_args()
    BINARY, PROBE, LOOKUP = (os.path.abspath(p) for p in (options.binary, options.probe,
                                                           options.lookup))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
