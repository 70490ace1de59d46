"""Quit benchmark: how soon the window goes and the process ends after a quit, next to the
server's own stop time.

Run it through `bench/run quit`, which gives it a private /tmp and loopback and an X server. Each
round starts the product shell (`corvanta-shell` beside the demo `corvanta-server`), waits until
the server's page is shown, then quits it and measures from the quit:

  unmapped   the main window's UnmapNotify, as a client of the X server sees it (xev)
  server     the shell has seen its server end, or its grace period ran out (start-up trace)
  ended      the shell process has ended (its exit status is checked: 0)

Quits alternate between SIGTERM (what the system and a task manager send) and Ctrl+Q pressed on
the window (xdotool; its own delay is in that figure). The demo server's stop time is measured
alone: started without the shell, SIGTERM once it listens, until it has ended; once idle, and once
with an idle keep-alive connection open, as the web view keeps one.
"""

import argparse
import os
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



def now():
    return time.monotonic()


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 4890)) == 0


def summary(values):
    values = sorted(values)
    return f"{statistics.median(values):.0f} ms ({values[0]:.0f}-{values[-1]:.0f})"


def server_stop_time(server, keep_alive):
    proc = subprocess.Popen([server], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(port_open, 20):
        proc.kill()
        raise SystemExit("the demo server did not listen")
    connection = None
    if keep_alive:
        connection = socket.create_connection(("127.0.0.1", 4890))
        connection.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:4890\r\n\r\n")
        connection.recv(4096)
    start = now()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=20)
    took = (now() - start) * 1000
    if connection:
        connection.close()
    return took


def one_quit(bundle, home, how):
    shell, trace = start_traced_shell(bundle, home)
    try:
        shown = wait_until(lambda: " window shown" in read(trace) and
                           " load finished http://127.0.0.1:4890/" in read(trace), 60, 0.05)
        if not shown:
            raise SystemExit("the page was not shown")
        wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "^Corvanta$"], capture_output=True, text=True,
                             timeout=30).stdout.split()[0]
        time.sleep(1.0)  # let the page settle
        xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", wid, "-event", "structure"],
                               stdout=subprocess.PIPE, text=True)
        unmapped = []

        def watch():
            for line in xev.stdout:
                if line.startswith("UnmapNotify"):
                    unmapped.append(now())
                    return

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        time.sleep(1.0)  # xev has selected its events (it says nothing when it has)
        start = now()
        if how == "sigterm":
            shell.send_signal(signal.SIGTERM)
        else:
            subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "--clearmodifiers",
                            "ctrl+q"], timeout=30)
        status = shell.wait(timeout=30)
        ended = now()
        watcher.join(timeout=5)
        xev.kill()
        xev.wait()
        if status != 0:
            raise SystemExit(f"the shell ended with status {status}")
        if not unmapped:
            raise SystemExit("no UnmapNotify seen")
        server = None
        for line in read(trace).splitlines():
            stamp, _, event = line.partition(" ")
            if event in ("shutdown: server ended", "shutdown: grace period over"):
                server = int(stamp) / 1e9
        wait_until(lambda: not port_open(), 10)
        return ((unmapped[0] - start) * 1000, (server - start) * 1000 if server else float("nan"),
                (ended - start) * 1000)
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    work = tempfile.mkdtemp(prefix="corvanta-quit-")
    try:
        bundle = os.path.join(work, "bundle")
        os.makedirs(bundle)
        for name in ("corvanta-shell", "corvanta-server"):
            shutil.copy2(os.path.join(bin_dir, name), bundle)
        # The web-process module the shell loads from beside its executable.
        extension = os.path.join(bin_dir, "webkit-extension")
        if os.path.isdir(extension):
            shutil.copytree(extension, os.path.join(bundle, "webkit-extension"))
        home = os.path.join(work, "home")
        os.makedirs(home)
        load_before = os.getloadavg()[0]
        results = {"sigterm": ([], [], []), "ctrl+q": ([], [], [])}
        for round_number in range(args.rounds):
            how = "sigterm" if round_number % 2 == 0 else "ctrl+q"
            for figures, value in zip(results[how], one_quit(bundle, home, how)):
                figures.append(value)
        server = os.path.join(bundle, "corvanta-server")
        stops = [server_stop_time(server, False) for _ in range(args.rounds)]
        stops_busy = [server_stop_time(server, True) for _ in range(args.rounds)]
        load_after = os.getloadavg()[0]
        print(f"load average {load_before:.1f} at the start, {load_after:.1f} at the end; "
              f"{os.cpu_count()} cores")
        print("| quit by | quit -> window unmapped | quit -> server ended or grace over "
              "| quit -> process ended |")
        print("|---|---|---|---|")
        for how, (unmapped, server_end, ended) in results.items():
            if unmapped:
                print(f"| {how} ({len(unmapped)} runs) | {summary(unmapped)} "
                      f"| {summary(server_end)} | {summary(ended)} |")
        print(f"| demo server alone, idle, SIGTERM -> ended ({len(stops)} runs) | "
              f"| {summary(stops)} | |")
        print(f"| demo server alone, one keep-alive connection open ({len(stops_busy)} runs) | "
              f"| {summary(stops_busy)} | |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
