#!/usr/bin/env python3
"""What a frame of another origin costs the dashboard when it floods the desktop side.

1. Refused calls: the frame sends 200 command calls of just under 1 MiB each (refused: no
   capability grants a frame of another origin anything) while the dashboard page calls
   appVersion() every 20 ms; prints the dashboard's answer times (median, 99th percentile, longest)
   before and during the burst. The shell judges the caller before it copies anything of a call.
2. A window burst: with one real click (delivered by the display) the frame asks for 40 windows;
   prints how many application windows there are and the resident memory of the process tree
   after it settled, against before.

    scripts/with-display.sh python3 bench/third_party/run.py build
Not part of the tests.
"""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import Dashboard, Home, find_windows, process_tree, wait_for, x  # noqa: E402
from test_hostile import Site  # noqa: E402

CALLS = 200
CALL_BYTES = 1024 * 1024 - 4096
FRAME_AT, FRAME_SIZE = (60, 80), (400, 300)

PROBE = """(async () => {
  const times = [];
  const until = performance.now() + %d;
  while (performance.now() < until) {
    const t = performance.now();
    await norvelDesktop.appVersion();
    times.push(performance.now() - t);
    await new Promise((r) => setTimeout(r, 20));
  }
  return times;
})()"""


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


def summary(times):
    times = sorted(times)
    return (f"median {statistics.median(times):.1f} ms, p99 {times[int(0.99 * (len(times) - 1))]:.1f} ms, "
            f"longest {times[-1]:.1f} ms ({len(times)} calls)")


def show_frame(dash, ad, name, script):
    ad.pages[f"/{name}.html"] = (f"<!doctype html><body style='margin:0; height:100vh'><script>{script}</script>", {})
    dash.run_js("(() => { const f = document.createElement('iframe'); "
                f"f.src = {json.dumps(ad.url + name + '.html')}; "
                f"f.style = 'position:fixed; left:{FRAME_AT[0]}px; top:{FRAME_AT[1]}px; width:{FRAME_SIZE[0]}px; "
                f"height:{FRAME_SIZE[1]}px; border:0'; document.body.append(f); return 1; }})()", path="/")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.join(build, "src", "Norvel")
    dash, ad, home = Dashboard(), Site(), Home()
    env = dict(home.env, DESKTOP_URL=dash.url)
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/" and r["data"]["bridge"], timeout=120)
        quiet = dash.call(PROBE % 3000, timeout=60, path="/")["result"]
        burst = ("const text = 'x'.repeat(%d); (async () => { await new Promise((r) => setTimeout(r, 1000)); "
                 "const t = performance.now(); const all = []; for (let i = 0; i < %d; i++) "
                 "all.push(window.__norvelShell.invoke('set_unread', {count: 1, href: text}).catch((e) => e.message)); "
                 "const answers = await Promise.all(all); fetch('/report', {method: 'POST', body: JSON.stringify("
                 "{kind: 'burst', data: {ms: performance.now() - t, first: answers[0]}})}); })();" % (CALL_BYTES, CALLS))
        probe = dash.run_js(PROBE % 8000, path="/")
        show_frame(dash, ad, "burst", burst)
        done = ad.report("burst", timeout=120)
        loaded = dash.wait_report(lambda r: r["kind"] == "result" and r["data"]["id"] == probe, timeout=120)
        print(f"dashboard's appVersion() alone:               {summary(quiet)}")
        print(f"during {CALLS} refused calls of {CALL_BYTES} bytes: {summary(loaded['data']['result'])}")
        print(f"  the burst took {done['ms']:.0f} ms; each call answered: {done['first']!r}")

        wid = wait_for(lambda: find_windows(p.pid), what="the main window")[0]
        before = tree_rss_kib(p.pid)
        show_frame(dash, ad, "windows", "addEventListener('click', () => { for (let i = 0; i < 40; i++) "
                                        f"window.open({json.dumps(dash.url)} + 'w' + i, '', "
                                        "'width=200,height=150,left=1650,top=880'); })")
        time.sleep(3)
        info = x("xwininfo", "-id", str(wid))
        fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
        left, top = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
        x("xdotool", "mousemove", str(left + FRAME_AT[0] + FRAME_SIZE[0] // 2),
          str(top + FRAME_AT[1] + FRAME_SIZE[1] // 2), "click", "1")
        time.sleep(15)
        after = tree_rss_kib(p.pid)
        print(f"40 windows asked for with one click: {len(find_windows(p.pid))} application windows; "
              f"process tree {before / 1024:.0f} MiB before, {after / 1024:.0f} MiB after")
    finally:
        p.terminate()
        p.wait()
        dash.stop()
        ad.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
