"""Whole stack traces as binutils say they should read, for the tests that
hold a program's reports against them (tests/e2e/test_lines.py,
tests/arm64/test_arm64.py, tests/nt/test_windows.py).

Of the program's link with DWARF (the build keeps it beside the program as
<program>.debug, or <program>.debug.exe):

  - the symbol table gives the out-of-line functions: where each starts and
    its name demangled by c++filt, the name a report prints with its offset;
  - addr2line -f -i -C gives each address's chain of inlined calls, the
    innermost first, each with the place in it.

addr2line is asked of a copy of the link without its symbol table. With the
symbol table at hand, binutils 2.40 names an inlined function that has only
a short name after the enclosing symbol, and only the first time that
function comes up in a run, so that an answer depends on the questions
before it (and names of callers change the same way). Without it, each
answer is the DWARF's own, the same whether asked alone or among thousands.

The chain's last entry is the out-of-line function: a report names it after
its symbol (kavro::sys::(anonymous namespace)::onFault(int, void*, void*),
or with " [clone .isra.0]"), where addr2line gives the DWARF's name (onFault,
a short name where the compiler emits no linkage name). That entry's name
is compared with the symbol table's, its place with addr2line's.

The layout is the one src/reports/stack_trace.hpp documents. The table's
own lookups (tests/e2e/line_lookup.cpp) are compared the same way, at every
instruction and at addresses spread across the code.
"""

import bisect
import os
import re
import subprocess
import tempfile

import normal_run

FRAME = re.compile(r"  #([0-9]+) 0x([0-9a-f]{16}) .*")
SIGNAL_FRAME = "<signal frame>"


def run(command, text_input=None):
    return subprocess.run(command, check=True, capture_output=True, text=True,
                          input=text_input, timeout=60).stdout


def normalise(path):
    """The file as the build records it (prefix maps give "./src/...")."""
    while path.startswith("./"):
        path = path[2:]
    return path


def place(answer):
    """"file:line" of an addr2line answer, None when it knows none."""
    answer = re.sub(r" \(discriminator [0-9]+\)$", "", answer)
    path, _, number = answer.rpartition(":")
    if path in ("", "??") or not number.isdigit() or number == "0":
        return None
    return f"{normalise(path)}:{number}"


class Image:
    """What binutils say of a program's code; `prefix` names the binutils of
    a cross build ("aarch64-linux-gnu-")."""

    def __init__(self, debug, prefix=""):
        self.debug = debug
        self.prefix = prefix
        self.folder = tempfile.TemporaryDirectory()
        self.without_symbols = os.path.join(self.folder.name, "debug")
        run([prefix + "objcopy", "--strip-all", "--keep-section=.debug_*", debug,
             self.without_symbols])
        with open(debug, "rb") as f:
            pe = f.read(2) == b"MZ"
        starts = self.pe_functions(debug) if pe else self.elf_functions(debug)
        self.starts = sorted(starts)
        symbols = [starts[start][1] for start in self.starts]
        names = run([prefix + "c++filt"], "".join(s + "\n" for s in symbols)).splitlines()
        self.functions = [(start, starts[start][0], name) for start, name in zip(self.starts, names)]
        self.cache = {}

    def close(self):
        self.folder.cleanup()

    def elf_functions(self, debug):
        """{start: (end, symbol)} of each function with a size; of several at
        one address, the first."""
        found = {}
        for line in run([self.prefix + "readelf", "-sW", debug]).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[3] == "FUNC" and fields[6] != "UND":
                start, size = int(fields[1], 16), int(fields[2], 0)
                if size > 0:
                    found.setdefault(start, (start + size, fields[7]))
        return found

    def pe_functions(self, debug):
        """{start: (end, symbol)}: COFF symbols have no sizes, a function runs
        to the next one or to the end of its section."""
        found = {}
        for line in run([self.prefix + "nm", "-n", "--defined-only", debug]).splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in "tT" and not fields[2].startswith("."):
                found.setdefault(int(fields[0], 16), fields[2])
        sections = []  # (start, end) of each section
        for line in run([self.prefix + "objdump", "-h", debug]).splitlines():
            fields = line.split()
            if len(fields) == 7 and fields[0].isdigit():
                sections.append((int(fields[3], 16), int(fields[3], 16) + int(fields[2], 16)))
        starts = sorted(found)
        result = {}
        for i, start in enumerate(starts):
            end = next((high for low, high in sections if low <= start < high), start)
            if i + 1 < len(starts):
                end = min(end, starts[i + 1])
            result[start] = (end, found[start])
        return result

    def function(self, address):
        """(start, demangled name) of the function holding `address`, or None."""
        index = bisect.bisect_right(self.starts, address) - 1
        if index < 0:
            return None
        start, end, name = self.functions[index]
        return (start, name) if address < end else None

    def chain(self, address):
        """[(name, place)] at `address`, the innermost first, addr2line asked
        of this address alone."""
        if address not in self.cache:
            self.cache[address] = self.chains([address])[address]
        return self.cache[address]

    def chains(self, addresses):
        """{address: [(name, place)]}, addr2line asked of them all at once."""
        output = run([self.prefix + "addr2line", "-a", "-f", "-i", "-C", "-e",
                      self.without_symbols], "".join(f"{a:#x}\n" for a in addresses))
        result = {}
        lines = output.splitlines()
        i = 0
        while i < len(lines):
            address = int(lines[i], 16)
            i += 1
            chain = []
            while i + 1 < len(lines) and not lines[i].startswith("0x"):
                chain.append((lines[i], place(lines[i + 1])))
                i += 2
            result[address] = chain
        return result

    def frame(self, index, address, kind):
        """The frame's lines as the report should write them. `kind`:
        "return" (looked up at address - 1), "instruction" or "signal"."""
        head = f"  #{index} 0x{address:016x} "
        if kind == "signal":
            return head + SIGNAL_FRAME + "\n"
        lookup = address - 1 if kind == "return" else address
        function = self.function(lookup)
        if function is None:
            return head + "???\n"
        start, name = function
        chain = self.chain(lookup) or [("??", None)]
        lines = []
        for i, (callee, at) in enumerate(chain):
            text = head if i == 0 else " " * len(f"  #{index} ") + "inlined into "
            text += f"{name}+0x{address - start:x}" if i == len(chain) - 1 else callee
            lines.append(text + (f" at {at}" if at else "") + "\n")
        return "".join(lines)


def lookup_differences(test, image, program, section, lookup):
    """The addresses at which the line table of `program` (its section
    `section`), read by the lookup tool, says otherwise than binutils, as
    (address, binutils, table); at every instruction of the program, at
    each function's start, middle, last byte and end, and every 37th byte
    of its code. Fails `test` when no chain of three lies among them."""
    addresses = set()
    disassembly = run([image.prefix + "objdump", "-d", "--no-show-raw-insn", image.debug])
    for line in disassembly.splitlines():
        match = re.match(r"\s+([0-9a-f]+):", line)
        if match:
            addresses.add(int(match.group(1), 16))
    for start, end, _ in image.functions:
        addresses.update((start, (start + end) // 2, end - 1, end))
    low, high = min(addresses), max(addresses)
    addresses.update(range(low, high, 37))
    addresses = sorted(addresses)
    table = os.path.join(image.folder.name, "table")
    run([image.prefix + "objcopy", "-O", "binary", f"--only-section={section}", program, table])
    answers = run([lookup, table] + [f"{a:x}" for a in addresses]).splitlines()
    test.assertEqual(len(answers), len(addresses))
    chains = image.chains(addresses)
    wrong = []
    deepest = 0
    for address, answer in zip(addresses, answers):
        function = image.function(address)
        expected = "-"
        if function is not None:
            chain = chains[address] or [("??", None)]
            names = [name for name, _ in chain[:-1]] + [function[1]]
            deepest = max(deepest, len(chain))
            expected = f"{function[0]:x}" + "".join(
                f"\t{name}\t{at or '-'}" for name, (_, at) in zip(names, chain))
        if answer.split("\t", 1)[1] != expected:
            wrong.append((hex(address), expected, answer))
    test.assertGreaterEqual(deepest, 3, "no chain of two inlined calls among the lookups")
    return wrong


class TableLookups:
    """A test mixin: a program's line table says what binutils say at every
    instruction (lookup_differences). The test class defines table_under_test()
    giving (program, its link with DWARF, the table's section, the binutils
    prefix, the lookup tool or None to skip)."""

    def test_lookups_agree_with_addr2line(self):
        program, debug, section, prefix, lookup = self.table_under_test()
        if lookup is None:
            self.skipTest("no lookup tool given (the native build's tests/line_lookup)")
        image = Image(debug, prefix)
        self.addCleanup(image.close)
        wrong = lookup_differences(self, image, program, section, lookup)
        self.maxDiff = None
        self.assertEqual(wrong[:20], [], f"{len(wrong)} lookups differ")


def frames(report):
    """(address, kind) of each frame of a report (bytes or text): frame 0 of
    a fault is the faulting instruction, the frame after a signal frame the
    interrupted one, every other frame a return address."""
    lines = report.decode(errors="replace") if isinstance(report, bytes) else report
    lines = lines.split("\n")
    result = []
    at_instruction = normal_run.FAULT_LINE.fullmatch(lines[0]) is not None
    for line in lines[1:]:
        match = FRAME.fullmatch(line)
        if not match:
            continue
        signal = line.endswith(" " + SIGNAL_FRAME)
        kind = "signal" if signal else "instruction" if at_instruction else "return"
        result.append((int(match.group(2), 16), kind))
        at_instruction = signal
    return result


def expected_report(image, report):
    """The report (bytes) that `report` should be: its own first line and
    frame addresses, every frame written from binutils' answers."""
    first = report.split(b"\n", 1)[0].decode(errors="replace")
    text = first + "\n" + "".join(image.frame(i, address, kind)
                                  for i, (address, kind) in enumerate(frames(report)))
    return text.encode()


def comparable(report):
    """A report (bytes) without what differs from run to run of one program:
    a panic's thread id, and where a stack overflow found the stack's end
    (frame 0)."""
    first, _, rest = report.partition(b"\n")
    first = re.sub(rb"^thread [0-9]+ ", b"thread N ", first)
    if first.startswith(b"Stack overflow"):
        rest = rest.split(b"\n  #1 ", 1)[-1]
    return first + b"\n" + rest


def check_report(test, image, report, stripped):
    """`report` (bytes) is exactly what binutils say it should be, and
    `stripped`, the same failure's report from a stripped copy of the
    program, the same but for what differs from run to run."""
    test.maxDiff = None
    test.assertEqual(report.decode(errors="replace"), expected_report(image, report).decode())
    test.assertEqual(comparable(stripped), comparable(report))


def calls(report):
    """Each frame's chain as a report (bytes) gives it, the innermost first:
    [[(name, place)]], each name as written (the outermost with its offset),
    place None where it gives none. A signal frame's chain is its one line."""
    result = []
    for line in report.decode(errors="replace").split("\n")[1:]:
        if FRAME.fullmatch(line):
            result.append([])
            text = line.split(" ", 4)[4]  # after "  #<n> 0x<address> "
        elif line.lstrip().startswith("inlined into "):
            text = line.lstrip()[len("inlined into "):]
        else:
            continue
        name, separator, at = text.rpartition(" at ")
        result[-1].append((name, at) if separator else (text, None))
    return result
