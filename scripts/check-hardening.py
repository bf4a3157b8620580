#!/usr/bin/env python3
"""The hardening that a shipped program must keep, read with binutils:

  ELF (Linux): no segment both writable and executable, and an executable
  segment holds code alone (no constants, unwind data or line table that
  could be run as instructions);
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
    """What breaks the rules of an ELF program's segments."""
    problems = []
    headers = tool(prefix, "readelf", "-lW", program)
    loads = [line.split() for line in headers.splitlines() if line.split()[:1] == ["LOAD"]]
    # The flags stand between the sizes and the alignment: "R", "R E", "RW".
    flags = ["".join(fields[6:-1]) for fields in loads]
    for number, flag in enumerate(flags):
        if "W" in flag and "E" in flag:
            problems.append(f"LOAD segment {number} is writable and executable ({flag})")
    mapping = headers.split("Section to Segment mapping:")[1].splitlines()[2:]
    executable_sections = set()
    for line in tool(prefix, "readelf", "-SW", program).splitlines():
        match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+([A-Z]*)\s", line)
        if match and "X" in match.group(2):
            executable_sections.add(match.group(1))
    for line in mapping:
        fields = line.split()
        if not fields or not fields[0].isdigit():
            continue
        number = int(fields[0])
        if number < len(flags) and "E" in flags[number]:
            data = [name for name in fields[1:] if name not in executable_sections]
            if data:
                problems.append(f"executable LOAD segment {number} holds data: {' '.join(data)}")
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
                       r"\bjal\s.*<__stack_chk_fail>",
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
