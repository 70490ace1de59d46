"""First frames: what the shell's main window shows from the moment it is mapped.

Run it through `bench/run first-frame`, which gives it a private /tmp and loopback and a session
bus. Every run starts the shell as it ships (launcher, full shell, its web-process part, icons)
with the demo server beside it, whose page is dark, and watches the window named "Corvanta":

  x11      under its own Xvfb (black root), with bench/frame_watch grabbing a band across the
           middle of the window every 10 ms for 3 s from the map on (XGetImage)
  wayland  under a headless sway (magenta background), capturing the same band with grim as fast
           as grim goes (the figure says how often) from the moment sway reports the window

each with WebKit's accelerated compositing on and off (WEBKIT_DISABLE_COMPOSITING_MODE=1). A frame
counts as the toolkit's default when most of it is the theme's window colour (#f6f5f4), as
unpainted when most of it is the background behind the window; anything else is the page or its
background colour. Figures per mode: frames of the default colour (total and in how many runs),
unpainted frames, and the time from the map to the first frame that shows the page.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_util import wait_until  # noqa: E402

DEFAULT_RGB = (0xf6, 0xf5, 0xf4)  # the theme's window background
BEHIND_RGB = (0xff, 0x00, 0xff)   # sway's background in this benchmark
TITLE = "Corvanta"


def make_bundle(build, workdir):
    bundle = os.path.join(workdir, "bundle")
    os.makedirs(bundle)
    for program in ("corvanta", "corvanta-shell", "corvanta-server"):
        shutil.copy2(os.path.join(build, "bin", program), bundle)
    shutil.copytree(os.path.join(build, "bin", "webkit-extension"),
                    os.path.join(bundle, "webkit-extension"))
    icons = glob.glob(os.path.join(build, "bundle", "*", "icons"))
    if icons:
        shutil.copytree(icons[0], os.path.join(bundle, "icons"))
    return os.path.join(bundle, "corvanta")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=8)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    # The demo server on the fixed port must be gone before the next run.
    wait_until(lambda: subprocess.run(["pgrep", "-x", "corvanta-server"],
                                      stdout=subprocess.DEVNULL).returncode != 0, 5, 0.05)


def classify(pixels):
    """'default', 'behind' or 'page' for a list of (r, g, b) samples."""
    near = lambda p, q: all(abs(a - b) <= 2 for a, b in zip(p, q))
    grey = sum(1 for p in pixels if near(p, DEFAULT_RGB))
    behind = sum(1 for p in pixels if near(p, BEHIND_RGB) or p == (0, 0, 0))
    if grey * 2 > len(pixels):
        return "default"
    if behind * 2 > len(pixels):
        return "behind"
    return "page"


def read_ppm(data):
    """Samples every 4th pixel of every 4th row of a binary PPM."""
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", data)
    if not header:
        return []
    width, height, offset = int(header.group(1)), int(header.group(2)), header.end()
    pixels = []
    for y in range(0, height, 4):
        row = offset + y * width * 3
        for x in range(2, width, 4):
            i = row + x * 3
            pixels.append(tuple(data[i:i + 3]))
    return pixels


def run_x11(shell, env, frame_watch, seconds):
    watcher = subprocess.Popen([frame_watch, TITLE, str(seconds), "%02x%02x%02x" % DEFAULT_RGB],
                               stdout=subprocess.PIPE, text=True, env=env)
    time.sleep(0.05)
    proc = subprocess.Popen([shell], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    out, _ = watcher.communicate(timeout=90)
    stop(proc)
    return json.loads(out.strip().splitlines()[-1])


def sway_view(env):
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"], env=env,
                                     capture_output=True, text=True).stdout or "{}")
    stack = [tree]
    while stack:
        node = stack.pop()
        if node.get("name") == TITLE and node.get("visible") and node.get("pid"):
            return node["rect"]
        stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
    return None


def run_wayland(shell, env, seconds):
    started = time.monotonic()
    proc = subprocess.Popen([shell], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    rect = wait_until(lambda: sway_view(env), 60, 0.005)
    if not rect:
        stop(proc)
        return {"error": "no window"}
    mapped = time.monotonic()
    # A band across the middle of the window, as on X11: grim takes far longer for the whole.
    geometry = "%d,%d %dx16" % (rect["x"], rect["y"] + rect["height"] // 2 - 8, rect["width"])
    frames = default_frames = behind_frames = 0
    first_page = last_default = -1
    while time.monotonic() - mapped < seconds:
        data = subprocess.run(["grim", "-g", geometry, "-t", "ppm", "-"], env=env,
                              capture_output=True).stdout
        at = (time.monotonic() - mapped) * 1e3
        if not data:
            continue
        pixels = read_ppm(data)
        if not pixels:
            continue
        kind = classify(pixels)
        frames += 1
        if kind == "default":
            default_frames += 1
            last_default = at
        elif kind == "behind":
            behind_frames += 1
        elif first_page < 0:
            first_page = at
    stop(proc)
    return {"map_ms": (mapped - started) * 1e3, "frames": frames,
            "default_frames": default_frames, "blank_frames": behind_frames,
            "first_page_ms": first_page, "last_default_ms": last_default}


def start_sway(workdir, env):
    runtime = os.path.join(workdir, "runtime")
    os.makedirs(runtime, mode=0o700)
    config = os.path.join(workdir, "sway.config")
    with open(config, "w") as f:
        f.write("output HEADLESS-1 resolution 1600x1000 bg #ff00ff solid_color\n")
    sway_env = dict(env, XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless",
                    WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
    sway_env.pop("DISPLAY", None)
    argv = ["sway", "--unsupported-gpu", "-c", config]
    if os.geteuid() == 0:
        # sway refuses to run as root; it runs as nobody, in a runtime folder of its own that the
        # shell, as root, may still use.
        os.chmod(workdir, 0o755)
        os.chmod(config, 0o644)
        os.chown(runtime, 65534, 65534)
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    sway = subprocess.Popen(argv, env=sway_env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    socket = wait_until(lambda: glob.glob(os.path.join(runtime, "wayland-*[0-9]")), 20, 0.05)
    swaysock = wait_until(lambda: glob.glob(os.path.join(runtime, "sway-ipc.*.sock")), 20, 0.05)
    if not socket or not swaysock:
        sway.kill()
        raise SystemExit("headless sway did not start")
    sway_env.update(WAYLAND_DISPLAY=os.path.basename(socket[0]), SWAYSOCK=swaysock[0],
                    GDK_BACKEND="wayland")
    return sway, sway_env


def summary(runs):
    ok = [r for r in runs if "error" not in r]
    firsts = [r["first_page_ms"] for r in ok if r["first_page_ms"] >= 0]
    periods = [3000 / r["frames"] for r in ok if r["frames"]]
    return {
        "runs": len(runs),
        "failed": len(runs) - len(ok),
        "default_frames": sum(r["default_frames"] for r in ok),
        "runs_with_default": sum(1 for r in ok if r["default_frames"]),
        "unpainted_frames": sum(r["blank_frames"] for r in ok),
        "first_page_ms": (min(firsts), statistics.median(firsts), max(firsts)) if firsts else None,
        "frame_period_ms": statistics.median(periods) if periods else None,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--only", choices=["x11", "wayland"])
    parser.add_argument("--json", help="write every run's figures to this file")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="first-frame-bench-")
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    shell = make_bundle(build, workdir)
    base = dict(os.environ, HOME=home, LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1")
    for name in ("WEBKIT_DISABLE_COMPOSITING_MODE", "XDG_STATE_HOME"):
        base.pop(name, None)
    results = {}
    try:
        if args.only in (None, "x11"):
            frame_watch = os.path.join(build, "bin", "frame_watch")
            for compositing in (True, False):
                env = dict(base)
                if not compositing:
                    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
                key = "x11 " + ("compositing" if compositing else "no compositing")
                results[key] = [run_x11(shell, env, frame_watch, args.seconds)
                                for _ in range(args.runs)]
                print(key, json.dumps(summary(results[key])), flush=True)
        if args.only in (None, "wayland") and shutil.which("sway") and shutil.which("grim"):
            sway, sway_env = start_sway(workdir, base)
            try:
                for compositing in (True, False):
                    env = dict(sway_env)
                    if not compositing:
                        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
                    key = "wayland " + ("compositing" if compositing else "no compositing")
                    results[key] = [run_wayland(shell, env, args.seconds)
                                    for _ in range(args.runs)]
                    print(key, json.dumps(summary(results[key])), flush=True)
            finally:
                sway.kill()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
