"""Whole stack traces as binutils say they should read, for the tests that
hold a program's reports against them (tests/e2e/test_lines.py,
tests/arm64/test_arm64.py, tests/nt/test_windows.py).

Of the program's link with DWARF (the build keeps it beside the program as
<program>.debug, or <program>.debug.exe), what tools/binutils_answers.py
reads, as the table's own tool does:

  - the symbol table gives the out-of-line functions: where each starts and
    its name demangled by c++filt, the name a report prints with its offset;
  - addr2line -f -i -C gives each address's chain of inlined calls, the
    innermost first, each with the place in it, asked of a copy of the link
    without its symbol table. Here each frame's address is asked alone.

The chain's last entry is the out-of-line function: a report names it after
its symbol (kavro::sys::(anonymous namespace)::onFault(int, void*, void*),
or with " [clone .isra.0]"), where addr2line gives the DWARF's name (onFault,
a short name where the compiler emits no linkage name). That entry's name
is compared with the symbol table's, its place with addr2line's.

The layout is the one src/reports/stack_trace.hpp documents. The table's
own lookups (tests/e2e/line_lookup.cpp) are compared the same way, at every
instruction and at addresses spread across the code, and so are its unwind
rules, with the compiler's call-frame information as readelf interprets it
(rule_differences).
"""

import bisect
import os
import re
import subprocess
import sys
import tempfile

import normal_run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from binutils_answers import Binutils, is_pe  # noqa: E402
from line_table import rule_changes  # noqa: E402

FRAME = re.compile(r"  #([0-9]+) 0x((?:[0-9a-f]{8}){1,2}) .*")
# Where the system placed the image elsewhere than at its link address.
LOAD_BIAS = re.compile(r"  load bias 0x((?:[0-9a-f]{8}){1,2})")
# An address this far above the load bias or less lies in the image.
IMAGE_REACH = 16 << 20
SIGNAL_FRAME = "<signal frame>"


def where(place):
    """"file:line" of a place of binutils_answers, None for none."""
    return f"{place[0]}:{place[1]}" if place else None


class Image:
    """What binutils say of a program's code; `prefix` names the binutils of
    a cross build ("aarch64-linux-gnu-")."""

    def __init__(self, debug, prefix=""):
        self.debug = debug
        self.binutils = Binutils(prefix)
        self.folder = tempfile.TemporaryDirectory()
        self.without_symbols = os.path.join(self.folder.name, "debug")
        self.binutils.copy_without_symbols(debug, self.without_symbols)
        found = self.binutils.functions(debug)
        self.starts = [start for start, _, _ in found]
        names = self.binutils.demangled([symbol for _, _, symbol in found])
        self.functions = [(start, start + size, name)
                          for (start, size, _), name in zip(found, names)]
        self.cache = {}
        # A report writes two hex digits a byte of a pointer: 8 for a 32-bit
        # ELF program (EI_CLASS 1), 16 for the others.
        with open(debug, "rb") as image:
            ident = image.read(5)
        self.address_digits = 8 if ident[:4] == b"\x7fELF" and ident[4] == 1 else 16

    def close(self):
        self.folder.cleanup()

    def code_addresses(self):
        """Where an instruction of the program starts (objdump's), and each
        function's end (a return address after a call that ends it)."""
        if not hasattr(self, "_code_addresses"):
            self._code_addresses = set(self.binutils.instructions(self.debug))
            self._code_addresses.update(end for _, end, _ in self.functions)
        return self._code_addresses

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
        """{address: [(name, "file:line" or None)]}, addr2line asked of them
        all at once."""
        return {address: [(name, where(place)) for name, place in chain]
                for address, chain in self.binutils.chains(self.without_symbols,
                                                           addresses).items()}

    def frame(self, index, address, kind, bias=0):
        """The frame's lines as the report should write them. `kind`:
        "return" (looked up at address - 1), "instruction" or "signal";
        `bias`: the run's load bias, which binutils' addresses leave out."""
        head = f"  #{index} 0x{address:0{self.address_digits}x} "
        if kind == "signal":
            return head + SIGNAL_FRAME + "\n"
        address -= bias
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
    addresses = set(image.binutils.instructions(image.debug))
    for start, end, _ in image.functions:
        addresses.update((start, (start + end) // 2, end - 1, end))
    low, high = min(addresses), max(addresses)
    addresses.update(range(low, high, 37))
    addresses = sorted(addresses)
    table = os.path.join(image.folder.name, "table")
    image.binutils.run("objcopy", "-O", "binary", f"--only-section={section}", program, table)
    answers = subprocess.run([lookup, table] + [f"{a:x}" for a in addresses], check=True,
                             capture_output=True, text=True, timeout=60).stdout.splitlines()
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
        if answer.split("\t", 1)[1] != expected and function is not None:
            # Asked among others, binutils 2.40 now and then gives no place
            # for a byte inside an instruction (after _start's address, a
            # byte of processEntry): a difference holds when addr2line,
            # asked of that address alone, says the same.
            chain = image.chain(address) or [("??", None)]
            names = [name for name, _ in chain[:-1]] + [function[1]]
            expected = f"{function[0]:x}" + "".join(
                f"\t{name}\t{at or '-'}" for name, (_, at) in zip(names, chain))
        if answer.split("\t", 1)[1] != expected:
            wrong.append((hex(address), expected, answer))
    test.assertGreaterEqual(deepest, 3, "no chain of two inlined calls among the lookups")
    return wrong


# Of each processor, by readelf's name of the ELF machine: readelf's names of
# the stack pointer, the frame pointer and the link register (None: none).
WALK_REGISTERS = {
    "Advanced Micro Devices X86-64": ("rsp", "rbp", None),
    "AArch64": ("sp", "x29", "x30"),
    "RISC-V": ("sp", "s0", "ra"),
    "ARM": ("r13", "r7", "r14"),
}
# Processors whose kernel takes no restorer of the program's (SA_RESTORER):
# a handler returns through the kernel's own code, whose signal frame the
# walk knows without the table.
NO_RESTORER = {"RISC-V"}


def expected_rule(entry, row, registers):
    """The rule of a readelf row as line_lookup --rules writes it."""
    sp, fp, link = registers
    match = re.fullmatch(r"([a-z0-9]+)([+-][0-9]+)", row["CFA"])
    cfa = {sp: "sp", fp: "fp"}[match.group(1)] + f"{int(match.group(2)):+d}"

    def saved(value, absent):
        if value is None:
            return absent
        if value in ("u", "s"):
            return "s"
        if not value.startswith("c"):
            raise ValueError(value)
        return "c" + str(int(value[1:]))

    if entry.outermost:
        pc = "u"
    else:
        pc = saved(row.get("ra"), "u" if link is None else "s")
    if link is None:
        lr = "u"
    elif link in row and link != "ra":
        lr = saved(row[link], "s")
    else:
        # readelf calls the return-address column "ra" whatever its
        # register: the link register is that column (aarch64's x30,
        # riscv64's ra, which readelf calls "ra" anyway).
        lr = pc
    text = (f"{cfa} pc={pc} sp={saved(row.get(sp), 'cfa')} fp={saved(row.get(fp), 's')} "
            f"lr={lr}")
    return text + (" signal" if entry.signal else "")


def moved_cfa(rule, instruction):
    """`rule` (expected_rule's text) with its CFA counted from the stack
    pointer after `instruction` (objdump's text of an add or sub of a
    constant to it)."""
    cfa, rest = rule.split(" ", 1)
    register, offset = re.fullmatch(r"([a-z0-9]+)\+([0-9]+)", cfa).groups()
    amount = int(re.search(r"#([0-9]+)", instruction).group(1))
    step = amount if instruction.startswith("add") else -amount
    return f"{register}+{int(offset) - step} {rest}"


def rule_differences(test, image, program, section, lookup):
    """The addresses at which the unwind rules of `program`'s table, read
    by the lookup tool, say otherwise than the call-frame information of its
    link with DWARF, as (address, readelf, table): at every instruction of
    every function and at each function's end. Fails `test` where an
    instruction of a function has no rule at all, and unless the restorer's
    rule (where the processor has one) is a signal frame's and _start's the
    outermost frame's."""
    machine = image.binutils.machine(image.debug)
    registers = WALK_REGISTERS[machine]
    entries = image.binutils.frames(image.debug)
    # Where the table mends the call-frame information (a stack-pointer
    # move that it left out), the rule counts from the moved stack pointer.
    mended = rule_changes(image.debug, image.binutils)[1]
    disassembly = dict(image.binutils.disassembly(image.debug)) if mended else {}
    rows = sorted(((address, entry, row) for entry in entries if entry.start != 0
                   for address, row in entry.rows if entry.start <= address < entry.end),
                  key=lambda found: found[0])
    ends = {entry.end for entry in entries}
    starts = [address for address, _, _ in rows]
    addresses = set(image.binutils.instructions(image.debug))
    addresses.update(end for _, end, _ in image.functions)
    addresses = sorted(a for a in addresses if image.function(a) is not None or
                       image.function(a - 1) is not None)
    table = os.path.join(image.folder.name, "table")
    image.binutils.run("objcopy", "-O", "binary", f"--only-section={section}", program, table)
    answers = subprocess.run([lookup, "--rules", table] + [f"{a:x}" for a in addresses],
                             check=True, capture_output=True, text=True,
                             timeout=60).stdout.splitlines()
    test.assertEqual(len(answers), len(addresses))
    wrong = []
    ruleless = []
    for address, answer in zip(addresses, answers):
        index = bisect.bisect_right(starts, address) - 1
        expected = "-"
        if index >= 0 and address < rows[index][1].end and image.function(address) is not None:
            _, entry, row = rows[index]
            if not any(rows[index][0] < end <= address for end in ends):
                try:
                    expected = expected_rule(entry, row, registers)
                    if address in mended:
                        expected = moved_cfa(expected, disassembly[mended[address]])
                except (KeyError, ValueError, AttributeError):
                    expected = "-"  # a rule that a walk cannot follow
        found = answer.split("\t", 1)[1]
        if found != expected:
            wrong.append((hex(address), expected, found))
        if found == "-" and image.function(address) is not None:
            ruleless.append(hex(address))
    test.assertEqual(ruleless[:20], [], f"{len(ruleless)} instructions without a rule")
    answer = dict(zip(addresses, (a.split("\t", 1)[1] for a in answers)))
    for start, end, name in image.functions:
        if name == "kavro_signal_frame":
            # Each instruction, the nop before the restorer's entry among them.
            rules = [answer[a] for a in addresses if start <= a < end]
            test.assertGreaterEqual(len(rules), 2, name)
            test.assertTrue(all(rule.endswith(" signal") for rule in rules), (name, rules))
        if name == "_start":
            test.assertIn(" pc=u ", answer[start], name)
    if machine not in NO_RESTORER:
        test.assertTrue(any(n == "kavro_signal_frame" for _, _, n in image.functions),
                        "no restorer among the functions")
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

    def test_unwind_rules_agree_with_the_call_frame_information(self):
        program, debug, section, prefix, lookup = self.table_under_test()
        if lookup is None:
            self.skipTest("no lookup tool given (the native build's tests/line_lookup)")
        if program.endswith(".exe"):
            self.skipTest("the Windows program's walk is the system's: its table has no rules")
        image = Image(debug, prefix)
        self.addCleanup(image.close)
        wrong = rule_differences(self, image, program, section, lookup)
        self.maxDiff = None
        self.assertEqual(wrong[:20], [], f"{len(wrong)} rules differ")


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


def load_bias(report):
    """The load bias that a report (bytes or text) gives on its second
    line, 0 where it gives none."""
    text = report.decode(errors="replace") if isinstance(report, bytes) else report
    lines = text.split("\n")
    match = LOAD_BIAS.fullmatch(lines[1]) if len(lines) > 1 else None
    return int(match.group(1), 16) if match else 0


def expected_report(image, report):
    """The report (bytes) that `report` should be: its own first line, load
    bias and frame addresses, every frame written from binutils' answers."""
    first = report.split(b"\n", 1)[0].decode(errors="replace")
    bias = load_bias(report)
    text = first + "\n" + (f"  load bias 0x{bias:0{image.address_digits}x}\n" if bias else "")
    text += "".join(image.frame(i, address, kind, bias)
                    for i, (address, kind) in enumerate(frames(report)))
    return text.encode()


def link_addresses(report):
    """A report (bytes) with each address that lies in the image, in the
    first line as in the frames, written as the file's (less the load bias),
    and the load bias itself as B: what two runs of one program share."""
    bias = load_bias(report)
    if not bias:
        return report

    def linked(match):
        address = int(match.group(2), 16)
        if bias <= address < bias + IMAGE_REACH:
            address -= bias
        return match.group(1) + f"{address:0{len(match.group(2))}x}".encode()

    lines = report.split(b"\n")
    lines[1] = b"  load bias B"
    lines[0] = re.sub(rb"(0x)([0-9a-f]+)", linked, lines[0])
    lines[2:] = [re.sub(rb"^(  #[0-9]+ 0x)((?:[0-9a-f]{8}){1,2})(?= )", linked, line)
                 for line in lines[2:]]
    return b"\n".join(lines)


def comparable(report):
    """A report (bytes) without what differs from run to run of one program:
    a panic's thread id, the load bias, and where a stack overflow found the
    stack's end (frame 0)."""
    first, _, rest = link_addresses(report).partition(b"\n")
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
    # On ARM a frame in the program is at an instruction's own address, not
    # one with the Thumb bit, which binutils would name the same way.
    if is_pe(image.debug) or image.binutils.machine(image.debug) != "ARM":
        return
    bias = load_bias(report)
    for address, _ in frames(report):
        address -= bias
        if image.function(address) is not None or image.function(address - 1) is not None:
            test.assertIn(address, image.code_addresses(),
                          f"frame at {address:#x}, no instruction's address: {report!r}")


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
