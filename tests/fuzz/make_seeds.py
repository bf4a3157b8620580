#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets into corpus/<target>/: a few names
of every form the demangler covers, one small ELF and one small PE image
with a symbol table (two functions, the load-bias anchor among them), and a
line table (tools/line_table.py's layout) of the same two functions."""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

NAMES = [
    "_ZN5kavro3sys11exitProcessEj",
    "_ZN5kavro10FileStreamC2ERNS_9IoContextENS_6HandleESt4spanIcLm18446744073709551615EE",
    "_ZN7testing15AssertionResultlsIPKcEERS0_RKT_",
    "_ZZN5kavro1G10runEndTestEvENKUlNS0_9LiveBlockEE_clES1_",
    "_ZN5kavro14formatUnsignedEmjRA64_c",
    "_Z1fIJiJjEEEvv",
    "_Z1gIL_Z1gIL_Z1gEEEE",
    "_ZThn16_N1B1fEv",
    "_Z3bari.constprop.0.isra.0",
]

FUNCTIONS = [(b"alpha", 0x1000, 0x20), (b"kavro_load_bias_anchor", 0x1020, 0x10)]


def elf():
    strings = b"\0" + b"".join(name + b"\0" for name, _, _ in FUNCTIONS)
    symbols = bytes(24)  # the null symbol
    offset = 1
    for name, address, size in FUNCTIONS:
        symbols += struct.pack("<IBBHQQ", offset, 0x12, 0, 1, address, size)  # global function
        offset += len(name) + 1
    strings_at = 64
    symbols_at = strings_at + len(strings)
    sections_at = symbols_at + len(symbols)
    header = b"\x7fELF\x02\x01\x01" + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x1000, 0, sections_at, 0, 64, 56, 0, 64, 3, 2)
    section = lambda kind, at, size, link, entry: struct.pack(  # noqa: E731
        "<IIQQQQIIQQ", 0, kind, 0, 0, at, size, link, 0, 1, entry)
    sections = bytes(64) + section(2, symbols_at, len(symbols), 2, 24) + section(3, strings_at, len(strings), 0, 0)
    return header + strings + symbols + sections


def pe():
    optional = struct.pack("<H", 0x20B) + bytes(22) + struct.pack("<Q", 0x140000000) + bytes(112 - 32)
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x100, 0x1000, 0x100, 0x200, 0, 0, 0, 0, 0x60000020)
    symbols_at = 0x40 + 4 + 20 + len(optional) + len(section)
    long_names = b""
    symbols = b""
    for name, address, _ in FUNCTIONS:
        if len(name) <= 8:
            field = name.ljust(8, b"\0")
        else:
            field = struct.pack("<II", 0, 4 + len(long_names))
            long_names += name + b"\0"
        symbols += field + struct.pack("<IhHBB", address - 0x1000, 1, 0x20, 2, 0)
    strings = struct.pack("<I", 4 + len(long_names)) + long_names
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    file_header = struct.pack("<HHIIIHH", 0x8664, 1, 0, symbols_at, len(FUNCTIONS), len(optional), 0x22)
    return dos + b"PE\0\0" + file_header + optional + section + symbols + strings


def uleb(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def line_table():
    # alpha: a.cpp:10 from +0, a.cpp:12 from +4, b.hpp:11 from +0x10; the
    # anchor: a.cpp:7 from +2. Rows: address step, zigzag line step << 1 |
    # new file, the new file.
    rows = [uleb(0) + uleb(41) + uleb(1), uleb(4) + uleb(8), uleb(12) + uleb(3) + uleb(2)]
    anchor_rows = [uleb(2) + uleb(29) + uleb(1)]
    row_bytes = b"".join(rows) + b"".join(anchor_rows)
    text = b""
    offsets = {}
    for name in [name for name, _, _ in FUNCTIONS] + [b"", b"src/a.cpp", b"src/b.hpp"]:
        offsets[name] = len(text)
        text += name + b"\0"
    base = FUNCTIONS[0][1]
    first_rows = [0, len(b"".join(rows))]
    entries = b"".join(struct.pack("<IIII", address - base, size, offsets[name], first)
                       for (name, address, size), first in zip(FUNCTIONS, first_rows))
    files = b"".join(struct.pack("<I", offsets[f]) for f in (b"", b"src/a.cpp", b"src/b.hpp"))
    header = b"KLT1" + struct.pack("<IIIIIQ", len(FUNCTIONS), 3, len(row_bytes), len(text), 0, base)
    return header + entries + files + row_bytes + text


def main():
    seeds = {"demangle": {f"name{i}": name.encode() for i, name in enumerate(NAMES)},
             "elf_symbols": {"image": elf()}, "pe_symbols": {"image": pe()},
             "line_table": {"table": line_table()}}
    for target, files in seeds.items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
