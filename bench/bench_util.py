"""Small helpers the Python benchmarks share."""

import time


def read(path):
    """The text of a file, or "" when it cannot be read (a process that has just ended)."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def wait_until(predicate, timeout_s, step_s=0.002):
    """The first true value of predicate() within timeout_s, else None (one last look included)."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step_s)
    return predicate() or None
