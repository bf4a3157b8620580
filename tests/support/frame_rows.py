"""Where each instruction stands in its function's frame, as the compiler's
call-frame information says (readelf --debug-dump=frames-interp on a
program's link with DWARF): the instruction sweep's fast part
(tests/e2e/test_instruction_sweep.py) takes every instruction where a stack
walk is easiest to get wrong, and a sample of the rest.

A row of that information says, from one address on, where the caller's
frame is (the canonical frame address, CFA) and where the return address
and the caller's frame pointer are kept. Of a function's rows, the one that
covers most of its instructions is its body: there its frame is set up. Each
instruction is then one of:

  frameless  its function has one kind of row only: it sets up no frame
             (memcpy, memset, short leaf functions);
  prologue   before its function's body row begins (a frame being set up,
             or shrink-wrapped code before it);
  epilogue   after a body row ends (a frame being torn down, before the
             return), up to the next body row;
  edge       the first or the last instruction of a run of body rows: on
             arm64 the frame record is stored one instruction before the
             frame pointer is set, and loaded back in the last one;
  body       anywhere else.
"""

import bisect
import re

FDE = re.compile(r"^[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) FDE cie=([0-9a-f]+) "
                 r"pc=([0-9a-f]+)\.\.([0-9a-f]+)$")
CIE = re.compile(r"^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE\b")
ROW = re.compile(r"^([0-9a-f]{8,16}) (.*)$")
FRAME_POINTERS = ("rbp", "x29", "s0", "r7")


def parse_rows(text):
    """[(start, end, [(address, (cfa, frame pointer, return address))])] of
    every FDE that covers code (from frames-interp's text). An FDE without
    rows of its own keeps its CIE's."""
    cies = {}
    fdes = []
    current = None
    columns = None
    for line in text.splitlines():
        line = line.rstrip()
        cie = CIE.match(line)
        fde = FDE.match(line)
        if line.startswith("Contents of the "):
            cies = {}  # each section counts its CIEs' offsets from 0
            current = columns = None
        elif cie:
            current = cies.setdefault(int(cie.group(1), 16), [])
            columns = None
        elif fde:
            start, end = int(fde.group(3), 16), int(fde.group(4), 16)
            current = []
            fdes.append((start, end, cies.get(int(fde.group(2), 16), []), current))
            columns = None
        elif line.strip().startswith("LOC") and current is not None:
            columns = line.split()[1:]
        elif columns and current is not None and ROW.match(line):
            address, *values = line.split()
            rules = dict(zip(columns, values))
            frame_pointer = next((rules[c] for c in FRAME_POINTERS if c in rules), "u")
            current.append((int(address, 16), (rules.get("CFA"), frame_pointer,
                                               rules.get("ra", "u"))))
        elif not line.strip():
            columns = None
    result = []
    for start, end, cie_rows, rows in fdes:
        if start == 0 or end <= start:
            continue  # a function that the link dropped
        if not rows:
            rows = [(start, key) for _, key in cie_rows[:1]]
        result.append((start, end, rows))
    return sorted(result)


class FrameRows:
    """The rows of a program, asked about its instructions."""

    def __init__(self, text, instructions):
        self.fdes = parse_rows(text)
        self.starts = [start for start, _, _ in self.fdes]
        self.instructions = sorted(instructions)

    def fde(self, address):
        index = bisect.bisect_right(self.starts, address) - 1
        if index >= 0 and address < self.fdes[index][1]:
            return self.fdes[index]
        return None

    def kinds(self):
        """{instruction: kind} for every instruction that lies in an FDE;
        the others (hand-written code without call-frame information) are
        "unwound" here as nothing: their kind is "no rows"."""
        result = {}
        for start, end, rows in self.fdes:
            low = bisect.bisect_left(self.instructions, start)
            high = bisect.bisect_left(self.instructions, end)
            own = self.instructions[low:high]
            keys = []
            row = 0
            for address in own:
                while row + 1 < len(rows) and rows[row + 1][0] <= address:
                    row += 1
                keys.append(rows[row][1] if rows and rows[0][0] <= address else None)
            counts = {}
            for key in keys:
                counts[key] = counts.get(key, 0) + 1
            if len(counts) <= 1:
                result.update((address, "frameless") for address in own)
                continue
            body = max(counts, key=lambda k: (counts[k], str(k)))
            seen_body = False
            for i, (address, key) in enumerate(zip(own, keys)):
                if key != body:
                    result[address] = "epilogue" if seen_body else "prologue"
                    continue
                seen_body = True
                first = i == 0 or keys[i - 1] != body
                last = i + 1 == len(keys) or keys[i + 1] != body
                result[address] = "edge" if first or last else "body"
        return result
