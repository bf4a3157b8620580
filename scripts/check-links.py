#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md names a file or folder of
the repository.

Markdown links `[text](target)`, images `![text](target)` and reference
definitions `[label]: target` are read outside code (fenced blocks and
`code spans`); a link with a scheme (https:, mailto:) or only an anchor
(#part) is not relative and is left alone. The anchor of a relative link is
not checked, only its path, which must exist and stay inside the repository.
Prints each broken link with its file and line and exits 1; exits 0 when
there is none.

Usage: scripts/check-links.py [FILE...]   (default README.md and docs/*.md)
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def links(text):
    """Yields (line number, target) of each link outside code."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.lstrip()
        if fence is None and stripped.startswith(("```", "~~~")):
            fence = stripped[:3]
            continue
        if fence is not None:
            if stripped.startswith(fence):
                fence = None
            continue
        line = CODE_SPAN.sub("", line)
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)
        for match in INLINE_LINK.finditer(line):
            yield number, match.group(1)


def broken(path):
    """Yields a message for each relative link of path that names nothing."""
    for number, target in links(path.read_text(encoding="utf-8")):
        if SCHEME.match(target) or target.startswith("#"):
            continue
        relative = target.split("#", 1)[0].split("?", 1)[0]
        resolved = (ROOT / relative.lstrip("/")) if relative.startswith("/") else (path.parent / relative)
        resolved = resolved.resolve()
        where = f"{path.relative_to(ROOT)}:{number}"
        if ROOT != resolved and ROOT not in resolved.parents:
            yield f"{where}: {target} leads out of the repository"
        elif not resolved.exists():
            yield f"{where}: {target} names no file"


def main(arguments):
    files = [Path(name).resolve() for name in arguments]
    if not files:
        files = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    problems = [message for path in files for message in broken(path)]
    for message in problems:
        print(f"check-links: {message}", file=sys.stderr)
    count = sum(1 for path in files for _ in links(path.read_text(encoding="utf-8")))
    if problems:
        return 1
    print(f"check-links: {count} links in {len(files)} files, every relative one names a file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
