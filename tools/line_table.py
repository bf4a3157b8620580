#!/usr/bin/env python3
"""The line table that a failure report reads from the image itself: for
every code address of a linked program, the function that holds it and the
chain of inlined calls that reach it, each with its source line, names
demangled, and the unwind rule that a stack walk follows there. binutils
make it from the link with DWARF (-g1):

  - the symbol table gives the functions (start, size, name demangled by
    c++filt);
  - objdump -d gives every instruction of them;
  - addr2line -f -i -C gives each instruction's chain, innermost first,
    asked of a copy of the link without its symbol table (binutils_answers.py
    says why);
  - readelf --debug-dump=frames-interp gives the rules (below).

  line_table.py make BINARY TABLE.S   writes the table of BINARY as an
                                      assembler source of section .kavro_lines
  line_table.py embed-pe LINKED OUT   OUT is the PE image LINKED with its
                                      table added last as section .kvlines
                                      and the DWARF left out; then checked
  line_table.py check BEFORE AFTER    AFTER is BEFORE with the table added:
                                      every symbol but the table's own keeps
                                      its address, every segment before the
                                      table its place and size

The unwind rules come from the compiler's call-frame information of the
same link (.debug_frame, and .eh_frame where libgcc brings one), read with
readelf --debug-dump=frames-interp: the binutils that make the rest of the
table, whose interpreted rows are already the rule at each address, so no
DWARF interpreter is written or imported here (pyelftools would be one more
package for the build's Python). readelf writes "u" both for an undefined
column and for one that nothing has set; the raw dump (--debug-dump=frames)
tells the one case that matters apart: the return address made undefined,
which marks the outermost frame (_start). Where the compiler's rows are
plainly wrong (the stack pointer moved, the CFA counted from it, and the
rule after the move the same as before it: GCC 12's Thumb-2 epilogues of
large frames), the table mends them (mend_stack_moves).

A rule says how to find the caller's registers from a frame at an address:
the canonical frame address (CFA) is the stack pointer or the frame pointer
plus an offset, and each of the caller's program counter (the return
address), stack pointer, frame pointer and link register is
  0 undefined (for the program counter: the outermost frame),
  1 unchanged (for the program counter: still in the link register),
  2 the CFA itself,
  3 saved at CFA + offset.
A signal frame's rule (the restorer's, marked) gives the interrupted
context's registers, whose program counter is an instruction rather than a
return address. Rule 0 is "no rule": a range where the call-frame
information says nothing the walk can follow.

The layout (little-endian), which src/reports/line_table.hpp reads:

  header     "KLT3", u32 functions, u32 nodes, u32 files, u32 pieces,
             u32 row bytes, u32 text bytes, u32 piece bytes,
             u64 base (the link address that function starts count from),
             u64 anchor (the link address of kavro_load_bias_anchor, 0 for
             none: the run's address of it minus this is the load bias),
             u32 rules, u32 rule row bytes
  functions  24 bytes each, sorted by start: u32 start - base, u32 size,
             u32 name (text), u32 first row byte, u32 first node,
             u32 first rule row byte
  nodes      12 bytes each, a function's after the previous function's: an
             inlined call, u32 name (text), u32 call line, u16 call file,
             u16 caller (0: the function itself, n: the function's n-th
             node, which comes before this one)
  files      u32 name (text) each; file 0 is none
  pieces     u32 offset in the piece bytes each
  rules      14 bytes each, rule 0 none: u8 CFA register (1 stack
             pointer, 2 frame pointer; 0 no rule) | 0x80 for a signal
             frame, u8 kinds (program counter in bits 0-1, stack pointer
             2-3, frame pointer 4-5, link register 6-7), i32 CFA offset,
             i16 offsets from the CFA of the program counter, stack
             pointer, frame pointer and link register
  rows       per function, from its start with node 0, file 0 and line 0:
             ULEB128 address step; ULEB128 of (zigzag(line step) << 2 |
             new node << 1 | new file); then ULEB128 the new node, then the
             new file, each only when it changed. A row holds up to the
             next; its node is the innermost call there (0: none), its file
             and line the place inside that call.
  rule rows  per function, from its start: ULEB128 address step, ULEB128
             rule; a row holds up to the next, the last to the function's
             end; before the first, no rule
  text       a name is a run of pieces that names share: ULEB128 count, then
             ULEB128 each piece's index
  piece bytes  NUL-terminated pieces

A chain holds at most MAX_CHAIN entries (inlined calls and the function):
deeper, the build fails.
"""

import bisect
import collections
import os
import re
import struct
import sys
import tempfile

from binutils_answers import Binutils, is_pe

MAGIC = b"KLT3"
MAX_CHAIN = 16
ANCHOR = "kavro_load_bias_anchor"
# The table's own bounds and the end of the image move with it.
TABLE_SYMBOLS = ("kavro_line_table_start", "kavro_line_table_end", "_end")
# The pieces names are split into: a qualifying scope or folder path, a
# word, a number, a separator.
PIECE = re.compile(r"(?:[A-Za-z_][A-Za-z_0-9]*::)+|(?:[A-Za-z_0-9.+-]+/)+|[A-Za-z_][A-Za-z_0-9]*"
                   r"|[0-9]+|, |[^A-Za-z_0-9]+")


# binutils of the target: BINUTILS_PREFIX="aarch64-linux-gnu-" for a cross build.
BINUTILS = Binutils(os.environ.get("BINUTILS_PREFIX", ""))

# What a walk needs of each processor: readelf's names of the stack
# pointer, the frame pointer and the link register (None: the return
# address is always on the stack), by the ELF header's machine. readelf
# calls the return-address column "ra" whatever its register.
Registers = collections.namedtuple("Registers", "sp fp link")
ARCHITECTURES = {
    "Advanced Micro Devices X86-64": Registers("rsp", "rbp", None),  # DWARF 7, 6; ra 16
    "AArch64": Registers("sp", "x29", "x30"),  # DWARF 31, 29, 30 (the return address)
    # DWARF 2, 8, 1 (the return address), whose readelf name is "ra" too.
    "RISC-V": Registers("sp", "s0", "ra"),
    # DWARF 13, 7 (Thumb code's frame pointer; ARM code's r11 is none the
    # walk follows), 14 (the return address, "ra", but for the restorer's
    # signal frame, whose return column is the pc, 15).
    "ARM": Registers("r13", "r7", "r14"),
}

UNDEFINED, UNCHANGED, IS_CFA, SAVED = range(4)
NO_RULE = (0, 0, (0, 0), (0, 0), (0, 0), (0, 0))
RULE_SIZE = 14
SIGNAL_FRAME = 0x80
OFFSET = re.compile(r"c([+-][0-9]+)")


def rule_of(row, registers, entry):
    """The rule of a readelf row (see the layout), NO_RULE where the row
    says something a walk cannot follow (an expression, a register saved in
    another register)."""
    cfa = re.fullmatch(r"([a-z0-9]+)([+-][0-9]+)", row.get("CFA", ""))
    if not cfa or cfa.group(1) not in (registers.sp, registers.fp):
        return NO_RULE

    def saved(value, absent):
        if value is None:
            return (absent, 0)
        if value in ("u", "s"):
            return (UNCHANGED, 0)
        match = OFFSET.fullmatch(value)
        if not match or not -0x8000 <= int(match.group(1)) < 0x8000:
            return None
        return (SAVED, int(match.group(1)))

    link_is_ra = registers.link is not None and (registers.link == "ra" or
                                                 registers.link not in row)
    if entry.outermost:
        pc = (UNDEFINED, 0)
    elif row.get("ra") in (None, "u", "s"):
        pc = (UNCHANGED, 0) if link_is_ra else None
    else:
        pc = saved(row["ra"], UNDEFINED)
    sp = saved(row.get(registers.sp), IS_CFA)
    if sp == (UNCHANGED, 0):
        sp = None  # the CFA is the caller's stack pointer
    fp = saved(row.get(registers.fp), UNCHANGED)
    if registers.link is None:
        link = (UNDEFINED, 0)
    elif link_is_ra:
        link = pc
    else:
        link = saved(row.get(registers.link), UNCHANGED)
    if None in (pc, sp, fp, link):
        return NO_RULE
    register = 1 if cfa.group(1) == registers.sp else 2
    return (register | (SIGNAL_FRAME if entry.signal else 0), int(cfa.group(2)), pc, sp, fp, link)


def rule_changes(binary, binutils=BINUTILS):
    """(address, rule) where the rule changes, sorted, from the call-frame
    information of `binary`, NO_RULE from the end of each entry; and the
    addresses where the rule is mended (mend_stack_moves)."""
    machine = binutils.machine(binary)
    if machine not in ARCHITECTURES:
        raise SystemExit(f"line_table.py: no unwind registers known for {machine!r}")
    registers = ARCHITECTURES[machine]
    changes = {}
    for entry in binutils.frames(binary):
        if entry.start == 0:
            continue  # a function that the link left out
        changes.setdefault(entry.end, NO_RULE)
        for address, row in entry.rows:
            if entry.start <= address < entry.end:
                changes[address] = rule_of(row, registers, entry)
    changes = sorted(changes.items())
    if machine not in STACK_MOVES:
        return changes, {}
    return mend_stack_moves(changes, binutils.disassembly(binary), STACK_MOVES[machine])


# An instruction that moves the stack pointer by a constant, by processor.
# GCC 12 for Thumb-2 gives back a frame too large for one instruction's
# immediate in two (`add.w sp, sp, #4288` then `add sp, #28`), and its
# call-frame information moves the CFA only after the second: between them
# the rule still counts from the stack pointer before the first, and a walk
# would read the return address 4288 bytes off.
STACK_MOVES = {"ARM": re.compile(r"(add|sub)(?:\.w|w)?\s+sp, (?:sp, )?#([0-9]+)\b")}


def mend_stack_moves(changes, disassembly, move):
    """`changes` with the rule after each instruction that `move` matches
    mended where the call-frame information says nothing of it: the CFA is
    the stack pointer plus an offset and the rule after the instruction is
    the one before it. Gives the changes and {mended address: the address
    of the instruction that moved the stack pointer}."""
    addresses = [address for address, _ in changes]

    def rule_at(address):
        index = bisect.bisect_right(addresses, address) - 1
        return changes[index][1] if index >= 0 else NO_RULE

    mended = {}
    added = {}
    for (address, text), (following, _) in zip(disassembly, disassembly[1:]):
        match = move.match(text)
        rule = rule_at(address)
        if not match or rule[0] & ~SIGNAL_FRAME != 1 or rule_at(following) != rule:
            continue
        step = int(match.group(2)) * (1 if match.group(1) == "add" else -1)
        added[following] = (rule[0], rule[1] - step) + rule[2:]
        mended[following] = address
    merged = dict(changes)
    merged.update(added)
    return sorted(merged.items()), mended


def function_rules(changes, start, size):
    """The (address, rule) rows of the function [start, start + size)."""
    addresses = [address for address, _ in changes]
    index = bisect.bisect_right(addresses, start) - 1
    rows = [(start, changes[index][1] if index >= 0 else NO_RULE)]
    index += 1
    while index < len(changes) and changes[index][0] < start + size:
        rows.append(changes[index])
        index += 1
    return rows


def instructions(binary, funcs):
    """The address of every instruction inside the functions, sorted."""
    starts = [start for start, _, _ in funcs]
    result = []
    for address in BINUTILS.instructions(binary):
        index = bisect.bisect_right(starts, address) - 1
        if index >= 0 and address < starts[index] + funcs[index][1]:
            result.append(address)
    return result


def chains(binary, addresses):
    """Each address's chain as addr2line gives it, from a copy of BINARY
    without its symbol table."""
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "debug")
        BINUTILS.copy_without_symbols(binary, copy)
        return BINUTILS.chains(copy, addresses)


def uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


Function = collections.namedtuple("Function", "start size name rows rules", defaults=((),))
# A row: from `address`, the chain [(name, place)], innermost first, the
# function's own entry left out; `place` where the innermost call is.
Row = collections.namedtuple("Row", "address calls place")


def encode(funcs, anchor=0):
    """The table's bytes for Function entries (sorted by start) whose rows
    are Row entries in address order."""
    texts = [""]

    def text(name):
        texts.append(name)
        return name

    base = funcs[0].start if funcs else 0
    files = [""]  # file 0: none
    file_index = {}

    def file_number(path):
        if path not in file_index:
            file_index[path] = len(files)
            files.append(text(path))
        return file_index[path]

    nodes = []
    entries = []
    rows = bytearray()
    rules = {NO_RULE: 0}
    rule_rows = bytearray()
    for function in funcs:
        first_row, first_node, first_rule_row = len(rows), len(nodes), len(rule_rows)
        address, previous = function.start, None
        for rule_address, rule in function.rules:
            number = rules.setdefault(rule, len(rules))
            if number != previous:
                rule_rows += uleb(rule_address - address) + uleb(number)
                address, previous = rule_address, number
        tree = {}  # (caller, name, call place): the node's number in this function
        address, line, file, node = function.start, 0, 0, 0
        for row in function.rows:
            if len(row.calls) + 1 > MAX_CHAIN:
                raise SystemExit(f"line_table.py: a chain of {len(row.calls) + 1} calls at "
                                 f"{row.address:#x}, more than {MAX_CHAIN}")
            new_node = 0
            for name, call_place in reversed(row.calls):  # from the outermost call in
                key = (new_node, name, call_place)
                if key not in tree:
                    tree[key] = len(tree) + 1
                    nodes.append((text(name), call_place, new_node))
                new_node = tree[key]
            new_file, new_line = (file_number(row.place[0]), row.place[1]) if row.place else (0, 0)
            if (new_node, new_file, new_line) == (node, file, line):
                continue  # the same place: the previous row goes on
            step = new_line - line
            zigzag = (step << 1) ^ (step >> 63)
            rows += uleb(row.address - address)
            rows += uleb(zigzag << 2 | (new_node != node) << 1 | (new_file != file))
            if new_node != node:
                rows += uleb(new_node)
            if new_file != file:
                rows += uleb(new_file)
            address, line, file, node = row.address, new_line, new_file, new_node
        if len(nodes) - first_node > 0xFFFF:
            raise SystemExit(f"line_table.py: {function.name} has more than 65535 inlined calls")
        entries.append((function.start - base, function.size, text(function.name), first_row,
                        first_node, first_rule_row))

    node_records = []
    for name, call_place, caller in nodes:
        call_file, call_line = (file_number(call_place[0]), call_place[1]) if call_place else (0, 0)
        node_records.append((name, call_line, call_file, caller))
    if len(files) > 0xFFFF:
        raise SystemExit("line_table.py: more than 65535 files")

    # The pieces, the most used first so that their numbers are the shortest.
    split = {name: PIECE.findall(name) for name in texts}
    counts = collections.Counter(piece for name in dict.fromkeys(texts) for piece in split[name])
    piece_index = {piece: i for i, (piece, _) in enumerate(counts.most_common())}
    piece_bytes = bytearray()
    piece_offsets = bytearray()
    for piece in piece_index:
        piece_offsets += struct.pack("<I", len(piece_bytes))
        piece_bytes += piece.encode() + b"\0"
    text_bytes = bytearray()
    text_offset = {}
    for name in texts:
        if name not in text_offset:
            text_offset[name] = len(text_bytes)
            text_bytes += uleb(len(split[name]))
            for piece in split[name]:
                text_bytes += uleb(piece_index[piece])

    function_bytes = b"".join(struct.pack("<IIIIII", start, size, text_offset[name], row, node,
                                          rule_row)
                              for start, size, name, row, node, rule_row in entries)
    rule_bytes = bytearray()
    for cfa_register, cfa_offset, *registers in rules:
        kinds = sum(kind << (2 * i) for i, (kind, _) in enumerate(registers))
        rule_bytes += struct.pack("<BBi4h", cfa_register, kinds, cfa_offset,
                                  *(offset for _, offset in registers))
    node_bytes = b"".join(struct.pack("<IIHH", text_offset[name], line, file, caller)
                          for name, line, file, caller in node_records)
    file_bytes = b"".join(struct.pack("<I", text_offset[name]) for name in files)
    header = MAGIC + struct.pack("<IIIIIIIQQII", len(entries), len(node_records), len(files),
                                 len(piece_index), len(rows), len(text_bytes), len(piece_bytes),
                                 base, anchor, len(rules), len(rule_rows))
    return (header + function_bytes + node_bytes + file_bytes + bytes(piece_offsets) +
            bytes(rule_bytes) + rows + rule_rows + text_bytes + piece_bytes)


def table_bytes(binary):
    funcs = BINUTILS.functions(binary)
    names = BINUTILS.demangled([symbol for _, _, symbol in funcs])
    addresses = instructions(binary, funcs)
    found = chains(binary, addresses)
    anchor = next((start for start, _, symbol in funcs if symbol == ANCHOR), 0)
    if anchor and not is_pe(binary) and BINUTILS.machine(binary) == "ARM":
        # The program compares it with the function's address as it takes
        # it (&kavro_load_bias_anchor), which carries the Thumb bit.
        anchor |= 1
    # A PE image's walk is the system's, by its own unwind data.
    changes = [] if is_pe(binary) else rule_changes(binary)[0]
    entries = []
    position = 0
    for (start, size, _), name in zip(funcs, names):
        rows = []
        while position < len(addresses) and addresses[position] < start + size:
            address = addresses[position]
            position += 1
            chain = found.get(address) or [("??", None)]
            # The chain's last entry is the function itself, which the table
            # names after its symbol; each entry before it is an inlined call
            # whose place is on the entry after it.
            calls = [(chain[i][0], chain[i + 1][1]) for i in range(len(chain) - 1)]
            rows.append(Row(address, calls, chain[0][1]))
        entries.append(Function(start, size, name, rows, function_rules(changes, start, size)))
    return encode(entries, anchor)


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
    end = max(vma + size for name, vma, size in BINUTILS.sections(linked)
              if not name.startswith(".debug"))
    address = (end + 0xFFF) & ~0xFFF
    BINUTILS.run("objcopy", "--strip-debug", f"--add-section=.kvlines={table}",
                 "--set-section-flags=.kvlines=alloc,load,readonly,data,contents",
                 f"--change-section-address=.kvlines={address:#x}", linked, out,
                 env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    return check(linked, out)


def symbols(binary):
    result = {}
    for line in BINUTILS.run("nm", binary).splitlines():
        fields = line.split()
        # Not the DWARF's section symbols (N), which leave with it.
        if len(fields) == 3 and fields[1] != "N" and fields[2] not in TABLE_SYMBOLS:
            result.setdefault(fields[2], set()).add(fields[0])
    return result


def loads(binary):
    result = []
    for line in BINUTILS.run("readelf", "-lW", binary).splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            result.append(tuple(fields[1:6]))
    return result


def check(before, after):
    problems = []
    if symbols(before) != symbols(after):
        problems.append("symbol addresses differ")
    if is_pe(before):
        old = [s for s in BINUTILS.sections(before) if not s[0].startswith(".debug")]
        new = BINUTILS.sections(after)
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
