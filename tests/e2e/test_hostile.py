"""The real Norvel binary against hostile pages and frames: page policies that must not switch the
bridge off, page script that must see no secret, frames of other origins that must neither pass for
the dashboard nor steer the window, and odd addresses for the main window and popups."""

import json
import os
import queue
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import (START_TIMEOUT, Dashboard, Home, NorvelTest, find_windows, install_recording_handler,
                     read_text, wait_for)

# Time given to the application to act on something it must not do, once what would lead to it
# has demonstrably happened (a request served). Passing never depends on it being short.
SETTLE_SECONDS = 3


class Site:
    """A local origin that serves given pages with any headers, records every request path and
    collects what its pages POST to /report."""

    def __init__(self):
        self.pages = {}
        self.requested = []
        self.reports = queue.Queue()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                site.requested.append(path)
                body, headers = site.pages.get(path, ("<!doctype html><title>Site</title>", {}))
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    try:
                        site.reports.put(json.loads(body))
                    except ValueError:
                        pass
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def report(self, kind, timeout=60.0):
        """The data of the first report of `kind` (reports of other kinds are kept for later)."""
        deadline = time.monotonic() + timeout
        kept = []
        try:
            while time.monotonic() < deadline:
                try:
                    r = self.reports.get(timeout=0.1)
                except queue.Empty:
                    continue
                if r.get("kind") == kind:
                    return r.get("data")
                kept.append(r)
            raise AssertionError(f"no report {kind!r} within {timeout}s; seen: {kept[-10:]}")
        finally:
            for r in kept:
                self.reports.put(r)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Reports with fetch to its own origin, which both page policies below allow.
REPORT = "const report = (kind, data) => fetch('/report', {method: 'POST', body: JSON.stringify({kind, data})});"

# A dashboard page that watches what page script can observe while it uses the bridge, then
# drives the frameless window with its own buttons: maximize, then close.
BUTTONS_PAGE = """<!doctype html><meta charset=utf-8><title>Buttons</title>
<script>
""" + REPORT + """
const seen = [];
let watching = false;  // only while the bridge works, not while the page reports
for (const name of ['integrity', 'headers', 'body', 'method', 'referrerPolicy', 'credentials']) {
  Object.defineProperty(Object.prototype, name, {configurable: true,
    get() { if (watching) seen.push(name + ':' + JSON.stringify(this)); return undefined; }});
}
addEventListener('load', async () => {
  const nd = window.norvelDesktop;
  await report('bridge', !!nd);
  if (!nd) return;
  let version;
  watching = true;
  try { version = await nd.appVersion(); } catch (e) { version = 'error: ' + e.message; }
  watching = false;
  await report('version', {version, seen});
  nd.onMaximizedChange(async (v) => { await report('maximized', v); if (v) nd.closeWindow(); });
  nd.toggleMaximizeWindow();
});
</script><body style='background:#123'>buttons</body>"""


def is_load(path):
    return lambda r: r["kind"] == "load" and r["path"] == path


class HostileTest(NorvelTest):
    def setUp(self):
        super().setUp()
        self.sites = []

    def tearDown(self):
        super().tearDown()
        for s in self.sites:
            s.stop()

    def site(self):
        s = Site()
        self.sites.append(s)
        return s

    def start_on_dashboard(self):
        self.opened = install_recording_handler(self.home)
        self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/" and r["data"]["bridge"], timeout=START_TIMEOUT)


class PagePolicy(HostileTest):
    def test_the_bridge_and_the_window_buttons_work_under_any_page_policy(self):
        policies = [
            None,
            "connect-src 'self'",
            "default-src 'self'; script-src 'self' 'unsafe-inline'",
        ]
        for policy in policies:
            with self.subTest(policy=policy):
                dash = self.site()
                dash.pages["/"] = (BUTTONS_PAGE, {"Content-Security-Policy": policy} if policy else {})
                # A home of its own for each start: the window state an earlier start saved
                # (maximized) must not carry over.
                home = Home()
                self.addCleanup(home.cleanup)
                p = self.start(url=dash.url, env=home.env)
                self.assertTrue(dash.report("bridge"), "window.norvelDesktop is missing")
                # Nothing the bridge hands around is visible to the page's own getters.
                self.assertEqual(dash.report("version"), {"version": "0.2.0", "seen": []})
                self.assertTrue(dash.report("maximized"))
                self.assertEqual(p.wait(30), 0)


class Frames(HostileTest):
    def test_a_frame_of_another_origin_is_judged_by_its_own_origin_and_bounded(self):
        self.start_on_dashboard()
        other = self.site()
        other.pages["/frame.html"] = ("""<!doctype html><script>""" + REPORT + """
          const call = (name, args) => window.__norvelShell.invoke(name, args).then(
              () => 'granted', (e) => e.message);
          (async () => {
            await report('huge', await call('set_unread', {count: 1, href: 'x'.repeat(40 * 1024 * 1024)}));
            await report('large', await call('set_unread', {count: 1, href: 'x'.repeat(900 * 1024)}));
            await report('small', await call('app_version'));
          })();
          </script>""", {})
        self.dash.run_js(f"document.body.append(Object.assign(document.createElement('iframe'), "
                         f"{{src: '{other.url}frame.html'}})); 1", path="/")
        # Arguments over the bound never leave the page; a frame of another origin is refused
        # every command, however small or large its arguments.
        self.assertEqual(other.report("huge"), "the arguments of set_unread are too large")
        self.assertEqual(other.report("large"), "command set_unread not allowed")
        self.assertEqual(other.report("small"), "command app_version not allowed")
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")

    def test_a_frame_of_another_origin_cannot_move_the_window_without_a_click(self):
        self.start_on_dashboard()
        other, foreign = self.site(), self.site()
        targets = [
            ("the dashboard origin", self.dash, self.dash.url + "hijacked", "/hijacked"),
            ("a foreign site", foreign, foreign.url + "landing", "/landing"),
        ]
        for name, server, target, path in targets:
            with self.subTest(target=name):
                frame = f"/frame-{len(other.requested)}.html"
                other.pages[frame] = (f"<!doctype html><script>top.location = {json.dumps(target)};</script>", {})
                if server is self.dash:
                    recorded = RecordingPages(self.dash)
                self.dash.run_js(f"document.body.append(Object.assign(document.createElement('iframe'), "
                                 f"{{src: '{other.url}{frame[1:]}'}})); 1", path="/")
                # The request goes out (WebKit offers no earlier test of the main frame) ...
                if server is self.dash:
                    wait_for(lambda: path in recorded.requested, what=f"the request for {path}")
                else:
                    wait_for(lambda: path in server.requested, what=f"the request for {path}")
                time.sleep(SETTLE_SECONDS)
                # ... but the window stays on its page, and nothing is handed to the system.
                self.assertEqual(self.dash.call("location.pathname", path="/")["result"], "/")
                self.assertNotIn(target, read_text(self.opened))

    def test_a_frame_on_a_mail_or_phone_address_reaches_nothing(self):
        self.start_on_dashboard()
        self.dash.run_js("for (const src of ['mailto:frame@example.invalid', 'tel:+100']) "
                         "document.body.append(Object.assign(document.createElement('iframe'), {src})); 1", path="/")
        # The page's own link to another site is handed over, after the frames were made.
        self.dash.run_js("setTimeout(() => document.getElementById('ext').click(), 500); 1", path="/")
        wait_for(lambda: "https://example.invalid/elsewhere" in read_text(self.opened), what="the page's own link")
        time.sleep(SETTLE_SECONDS)
        self.assertNotIn("frame@example.invalid", read_text(self.opened))
        self.assertNotIn("tel:", read_text(self.opened))
        self.assertEqual(self.dash.call("location.pathname", path="/")["result"], "/")


class RecordingPages(dict):
    """Stands in for a Dashboard's extra pages and records each path the server looks up."""

    def __init__(self, dash):
        super().__init__(dash.extra_pages)
        self.requested = []
        dash.extra_pages = self

    def __contains__(self, path):
        self.requested.append(path)
        return super().__contains__(path)


class Addresses(HostileTest):
    def test_the_main_window_never_stays_on_a_frame_only_address(self):
        self.start_on_dashboard()
        self.dash.run_js("addEventListener('pagehide', () => navigator.sendBeacon('/report', "
                         "JSON.stringify({kind: 'left', data: 1, path: location.pathname}))); "
                         "location.href = 'about:srcdoc'; 1", path="/")
        self.dash.wait_report(lambda r: r["kind"] == "left")
        # The page comes back (from the history, or loaded again) and answers from the
        # dashboard's address.
        self.assertEqual(self.dash.call("location.href", path="/", timeout=30)["result"], self.dash.url)

    def test_window_open_without_an_address_opens_a_blank_popup(self):
        p = self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/", timeout=30)
        r = self.dash.call("(() => { const a = window.open(); const b = window.open(''); "
                           "return [a && a.location.href, b && b.location.href]; })()", path="/")
        self.assertEqual(r["result"], ["about:blank", "about:blank"])
        # Two popups besides the main window.
        wait_for(lambda: len(find_windows(p.pid)) >= 3, what="two popup windows")
        # The opener may send a blank popup on to a page of its own.
        self.dash.run_js("window.open().location.href = '/after-open'; 1", path="/")
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/after-open" and not r["data"]["bridge"])


if __name__ == "__main__":
    unittest.main()
