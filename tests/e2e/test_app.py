"""The real Norvel binary under Xvfb with openbox, against a local dashboard."""

import os
import re
import unittest
import urllib.parse

from harness import (PAGE_SCRIPT, START_TIMEOUT, Dashboard, Inspector, NorvelTest, find_windows, free_port,
                     install_recording_handler, wait_for, window_state, x)


def is_load(path=None, bridge=None):
    def pred(r):
        if r["kind"] != "load":
            return False
        if path is not None and r["path"] != path:
            return False
        return bridge is None or r["data"]["bridge"] == bridge
    return pred


class DashboardWindow(NorvelTest):
    def test_opens_frameless_with_bridge_and_user_agent(self):
        p = self.start()
        load = self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.assertTrue(load["data"]["ua"].endswith(" NorvelDesktop"), load["data"]["ua"])
        self.assertIn("Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0", load["data"]["ua"])
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()")["result"], "0.2.0")
        self.assertEqual(self.dash.call("norvelDesktop.updateReady()")["result"], False)
        wids = wait_for(lambda: find_windows(p.pid), what="main window")
        hints = x("xprop", "-id", str(wids[0]), "_MOTIF_WM_HINTS")
        # flags=2 (decorations), decorations=0: no native frame.
        self.assertRegex(hints, r"= 0x2, 0x0, 0x0")

    def test_maximize_events_close_saves_path_and_next_start_reopens_it(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("location.href = '/orders?tab=2#top'")
        self.dash.wait_report(is_load("/orders?tab=2", True))
        self.dash.call("norvelDesktop.toggleMaximizeWindow()")
        self.dash.wait_report(lambda r: r["kind"] == "maximized" and r["data"] is True)
        self.assertTrue(self.dash.call("norvelDesktop.isMaximized()")["result"])
        self.dash.call("norvelDesktop.toggleMaximizeWindow()")
        self.dash.wait_report(lambda r: r["kind"] == "maximized" and r["data"] is False)
        self.dash.run_js("norvelDesktop.closeWindow()")
        self.assertEqual(p.wait(15), 0)
        with open(os.path.join(self.home.config_dir, "last-path.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "/orders?tab=2")
        self.start()
        self.dash.wait_report(is_load("/orders?tab=2", True), timeout=START_TIMEOUT)

    def test_minimize_from_page(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        self.dash.call("norvelDesktop.minimizeWindow()")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in window_state(wid), what="minimized")


class Links(NorvelTest):
    def test_link_to_another_site_goes_to_the_opener_and_the_window_stays(self):
        self.opened = install_recording_handler(self.home)
        self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("document.getElementById('ext').click()")
        wait_for(lambda: os.path.exists(self.opened) and "https://example.invalid/elsewhere" in open(self.opened).read(),
                 what="the opener to receive the link")
        self.assertEqual(self.dash.call("location.pathname")["result"], "/")

    def test_popup_for_a_dashboard_link_has_no_bridge(self):
        self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("window.open('/popup-page', '_blank', 'width=500,height=400'); 1", path="/")
        self.dash.wait_report(is_load("/popup-page", False))
        # The shell's own invoke function is there, but no command is granted to a popup.
        r = self.dash.call("window.__norvelShell.invoke('app_version').then(() => 'granted', () => 'refused')",
                           path="/popup-page")
        self.assertEqual(r["result"], "refused")
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")


class StartModes(NorvelTest):
    def test_second_start_exits_0_and_brings_the_window_forward(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        self.dash.call("norvelDesktop.minimizeWindow()")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in window_state(wid), what="minimized")
        second = self.start("--hidden")
        self.assertEqual(second.wait(10), 0)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in window_state(wid), what="restored")
        self.assertIsNone(p.poll())

    def test_hidden_start_is_minimized(self):
        p = self.start("--hidden")
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in window_state(wid), what="minimized")


# ImageMagick's import now and then never returns from a capture of a window that is being drawn
# (seen on a loaded machine); a capture that takes this long is given up, and the caller polls again.
CAPTURE_TIMEOUT = 15.0


def pixel(wid, px, py):
    """The colour (r, g, b) of one pixel of a window, as the display shows it; None when the
    capture failed."""
    out = x("import", "-window", str(wid), "-crop", f"1x1+{px}+{py}", "-depth", "8", "txt:-",
            timeout=CAPTURE_TIMEOUT)
    match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1]) if out else None
    return tuple(int(v) for v in match.groups()) if match else None


def shows_offline_page(wid):
    """The offline page's red bar runs along the top of the window."""
    colour = pixel(wid, 10, 16)
    return colour is not None and colour[0] > 180 and colour[1] < 90 and colour[2] < 90


# The security headers that common web server middleware sends with every answer by default.
MIDDLEWARE_HEADERS = {
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cross-Origin-Opener-Policy": "same-origin",
    # (the test's own commands need eval)
    "Content-Security-Policy": "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; frame-ancestors 'self'",
    "X-Frame-Options": "SAMEORIGIN",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}

# A dashboard page that goes elsewhere in the dashboard, once, when its server stops answering.
WATCHING_PAGE = ("<!doctype html><html><head><meta charset=utf-8><title>Watching</title>" + PAGE_SCRIPT +
                 "<script>let gone = false; const watch = setInterval(() => fetch('/ping', {cache: 'no-store'})"
                 ".catch(() => { if (gone) return; gone = true; clearInterval(watch); "
                 "location.href = '/orders?tab=2'; }), 200);</script></head><body></body></html>")


def offline_query(address):
    """The query of the offline page when `address` is one (None otherwise)."""
    parsed = urllib.parse.urlsplit(address)
    if parsed.path != "/offline.html":
        return None
    return dict(urllib.parse.parse_qsl(parsed.query))


class Offline(NorvelTest):
    def test_offline_page_while_down_and_back_when_up(self):
        port = free_port()
        url = f"http://127.0.0.1:{port}/"
        inspector = Inspector()
        p = self.start(url=url, env=inspector.env)
        # The dashboard is down while the application starts: the offline page stands in for its
        # address, in the language of no cookie (Indonesian), and shows its red bar.
        wait_for(lambda: any(offline_query(a) == {"to": url, "lang": "id"} for a in inspector.addresses()),
                 timeout=START_TIMEOUT, what="the offline page for the dashboard address")
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        wait_for(lambda: shows_offline_page(wid), timeout=START_TIMEOUT, what="the offline page's red bar")
        up = Dashboard(port=port)
        try:
            up.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        finally:
            up.stop()

    def test_back_whatever_the_headers_once_the_server_answers_again(self):
        port = free_port()
        dash = Dashboard(port=port, common_headers=MIDDLEWARE_HEADERS)
        dash.extra_pages["/"] = (200, WATCHING_PAGE, {})
        inspector = Inspector()
        self.start(url=dash.url, env=inspector.env)
        dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        dash.call("document.cookie = 'v2.locale=en; path=/; max-age=3600'; 1")
        # The server goes away: the page's next step fails, and the offline page stands in for it.
        dash.stop()
        failed = f"http://127.0.0.1:{port}/orders?tab=2"
        wait_for(lambda: any(offline_query(a) == {"to": failed, "lang": "en"} for a in inspector.addresses()),
                 timeout=START_TIMEOUT, what="the offline page for the failed address")
        # It comes back, answering every request with the headers that withhold an answer from
        # other origins, and the dashboard returns on its own in the offline page's place.
        up = Dashboard(port=port, common_headers=MIDDLEWARE_HEADERS)
        try:
            load = up.wait_report(is_load("/orders?tab=2", True), timeout=60)
            self.assertEqual(load["href"], failed)
            self.assertFalse(any(offline_query(a) for a in inspector.addresses()))
        finally:
            up.stop()

    def test_reloading_the_offline_page_tries_the_address_at_once(self):
        port = free_port()
        dash = Dashboard(port=port)
        dash.extra_pages["/"] = (200, WATCHING_PAGE, {})
        inspector = Inspector()
        p = self.start(url=dash.url, env=inspector.env)
        dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        dash.stop()
        failed = f"http://127.0.0.1:{port}/orders?tab=2"
        wait_for(lambda: any(offline_query(a) == {"to": failed, "lang": "id"} for a in inspector.addresses()),
                 timeout=START_TIMEOUT, what="the offline page for the failed address")
        # The server is back, but the application's own tries get no answer: only the reload
        # (F5) brings the page back.
        up = Dashboard(port=port)
        up.refuse_head = True
        try:
            wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
            x("xdotool", "windowactivate", "--sync", str(wid))
            x("xdotool", "key", "F5")
            load = up.wait_report(is_load("/orders?tab=2", True), timeout=60)
            self.assertEqual(load["href"], failed)
        finally:
            up.stop()

    def test_offline_page_with_its_buttons_for_a_port_the_engine_refuses(self):
        # WebKit never connects to some ports (port 1 among them) and shows an empty page instead.
        p = self.start(url="http://127.0.0.1:1/")
        wid = wait_for(lambda: (lambda ws: len(ws) == 1 and shows_offline_page(ws[0]) and ws[0])(find_windows(p.pid)),
                       timeout=START_TIMEOUT, what="the offline page in the main window")
        # Its close button (the rightmost of the three at the top right) ends the application.
        width = int(re.search(r"WIDTH=(\d+)", x("xdotool", "getwindowgeometry", "--shell", str(wid))).group(1))
        x("xdotool", "mousemove", "--window", str(wid), str(width - 4 - 18), "16", "click", "1")
        self.assertEqual(p.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
