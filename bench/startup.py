"""Start-up benchmark: the shell next to a bare WebKitGTK program, in interleaved pairs.

Run it through `bench/run startup`, which gives it a private /tmp and loopback, an X server and a
session bus. Each pair runs both programs in turn (the order alternates from pair to pair), so a
machine that is busy with other work slows both sides of a pair alike; every figure is reported
as the ratio shell / bare per pair, with min, median and max over the pairs.

Figures:
  load        exec -> the server page's load handler ran (the server is healthy from the start)
  rss         UI process peak RSS (VmHWM, read just before the program is stopped)
  second      a second launch of the shell, exec -> exit, against a program that only runs
              gtk_init (gtk_init_only); a plain C client (hand_off_client) shows the floor
  handover    server healthy -> GET / (the server turns healthy 5-5.25 s after exec);
              the bare side is `bare_webview --probe`, which does the same probe-and-navigate steps
  idle        CPU time of the program and its web processes with the page shown, in a window that
              starts after the one-off work that follows a page load (the script engine's first
              collection, the engine's own 30 s clean-up); `tail` is the first 30 s after the
              load handler, one-off work included
  jsc         what of the JavaScriptCore library is resident in the UI process (smaps), read with
              the other figures after the server's page has loaded and made a bridge call
  roundtrip   one page bridge round trip: a local page calls `app|version` 1,000 times in a row
              (bridge_roundtrip, the shell's own platform and bridge); with --before-build, the
              same program built from an earlier revision runs in the same pairs
"""

import argparse
import glob
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from bench_util import read, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
TRACE_VARIABLE = "CORVANTA_STARTUP_TRACE"


def now():
    return time.monotonic_ns()


def ms(ns):
    return ns / 1e6


def children_map():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read(f"/proc/{entry}/stat")
        if not stat:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = stat[stat.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    return parents


def process_tree(pid):
    parents = children_map()
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(parents.get(p, []))
    return tree


def thread_run_times(pids):
    """Run time so far of every thread of these processes, in nanoseconds (scheduler
    accounting), by (pid, tid)."""
    times = {}
    for pid in pids:
        for task in glob.glob(f"/proc/{pid}/task/*"):
            text = read(task + "/schedstat")
            if text:
                times[(pid, task.rsplit("/", 1)[1])] = int(text.split()[0])
    return times


class CpuClock:
    """Run time of a process tree between two moments, counted per thread from samples taken
    every `period` seconds. A thread that ends takes its run time out of any sum over the live
    threads (the engines' worker threads come and go while a page is idle); here it keeps what it
    had at its last sample, so at most one period of its work is missed."""

    def __init__(self, pids, period=0.2):
        self.pids, self.period, self.samples = pids, period, []

    def sample(self):
        self.samples.append((now(), thread_run_times(self.pids)))

    def run_until(self, end_ns):
        while now() < end_ns:
            self.sample()
            time.sleep(min(self.period, max(0, (end_ns - now()) / 1e9)))
        self.sample()

    def _at(self, moment_ns):
        """Each thread's run time at the last sample at or before the moment."""
        seen = {}
        for stamp, times in self.samples:
            if stamp > moment_ns:
                break
            seen.update(times)
        return seen

    def run_ns(self, start_ns, end_ns):
        start, end = self._at(start_ns), self._at(end_ns)
        # A thread born after the start counts from zero.
        return sum(value - start.get(thread, 0) for thread, value in end.items())


def alive(pid):
    stat = read(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rfind(")") + 2] != "Z"


def peak_rss_kib(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return None


def jsc_resident_kib(pid):
    """Resident KiB of the JavaScriptCore library's mappings in this process."""
    total, inside = 0, False
    for line in read(f"/proc/{pid}/smaps").splitlines():
        head = line.split(" ", 1)[0]
        if "-" in head and all(c in "0123456789abcdef-" for c in head):
            inside = "libjavascriptcoregtk" in line
        elif inside and line.startswith("Rss:"):
            total += int(line.split()[1])
    return total


def machine_busy():
    fields = [int(x) for x in read("/proc/stat").splitlines()[0].split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields), idle


class FakeServer:
    def __init__(self, control_path):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_server.py"),
                                      control_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the fake server did not start")

    def arm(self, delay_ns, at_ns=None, after_spawn_ns=None):
        if after_spawn_ns is not None:
            self.proc.stdin.write(f"arm-spawned {after_spawn_ns}\n")
        elif at_ns is not None:
            self.proc.stdin.write(f"arm-at {at_ns}\n")
        else:
            self.proc.stdin.write(f"arm {delay_ns}\n")
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def wait_for(self, name, timeout_s):
        return wait_until(lambda: self.report()[name], timeout_s, 0.005)


class Program:
    """One of the two programs compared: how to start it and how to stop it."""

    def __init__(self, name, argv, env):
        self.name, self.argv, self.env = name, argv, env

    def start(self, extra_args=(), extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        started = now()
        proc = subprocess.Popen(self.argv + list(extra_args), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, started


def stop(proc):
    tree = process_tree(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    # Web processes and the shell's server follow their parent; make sure none is left to eat
    # the next run's CPU.
    def gone():
        return not any(alive(p) for p in tree[1:])
    if not wait_until(gone, 3, 0.01):
        for p in tree[1:]:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        wait_until(gone, 3, 0.01)


def run_load(program, server, args, extra_args=(), extra_env=None):
    """exec -> load handler, peak RSS and idle CPU of one run."""
    server.arm(0)
    proc, started = program.start(extra_args, extra_env)
    loaded = server.wait_for("loaded", 20)
    result = {"load_ms": ms(loaded - started) if loaded else None}
    if loaded:
        # The tree is complete once the page has loaded: the web, network and server processes.
        clock = CpuClock(process_tree(proc.pid))
        idle_from = loaded + int(args.settle * 1e9)
        idle_to = idle_from + int(args.idle_seconds * 1e9)
        tail_from, tail_to = loaded + int(2e9), loaded + int(args.tail_seconds * 1e9) + int(2e9)
        clock.run_until(max(idle_to, tail_to if args.tail_seconds else 0))
        result["idle_ms_per_10s"] = ms(clock.run_ns(idle_from, idle_to)) * 10 / args.idle_seconds
        if args.tail_seconds:
            result["tail_ms_per_10s"] = (ms(clock.run_ns(tail_from, tail_to)) * 10
                                         / args.tail_seconds)
    result["rss_mib"] = (peak_rss_kib(proc.pid) or 0) / 1024
    result["jsc_mib"] = jsc_resident_kib(proc.pid) / 1024
    return proc, result


def run_roundtrip(program, calls):
    """One run of bridge_roundtrip: its figures, or None."""
    try:
        out = subprocess.run(program.argv + [str(calls)], env=program.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=120).stdout
        figures = json.loads(out.strip().splitlines()[-1])
    except (subprocess.TimeoutExpired, ValueError, IndexError):
        return None
    return figures if figures.get("ok") else None


def run_handover(program, server, extra_args=()):
    # Healthy 5-5.25 s after exec: anywhere in a probe cycle, and well after the start-up work
    # that holds the UI thread (the first page load of a web view) has ended, so that this
    # measures the hand-over alone.
    server.arm(0, now() + int(random.uniform(5.0, 5.25) * 1e9))
    proc, started = program.start(extra_args)
    root = server.wait_for("root", 20)
    report = server.report()
    stop(proc)
    if not root:
        return {"handover_ms": None}
    return {"handover_ms": ms(root - report["healthy"]),
            "ok_to_root_ms": ms(root - report["first_ok"]) if report["first_ok"] else None,
            "first_probe_ms": ms(report["first_probe"] - started) if report["first_probe"] else None}


def run_boot(shell, server, boot_s):
    """exec -> load handler when the server needs `boot_s` after its start to turn healthy."""
    server.arm(0, after_spawn_ns=int(boot_s * 1e9))
    proc, started = shell.start()
    loaded = server.wait_for("loaded", 30)
    report = server.report()
    stop(proc)
    return {"boot_load_ms": ms(loaded - started) if loaded else None,
            "spawned_ms": ms(report["spawned"] - started) if report["spawned"] else None}


def timed_exit(program, extra_args=()):
    proc, started = program.start(extra_args)
    code = proc.wait()
    return ms(now() - started), code


def read_trace(path, exec_ns):
    """The marks of one trace file as (label, ms since exec), repeated events numbered, and the
    key=value figures some marks carry."""
    marks, facts, seen = [], {}, {}
    for line in read(path).splitlines():
        parts = line.split(" ", 1)
        if len(parts) != 2:
            continue
        stamp, rest = int(parts[0]), parts[1]
        event, detail = rest, ""
        for known in ("load committed", "load finished", "probe answered", "navigate",
                      "initial load", "first mark"):
            if rest.startswith(known + " ") and rest != "navigate requested":
                event, detail = known, rest[len(known) + 1:]
        if "=" in detail:
            for pair in detail.split():
                key, value = pair.split("=", 1)
                facts[key] = float(value)
            detail = ""
        if event == "exec":
            event = "exec (kernel clock, 10 ms steps)"
        seen[event] = seen.get(event, 0) + 1
        label = event if seen[event] == 1 else f"{event} #{seen[event]}"
        if detail:
            label += f" ({detail})" if event == "probe answered" else f" {detail}"
        marks.append((label, ms(stamp - exec_ns)))
    return marks, facts


def trace_runs(shell, server, runs, workdir, healthy_after):
    """Start-up and second-launch traces of the shell; prints the median of every mark."""
    first, second, first_facts, second_facts = {}, {}, {}, {}
    for run in range(runs):
        path = os.path.join(workdir, f"trace-{run}")
        server.arm(int(healthy_after * 1e9))
        proc, started = shell.start(extra_env={TRACE_VARIABLE: path})
        loaded = server.wait_for("loaded", 20)
        time.sleep(0.5)
        again = path + "-second"
        launch, launched = shell.start(extra_env={TRACE_VARIABLE: again})
        launch.wait()
        exited = now()
        marks, facts = read_trace(again, launched)
        for label, at in marks + [("exit", ms(exited - launched))]:
            second.setdefault(label, []).append(at)
        for key, value in facts.items():
            second_facts.setdefault(key, []).append(value)
        stop(proc)
        marks, facts = read_trace(path, started)
        for label, at in marks + [("server page's load handler ran", ms(loaded - started))]:
            first.setdefault(label, []).append(at)
        for key, value in facts.items():
            first_facts.setdefault(key, []).append(value)
    for title, marks, facts in (("start-up", first, first_facts),
                                ("second launch", second, second_facts)):
        print(f"\n{title}, ms since exec (median (min–max) of {runs} runs):\n")
        print("| mark | ms |\n|---|---|")
        for label, values in sorted(marks.items(), key=lambda item: statistics.median(item[1])):
            print(f"| {label} | {fmt_spread(values, 1)} |")
        print()
        for key, values in facts.items():
            print(f"- at the first mark, {key}: {fmt_spread(values, 1)}")


def make_bundle(build, workdir):
    """The shell as it ships: the launcher and the full shell with a server beside them. The
    server here only holds a copy of the fake server's listening socket (so that the shell counts
    the listener as its server's) and stays up until the shell closes its input; the answers come
    from the fake server, which lends the socket over `listener.sock` in the bundle."""
    bundle = os.path.join(workdir, "bundle")
    os.makedirs(bundle)
    for program in ("corvanta", "corvanta-shell"):
        shutil.copy2(os.path.join(build, "bin", program), bundle)
    # The page bridge's web-process part, where the shell looks for it (beside itself).
    extension = os.path.join(build, "bin", "webkit-extension")
    if os.path.isdir(extension):
        shutil.copytree(extension, os.path.join(bundle, "webkit-extension"))
    shutil.copy2(os.path.join(build, "bin", "server_stand_in"),
                 os.path.join(bundle, "corvanta-server"))
    # The application's icons, which the shell loads from beside itself at start (the window's
    # icons, the tray item's pixels) as it does in the product's bundle.
    icons = glob.glob(os.path.join(build, "bundle", "*", "icons"))
    if not icons:
        raise SystemExit(f"no bundle with icons in {build}/bundle: build the corvanta_bundle target")
    shutil.copytree(icons[0], os.path.join(bundle, "icons"))
    return os.path.join(bundle, "corvanta")


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return min(values), statistics.median(values), max(values)


def fmt_spread(values, digits=1, unit=""):
    s = spread(values)
    if not s:
        return "–"
    lo, mid, hi = s
    return f"{mid:.{digits}f}{unit} ({lo:.{digits}f}–{hi:.{digits}f})"


def ratio_list(a, b):
    return [x / y for x, y in zip(a, b) if x is not None and y not in (None, 0)]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--pairs", type=int, default=15)
    parser.add_argument("--second-launches", type=int, default=3,
                        help="second launches (and gtk_init runs) per pair")
    parser.add_argument("--idle-seconds", type=float, default=20.0)
    parser.add_argument("--settle", type=float, default=35.0,
                        help="seconds between the load handler and the idle window: past the "
                             "one-off work a page load leaves behind (the script engine's first "
                             "collection comes 6 s after the load in the shell, 25 s in the bare "
                             "program; the engine's own clean-up at 30 s in both)")
    parser.add_argument("--tail-seconds", type=float, default=30.0,
                        help="the window, from 2 s after the load handler, of the second idle "
                             "figure, one-off work included (0: none)")
    parser.add_argument("--boot", type=float, default=1.0, metavar="SECONDS",
                        help="how long the server takes to turn healthy after the shell started it, "
                             "for the shell-only start-up figure")
    parser.add_argument("--calls", type=int, default=1000,
                        help="bridge calls per round-trip run")
    parser.add_argument("--before-build", metavar="DIR",
                        help="a build of an earlier revision whose bin/bridge_roundtrip runs in "
                             "the same pairs (bench/run startup --before REV makes one)")
    parser.add_argument("--before-label", default="before",
                        help="what to call that build in the output")
    parser.add_argument("--json", help="write every run's figures to this file")
    parser.add_argument("--trace", type=int, metavar="RUNS",
                        help="instead of the pairs: RUNS start-ups and second launches of the "
                             f"shell with {TRACE_VARIABLE} set; print the median of every mark")
    parser.add_argument("--healthy-after", type=float, default=0, metavar="SECONDS",
                        help="with --trace: the server turns healthy this long after the first "
                             "probe (default: healthy at once)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="startup-bench-")
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, WEBKIT_DISABLE_COMPOSITING_MODE="1",
               LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1")
    env.pop(TRACE_VARIABLE, None)
    shell = Program("shell", [make_bundle(build, workdir)], env)
    bare = Program("bare", [os.path.join(build, "bin", "bare_webview")], env)
    gtk_init = Program("gtk_init", [os.path.join(build, "bin", "gtk_init_only")], env)
    client = Program("client", [os.path.join(build, "bin", "hand_off_client")], env)
    roundtrips = [Program("after", [os.path.join(build, "bin", "bridge_roundtrip")], env)]
    if args.before_build:
        roundtrips.append(Program("before", [os.path.join(os.path.abspath(args.before_build),
                                                          "bin", "bridge_roundtrip")], env))

    # A desktop has a status-area host on its session bus; without one the tray gives up early.
    tray_host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "tools", "sni-host"),
                                  "serve"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = FakeServer(os.path.join(os.path.dirname(shell.argv[0]), "listener.sock"))
    time.sleep(0.5)

    if args.trace:
        trace_runs(shell, server, args.trace, workdir, args.healthy_after)
        server.proc.kill()
        tray_host.kill()
        shutil.rmtree(workdir, ignore_errors=True)
        return

    busy_start = machine_busy()
    load_start = read("/proc/loadavg").split()[:3]
    rows = []

    # One unrecorded round warms the page cache and the web caches of both programs.
    for program in (shell, bare):
        proc, _ = run_load(program, server,
                           argparse.Namespace(settle=0.2, idle_seconds=0.1, tail_seconds=0))
        stop(proc)

    for pair in range(args.pairs):
        order = (shell, bare) if pair % 2 == 0 else (bare, shell)
        row = {"pair": pair, "order": [p.name for p in order]}
        for program in order:
            proc, result = run_load(program, server, args)
            row[program.name] = result
            if program is shell:
                socket = (glob.glob("/tmp/*_si.sock") or [None])[0]
                seconds, gtk_inits, hand_offs, codes = [], [], [], []
                for _ in range(args.second_launches):
                    duration, code = timed_exit(shell)
                    seconds.append(duration)
                    codes.append(code)
                    gtk_inits.append(timed_exit(gtk_init)[0])
                    if socket:
                        hand_offs.append(timed_exit(client, [socket])[0])
                row["second"] = {"shell_ms": seconds, "gtk_init_ms": gtk_inits,
                                 "plain_client_ms": hand_offs, "exit_codes": codes}
            stop(proc)
        for program in order:
            row[program.name].update(
                run_handover(program, server, ["--probe"] if program is bare else []))
        row["shell"].update(run_boot(shell, server, args.boot))
        row["roundtrip"] = {}
        for program in (roundtrips if pair % 2 == 0 else roundtrips[::-1]):
            row["roundtrip"][program.name] = run_roundtrip(program, args.calls)
        rows.append(row)
        s, b = row["shell"], row["bare"]
        print(f"pair {pair + 1}/{args.pairs}: load {s['load_ms']:.0f}/{b['load_ms']:.0f} ms, "
              f"rss {s['rss_mib']:.1f}/{b['rss_mib']:.1f} MiB, "
              f"second {statistics.median(row['second']['shell_ms']):.1f}/"
              f"{statistics.median(row['second']['gtk_init_ms']):.1f} ms, "
              f"handover {s['handover_ms']:.0f}/{b['handover_ms']:.0f} ms, "
              f"idle {s['idle_ms_per_10s']:.1f}/{b['idle_ms_per_10s']:.1f} ms, "
              f"jsc {s['jsc_mib']:.1f}/{b['jsc_mib']:.1f} MiB, round trip "
              + ", ".join(f"{name} {r['per_call_us']:.0f} µs" if r else f"{name} failed"
                          for name, r in row["roundtrip"].items()),
              file=sys.stderr, flush=True)

    busy_end = machine_busy()
    load_end = read("/proc/loadavg").split()[:3]
    server.proc.kill()
    tray_host.kill()
    shutil.rmtree(workdir, ignore_errors=True)

    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)

    def col(side, key):
        return [r[side][key] for r in rows]

    second_shell = [statistics.median(r["second"]["shell_ms"]) for r in rows]
    second_bare = [statistics.median(r["second"]["gtk_init_ms"]) for r in rows]
    plain = [statistics.median(r["second"]["plain_client_ms"]) for r in rows
             if r["second"]["plain_client_ms"]]
    bad_codes = sorted({c for r in rows for c in r["second"]["exit_codes"] if c != 0})

    table = [
        ("exec → server page's load handler ran (server healthy at once)",
         col("shell", "load_ms"), col("bare", "load_ms"), " ms", 0, "≤ 1.03"),
        ("UI process peak RSS", col("shell", "rss_mib"), col("bare", "rss_mib"), " MiB", 1,
         "≤ 1.02"),
        ("second launch, exec → exit (bare: gtk_init alone)", second_shell, second_bare, " ms", 1,
         "≤ 0.3"),
        ("server healthy → GET / (bare: same probe steps)", col("shell", "handover_ms"),
         col("bare", "handover_ms"), " ms", 0, "at the floor"),
        (f"idle CPU, page shown, per 10 s ({args.idle_seconds:g} s from {args.settle:g} s after "
         "the load handler)", col("shell", "idle_ms_per_10s"), col("bare", "idle_ms_per_10s"),
         " ms", 1, "≤ 1.1"),
        ("JavaScriptCore library resident in the UI process", col("shell", "jsc_mib"),
         col("bare", "jsc_mib"), " MiB", 1, "as the bare program"),
    ]
    if args.tail_seconds:
        table.insert(5, (f"CPU after the load, per 10 s (the first {args.tail_seconds:g} s from 2 s "
                         "after the load handler, one-off work included)",
                         col("shell", "tail_ms_per_10s"), col("bare", "tail_ms_per_10s"), " ms", 1,
                         "(no target)"))
    cores = os.cpu_count()
    busy = 100 * (1 - (busy_end[1] - busy_start[1]) / max(1, busy_end[0] - busy_start[0]))
    print()
    print(f"{args.pairs} interleaved pairs; medians with (min–max) over the pairs; "
          f"{cores} cores, machine busy {busy:.0f} % over the run (all processes), "
          f"load average {' '.join(load_start)} at the start, {' '.join(load_end)} at the end")
    print()
    print("| figure | shell | bare web view | ratio | target |")
    print("|---|---|---|---|---|")
    for name, a, b, unit, digits, target in table:
        print(f"| {name} | {fmt_spread(a, digits, unit)} | {fmt_spread(b, digits, unit)} | "
              f"{fmt_spread(ratio_list(a, b), 2)} | {target} |")
    print()
    print(f"- a plain C client hands off in {fmt_spread(plain, 2, ' ms')}")
    print(f"- shell only, a server that turns healthy {args.boot:g} s after it was started: "
          f"exec → load handler ran {fmt_spread(col('shell', 'boot_load_ms'), 0, ' ms')}, "
          f"exec → server started {fmt_spread(col('shell', 'spawned_ms'), 0, ' ms')}")
    print(f"- shell, first 2xx answer → GET /: {fmt_spread(col('shell', 'ok_to_root_ms'), 1, ' ms')}"
          f"; bare: {fmt_spread(col('bare', 'ok_to_root_ms'), 1, ' ms')}")
    print(f"- shell, exec → first health probe: "
          f"{fmt_spread(col('shell', 'first_probe_ms'), 0, ' ms')}; bare: "
          f"{fmt_spread(col('bare', 'first_probe_ms'), 0, ' ms')}")
    def trips(name, key):
        return [r["roundtrip"][name][key] for r in rows if r["roundtrip"].get(name)]

    print()
    print(f"One bridge round trip, a local page calling `app|version` {args.calls} times in a row "
          f"(bridge_roundtrip; medians with (min–max) over the pairs):")
    print()
    print("| build | per call | JavaScriptCore resident in the UI process | UI peak RSS | runs |")
    print("|---|---|---|---|---|")
    for program in roundtrips:
        label = args.before_label if program.name == "before" else "this build"
        per_call = trips(program.name, "per_call_us")
        print(f"| {label} | {fmt_spread(per_call, 0, ' µs')} | "
              f"{fmt_spread([k / 1024 for k in trips(program.name, 'jsc_rss_kib')], 1, ' MiB')} | "
              f"{fmt_spread([k / 1024 for k in trips(program.name, 'peak_rss_kib')], 1, ' MiB')} | "
              f"{len(per_call)}/{len(rows)} |")
    if len(roundtrips) == 2:
        ratios = [r["roundtrip"]["after"]["per_call_us"] / r["roundtrip"]["before"]["per_call_us"]
                  for r in rows if r["roundtrip"].get("after") and r["roundtrip"].get("before")]
        print()
        print(f"- round trip, this build / {args.before_label}, per pair: {fmt_spread(ratios, 2)}")
    if bad_codes:
        print(f"- WARNING: second launches ended with status {bad_codes}")


if __name__ == "__main__":
    main()
