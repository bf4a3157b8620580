"""Runs a program with standard output on a full non-blocking pipe that its
reader drains only after a pause, and bounds the run: the program must wait
for room without burning the processor, and end soon after the drain.
Standard error goes to a file, so that however much the program (or qemu's
log) writes there, nothing blocks. Shared by the Linux x86-64 and arm64
tests."""

import dataclasses
import fcntl
import os
import select
import signal
import subprocess
import tempfile
import time

PIPE_BYTES = 4096


@dataclasses.dataclass
class LateDrain:
    held: bool  # the program was still running when the drain began
    status: int  # as subprocess gives it: negative for a signal
    filler: bytes  # the bytes the pipe held before the program started
    received: bytes  # everything read from the pipe
    stderr: bytes
    # The program's processor time, user and system (os.wait4 reaps it
    # alone, so no other child counts).
    cpu_seconds: float


def read_until_end(fd, deadline):
    """Every byte until the last writer has gone; TimeoutError past the
    deadline."""
    received = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no end of the output; {len(received)} bytes came")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return received
            received += chunk


def reap(pid, deadline):
    """(wait status, resource usage) of the ended child; TimeoutError past
    the deadline."""
    while True:
        reaped, status, usage = os.wait4(pid, os.WNOHANG)
        if reaped:
            return status, usage
        if time.monotonic() > deadline:
            raise TimeoutError("the program did not end")
        time.sleep(0.01)


def run_drained_late(command, env, hold, time_limit=30):
    """Runs `command` with standard output on a full non-blocking pipe,
    drains the pipe after `hold` seconds, and gives a LateDrain. A program
    that has not ended `time_limit` seconds after its start is killed and
    TimeoutError raised."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    filler = b"x" * os.write(write_end, b"x" * PIPE_BYTES)  # full now
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=write_end,
                                   stderr=errors, env=env, start_new_session=True)
        os.close(write_end)
        deadline = time.monotonic() + time_limit
        try:
            time.sleep(hold)
            reaped, status, usage = os.wait4(process.pid, os.WNOHANG)
            held = reaped == 0
            received = read_until_end(read_end, deadline)
            if held:
                status, usage = reap(process.pid, deadline)
        except TimeoutError:
            os.killpg(process.pid, signal.SIGKILL)
            os.waitpid(process.pid, 0)
            raise
        finally:
            os.close(read_end)
            process.returncode = 0  # reaped here, not by subprocess
        errors.seek(0)
        stderr = errors.read()
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return LateDrain(held, code, filler, received, stderr, usage.ru_utime + usage.ru_stime)


def check_waited_idle(test, result, hold):
    """The program was still waiting at the drain, and used less than a
    quarter of the pause's processor time: it slept while the pipe was full,
    where a busy wait would have used most of it even on a loaded machine."""
    test.assertTrue(result.held, f"the program ended (status {result.status}) before the pipe "
                                 f"was drained; stderr {result.stderr[-500:]!r}")
    test.assertLess(result.cpu_seconds, hold / 4,
                    f"{result.cpu_seconds:.3f} s of processor time while it waited {hold} s")

