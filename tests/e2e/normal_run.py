"""What kavro writes, checked whole: the output of a normal run with its
duration text, the error lines of exit status 1 and the first line of a
report (exit status 3). Shared by every end-to-end test of the binary.

Each check gives None when the bytes are right, else a short reason.
"""

import re

PROGRAM = "KAVRO: v0.0.2"
TIME_LABEL = b"\nTOTAL EXECUTION TIME: "

# The two lines that go with exit status 1.
WRITE_FAILED_LINE = b"error: WriteFailed\n"
START_UP_OUT_OF_MEMORY_LINE = b"error: failed to parse environment variables: OutOfMemory\n"
ERROR_LINES = (WRITE_FAILED_LINE, START_UP_OUT_OF_MEMORY_LINE)

# The first line of a report, which exit status 3 always comes with.
PANIC_LINE = re.compile(r"thread [1-9][0-9]* panic: \S.*", re.ASCII)
FAULT_LINE = re.compile(r"(Segmentation fault|Illegal instruction) at address 0x(0|[1-9a-f][0-9a-f]*)"
                        r"|Stack overflow \(no address available\)"
                        r"|Unaligned memory access \(no address available\)", re.ASCII)

# Duration units, largest first, in nanoseconds.
WHOLE_UNITS = (("y", 31_536_000_000_000_000), ("w", 604_800_000_000_000),
               ("d", 86_400_000_000_000), ("h", 3_600_000_000_000), ("m", 60_000_000_000))
LAST_UNITS = (("s", 1_000_000_000), ("ms", 1_000_000), ("us", 1_000))
UNIT_NANOSECONDS = dict(WHOLE_UNITS + LAST_UNITS + (("ns", 1),))
INT96_MAGNITUDE = 2 ** 95

# One unit group: a count without leading zeros, up to three decimals, a unit.
GROUP = re.compile(r"(0|[1-9][0-9]*)(?:\.([0-9]{1,3}))?(ms|us|ns|[ywdhms])", re.ASCII)


def banner(toolchain, toolchain_version):
    """The first line, as a build with that toolchain writes it."""
    return f"{toolchain}: v{toolchain_version}, {PROGRAM}\n".encode()


def duration_text(nanoseconds):
    """The text kavro writes for a duration: whole units while they leave a
    remainder, then the first last unit the remainder reaches, cut (never
    rounded) to three decimals."""
    sign = "-" if nanoseconds < 0 else ""
    n = abs(nanoseconds)
    text = ""
    for suffix, unit in WHOLE_UNITS:
        if n >= unit:
            text += f"{n // unit}{suffix}"
            n %= unit
            if n == 0:
                return sign + text
    for suffix, unit in LAST_UNITS:
        thousandths = n * 1000 // unit
        if thousandths >= 1000:
            fraction = f"{thousandths % 1000:03d}".rstrip("0")
            return sign + text + str(thousandths // 1000) + ("." + fraction if fraction else "") + suffix
    return sign + text + f"{n}ns"


def read_duration(text):
    """(nanoseconds, None) when `text` is a duration text kavro can write,
    else (None, the reason).

    The text is read as unit groups and must be exactly what kavro writes
    for the value they add up to: that one comparison rules out units out
    of order or repeated, counts that reach the next unit ("75s",
    "1000ms"), leading zeros, trailing fraction zeros and a bare "-"."""
    body = text[1:] if text.startswith("-") else text
    if not body:
        return None, "empty duration text"
    nanoseconds = 0
    position = 0
    while position < len(body):
        group = GROUP.match(body, position)
        if group is None:
            return None, f"no unit group at {body[position:]!r}"
        count, fraction, suffix = group.groups()
        unit = UNIT_NANOSECONDS[suffix]
        nanoseconds += int(count) * unit
        if fraction:
            nanoseconds += int(fraction) * unit // 10 ** len(fraction)
        position = group.end()
    negative = text.startswith("-")
    if nanoseconds > (INT96_MAGNITUDE if negative else INT96_MAGNITUDE - 1):
        return None, "beyond the signed 96-bit range"
    value = -nanoseconds if negative else nanoseconds
    if duration_text(value) != text:
        return None, f"kavro writes {duration_text(value)!r} for that value"
    return value, None


def duration_problem(text):
    """None when `text` is a duration text kavro can write."""
    return read_duration(text)[1]


def reported_nanoseconds(data):
    """The time that the output of one normal run reports, in nanoseconds
    (cut to the text's three decimals); the caller checked the output."""
    text = data[data.rindex(TIME_LABEL) + len(TIME_LABEL):-1].decode("ascii")
    return read_duration(text)[0]


def normal_output_problem(data, expected_banner, runs=1):
    """None when `data` is exactly what `runs` successful runs write, one
    after the other: the banner, the time report, nothing else."""
    rest = data
    for run in range(runs):
        head = expected_banner + TIME_LABEL
        if not rest.startswith(head):
            return f"run {run + 1}: expected {head!r}, got {rest[:len(head) + 20]!r}"
        rest = rest[len(head):]
        end = rest.find(b"\n")
        if end < 0:
            return f"run {run + 1}: no line feed after the duration: {rest[:60]!r}"
        text = rest[:end].decode("ascii", errors="replace")
        problem = duration_problem(text)
        if problem is not None:
            return f"run {run + 1}: duration {text!r}: {problem}"
        rest = rest[end + 1:]
    if rest:
        return f"extra bytes after the output: {rest[:60]!r}"
    return None


def report_problem(stderr):
    """None when `stderr` begins with the first line of a report."""
    first, newline, _ = stderr.partition(b"\n")
    if not newline:
        return f"no complete report line: {stderr[:100]!r}"
    line = first.decode("ascii", errors="replace")
    if PANIC_LINE.fullmatch(line) or FAULT_LINE.fullmatch(line):
        return None
    return f"not a report line: {first[:100]!r}"
