#!/usr/bin/env python3
"""Start-up benchmark of the real application against surf, loading the same local page on the
same display: from spawning the process to the dashboard page's load event, the splash window and
the update check included (the update service answers "no update" at once), and the resident
memory of the process tree 3 s later. Alternating rounds; medians and their ratios.

surf draws in a window as large as the application's main window (1400x900, through surf's -e
option and a frame window made before the clock starts, see frame.py), so that both compare at one
window size; surf in its own 800x600 window is measured too, for reference.

Uses the update test flavour of a build (its update service address, CA and key):
    scripts/with-display.sh python3 bench/app_startup/run.py build [rounds]
Not part of the tests; do not run it while that build's e2e_update test runs.
"""
import http.server
import os
import re
import shutil
import statistics
import sys
import tempfile
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell_startup"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import run as shell_startup  # noqa: E402  (the page, its server and the measurement)

MAIN_WINDOW_SIZE = "1400x900"
FRAME = os.path.join(HERE, "frame.py")


def measure_surf_framed(url, env):
    """surf embedded in a frame window of the main window's size; the frame is up before the clock
    starts and is not part of surf's process tree."""
    frame = subprocess.Popen(["/usr/bin/python3", FRAME, MAIN_WINDOW_SIZE], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        socket_id = frame.stdout.readline().strip()
        if not socket_id:
            raise RuntimeError("the frame window did not start")
        return shell_startup.measure(["surf", "-e", socket_id, url], env)
    finally:
        frame.stdin.close()
        frame.wait(10)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: run.py <build folder> [rounds]")
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        host = re.search(r"^NORVEL_E2E_UPDATE_HOST:STRING=(.*)$", f.read(), re.M).group(1)
    os.environ["NORVEL_UPDATE_HOST"] = host
    os.environ["NORVEL_UPDATE_PORT"] = "8443"
    os.environ["NORVEL_UPDATE_DIR"] = os.path.join(build, "tests", "e2e", "update-service")
    import test_update  # reads the three settings above

    app = os.path.join(build, "tests", "e2e", "norvel_update_e2e")
    test_update.setUpModule()
    service = test_update.UpdateService()  # no manifest: 204
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), shell_startup.Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Another site than the splash page's origin (127.0.0.1), as the real dashboard is.
    url = f"http://localhost:{server.server_address[1]}/"
    home = tempfile.mkdtemp(prefix="norvel-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache", DESKTOP_URL=url)
    results = {"norvel": [], "surf": [], "surf-800x600": []}
    try:
        for _ in range(rounds):
            results["norvel"].append(shell_startup.measure([app], env))
            results["surf"].append(measure_surf_framed(url, env))
            results["surf-800x600"].append(shell_startup.measure(["surf", url], env))
    finally:
        server.shutdown()
        service.stop()
        test_update.tearDownModule()
        shutil.rmtree(home, ignore_errors=True)
    checks = len(service.requested("/desktop/latest.json"))
    med = {k: (statistics.median(t for t, _ in v), statistics.median(r for _, r in v)) for k, v in results.items()}
    for k, (t, r) in med.items():
        print(f"{k:12s} load {t * 1000:8.0f} ms   rss {r / 1024:8.1f} MiB   ({rounds} rounds, medians)")
    print(f"update checks answered: {checks}")
    for ref in ("surf", "surf-800x600"):
        print(f"ratio norvel/{ref}: time {med['norvel'][0] / med[ref][0]:.2f}   "
              f"memory {med['norvel'][1] / med[ref][1]:.2f}")


if __name__ == "__main__":
    main()
