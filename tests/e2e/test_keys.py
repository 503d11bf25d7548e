"""The browser keys of the real Norvel binary: real key presses, wheel turns and side-button
clicks from the display, to the main window and to a popup: reload, zoom, history and print, and
the keys a page cancels stay the page's."""

import signal
import time
import unittest

from harness import PAGE_SCRIPT, START_TIMEOUT, NorvelTest, find_windows, wait_for, x
from test_hostile import SETTLE_SECONDS

# A dashboard page that reports how it was shown (navigation type "navigate", "reload",
# "back_forward", or "restored" from the back-forward cache) and each keydown. It cancels the
# keydowns that `window.__keep` names (Ctrl and Alt written before the key, as "ctrl+F5").
KEYS_SCRIPT = r"""
<script>
  window.__marker = String(Math.random());
  window.__keep = [];
  const combo = (e) => (e.ctrlKey ? 'ctrl+' : '') + (e.altKey ? 'alt+' : '') + e.key;
  addEventListener('keydown', (e) => {
    const kept = window.__keep.includes(combo(e));
    if (kept) e.preventDefault();
    window.__report('keydown', {combo: combo(e), kept});
  });
  // A page taken out of the back-forward cache is shown again without a load.
  addEventListener('pageshow', (e) => window.__report('shown', {
      type: e.persisted ? 'restored' : performance.getEntriesByType('navigation')[0].type, marker: window.__marker}));
</script>
"""

PAGES = ("/a", "/b", "/popup")


def keys_page(path):
    title = "Keys " + path
    return (f"<!doctype html><html><head><meta charset=utf-8><title>{title}</title>{PAGE_SCRIPT}{KEYS_SCRIPT}"
            f"</head><body style='background:#123; color:#eee'><h1>{title}</h1></body></html>")


def xdotool(*args):
    x("xdotool", *(str(a) for a in args))


class BrowserKeys(NorvelTest):
    def setUp(self):
        super().setUp()
        for path in PAGES:
            self.dash.extra_pages[path] = (200, keys_page(path), {})

    def open_main(self, path="/a"):
        """Starts the application on a page; returns the main window once it is the active one."""
        p = self.start(url=self.dash.url + path.lstrip("/"))
        self.shown(path, "navigate", timeout=START_TIMEOUT)
        # The start-up window is gone once the main window is the process's only one.
        wid = wait_for(lambda: (lambda w: w[0] if len(w) == 1 else None)(find_windows(p.pid)), what="the main window")
        self.activate(wid)
        return p, wid

    def activate(self, wid):
        def active():
            xdotool("windowactivate", "--sync", wid)
            return x("xdotool", "getactivewindow") == str(wid)
        wait_for(active, what=f"window {wid} active")

    def shown(self, path, *kinds, timeout=60.0):
        """Waits for the page at `path` to report that it was shown in one of these ways."""
        def matches(r):
            return r["kind"] == "shown" and r["path"] == path and r["data"]["type"] in kinds
        return self.dash.wait_report(matches, timeout=timeout)["data"]

    def width(self, path):
        return self.dash.call("innerWidth", path=path)["result"]

    def wait_width(self, path, pred, what):
        return wait_for(lambda: (lambda w: w if pred(w) else None)(self.width(path)), what=what)

    def point_at(self, wid):
        """Puts the pointer over the middle of the window."""
        geometry = x("xdotool", "getwindowgeometry", "--shell", str(wid))
        fields = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
        middle = (int(fields["X"]) + int(fields["WIDTH"]) // 2, int(fields["Y"]) + int(fields["HEIGHT"]) // 2)
        xdotool("mousemove", *middle)

    def process_windows(self, pid):
        """The managed top-level windows of the process, whatever their title."""
        clients = x("xprop", "-root", "_NET_CLIENT_LIST")
        ids = [int(w, 16) for w in clients.replace(",", " ").split() if w.startswith("0x")]
        return [w for w in ids if f"= {pid}" in x("xprop", "-id", str(w), "_NET_WM_PID")]

    def page_requests(self, path):
        return [headers for (requested, headers) in self.dash.requests if requested.split("?")[0] == path]

    def test_reload_keys_reload_the_page_and_the_no_cache_ones_bypass_the_cache(self):
        self.open_main()
        keys = {"F5": False, "ctrl+r": False, "ctrl+shift+r": True, "ctrl+F5": True}
        for key, bypasses_cache in keys.items():
            with self.subTest(key=key):
                before = len(self.page_requests("/a"))
                xdotool("key", key)
                self.shown("/a", "reload")
                requests = self.page_requests("/a")[before:]
                self.assertEqual(len(requests), 1)
                # A reload without the cache asks every cache on the way for a fresh answer.
                cache_control = {k.lower(): v for k, v in requests[0].items()}.get("cache-control", "")
                self.assertEqual("no-cache" in cache_control, bypasses_cache, cache_control)

    def test_zoom_keys_and_ctrl_wheel_zoom_in_steps_for_the_window_life(self):
        p, wid = self.open_main()
        full = self.width("/a")
        xdotool("key", "ctrl+plus")
        larger = self.wait_width("/a", lambda w: w < full, "the page zoomed in")
        xdotool("key", "ctrl+equal")
        largest = self.wait_width("/a", lambda w: w < larger, "the page zoomed in again")
        xdotool("key", "ctrl+minus")
        self.wait_width("/a", lambda w: largest < w < full, "the page zoomed out a step")
        xdotool("key", "ctrl+0")
        self.wait_width("/a", lambda w: w == full, "the page back at 100 %")
        xdotool("key", "ctrl+minus")
        smaller = self.wait_width("/a", lambda w: w > full, "the page zoomed out below 100 %")

        # The zoom holds for the window's next pages.
        self.dash.run_js("location.href = '/b'", path="/a")
        self.shown("/b", "navigate")
        self.assertEqual(self.width("/b"), smaller)

        # Ctrl with the wheel: a notch away from the user zooms in, towards the user out.
        self.point_at(wid)
        xdotool("keydown", "ctrl", "click", 4, "keyup", "ctrl")
        self.wait_width("/b", lambda w: w == full, "the wheel zoomed in a step")
        xdotool("keydown", "ctrl", "click", 4, "click", 4, "keyup", "ctrl")
        self.wait_width("/b", lambda w: w == largest, "the wheel zoomed in two steps")
        xdotool("keydown", "ctrl", "click", 5, "keyup", "ctrl")
        self.wait_width("/b", lambda w: w == larger, "the wheel zoomed out a step")

        # The next start is at 100 % again (in a window of the same size, restored).
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(START_TIMEOUT), 0)
        self.start()
        self.shown("/b", "navigate", timeout=START_TIMEOUT)
        self.assertEqual(self.width("/b"), full)

    def test_history_keys_and_side_buttons_go_back_and_forward(self):
        _, wid = self.open_main()
        self.dash.run_js("location.href = '/b'", path="/a")
        self.shown("/b", "navigate")
        history = ("back_forward", "restored")
        xdotool("key", "alt+Left")
        self.shown("/a", *history)
        xdotool("key", "alt+Right")
        self.shown("/b", *history)
        self.point_at(wid)
        xdotool("click", 8)
        self.shown("/a", *history)
        xdotool("click", 9)
        self.shown("/b", *history)

    def test_keys_the_page_cancels_stay_the_page_s(self):
        self.open_main()
        self.dash.run_js("location.href = '/b'", path="/a")
        marker = self.shown("/b", "navigate")["marker"]
        full = self.width("/b")
        kept = ["F5", "ctrl+r", "ctrl++", "ctrl+=", "alt+ArrowLeft"]
        self.dash.call(f"window.__keep = {kept!r}; 1", path="/b")
        for key, combo in (("F5", "F5"), ("ctrl+r", "ctrl+r"), ("ctrl+plus", "ctrl++"), ("ctrl+equal", "ctrl+="),
                           ("alt+Left", "alt+ArrowLeft")):
            xdotool("key", key)
            self.dash.wait_report(lambda r: r["kind"] == "keydown" and r["data"] == {"combo": combo, "kept": True})
        # A key the page leaves, after them: the window handles keys in order, so once it has
        # acted on this one it has decided on every key before it.
        xdotool("key", "ctrl+minus")
        smaller = self.wait_width("/b", lambda w: w > full, "the page zoomed out")
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.dash.call("[location.pathname, window.__marker]", path="/b")["result"], ["/b", marker])
        self.assertEqual(self.width("/b"), smaller)  # zoomed out a step, never in
        self.assertEqual(len(self.page_requests("/b")), 1)

    def test_ctrl_p_opens_the_print_dialog(self):
        p, wid = self.open_main()
        xdotool("key", "ctrl+p")
        dialog = wait_for(lambda: [w for w in self.process_windows(p.pid) if w != wid], what="a print dialog")[0]
        self.assertIn('"Print"', x("xprop", "-id", str(dialog), "_NET_WM_NAME"))
        # It closes as a dialog does, and the window goes on.
        self.activate(dialog)
        xdotool("key", "Escape")
        wait_for(lambda: self.process_windows(p.pid) == [wid], what="the print dialog closed")
        self.activate(wid)
        xdotool("key", "F5")
        self.shown("/a", "reload")
        # Open, it does not keep the application from ending with its window.
        xdotool("key", "ctrl+p")
        wait_for(lambda: [w for w in self.process_windows(p.pid) if w != wid], what="the print dialog again")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(START_TIMEOUT), 0)

    def test_a_popup_has_the_keys_too(self):
        p, wid = self.open_main()
        self.dash.run_js("window.open('/popup', '', 'width=600,height=400,left=100,top=100'); 1", path="/a")
        self.shown("/popup", "navigate")
        popup = wait_for(lambda: [w for w in find_windows(p.pid) if w != wid], what="the popup window")[0]
        self.activate(popup)
        xdotool("key", "F5")
        self.shown("/popup", "reload")
        # A popup runs its opener's scripts: the page's answer to Alt+Left still reaches the
        # popup, not the main window.
        self.dash.run_js("location.href = '/b'", path="/popup")
        self.shown("/b", "navigate")
        xdotool("key", "alt+Left")
        self.shown("/popup", "back_forward", "restored")
        self.assertEqual(self.dash.call("location.pathname", path="/a")["result"], "/a")


if __name__ == "__main__":
    unittest.main()
