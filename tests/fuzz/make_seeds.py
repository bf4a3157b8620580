#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets into corpus/<target>/: a line table
(tools/line_table.py's layout, made by its own encoder) of three functions,
one with a chain of two inlined calls and one without lines, names of
several pieces among them, the load-bias anchor last; unwind rules of each
kind: a frame set up in steps, a return address in the link register, a
signal frame, the outermost frame and a range without a rule."""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import line_table  # noqa: E402
from line_table import Function, Row  # noqa: E402


def rule(base, offset, pc, sp=(line_table.IS_CFA, 0), fp=(line_table.UNCHANGED, 0),
         link=(line_table.UNDEFINED, 0)):
    return (base, offset, pc, sp, fp, link)


def table():
    saved = line_table.SAVED
    entry = rule(1, 8, (saved, -8))
    pushed = rule(1, 16, (saved, -8), fp=(saved, -16))
    framed = rule(2, 16, (saved, -8), fp=(saved, -16))
    leaf = rule(1, 0, (line_table.UNCHANGED, 0), link=(line_table.UNCHANGED, 0))
    signal = rule(1 | line_table.SIGNAL_FRAME, 0, (saved, 168), (saved, 160), (saved, 120),
                  (saved, 8))
    outermost = rule(1, 0, (line_table.UNDEFINED, 0))
    alpha_rules = [(0x1000, entry), (0x1001, pushed), (0x1004, framed), (0x102e, entry)]
    alpha = Function(0x1000, 0x30, "kavro::alpha(kavro::Stream&)", rules=alpha_rules, rows=[
        Row(0x1000, [], ("src/a.cpp", 10)),
        Row(0x1004, [("inner", ("src/c.hpp", 7)), ("kavro::middle(int)", ("src/a.cpp", 11))],
            ("src/b.hpp", 20)),
        Row(0x1010, [("kavro::middle(int)", ("src/a.cpp", 11))], ("src/c.hpp", 5)),
        Row(0x1020, [], ("src/a.cpp", 12)),
    ])
    beta = Function(0x1030, 0x10, "kavro::beta()", [],
                    [(0x1030, leaf), (0x1034, signal), (0x1038, line_table.NO_RULE),
                     (0x103c, outermost)])
    anchor = Function(0x1040, 0x10, line_table.ANCHOR, [Row(0x1042, [], ("src/a.cpp", 7))])
    return line_table.encode([alpha, beta, anchor], anchor=0x1040)


def main():
    seeds = {"line_table": {"table": table()}}
    for target, files in seeds.items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
