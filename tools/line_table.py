#!/usr/bin/env python3
"""The line table that a failure report reads from the image itself: function
starts, names and line rows of a linked binary, from its own symbol table
and DWARF line table (decoded by binutils).

  line_table.py make BINARY TABLE.S   writes the table of BINARY as an
                                      assembler source of section .kavro_lines
  line_table.py embed-pe LINKED OUT   OUT is the PE image LINKED with its
                                      table added last as section .kvlines
                                      and the DWARF left out; then checked
  line_table.py check BEFORE AFTER    AFTER is BEFORE with the table added:
                                      every symbol but the table's own keeps
                                      its address, every segment before the
                                      table its place and size

The layout (little-endian), which src/reports/line_table.hpp reads:

  header    "KLT1", u32 functions, u32 files, u32 row bytes, u32 text bytes,
            u32 0, u64 base (link address that every offset counts from)
  functions 16 bytes each, sorted by start: u32 start - base, u32 size,
            u32 name (offset in text), u32 first row byte
  files     u32 name (offset in text) each
  rows      per function, from its start address, line 0 and file 0: ULEB128
            address step; ULEB128 of (zigzag(line step) << 1 | new file);
            with a new file, ULEB128 file index. A row holds up to the next.
  text      NUL-terminated names
"""

import os
import re
import struct
import subprocess
import sys

MAGIC = b"KLT1"
# The table's own bounds and the end of the image move with it.
TABLE_SYMBOLS = ("kavro_line_table_start", "kavro_line_table_end", "_end")


# binutils of the target: BINUTILS_PREFIX="aarch64-linux-gnu-" for a cross build.
PREFIX = os.environ.get("BINUTILS_PREFIX", "")


def run(tool, *arguments):
    command = (PREFIX + tool,) + arguments
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def is_pe(binary):
    with open(binary, "rb") as f:
        return f.read(2) == b"MZ"


def pe_functions(binary):
    """A PE image's COFF symbols have no sizes: a function runs to the next
    one or to the end of its section."""
    sections = pe_sections(binary)
    starts = {}
    for line in run("nm", "-n", "--defined-only", binary).splitlines():
        fields = line.split()
        # Not the section symbols (.text, .text$<function>) at the same places.
        if len(fields) == 3 and fields[1] in "tT" and not fields[2].startswith("."):
            starts.setdefault(int(fields[0], 16), fields[2])
    ordered = sorted(starts)
    result = []
    for i, start in enumerate(ordered):
        end = next((vma + size for name, vma, size in sections if vma <= start < vma + size), start)
        if i + 1 < len(ordered) and ordered[i + 1] < end:
            end = ordered[i + 1]
        if end > start:
            result.append((start, end - start, starts[start]))
    return result


def pe_sections(binary):
    """(name, address, size) of each section that the image loads."""
    result = []
    for line in run("objdump", "-h", binary).splitlines():
        fields = line.split()
        if len(fields) == 7 and fields[0].isdigit():
            result.append((fields[1], int(fields[3], 16), int(fields[2], 16)))
    return result


def functions(binary):
    """(address, size, name) of each defined function with a size, sorted."""
    if is_pe(binary):
        return pe_functions(binary)
    found = {}
    for line in run("readelf", "-sW", binary).splitlines():
        fields = line.split()
        if len(fields) < 8 or fields[3] != "FUNC" or fields[6] == "UND":
            continue
        address, size = int(fields[1], 16), int(fields[2], 0)
        if size > 0 and address not in found:
            found[address] = (address, size, fields[7])
    return [found[a] for a in sorted(found)]


def row_addresses(binary):
    """Every address where the DWARF line table starts a row."""
    addresses = set()
    for line in run("objdump", "--dwarf=decodedline", binary).splitlines():
        match = re.match(r"\S+\s+\d+\s+(0x[0-9a-f]+)", line)
        if match:
            addresses.add(int(match.group(1), 16))
    return sorted(addresses)


def normalise(path):
    """The file as the build records it (prefix maps give "./src/..."),
    without the leading "./"."""
    while path.startswith("./"):
        path = path[2:]
    return path


def locations(binary, addresses):
    """(file, line) of each address, as addr2line gives it; line 0 when
    unknown. addr2line (binutils 2.40) asked many addresses at once now and
    then answers "??" for one that it knows when asked alone: each unknown
    is asked again alone."""
    found = batch_locations(binary, addresses)
    return [place if place[1] or len(addresses) == 1 else batch_locations(binary, [a])[0]
            for a, place in zip(addresses, found)]


def batch_locations(binary, addresses):
    if not addresses:
        return []
    output = run("addr2line", "-e", binary, *(f"{a:#x}" for a in addresses))
    result = []
    for line in output.splitlines():
        line = re.sub(r" \(discriminator \d+\)$", "", line)
        path, _, number = line.rpartition(":")
        number = int(number) if number.isdigit() else 0
        result.append(("", 0) if path == "??" or number == 0 else (normalise(path), number))
    return result


def uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def table_bytes(binary):
    funcs = functions(binary)
    addresses = [a for a in row_addresses(binary)
                 if any(start <= a < start + size for start, size, _ in funcs)]
    where = dict(zip(addresses, locations(binary, addresses)))
    base = funcs[0][0] if funcs else 0

    text = bytearray()
    offsets = {}

    def text_offset(name):
        if name not in offsets:
            offsets[name] = len(text)
            text.extend(name.encode() + b"\0")
        return offsets[name]

    files = [""]
    file_index = {"": 0}
    rows = bytearray()
    entries = []
    position = 0
    for start, size, name in funcs:
        first_row = len(rows)
        address, line, file = start, 0, 0
        while position < len(addresses) and addresses[position] < start:
            position += 1
        while position < len(addresses) and addresses[position] < start + size:
            row_address = addresses[position]
            position += 1
            path, number = where[row_address]
            if path not in file_index:
                file_index[path] = len(files)
                files.append(path)
            new_file = file_index[path]
            if number == line and new_file == file:
                continue  # the same place: the previous row goes on
            step = number - line
            zigzag = (step << 1) ^ (step >> 63)
            rows += uleb(row_address - address) + uleb(zigzag << 1 | (new_file != file))
            if new_file != file:
                rows += uleb(new_file)
            address, line, file = row_address, number, new_file
        entries.append(struct.pack("<IIII", start - base, size, text_offset(name), first_row))
    file_names = b"".join(struct.pack("<I", text_offset(f)) for f in files)
    header = MAGIC + struct.pack("<IIIIIQ", len(entries), len(files), len(rows), len(text), 0, base)
    return header + b"".join(entries) + file_names + rows + text


def make(binary, table_path):
    table = table_bytes(binary)
    # Bytes in an assembler source: no path in the object, any architecture.
    lines = ['/* Made by tools/line_table.py from the linked binary. */',
             '.section .kavro_lines,"a"',
             '.section .note.GNU-stack,"",%progbits', '.section .kavro_lines']
    for i in range(0, len(table), 16):
        lines.append(".byte " + ",".join(str(b) for b in table[i:i + 16]))
    with open(table_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def embed_pe(linked, out):
    """Adds the table to a PE image as its last section, at the next free
    section-aligned address, with the DWARF left out. SOURCE_DATE_EPOCH=0
    keeps objcopy from writing the time into the header, as the link does
    not (--no-insert-timestamp)."""
    table = linked + ".lines"
    with open(table, "wb") as f:
        f.write(table_bytes(linked))
    end = max(vma + size for name, vma, size in pe_sections(linked)
              if not name.startswith(".debug"))
    address = (end + 0xFFF) & ~0xFFF
    subprocess.run((PREFIX + "objcopy", "--strip-debug", f"--add-section=.kvlines={table}",
                    "--set-section-flags=.kvlines=alloc,load,readonly,data,contents",
                    f"--change-section-address=.kvlines={address:#x}", linked, out),
                   check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    return check(linked, out)


def symbols(binary):
    result = {}
    for line in run("nm", binary).splitlines():
        fields = line.split()
        # Not the DWARF's section symbols (N), which leave with it.
        if len(fields) == 3 and fields[1] != "N" and fields[2] not in TABLE_SYMBOLS:
            result.setdefault(fields[2], set()).add(fields[0])
    return result


def loads(binary):
    result = []
    for line in run("readelf", "-lW", binary).splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            result.append(tuple(fields[1:6]))
    return result


def check(before, after):
    problems = []
    if symbols(before) != symbols(after):
        problems.append("symbol addresses differ")
    if is_pe(before):
        old = [s for s in pe_sections(before) if not s[0].startswith(".debug")]
        new = pe_sections(after)
        if new[:-1] != old or new[-1][0] != ".kvlines" or new[-1][1] < old[-1][1]:
            problems.append(f"sections moved: {old} then {new}")
    else:
        old, new = loads(before), loads(after)
        # The table's segment comes last; only its size may change.
        if len(new) != len(old) or new[:-1] != old[:-1] or new[-1][:3] != old[-1][:3]:
            problems.append(f"segments moved: {old} then {new}")
    for problem in problems:
        print(f"line_table.py: adding the line table to {after}: {problem}", file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        make(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "embed-pe":
        return embed_pe(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
