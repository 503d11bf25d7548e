#!/usr/bin/env python3
"""Start-up benchmark: a shell window against surf, loading the same local page on the same display.

For each browser: the time from spawning the process to the page's load event (the page reports
it to the local server), and the resident memory of the process tree 3 s later. Several rounds;
the medians and their ratios are printed. Run under scripts/with-display.sh.
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = b"""<!doctype html><html><head><title>bench</title></head>
<body><h1>Norvel</h1><p>start-up page</p>
<script>addEventListener('load', function () { fetch('/loaded'); });</script></body></html>"""

loaded = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/loaded"):
            loaded.set()
        body = PAGE if self.path == "/" else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tree_rss_kib(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(cmd, env):
    loaded.clear()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    if not loaded.wait(60):
        os.killpg(proc.pid, 9)
        raise RuntimeError(f"{cmd[0]} never loaded the page")
    elapsed = time.monotonic() - start
    time.sleep(3)
    rss = tree_rss_kib(proc.pid)
    os.killpg(proc.pid, 15)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
    return elapsed, rss


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: run.py <shell_startup_app> [rounds]")
    app = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    home = tempfile.mkdtemp(prefix="norvel-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache")
    results = {"shell": [], "surf": []}
    try:
        for _ in range(rounds):
            results["shell"].append(measure([app, url], env))
            results["surf"].append(measure(["surf", url], env))
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    med = {k: (statistics.median(t for t, _ in v), statistics.median(r for _, r in v)) for k, v in results.items()}
    for k, (t, r) in med.items():
        print(f"{k:6s} load {t * 1000:8.0f} ms   rss {r / 1024:8.1f} MiB   ({rounds} rounds, medians)")
    print(f"ratio shell/surf: time {med['shell'][0] / med['surf'][0]:.2f}   memory {med['shell'][1] / med['surf'][1]:.2f}")


if __name__ == "__main__":
    main()
