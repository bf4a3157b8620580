"""What binutils say of a linked program's code: its functions, their names
demangled by c++filt, its instructions, and the chain of inlined calls at
each address. The line table is made from these answers (line_table.py),
and the tests hold the reports against them
(tests/support/binutils_traces.py).

addr2line is asked of a copy of the link without its symbol table
(copy_without_symbols). With the symbol table at hand, binutils 2.40 names
an inlined function that has only a short name after the enclosing symbol,
and only the first time that function comes up in a run: its answers would
depend on what it was asked before. Without it, each answer is the DWARF's
own, the same asked alone or among thousands.
"""

import re
import subprocess

# No step of a build or a test waits for binutils without end.
TIME_LIMIT = 300  # seconds


def is_pe(binary):
    with open(binary, "rb") as f:
        return f.read(2) == b"MZ"


def normalise(path):
    """The file as the build records it (prefix maps give "./src/..."),
    without the leading "./"."""
    while path.startswith("./"):
        path = path[2:]
    return path


def place(answer):
    """(file, line) of an addr2line "file:line" answer, None when unknown."""
    answer = re.sub(r" \(discriminator \d+\)$", "", answer)
    path, _, number = answer.rpartition(":")
    if path in ("", "??") or not number.isdigit() or int(number) == 0:
        return None
    return (normalise(path), int(number))


def parse_chains(output):
    """addr2line -a -f -i answers: {address: [(name, place)]}, innermost first."""
    chains = {}
    lines = output.splitlines()
    i = 0
    while i < len(lines):
        address = int(lines[i], 16)
        i += 1
        chain = []
        while i + 1 < len(lines) and not lines[i].startswith("0x"):
            chain.append((lines[i], place(lines[i + 1])))
            i += 2
        chains[address] = chain
    return chains


class Binutils:
    """The binutils of a target: `prefix` "aarch64-linux-gnu-" for a cross
    build, "" for the host's."""

    def __init__(self, prefix=""):
        self.prefix = prefix

    def run(self, tool, *arguments, text_input=None, env=None):
        return subprocess.run((self.prefix + tool,) + arguments, check=True, capture_output=True,
                              text=True, input=text_input, env=env,
                              timeout=TIME_LIMIT).stdout

    def sections(self, binary):
        """(name, address, size) of each section that the image loads."""
        result = []
        for line in self.run("objdump", "-h", binary).splitlines():
            fields = line.split()
            if len(fields) == 7 and fields[0].isdigit():
                result.append((fields[1], int(fields[3], 16), int(fields[2], 16)))
        return result

    def functions(self, binary):
        """(address, size, symbol) of each defined function with a size,
        sorted; of several at one address, the first."""
        if is_pe(binary):
            return self.pe_functions(binary)
        found = {}
        for line in self.run("readelf", "-sW", binary).splitlines():
            fields = line.split()
            if len(fields) < 8 or fields[3] != "FUNC" or fields[6] == "UND":
                continue
            address, size = int(fields[1], 16), int(fields[2], 0)
            if size > 0 and address not in found:
                found[address] = (address, size, fields[7])
        return [found[a] for a in sorted(found)]

    def pe_functions(self, binary):
        """A PE image's COFF symbols have no sizes: a function runs to the
        next one or to the end of its section."""
        sections = self.sections(binary)
        starts = {}
        for line in self.run("nm", "-n", "--defined-only", binary).splitlines():
            fields = line.split()
            # Not the section symbols (.text, .text$<function>) at the same places.
            if len(fields) == 3 and fields[1] in "tT" and not fields[2].startswith("."):
                starts.setdefault(int(fields[0], 16), fields[2])
        ordered = sorted(starts)
        result = []
        for i, start in enumerate(ordered):
            end = next((vma + size for name, vma, size in sections if vma <= start < vma + size),
                       start)
            if i + 1 < len(ordered) and ordered[i + 1] < end:
                end = ordered[i + 1]
            if end > start:
                result.append((start, end - start, starts[start]))
        return result

    def demangled(self, symbols):
        """Each symbol as binutils' demangler writes it (itself where it is
        no C++ name)."""
        if not symbols:
            return []
        names = self.run("c++filt", text_input="".join(s + "\n" for s in symbols)).splitlines()
        if len(names) != len(symbols):
            raise RuntimeError(f"c++filt gave {len(names)} names for {len(symbols)}")
        return names

    def instructions(self, binary):
        """The address of every instruction that objdump -d shows, sorted."""
        result = set()
        for line in self.run("objdump", "-d", "--no-show-raw-insn", binary).splitlines():
            match = re.match(r"\s+([0-9a-f]+):", line)
            if match:
                result.add(int(match.group(1), 16))
        return sorted(result)

    def copy_without_symbols(self, binary, copy):
        """`copy`: `binary` without its symbol table, its DWARF kept."""
        self.run("objcopy", "--strip-all", "--keep-section=.debug_*", binary, copy)

    def chains(self, copy, addresses):
        """{address: [(name, place)]} of a copy_without_symbols, addr2line
        asked of all the addresses at once."""
        if not addresses:
            return {}
        return parse_chains(self.run("addr2line", "-a", "-f", "-i", "-C", "-e", copy,
                                     text_input="".join(f"{a:#x}\n" for a in addresses)))
