#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets into corpus/<target>/: a line table
(tools/line_table.py's layout, made by its own encoder) of three functions,
one with a chain of two inlined calls and one without lines, names of
several pieces among them, the load-bias anchor last."""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import line_table  # noqa: E402
from line_table import Function, Row  # noqa: E402


def table():
    alpha = Function(0x1000, 0x30, "kavro::alpha(kavro::Stream&)", [
        Row(0x1000, [], ("src/a.cpp", 10)),
        Row(0x1004, [("inner", ("src/c.hpp", 7)), ("kavro::middle(int)", ("src/a.cpp", 11))],
            ("src/b.hpp", 20)),
        Row(0x1010, [("kavro::middle(int)", ("src/a.cpp", 11))], ("src/c.hpp", 5)),
        Row(0x1020, [], ("src/a.cpp", 12)),
    ])
    beta = Function(0x1030, 0x10, "kavro::beta()", [])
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
