#!/usr/bin/env python3
"""Mutation testing of a change: `make mutants` (docs/testing.md).

Each C++ line under src/ that changed since a base commit is mutated in the
small ways a developer slips (a relational operator or its boundary, a
constant off by one, two arguments swapped, a condition negated, a statement
removed, a return of the other value), one mutant at a time, in a copy of the
working tree with a build folder of its own: every mutant of the change (a
new file whole), or a sample of MAX. Each mutant is built and tested in order
of cost, stopping at the first failure: the host's unit tests, the host's
other tests, and only then the cross programs that compile its file and
their tests. A mutant that does not compile is dropped; one that passes every selected test survives and is printed with
its file, line and change, for a test to be written or for a note that says
why none can tell it apart.

The developer's tree and build are never written: the copy and its build
live in FOLDER (tree/, build/), and a second run builds only what changed.
Python 3's standard library only.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPP_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
# The full-system tests boot Debian's kernels (minutes, and downloads on a
# first run): left out unless EXCLUDE says otherwise.
DEFAULT_EXCLUDE = "_system$"
# Tests that ran this long or longer in the run without mutants run after
# the others, so that a mutant that a quick test kills costs little.
SLOW_TEST_SECONDS = 5.0
# The tests that run a cross-built program, and the folder of the mutant
# build where each test builds it; every other test runs the host build.
CROSS_TESTS = {"kavro_windows": "windows", "kavro_arm64": "arm64", "kavro_arm64_system": "arm64",
               "kavro_arm64_stderr_lock_faults": "arm64", "kavro_riscv64": "riscv64",
               "kavro_riscv64_system": "riscv64", "kavro_arm64_unit": "arm64-unit",
               "kavro_riscv64_unit": "riscv64-unit", "kavro_armhf": "armhf",
               "kavro_armhf_system": "armhf", "kavro_armhf_unit": "armhf-unit"}
# The host build's program of unit tests: built and run before the rest.
UNIT_TEST_TARGET = "kavro_unit_tests"


# --- Where code is: comments, strings and preprocessor lines masked -------

def mask_code(text):
    """The file's lines with everything that is not code blanked, each the
    same length as the original: comments become spaces, string and
    character literals (raw strings too) become \\x01, and preprocessor
    lines (with their continuations) become spaces. Numbers are read whole,
    so that a digit separator is not taken for a character literal."""
    out = []
    i = 0
    n = len(text)
    line_start = True  # only spaces so far on this line
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            i += 1
            line_start = True
            continue
        if line_start and c == "#":
            # A directive runs to the end of the line, and on while a line
            # ends with a backslash.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", "\x01", text[i:j]))
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append("\x01" * (j - i))
            i = j
            continue
        if c.isdigit() and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_.")):
            number = re.match(r"[0-9A-Za-z_.]*(?:'[0-9A-Za-z_]+)*", text[i:])
            out.append(number.group(0))
            i += number.end()
            continue
        out.append(c)
        i += 1
    return "".join(out).split("\n")


# --- The operators ---------------------------------------------------------

@dataclass
class Mutant:
    path: str  # relative to the tree
    line: int  # 1-based
    operator: str
    original: str  # the whole line
    mutated: str  # the whole line
    change: str  # e.g. "`<` -> `<=`"

    def where(self):
        return f"{self.path}:{self.line}"

    def describe(self):
        return (f"{self.where()}: {self.operator}: {self.change}\n"
                f"    - {self.original.strip()}\n    + {self.mutated.strip()}")


RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
KEYWORDS_BEFORE_PAREN = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "alignas", "decltype",
    "static_assert", "catch", "noexcept", "defined", "requires", "operator", "__attribute__",
    "asm", "__asm__", "template", "co_return", "co_await", "throw", "new", "delete",
    "typeid", "case", "do", "else"}
# Words that, before a name and its parenthesis, still make it a call.
EXPRESSION_WORDS = {
    "return", "co_return", "else", "case", "new", "delete", "throw", "co_await", "do"}
STATEMENT_KEYWORDS = {
    "return", "break", "continue", "goto", "case", "default", "using", "typedef", "namespace",
    "template", "static_assert", "co_return", "co_yield", "friend", "public", "private",
    "protected", "class", "struct", "enum", "union", "extern", "asm", "__asm__", "if", "for",
    "while", "switch", "do", "else", "operator", "const", "constexpr", "static", "auto",
    "inline", "volatile", "unsigned", "signed", "thread_local", "mutable", "virtual",
    "explicit", "consteval", "constinit"}
DECLARATION = re.compile(
    r"^(?:(?:const|constexpr|static|inline|volatile|unsigned|signed|struct|enum|class|"
    r"thread_local|extern|mutable|typename)\s+)*"
    r"[A-Za-z_][\w:]*(?:<[^;]*>)?[\s*&]+[A-Za-z_]\w*\s*(?:[=({\[;,)]|$)")


def relational(masked):
    for match in re.finditer(r"(?<= )(<=|>=|==|!=|<|>)(?= )", masked):
        op = match.group(1)
        yield match.start(), match.end(), RELATIONAL[op], f"`{op}` -> `{RELATIONAL[op]}`"


def constant(masked):
    pattern = r"(?<![\w.])(0[xX][0-9A-Fa-f']+|[0-9][0-9']*)([uUlLzZ]*)(?![\w.'])"
    for match in re.finditer(pattern, masked):
        digits, suffix = match.group(1), match.group(2)
        text = digits.replace("'", "")
        if text.startswith(("0x", "0X")):
            value = int(text, 16)
            upper = any(c in "ABCDEF" for c in text)
            spell = lambda v: digits[:2] + format(v, "X" if upper else "x")
        elif len(text) > 1 and text.startswith("0"):
            continue  # octal: too rare to be worth the care
        else:
            value = int(text)
            spell = str
        for other in (value + 1, value - 1):
            if other < 0:
                continue
            new = spell(other) + suffix
            yield match.start(), match.end(), new, f"`{match.group(0)}` -> `{new}`"


def matching_close(masked, open_index):
    """The index of the bracket that closes the one at open_index, on this
    line, or None."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(open_index, len(masked)):
        c = masked[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return None
            if not stack:
                return i
    return None


def split_arguments(masked, open_index, close_index):
    """(start, end) of each top-level argument between the brackets."""
    spans = []
    depth = 0
    start = open_index + 1
    for i in range(open_index + 1, close_index):
        c = masked[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((start, i))
            start = i + 1
    spans.append((start, close_index))
    return spans


def looks_declared(masked, name_start):
    """Whether the name before a parenthesis is declared here (a return type
    before it) rather than called."""
    before = masked[:name_start]
    qualified = re.search(r"(?:[A-Za-z_]\w*::)*$", before)
    before = before[:qualified.start()].rstrip()
    if not before:
        return False
    word = re.search(r"[A-Za-z_]\w*$", before)
    if word:
        return word.group(0) not in EXPRESSION_WORDS
    if before[-1] in ">*&" and len(before) > 1 and before[-2] not in " " + before[-1]:
        return True  # Type<T> name(, Type* name(, Type& name(
    return False


def attribute_spans(masked):
    """(start, end) of each attribute on the line, __attribute__((...)) or
    [[...]]: the order of an attribute's arguments means nothing."""
    spans = []
    for match in re.finditer(r"\b__attribute__\s*\(|\[\[", masked):
        open_index = match.end() - 1
        close_index = matching_close(masked, open_index)
        spans.append((match.start(), len(masked) if close_index is None else close_index))
    return spans


def swapped_arguments(masked, original):
    attributes = attribute_spans(masked)
    for match in re.finditer(r"\b([A-Za-z_]\w*)\(", masked):
        if match.group(1) in KEYWORDS_BEFORE_PAREN or looks_declared(masked, match.start()):
            continue
        if any(a <= match.start() < b for a, b in attributes):
            continue
        open_index = match.end() - 1
        close_index = matching_close(masked, open_index)
        if close_index is None:
            continue
        spans = split_arguments(masked, open_index, close_index)
        if len(spans) < 2:
            continue
        texts = [original[a:b].strip() for a, b in spans]
        if any(not t or DECLARATION.match(masked[a:b].strip()) for t, (a, b) in zip(texts, spans)):
            continue
        for k in range(len(spans) - 1):
            (a1, b1), (a2, b2) = spans[k], spans[k + 1]
            # The two arguments trade places; the spacing stays where it was.
            first = original[a1:b1]
            second = original[a2:b2]
            lead1 = first[:len(first) - len(first.lstrip())]
            lead2 = second[:len(second) - len(second.lstrip())]
            new = lead1 + texts[k + 1] + original[a1 + len(first.rstrip()):b1] + "," + lead2 + \
                texts[k] + original[a2 + len(second.rstrip()):b2]
            yield a1, b2, new, f"`{texts[k]}` <-> `{texts[k + 1]}` in {match.group(1)}()"


def negated_condition(masked, original):
    for match in re.finditer(r"\b(if|while)\s*(?:constexpr\s*)?\(", masked):
        open_index = match.end() - 1
        close_index = matching_close(masked, open_index)
        if close_index is None:
            continue
        # With an initialiser (if (Status s = f(); s.failed())), the
        # condition is what follows its semicolon.
        start = masked.rfind(";", open_index, close_index) + 1 or open_index + 1
        inner = original[start:close_index]
        lead = inner[:len(inner) - len(inner.lstrip())]
        new = f"{lead}!({inner.strip()})"
        yield start, close_index, new, f"{match.group(1)} condition negated"


def removed_statement(masked, previous_code):
    """The whole line's statement, when it is one expression statement that
    starts and ends on this line."""
    stripped = masked.strip()
    if not stripped.endswith(";") or stripped.count(";") != 1:
        return
    if previous_code and previous_code[-1] not in ";{}:)" and not previous_code.endswith("else"):
        return  # a continued expression
    first = re.match(r"[A-Za-z_]\w*", stripped)
    if first and first.group(0) in STATEMENT_KEYWORDS:
        return
    if stripped.startswith(("}", "{", "[", "#", "~")) or DECLARATION.match(stripped):
        return
    if not re.match(r"(?:[A-Za-z_(*]|\+\+|--)", stripped):
        return
    start = masked.index(stripped[0])
    end = start + len(stripped)
    yield start, end, "{}", "statement removed"


def other_return(masked):
    swaps = [
        (r"\breturn\s+true\s*;", "return false;", "`return true` -> `return false`"),
        (r"\breturn\s+false\s*;", "return true;", "`return false` -> `return true`"),
        (r"\breturn\s+Status::success\(\)\s*;", "return ErrorKind::Unexpected;",
         "success -> failure"),
        (r"\breturn\s+(?:kavro::)?ErrorKind::\w+\s*;", "return Status::success();",
         "failure -> success"),
    ]
    for pattern, new, change in swaps:
        for match in re.finditer(pattern, masked):
            yield match.start(), match.end(), new, change


def line_mutants(path, number, original, masked, previous_code):
    """Every mutant of one line, in a stable order."""
    if not masked.strip() or re.search(r"\bstatic_assert\b", masked):
        return []
    found = []
    generators = [
        ("relational", relational(masked)),
        ("constant", constant(masked)),
        ("swap", swapped_arguments(masked, original)),
        ("negate", negated_condition(masked, original)),
        ("remove", removed_statement(masked, previous_code)),
        ("return", other_return(masked)),
    ]
    for operator, edits in generators:
        for start, end, new, change in edits:
            mutated = original[:start] + new + original[end:]
            if mutated != original:
                found.append(Mutant(path, number, operator, original, mutated, change))
    return found


def file_mutants(path, text, lines_wanted):
    """The mutants of the wanted (1-based) lines of one file's text."""
    originals = text.split("\n")
    masked = mask_code(text)
    mutants = []
    previous_code = ""
    for index, (original, masked_line) in enumerate(zip(originals, masked)):
        if index + 1 in lines_wanted:
            mutants.extend(line_mutants(path, index + 1, original, masked_line, previous_code))
        if masked_line.strip():
            previous_code = masked_line.strip()
    return mutants


def sample(mutants, count, seed):
    """count of the mutants, spread over the lines: one mutant of each line
    (the lines in a seeded order) before a second of any, each line's own
    picked at random too. In file and line order, so that the mutants of
    one file are built one after another."""
    chance = random.Random(seed)
    by_line = {}
    for mutant in mutants:
        by_line.setdefault((mutant.path, mutant.line), []).append(mutant)
    lines = sorted(by_line)
    chance.shuffle(lines)
    for line in lines:
        chance.shuffle(by_line[line])
    picked = []
    while len(picked) < count:
        for line in lines:
            if by_line[line] and len(picked) < count:
                picked.append(by_line[line].pop())
    picked.sort(key=lambda m: (m.path, m.line))
    return picked


def first_of(mutants, pattern):
    """The mutants of the files that pattern finds first, each group in its
    order: a run that must stop early has covered the code that matters."""
    if not pattern:
        return mutants
    wanted = re.compile(pattern)
    return sorted(mutants, key=lambda m: not wanted.search(m.path))


# --- The change ------------------------------------------------------------

def git(*args, cwd=SOURCE):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout


def default_base():
    """Where the branch left main; on main itself (or a branch that has not
    left it), the working tree's changes when there are any in src/, else
    the last commit."""
    head = git("rev-parse", "HEAD").strip()
    for main in ("main", "origin/main"):
        try:
            base = git("merge-base", "HEAD", main).strip()
        except subprocess.CalledProcessError:
            continue
        if base != head:
            return base, f"where this branch left {main}"
        break
    if git("status", "--porcelain", "--", "src").strip():
        return head, "HEAD (on main: the uncommitted changes)"
    return git("rev-parse", "HEAD~1").strip(), "HEAD~1 (on main: the last commit)"


def changed_lines(base):
    """{path: set of line numbers} of the C++ files under src/ in the working
    tree that differ from base, new files whole."""
    changes = {}
    path = None
    diff = git("diff", "-U0", "--no-color", "--no-ext-diff", "--no-renames", base, "--", "src")
    for line in diff.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and path:
            match = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            start, count = int(match.group(1)), int(match.group(2) or "1")
            changes.setdefault(path, set()).update(range(start, start + count))
    for path in git("ls-files", "--others", "--exclude-standard", "--", "src").splitlines():
        with open(os.path.join(SOURCE, path), encoding="utf-8", errors="replace") as f:
            changes[path] = set(range(1, f.read().count("\n") + 2))
    return {p: lines for p, lines in changes.items() if p.endswith(CPP_SUFFIXES) and lines}


# --- The copy, its build and its tests -------------------------------------

def sync_tree(tree):
    """The working tree's files (tracked and untracked, not ignored) in
    tree/, written only where they differ, so that its build stays
    incremental. Written files get a new time: an object built from an
    earlier mutant of one is then older than it."""
    wanted = git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0")
    wanted = {p for p in wanted if p and os.path.isfile(os.path.join(SOURCE, p))}
    digest = hashlib.sha256()
    for path in sorted(wanted):
        source = os.path.join(SOURCE, path)
        target = os.path.join(tree, path)
        with open(source, "rb") as f:
            data = f.read()
        digest.update(path.encode() + b"\0" + hashlib.sha256(data).digest())
        try:
            with open(target, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            shutil.copymode(source, target)
    for folder, _, files in os.walk(tree):
        for name in files:
            path = os.path.relpath(os.path.join(folder, name), tree)
            if path not in wanted:
                os.remove(os.path.join(folder, name))
    return digest.hexdigest()


def run_logged(command, log, jobs, timeout=None):
    """Runs command with its output appended to log; its return code, or
    None when it ran out of time (its whole process group is then killed).
    The builds that tests make (cmake --build) keep to the jobs too."""
    environment = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(command) + "\n").encode())
        out.flush()
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True, env=environment)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None
        except KeyboardInterrupt:
            # Stopped by hand: its own session does not see the interrupt.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise


class MutantBuild:
    def __init__(self, folder, jobs, cmake_flags, log):
        self.tree = os.path.join(folder, "tree")
        self.build = os.path.join(folder, "build")
        self.jobs = jobs
        self.cmake_flags = cmake_flags
        self.log = log

    def configure(self):
        """Configures the build when it is new or CMAKE_FLAGS changed."""
        flags_path = os.path.join(self.build, "mutant-cmake-flags")
        flags = " ".join(self.cmake_flags)
        if os.path.exists(os.path.join(self.build, "build.ninja")) and \
                os.path.exists(flags_path):
            with open(flags_path) as f:
                if f.read() == flags:
                    return True
        if run_logged(["cmake", "-S", self.tree, "-B", self.build, "-G", "Ninja",
                       "-DKAVRO_BENCH=OFF", *self.cmake_flags], self.log, self.jobs) != 0:
            return False
        with open(flags_path, "w") as f:
            f.write(flags)
        return True

    def folders(self):
        """The host build and the cross builds that its tests made in it."""
        found = {"": self.build}
        for name in set(CROSS_TESTS.values()):
            folder = os.path.join(self.build, name)
            if os.path.exists(os.path.join(folder, "build.ninja")):
                found[name] = folder
        return found

    def compile(self, folders):
        for folder in folders:
            if run_logged(["ninja", "-C", folder, "-j", str(self.jobs)], self.log, self.jobs) != 0:
                return False
        return True

    def build_target(self, target):
        """Builds one target of the host build: (whether it built, whether
        anything had to be built for it)."""
        command = ["ninja", "-C", self.build, "-j", str(self.jobs), target]
        result = subprocess.run(command, capture_output=True, text=True)
        with open(self.log, "a") as out:
            out.write("$ " + " ".join(command) + "\n" + result.stdout + result.stderr)
        return result.returncode == 0, "no work to do" not in result.stdout

    def host_objects(self):
        """{path: digest} of the host build's object files: where a mutant
        leaves them all as they were (its line is in code for another
        processor), no host test can tell it apart."""
        found = {}
        cross = {os.path.join(self.build, name) for name in set(CROSS_TESTS.values())}
        for folder, subfolders, files in os.walk(self.build):
            subfolders[:] = [f for f in subfolders if os.path.join(folder, f) not in cross]
            for name in files:
                if name.endswith(".o"):
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        found[path] = hashlib.sha256(f.read()).digest()
        return found

    def has_target(self, target):
        return subprocess.run(["ninja", "-C", self.build, "-t", "query", target],
                              capture_output=True).returncode == 0

    def inputs(self, folder):
        """The files of the tree (relative paths) that some object of the
        folder's build was compiled from, headers included."""
        deps = subprocess.run(["ninja", "-C", folder, "-t", "deps"], capture_output=True,
                              text=True).stdout
        found = set()
        for line in deps.splitlines():
            if line.startswith("    "):
                path = os.path.normpath(os.path.join(folder, line.strip()))
                if path.startswith(self.tree + os.sep):
                    found.add(os.path.relpath(path, self.tree))
        return found

    def test_names(self):
        listing = subprocess.run(["ctest", "--test-dir", self.build, "-N"], capture_output=True,
                                 text=True, check=True).stdout
        return [m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (.*)$", listing, re.M)]

    def run_tests(self, exclude_regex, include_regex, timeout):
        """(whether all passed, {name: (passed, seconds)}, timed out)."""
        report = os.path.join(self.build, "mutant-tests.xml")
        if os.path.exists(report):
            os.remove(report)
        command = ["ctest", "--test-dir", self.build, "-j", str(self.jobs), "--stop-on-failure",
                   "--output-junit", report]
        if exclude_regex:
            command += ["-E", exclude_regex]
        if include_regex:
            command += ["-R", include_regex]
        code = run_logged(command, self.log, self.jobs, timeout=timeout)
        results = {}
        if os.path.exists(report):
            for case in ElementTree.parse(report).getroot().iter("testcase"):
                status = case.get("status", "")
                results[case.get("name")] = (status == "run", float(case.get("time", "0")))
        return code == 0, results, code is None


def join_names(names):
    return "^(" + "|".join(names) + ")$"


# --- The run ---------------------------------------------------------------

def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # --list | head
    # A run started in the background (make mutants &) inherits SIGINT
    # ignored: kill -INT must still stop it as Ctrl-C does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", help="the commit the change is measured from")
    parser.add_argument("--max", type=int,
                        help="mutants at most, a sample beyond (default: every mutant)")
    parser.add_argument("--seed", type=int, default=1, help="the sample's seed")
    parser.add_argument("--jobs", type=int, default=2, help="build and test jobs (1 or 2)")
    parser.add_argument("--exclude", default=DEFAULT_EXCLUDE,
                        help=f"ctest regex of tests left out (default {DEFAULT_EXCLUDE})")
    parser.add_argument("--timeout", type=float,
                        help="seconds of tests per mutant (default: 3 times the run "
                             "without mutants, and 60 more)")
    parser.add_argument("--folder", default=os.path.join(SOURCE, "build", "mutants"))
    parser.add_argument("--cmake-flags", default="", help="for the mutant build's configure")
    parser.add_argument("--first", help="regex of the files whose mutants run first")
    parser.add_argument("--skip", type=int, default=0,
                        help="leave out the first SKIP mutants of the order (a run stopped "
                             "after SKIP, resumed)")
    parser.add_argument("--list", action="store_true", help="print the mutants, run nothing")
    options = parser.parse_args()
    jobs = max(1, min(2, options.jobs))
    started = time.monotonic()

    if options.base:
        base, why = git("rev-parse", "--verify", options.base + "^{commit}").strip(), "BASE"
    else:
        base, why = default_base()
    changes = changed_lines(base)
    print(f"base: {base[:12]} ({why}); {sum(map(len, changes.values()))} changed lines "
          f"of C++ in {len(changes)} files under src/", flush=True)

    mutants = []
    for path in sorted(changes):
        with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
            mutants.extend(file_mutants(path, f.read(), changes[path]))
    total = len(mutants)
    if options.max is not None and total > options.max:
        mutants = sample(mutants, options.max, options.seed)
        print(f"{total} mutants; a sample of {options.max} (SEED={options.seed})", flush=True)
    mutants = first_of(mutants, options.first)
    if options.skip:
        # The order is the same on each run of one tree, BASE, MAX, SEED and
        # FIRST: a stopped run resumes where it stopped.
        print(f"{len(mutants)} mutants; the first {options.skip} left out (SKIP)", flush=True)
        mutants = mutants[options.skip:]
    if options.list:
        for mutant in mutants:
            print(mutant.describe())
        return 0
    if not mutants:
        print(f"0 mutants: 0 killed, 0 survived, 0 did not build "
              f"({time.monotonic() - started:.0f} s)")
        return 0

    # Real paths: the compilers' lists of inputs name them so.
    folder = os.path.realpath(options.folder)
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "log")
    with open(log, "w"):
        pass
    build = MutantBuild(folder, jobs, options.cmake_flags.split(), log)
    digest = sync_tree(build.tree)

    # The run without mutants: it must pass, it makes the cross builds that
    # the Windows and arm64 tests use, and its times order and limit the
    # mutants' test runs. Kept while the tree, the exclusions and the flags
    # stay.
    print(f"building the copy in {os.path.relpath(folder, SOURCE)} and testing it without "
          f"mutants (log: {os.path.relpath(log, SOURCE)})", flush=True)
    stamp_path = os.path.join(folder, "baseline.json")
    stamp = {}
    if os.path.exists(stamp_path):
        with open(stamp_path) as f:
            stamp = json.load(f)
    if not build.configure() or not build.compile(build.folders().values()):
        print("the copy does not build without mutants: see the log", file=sys.stderr)
        return 1
    key = {"tree": digest, "exclude": options.exclude, "cmake flags": options.cmake_flags}
    if stamp.get("key") == key:
        times = stamp["times"]
    else:
        passed, results, _ = build.run_tests(options.exclude, None, None)
        if not passed:
            failed = sorted(n for n, (ok, _) in results.items() if not ok)
            print(f"the tests fail without mutants ({', '.join(failed) or 'see the log'})",
                  file=sys.stderr)
            return 1
        times = {name: seconds for name, (_, seconds) in results.items()}
        with open(stamp_path, "w") as f:
            json.dump({"key": key, "times": times}, f)
    baseline_seconds = time.monotonic() - started

    folders = build.folders()
    inputs = {name: build.inputs(path) for name, path in folders.items()}
    names = build.test_names()
    excluded = re.compile(options.exclude) if options.exclude else None
    selected = [n for n in names if not (excluded and excluded.search(n))]

    killed, survived, unbuilt, skipped = [], [], [], []
    times_by_outcome = {"killed": [], "survived": []}
    try:
        run_each(mutants, build, folders, inputs, selected, names, times, options, log,
                 (killed, survived, unbuilt, skipped), times_by_outcome)
    except KeyboardInterrupt:
        # Stopped by hand (Ctrl-C, kill -INT): the tree is restored, and the
        # summary counts the mutants that ran.
        done = len(killed) + len(survived) + len(unbuilt) + len(skipped)
        print(f"\nstopped by hand after {done} of {len(mutants)} mutants", flush=True)

    if survived:
        print("\nsurviving mutants (each wants a test, or a note that none can tell it apart):")
        for mutant in survived:
            print(mutant.describe())
    if skipped:
        print(f"{len(skipped)} mutants in files that no program of this build compiles "
              f"were skipped (a cross compiler missing?)")
    elapsed = time.monotonic() - started
    each = "".join(f", {sum(spent) / len(spent):.0f} s per {outcome} mutant"
                   for outcome, spent in times_by_outcome.items() if spent)
    count = len(killed) + len(survived) + len(unbuilt)
    print(f"{count} mutants: {len(killed)} killed, {len(survived)} survived, "
          f"{len(unbuilt)} did not build ({elapsed:.0f} s, of which {baseline_seconds:.0f} s "
          f"building and testing without mutants{each})")
    return 0


def run_each(mutants, build, folders, inputs, selected, names, times, options, log,
             outcomes, times_by_outcome):
    """Builds and tests each mutant in turn, printing a line for each."""
    killed, survived, unbuilt, skipped = outcomes
    original_objects = build.host_objects()
    for number, mutant in enumerate(mutants, 1):
        mutant_started = time.monotonic()
        homes = [name for name in folders if mutant.path in inputs[name]]
        if not homes:
            skipped.append(mutant)
            print(f"[{number}/{len(mutants)}] {mutant.where()}: in no program of this build, "
                  f"skipped", flush=True)
            continue
        tests = [n for n in selected if CROSS_TESTS.get(n, "") in homes]
        path = os.path.join(build.tree, mutant.path)
        with open(path, encoding="utf-8") as f:
            original_text = f.read()
        lines = original_text.split("\n")
        lines[mutant.line - 1] = mutant.mutated
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            with open(log, "a") as f:
                f.write(f"\n=== mutant {number}: {mutant.describe()}\n")
            limit = options.timeout or 3 * sum(times.get(n, 0) for n in tests) + 60
            outcome = run_mutant(build, folders, homes, names, tests, times, limit,
                                 options.exclude, original_objects)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original_text)
        seconds = time.monotonic() - mutant_started
        if outcome == "did not build":
            unbuilt.append(mutant)
        elif outcome == "survived":
            survived.append(mutant)
            times_by_outcome["survived"].append(seconds)
        else:
            killed.append(mutant)
            times_by_outcome["killed"].append(seconds)
        print(f"[{number}/{len(mutants)}] {mutant.where()} {mutant.operator}: {outcome} "
              f"({seconds:.0f} s)", flush=True)
        if outcome == "survived":
            print(mutant.describe(), flush=True)


def is_unit_test(name):
    """GoogleTest's cases are named Suite.Case; every other test by a word."""
    return not re.fullmatch(r"\w+", name)


def run_mutant(build, folders, homes, names, tests, times, limit, exclude_option,
               original_objects):
    """Builds and tests one mutant (already written in the tree) in order of
    cost, stopping at the first test that fails: the unit tests (their
    program alone built, and only when the mutant changed it), then the
    host's other tests (none when every object of the host build is as it
    was without the mutant), and only if it survives those the cross programs that
    compile its file and their tests. "did not build", "survived", or what
    killed it."""
    deadline = time.monotonic() + limit
    host_tests = [n for n in tests if n not in CROSS_TESTS]
    unit_tests = [n for n in host_tests if is_unit_test(n)]
    if "" in homes:
        if unit_tests and build.has_target(UNIT_TEST_TARGET):
            built, changed = build.build_target(UNIT_TEST_TARGET)
            if not built:
                return "did not build"
            if changed and build.host_objects() != original_objects:
                outcome = run_stages(build, names, unit_tests, times,
                                     deadline - time.monotonic(), exclude_option)
                if outcome != "survived":
                    return outcome
            host_tests = [n for n in host_tests if n not in unit_tests]
        if not build.compile([folders[""]]):
            return "did not build"
        if build.host_objects() == original_objects:
            host_tests = []
        outcome = run_stages(build, names, host_tests, times, deadline - time.monotonic(),
                             exclude_option)
        if outcome != "survived":
            return outcome
    cross_homes = [name for name in homes if name]
    if not cross_homes:
        return "survived"
    if not build.compile(folders[name] for name in cross_homes):
        return "did not build"
    cross_tests = [n for n in tests if n in CROSS_TESTS]
    return run_stages(build, names, cross_tests, times, deadline - time.monotonic(),
                      exclude_option)


def run_stages(build, names, tests, times, limit, exclude_option):
    """Runs the mutant's tests, the quick ones first; "survived", or what
    killed it."""
    deadline = time.monotonic() + limit
    plain = lambda n: re.fullmatch(r"\w+", n)
    slow = [n for n in tests if times.get(n, 0) >= SLOW_TEST_SECONDS and plain(n)]
    quick = [n for n in tests if n not in slow]
    # ctest picks tests by regular expression, and the names of GoogleTest's
    # parameterised cases hold characters it would read: a stage names its
    # tests where their names are plain, else it leaves out the plain names
    # of the others and what EXCLUDE leaves out (all but plain names are the
    # host's tests, which a mutant runs all of or none of).
    stages = []
    for stage in (quick, slow):
        if not stage:
            continue
        if all(map(plain, stage)):
            stages.append((None, join_names(stage)))
        else:
            left_out = [n for n in names if n not in stage and plain(n)]
            patterns = [p for p in (exclude_option, left_out and join_names(left_out)) if p]
            stages.append(("|".join(f"({p})" for p in patterns) or None, None))
    for exclude, include in stages:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return "killed (time limit)"
        passed, results, timed_out = build.run_tests(exclude, include, remaining)
        if timed_out:
            return "killed (time limit)"
        if not passed:
            failed = sorted(n for n, (ok, _) in results.items() if not ok)
            return "killed by " + (", ".join(failed[:3]) if failed else "ctest")
    return "survived"


if __name__ == "__main__":
    sys.exit(main())
