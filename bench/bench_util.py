"""Small helpers the Python benchmarks share."""

import os
import subprocess
import time

TRACE_VARIABLE = "CORVANTA_STARTUP_TRACE"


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


def start_traced_shell(bundle, home):
    """The bundle's full shell started with a fresh start-up trace in home, away from the
    session's own bus and accessibility bus; answers the process and the trace's path."""
    trace = os.path.join(home, "trace")
    if os.path.exists(trace):
        os.remove(trace)
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", NO_AT_BRIDGE="1")
    env[TRACE_VARIABLE] = trace
    shell = subprocess.Popen([os.path.join(bundle, "corvanta-shell")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shell, trace
