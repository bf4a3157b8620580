"""What binutils say of a linked program's code: its functions, their names
demangled by c++filt, its instructions, the chain of inlined calls at
each address, and the compiler's call-frame information. The line table is made from these answers (line_table.py),
and the tests hold the reports against them
(tests/support/binutils_traces.py).

addr2line is asked of a copy of the link without its symbol table
(copy_without_symbols). With the symbol table at hand, binutils 2.40 names
an inlined function that has only a short name after the enclosing symbol,
and only the first time that function comes up in a run: its answers would
depend on what it was asked before. Without it, each answer is the DWARF's
own, the same asked alone or among thousands.
"""

import collections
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
        # An ARM function's symbol carries its instruction set in bit 0 (1:
        # Thumb); its first instruction is at the even address.
        code_bits = 1 if self.machine(binary) == "ARM" else 0
        for line in self.run("readelf", "-sW", binary).splitlines():
            fields = line.split()
            if len(fields) < 8 or fields[3] != "FUNC" or fields[6] == "UND":
                continue
            address, size = int(fields[1], 16) & ~code_bits, int(fields[2], 0)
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
        return sorted({address for address, _ in self.disassembly(binary)})

    def disassembly(self, binary):
        """(address, instruction as objdump -d writes it) for every
        instruction, in objdump's order."""
        found = []
        for line in self.run("objdump", "-d", "--no-show-raw-insn", binary).splitlines():
            match = re.match(r"\s+([0-9a-f]+):\s*(.*)", line)
            if match:
                found.append((int(match.group(1), 16), match.group(2)))
        return found

    def copy_without_symbols(self, binary, copy):
        """`copy`: `binary` without its symbol table, its DWARF kept."""
        self.run("objcopy", "--strip-all", "--keep-section=.debug_*", binary, copy)

    def machine(self, binary):
        """The ELF header's machine, as readelf spells it ("AArch64")."""
        for line in self.run("readelf", "-h", binary).splitlines():
            if line.strip().startswith("Machine:"):
                return line.split(":", 1)[1].strip()
        return ""

    def frames(self, binary):
        """The FrameEntry list of the call-frame information of `binary`
        (.debug_frame and .eh_frame), sorted by start."""
        return parse_frames(self.run("readelf", "--debug-dump=frames-interp", binary),
                            self.run("readelf", "--debug-dump=frames", binary))

    def chains(self, copy, addresses):
        """{address: [(name, place)]} of a copy_without_symbols, addr2line
        asked of all the addresses at once."""
        if not addresses:
            return {}
        return parse_chains(self.run("addr2line", "-a", "-f", "-i", "-C", "-e", copy,
                                     text_input="".join(f"{a:#x}\n" for a in addresses)))


# A range of code that one entry of the call-frame information covers:
# [start, end); `rows`, in address order, each (address, {column: rule})
# with readelf's spelling of the columns ("CFA", "ra" for the return-address
# column, register names) and rules ("rsp+8", "c-16", "u", "s", "exp", ...);
# `signal`: its entry is a signal frame's (augmentation "S"); `outermost`:
# it makes the return-address column undefined (DW_CFA_undefined), which
# readelf writes "u" as it writes a column that nothing has set.
FrameEntry = collections.namedtuple("FrameEntry", "start end signal outermost rows")

ENTRY = re.compile(r'([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+) (CIE|FDE)(?: "([^"]*)"| cie=([0-9a-f]+)'
                   r' pc=([0-9a-f]+)\.\.([0-9a-f]+))?(?:.* ra=([0-9]+))?')


def parse_frames(interpreted, raw):
    """The FrameEntry list of readelf --debug-dump=frames-interp
    (`interpreted`) and --debug-dump=frames (`raw`, for the one thing the
    interpreted table does not tell apart: an undefined return address)."""
    def entries(text):
        """{(section, offset): (header match, [lines])}."""
        result = {}
        section = None
        current = None
        for line in text.splitlines():
            if line.startswith("Contents of the "):
                section = line.split()[3]
                current = None
                continue
            match = ENTRY.fullmatch(line.strip())
            if match and not line.startswith(" "):
                current = []
                result[(section, match.group(1))] = (match, current)
            elif current is not None and line.strip():
                current.append(line)
        return result

    parsed = entries(interpreted)
    ra_columns = {}
    tables = {}
    for key, (match, lines) in parsed.items():
        table = []
        header = None
        for line in lines:
            fields = line.split()
            if fields[0] == "LOC":
                header = fields
            elif header is not None and re.fullmatch(r"[0-9a-f]+", fields[0]):
                table.append((int(fields[0], 16), dict(zip(header[1:], fields[1:]))))
        tables[key] = table
        if match.group(3) == "CIE":
            ra_columns[key] = match.group(8)
    raw_entries = entries(raw)

    def says_undefined(key, ra):
        # "r30 (x30)"; for ARM the number alone: "r14".
        undefined = re.compile(f"DW_CFA_undefined: r{ra}( .*)?")
        return key in raw_entries and any(
            undefined.fullmatch(line.strip()) for line in raw_entries[key][1])

    result = []
    for (section, offset), (match, _) in parsed.items():
        if match.group(3) != "FDE":
            continue
        cie = (section, match.group(5))
        if cie not in parsed:
            continue
        augmentation = parsed[cie][0].group(4) or ""
        ra = ra_columns.get(cie)
        rows = tables[(section, offset)] or [(int(match.group(6), 16), row)
                                              for _, row in tables[cie][:1]]
        result.append(FrameEntry(int(match.group(6), 16), int(match.group(7), 16),
                                 "S" in augmentation,
                                 says_undefined(cie, ra) or says_undefined((section, offset), ra),
                                 rows))
    return sorted(result, key=lambda entry: (entry.start, entry.end))
