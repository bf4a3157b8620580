"""Runs a program with its standard error on a pseudo-terminal, as a user in
a terminal meets its error line. Shared by the Linux and the Windows tests."""

import os
import pty
import select
import subprocess
import time
import tty


def run_with_stderr_on_terminal(command, env, timeout):
    """Runs `command` with standard output on /dev/full, so that the run fails
    and reports, and standard error on a pseudo-terminal; gives the exit
    status and every byte the terminal received."""
    controller, terminal = pty.openpty()
    # Raw mode: the terminal must not turn "\n" into "\r\n".
    tty.setraw(terminal)
    try:
        with open("/dev/full", "wb") as full:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=full,
                                       stderr=terminal, env=env)
    finally:
        os.close(terminal)
    # Read until the program has ended and nothing more comes: a process that
    # it started (Wine's server) may hold the terminal open.
    received = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ended = process.poll() is not None
            ready, _, _ = select.select([controller], [], [], 0.5)
            if not ready:
                if ended:
                    break
                continue
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO once the last writer has gone
                break
            if not chunk:
                break
            received += chunk
    finally:
        os.close(controller)
    try:
        return process.wait(timeout=timeout), received
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise
