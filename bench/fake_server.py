"""The server side of the start-up benchmark, on 127.0.0.1:4890.

It answers /health with 503 until the moment it is told to become healthy and with 200 from
then on, serves a root page whose script requests /loaded once the page's load handler runs (and then
makes one call through the shell's page bridge where there is one),
and records on the monotonic clock when each of these requests arrived. The benchmark runs it
in its own process (`python3 bench/fake_server.py [CONTROL_SOCKET]`) and talks to it over a pipe, one command a
line:

  arm DELAY_NS          forget what was recorded; healthy at once (0), or DELAY_NS after the
                        first probe arrives, so that the moment falls anywhere in the prober's
                        cycle
  arm-at TIME_NS        forget what was recorded; healthy from that CLOCK_MONOTONIC time on
  arm-spawned DELAY_NS  forget what was recorded; healthy DELAY_NS after a GET /spawned (which
                        the benchmark's stand-in server sends when the shell has started it)
  report                one JSON line of CLOCK_MONOTONIC times: first_probe, healthy (when it
                        turned healthy), first_ok (the first 2xx answer sent), root (GET /),
                        loaded (the page's load handler ran); and probes (their count)
"""

import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time

PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>server page</title></head>
<body><h1>server page</h1>
<script>addEventListener('load', () => {
  fetch('/loaded', {cache: 'no-store'});
  // A page that uses the shell's bridge (refused here: the server's pages are remote).
  if (window.corvanta) window.corvanta.core.app.version().catch(() => {});
});</script>
</body></html>
"""


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.arm(0)

    def arm(self, delay, healthy=None, after_spawn=None):
        with self.lock:
            self.delay = delay
            self.after_spawn = after_spawn
            if healthy is None and delay == 0 and after_spawn is None:
                healthy = 0
            self.events = {"spawned": None, "first_probe": None, "healthy": healthy,
                           "first_ok": None, "root": None, "loaded": None, "probes": 0}

    def note(self, name, when):
        with self.lock:
            if self.events[name] is None:
                self.events[name] = when

    def report(self):
        with self.lock:
            return dict(self.events)


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        now = time.monotonic_ns()
        path = self.path.split("?")[0]
        if path == "/health":
            with STATE.lock:
                STATE.events["probes"] += 1
                if STATE.events["healthy"] is None and STATE.after_spawn is None:
                    STATE.events["healthy"] = now + STATE.delay
                healthy = STATE.events["healthy"] is not None and now >= STATE.events["healthy"]
            STATE.note("first_probe", now)
            if healthy:
                STATE.note("first_ok", time.monotonic_ns())
            self.answer(200 if healthy else 503, b"ok" if healthy else b"starting")
        elif path == "/":
            STATE.note("root", now)
            self.answer(200, PAGE, "text/html; charset=utf-8")
        elif path == "/spawned":
            with STATE.lock:
                if STATE.after_spawn is not None and STATE.events["spawned"] is None:
                    STATE.events["spawned"] = now
                    STATE.events["healthy"] = now + STATE.after_spawn
            self.answer(204)
        elif path == "/loaded":
            STATE.note("loaded", now)
            self.answer(204)
        else:
            self.answer(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Probes hang up once they have the head, and programs are stopped mid-request.
        pass


def lend_listener(server, control_path):
    """Gives a copy of the listening socket to each process that connects to `control_path`:
    the shell's stand-in server holds it, so the listener counts as the server's own."""
    if os.path.exists(control_path):
        os.unlink(control_path)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.bind(control_path)
    control.listen(16)
    while True:
        connection, _ = control.accept()
        with connection:
            try:
                socket.send_fds(connection, [b"l"], [server.socket.fileno()])
                connection.recv(1)
            except OSError:
                pass


def main():
    server = Server(("127.0.0.1", 4890), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if len(sys.argv) > 1:
        # Where the stand-in server takes its copy from without asking (pidfd_getfd).
        with open(os.path.join(os.path.dirname(sys.argv[1]), "listener.fd"), "w") as named:
            named.write(f"{os.getpid()} {server.socket.fileno()}\n")
        threading.Thread(target=lend_listener, args=(server, sys.argv[1]), daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "arm":
            STATE.arm(int(words[1]))
            print("armed", flush=True)
        elif words[0] == "arm-at":
            STATE.arm(0, int(words[1]))
            print("armed", flush=True)
        elif words[0] == "arm-spawned":
            STATE.arm(0, None, int(words[1]))
            print("armed", flush=True)
        elif words[0] == "report":
            print(json.dumps(STATE.report()), flush=True)


if __name__ == "__main__":
    main()
