#!/usr/bin/env python3
"""Includes in src/ run one way: down the layers, never up.

Each folder of src/ may include its own headers and those of the folders
that ALLOWED lists for it, nothing else of the program. Fails with the file,
the line and the edge that goes the wrong way. Usage: check-includes.py
[SRC_FOLDER] (default: the src/ beside this script's folder).
"""

import pathlib
import re
import sys

# Lowest first. A folder's key is its path under src/; "" is src/ itself
# (entry, process, run sequence), which may include everything.
ALLOWED = {
    "base": set(),  # status, error kinds, checked arithmetic, timestamp types
    "freestanding": {"base"},  # what stands in for a C library
    "io": {"base"},
    "time": {"base", "io"},
    "system": {"base", "io"},  # the interfaces the platforms implement
    "system/linux": {"base", "io", "system"},
    "system/nt": {"base", "io", "system"},
    "services": {"base", "system"},
    "reports": {"base", "time", "io", "system", "services"},
    "": {"base", "io", "time", "system", "services", "reports"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(relative: str) -> str:
    """The deepest key of ALLOWED that holds `relative` (a path under src/)."""
    for folder in pathlib.PurePosixPath(relative).parents:
        key = "" if str(folder) == "." else str(folder)
        if key in ALLOWED:
            return key
    return ""


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
        pathlib.Path(__file__).resolve().parent.parent / "src")
    unknown = [f for f in ALLOWED if f and not (root / f).is_dir()]
    if unknown:
        print(f"check-includes: no folder src/{unknown[0]}", file=sys.stderr)
        return 2
    failures = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".S"}:
            continue
        source = path.relative_to(root).as_posix()
        source_folder = folder_of(source)
        lines = path.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (root / target).is_file():
                continue  # beside the file or generated: not a folder edge
            target_folder = folder_of(target)
            if target_folder == source_folder or target_folder in ALLOWED[source_folder]:
                continue
            print(f"src/{source}:{number}: {source_folder or 'src'} -> "
                  f"{target_folder or 'src'} goes the wrong way (\"{target}\")")
            failures += 1
    if failures:
        print(f"check-includes: {failures} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
