#!/usr/bin/env python3
"""The hardening that a shipped program must keep, read with binutils:

  ELF (Linux): a static position-independent program (type DYN, a dynamic
  section, no interpreter, and no relocation but the relative ones that its
  own start applies), no segment both writable and executable, and the
  pages that an executable segment maps hold code alone (no headers,
  constants, unwind data, line table or data that could be run as
  instructions);
  PE (Windows): DllCharacteristics keep DYNAMIC_BASE, HIGH_ENTROPY_VA and
  NX_COMPAT (a random image base, above 4 GiB too, and no data executed);
  both, where the program still has its symbol table (--symbols): the stack
  protector is in, with the program's own guard and stop, and its code
  calls that stop.

Debian's hardening-check reads neither a static program's stack protector
nor its segments' contents, so this reads readelf's and objdump's answers.
Usage: check-hardening.py [--prefix BINUTILS_PREFIX] [--symbols] PROGRAM
Exits 1, with the reason, when a check fails.
"""

import argparse
import re
import subprocess
import sys

# PE's DllCharacteristics that the program must keep.
PE_CHARACTERISTICS = ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT")


def tool(prefix, name, *arguments):
    return subprocess.run([prefix + name, *arguments], capture_output=True, text=True,
                          check=True, timeout=120, env={"LC_ALL": "C"}).stdout


def elf_problems(prefix, program):
    """What breaks the rules of an ELF program's segments. A segment is
    mapped in whole pages of its alignment, so an executable one may hold no
    byte of the file that is not code within the pages that it covers."""
    problems = []
    headers = tool(prefix, "readelf", "-hlW", program)
    if not re.search(r"Type:\s+DYN ", headers):
        problems.append("not position-independent (ELF type is not DYN)")
    if not re.search(r"^  DYNAMIC ", headers, re.MULTILINE):
        problems.append("no dynamic section: the start would find no relocations")
    if re.search(r"^  INTERP ", headers, re.MULTILINE):
        problems.append("it asks for an interpreter")
    kinds = set(re.findall(r"^[0-9a-f]+\s+[0-9a-f]+\s+(R_\w+)",
                           tool(prefix, "readelf", "-rW", program), re.MULTILINE))
    if kinds - {kind for kind in kinds if kind.endswith("_RELATIVE")}:
        problems.append(f"relocations that its start does not apply: {' '.join(sorted(kinds))}")
    table = headers.split("Program Headers:")[1].split("Section to Segment mapping:")[0]
    segments = []  # (type, file offset, file size, flags, alignment) of every header
    for line in table.splitlines()[2:]:
        fields = line.split()
        if fields and not fields[0].startswith("["):
            segments.append((fields[0], int(fields[1], 16), int(fields[4], 16),
                             "".join(fields[6:-1]), int(fields[-1], 16)))
    sections = []  # (name, file offset, size, executable) of those with file bytes
    for line in tool(prefix, "readelf", "-SW", program).splitlines():
        match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)\s+\S+\s+([A-Z]*)\s",
                         line)
        if match and match.group(2) != "NOBITS" and int(match.group(4), 16) > 0:
            sections.append((match.group(1), int(match.group(3), 16), int(match.group(4), 16),
                             "X" in match.group(5)))
    for number, (kind, offset, size, flags, alignment) in enumerate(segments):
        if kind != "LOAD":
            continue
        if "W" in flags and "E" in flags:
            problems.append(f"LOAD segment {number} is writable and executable ({flags})")
        if "E" not in flags:
            continue
        low = offset - offset % alignment
        high = -(-(offset + size) // alignment) * alignment
        data = [name for name, start, length, executable in sections
                if not executable and start < high and start + length > low]
        if low == 0:
            data.insert(0, "the ELF and program headers")
        if data:
            problems.append(f"executable LOAD segment {number} maps data in its pages "
                            f"({alignment:#x} bytes each): {' '.join(data)}")
    return problems


def pe_problems(prefix, program):
    headers = tool(prefix, "objdump", "-p", program)
    block = headers.split("DllCharacteristics", 1)[1].split("SizeOfStackReserve", 1)[0]
    return [f"DllCharacteristics lack {flag}" for flag in PE_CHARACTERISTICS
            if flag not in block.split()]


def stack_protector_problems(prefix, program):
    symbols = {fields[-1]: fields[-2] for fields in
               (line.split() for line in tool(prefix, "nm", program).splitlines())
               if len(fields) >= 2}
    problems = [f"no {name} of its own" for name in ("__stack_chk_guard", "__stack_chk_fail")
                if symbols.get(name, "U") == "U"]
    calls = re.findall(r"\bcall\w*\s.*<__stack_chk_fail>|\bbl\s.*<__stack_chk_fail>|"
                       r"\bjalr?\s.*<__stack_chk_fail>",
                       tool(prefix, "objdump", "-d", "--no-show-raw-insn", program))
    if not calls:
        problems.append("no function calls __stack_chk_fail: the stack protector is off")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", default="", help='binutils prefix, e.g. "aarch64-linux-gnu-"')
    parser.add_argument("--symbols", action="store_true",
                        help="the program has its symbol table: check the stack protector too")
    parser.add_argument("program")
    options = parser.parse_args()
    with open(options.program, "rb") as f:
        magic = f.read(4)
    if magic == b"\x7fELF":
        problems = elf_problems(options.prefix, options.program)
    elif magic[:2] == b"MZ":
        problems = pe_problems(options.prefix, options.program)
    else:
        print(f"check-hardening: {options.program} is neither ELF nor PE", file=sys.stderr)
        return 2
    if options.symbols:
        problems += stack_protector_problems(options.prefix, options.program)
    for problem in problems:
        print(f"check-hardening: {options.program}: {problem}", file=sys.stderr)
    if not problems:
        print(f"check-hardening: {options.program} keeps its hardening")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
