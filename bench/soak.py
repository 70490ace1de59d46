"""Soak benchmark: many runs of the product shell, then one copy held under load.

Run it through `bench/run soak`, which gives it a private /tmp and loopback and an X server.

Cycles: the product shell (`corvanta-shell` beside the demo `corvanta-server`, a bundle in a
temporary folder) is started, its server's page waited for, then quit with SIGTERM. After each
cycle the shell's status must be 0, nothing may listen on 127.0.0.1:4890, and no process of the
run may be left (the server, its process group's guardian, a web process). The slowest cycle and
the median are reported.

Held copy: one headless shell (the same library, its platform scripted through standard input,
docs/headless-protocol.md) takes bridge calls from its local page, hand-overs from second launches
and window pairs (the one window minimized and brought back by the tray, its page reloaded). Its descriptors, threads and resident memory are read after a
warm-up (the first tenth of each load) and at the end; descriptors and threads must not grow at
all, the resident size by no more than 10 % + 2 MiB (allocator slack). A growth fails the run.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_util import read, start_traced_shell, wait_until

LOCAL_PAGE = "corvanta://localhost/splash.html"


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 4890)) == 0


def process_table():
    """{pid: (parent pid, start time, command line)} of every process that can be read."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The fields after the command name, which may hold spaces and parentheses itself.
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[19], command)
    return table


def descendants(pid):
    """The processes started under `pid` (server, guardian, web processes), by pid and start."""
    table = process_table()
    found, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, (ppid, start, _) in table.items():
            if ppid == parent and (child, start) not in found:
                found.add((child, start))
                todo.append(child)
    return found


def still_running(started, folder):
    """Which of `started`, or any process naming `folder`, still runs (zombies aside)."""
    table = process_table()
    left = [(pid, table[pid][2]) for pid, start in started
            if pid in table and table[pid][1] == start and table[pid][2]]
    left += [(pid, command) for pid, (_, _, command) in table.items()
             if folder in command and (pid, command) not in left]
    return left


def make_bundle(bin_dir, work):
    bundle = os.path.join(work, "bundle")
    os.makedirs(bundle)
    for name in ("corvanta-shell", "corvanta-server", "corvanta-headless", "corvanta"):
        if os.path.exists(os.path.join(bin_dir, name)):
            shutil.copy2(os.path.join(bin_dir, name), bundle)
    extension = os.path.join(bin_dir, "webkit-extension")
    if os.path.isdir(extension):
        shutil.copytree(extension, os.path.join(bundle, "webkit-extension"))
    return bundle


def one_cycle(bundle, home):
    start = time.monotonic()
    shell, trace = start_traced_shell(bundle, home)
    try:
        if not wait_until(lambda: " window shown" in read(trace) and
                          " load finished http://127.0.0.1:4890/" in read(trace), 60, 0.02):
            raise SystemExit("the page was not shown")
        shown = time.monotonic()
        # Other copies of the shell may run on the machine (the network and /tmp are private,
        # the process table is not): only this shell's own processes are checked.
        started = descendants(shell.pid)
        shell.send_signal(signal.SIGTERM)
        status = shell.wait(timeout=30)
        ended = time.monotonic()
        if status != 0:
            raise SystemExit(f"the shell ended with status {status}")
        if port_open():
            raise SystemExit("127.0.0.1:4890 is still taken after the quit")
        if not wait_until(lambda: not still_running(started, bundle), 5, 0.02):
            raise SystemExit(f"left behind: {still_running(started, bundle)}")
        return (shown - start) * 1000, (ended - shown) * 1000, (ended - start) * 1000
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()


def figures(pid):
    """Open descriptors, threads and resident size (KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("Threads:"):
            threads = int(line.split()[1])
        elif line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return {"fds": fds, "threads": threads, "rss_kib": rss}


class Headless:
    def __init__(self, bundle, home):
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"))
        self.bundle, self.env = bundle, env
        self.proc = subprocess.Popen([os.path.join(bundle, "corvanta-headless")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.records = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.proc.stderr:
            if line.startswith("{"):
                try:
                    self.records.put(json.loads(line))
                except ValueError:
                    pass

    def send(self, action):
        self.proc.stdin.write(json.dumps(action) + "\n")

    def wait_for(self, match, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                record = self.records.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if match(record):
                return record
        raise SystemExit("the held shell did not answer")

    def invoke(self, key, args=None, url=LOCAL_PAGE, label="main"):
        self.next_id += 1
        ident = self.next_id
        self.send({"op": "invoke", "url": url, "label": label, "key": key,
                   "args": args or {}, "id": ident})
        return self.wait_for(lambda r: r.get("op") == "invoke-result" and r.get("id") == ident)


def hold(bundle, home, calls, handoffs, windows):
    shell = Headless(bundle, home)
    shell.wait_for(lambda r: r.get("op") == "ready")
    shell.wait_for(lambda r: r.get("op") == "navigate", 60)
    pid = shell.proc.pid

    def bridge_call(_):
        answer = shell.invoke("plugin:app|version")
        if not answer.get("ok"):
            raise SystemExit(f"the bridge call failed: {answer}")

    def hand_off(i):
        second = subprocess.run([os.path.join(bundle, "corvanta-headless"), f"--soak-{i}"],
                                env=shell.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=30)
        if second.returncode != 0:
            raise SystemExit(f"a second launch ended with {second.returncode}")

    # The shell has one window, and closing it is the quit: a pair puts the window away
    # (minimized) and brings it back through the tray's "Show Corvanta", then its page reloads
    # (a new document: the bridge ends the old page's state and makes a new one) and calls the
    # bridge once.
    def window_pair(i):
        shell.send({"op": "minimize", "label": "main"})
        shell.send({"op": "tray-menu", "id": "show"})
        shell.wait_for(lambda r: r.get("op") == "focus" and r.get("label") == "main")
        shell.send({"op": "reload", "label": "main"})
        bridge_call(i)

    results = []
    for name, count, step in (("bridge calls", calls, bridge_call),
                              ("hand-overs", handoffs, hand_off),
                              ("window pairs", windows, window_pair)):
        warm = max(1, count // 10)
        started = time.monotonic()
        for i in range(warm):
            step(i)
        time.sleep(0.5)
        before = figures(pid)
        for i in range(warm, count):
            step(i)
        time.sleep(0.5)
        after = figures(pid)
        took = time.monotonic() - started
        grew = (after["fds"] > before["fds"] or after["threads"] > before["threads"] or
                after["rss_kib"] > before["rss_kib"] * 1.10 + 2048)
        results.append((name, count, took, before, after, grew))
    shell.send({"op": "app-quit"})
    status = shell.proc.wait(timeout=30)
    return results, status


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--handoffs", type=int, default=1000)
    parser.add_argument("--windows", type=int, default=100)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corvanta-soak-")
    failed = False
    try:
        bundle = make_bundle(os.path.join(args.build, "bin"), work)
        home = os.path.join(work, "home")
        os.makedirs(home)
        load_before = os.getloadavg()[0]
        cycles = [one_cycle(bundle, home) for _ in range(args.cycles)]
        shown, quit_ms, total = zip(*cycles)
        slowest = max(range(len(total)), key=lambda i: total[i])
        print(f"{len(cycles)} cycles start -> page -> quit: every one exit 0, port free, "
              "nothing left")
        print(f"  start -> page shown: median {statistics.median(shown):.0f} ms, "
              f"max {max(shown):.0f} ms")
        print(f"  quit -> ended: median {statistics.median(quit_ms):.0f} ms, "
              f"max {max(quit_ms):.0f} ms")
        print(f"  whole cycle: median {statistics.median(total):.0f} ms, slowest "
              f"{total[slowest]:.0f} ms (cycle {slowest + 1})")
        held, status = hold(bundle, home, args.calls, args.handoffs, args.windows)
        print("| held copy | count | time | after warm-up: fds / threads / RSS | at the end |")
        print("|---|---|---|---|---|")
        for name, count, took, before, after, grew in held:
            print(f"| {name} | {count} | {took:.1f} s | {before['fds']} / {before['threads']} / "
                  f"{before['rss_kib'] / 1024:.1f} MiB | {after['fds']} / {after['threads']} / "
                  f"{after['rss_kib'] / 1024:.1f} MiB{' GREW' if grew else ''} |")
            failed = failed or grew
        if status != 0:
            print(f"the held copy ended with status {status}")
            failed = True
        print(f"load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the "
              f"end; {os.cpu_count()} cores")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
