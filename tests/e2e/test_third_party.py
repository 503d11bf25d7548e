"""The real Norvel binary with a frame of another origin inside the dashboard, as an ad would be:
on its own the frame reaches nothing of the desktop (no hand-off to the user's browser or mail
program, no window, no download); with a real click of the user it gets what a browser gives it,
one window per click."""

import json
import os
import time
import unittest

from harness import START_TIMEOUT, NorvelTest, find_windows, install_recording_handler, read_text, wait_for, x
from test_hostile import SETTLE_SECONDS, Site

# Where the dashboard shows the frame: its top left corner in the page, which fills the frameless
# window, and its size.
FRAME_AT = (60, 80)
FRAME_SIZE = (400, 300)

PDF = "%PDF-1.4\n%%EOF\n"


def install_recording_handlers(home):
    """A recording default handler of http, https and mailto addresses and of PDF and CSV files,
    and the desktop's folders named; returns the file the handler writes to."""
    opened = install_recording_handler(home, ("x-scheme-handler/https", "x-scheme-handler/http",
                                              "x-scheme-handler/mailto", "application/pdf", "text/csv"))
    with open(os.path.join(home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return opened


def files_under(root, names):
    """The files anywhere under `root` whose name is one of `names` (a partial one included)."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if any(f.startswith(n) for n in names)]
    return found


class ThirdPartyFrame(NorvelTest):
    def setUp(self):
        super().setUp()
        self.opened = install_recording_handlers(self.home)
        self.ad = Site()     # the frame's origin
        self.other = Site()  # a site the frame would send the user to
        self.addCleanup(self.ad.stop)
        self.addCleanup(self.other.stop)
        self.other.pages["/invoice.pdf"] = (PDF, {"Content-Disposition": "attachment; filename=invoice.pdf"})
        self.other.pages["/export.csv"] = ("a,b\n=1+1,2\n", {"Content-Disposition": "attachment; filename=export.csv"})
        self.dash.extra_pages["/away"] = (302, b"", {"Location": self.other.url + "redirected"})

    def start_dashboard(self):
        p = self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/" and r["data"]["bridge"],
                              timeout=START_TIMEOUT)
        self.wid = wait_for(lambda: find_windows(p.pid), what="the main window")[0]
        return p

    def show_frame(self, name, script, headers=None):
        """Has the dashboard show the ad's page `name`, which runs `script` (OTHER, DASH: the two
        addresses) and reports 'done' to its origin once it has."""
        self.ad.pages[f"/{name}.html"] = (
            "<!doctype html><body style='margin:0'><script>"
            f"const OTHER = {json.dumps(self.other.url)}; const DASH = {json.dumps(self.dash.url)};"
            f"{script};"
            # A beacon: WebKit stops a frame's requests under way when one of its navigations
            # turns into a download, but not a beacon.
            "navigator.sendBeacon('/report', JSON.stringify({kind: 'done', data: location.pathname}));"
            "</script></body>", headers or {})
        x_at, y_at = FRAME_AT
        width, height = FRAME_SIZE
        self.dash.run_js(
            "(() => { document.querySelectorAll('iframe').forEach((f) => f.remove()); "
            "const f = document.createElement('iframe'); "
            f"f.src = {json.dumps(self.ad.url + name + '.html')}; "
            f"f.style = 'position:fixed; left:{x_at}px; top:{y_at}px; width:{width}px; height:{height}px; border:0'; "
            "document.body.append(f); return 1; })()", path="/")
        self.assertEqual(self.ad.report("done"), f"/{name}.html")

    def click_frame(self):
        """A real click in the middle of the frame, delivered by the display."""
        info = x("xwininfo", "-id", str(self.wid))
        fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
        left, top = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
        x("xdotool", "mousemove", str(left + FRAME_AT[0] + FRAME_SIZE[0] // 2),
          str(top + FRAME_AT[1] + FRAME_SIZE[1] // 2), "click", "1")

    def assert_window_stays(self):
        self.assertEqual(self.dash.call("location.href", path="/")["result"], self.dash.url)

    def test_on_its_own_the_frame_reaches_nothing(self):
        routes = {
            "window.open of a site": "window.open(OTHER + 'opened')",
            "window.open of a mail address": "window.open('mailto:ad@example.invalid')",
            "click() on a _blank link": "Object.assign(document.body.appendChild(document.createElement('a')), "
                                        "{href: OTHER + 'blank', target: '_blank'}).click()",
            "click() on a _top link": "Object.assign(document.body.appendChild(document.createElement('a')), "
                                      "{href: OTHER + 'top', target: '_top'}).click()",
            "submit() of a _top form": "(() => { const f = document.body.appendChild(document.createElement('form')); "
                                       "f.action = OTHER + 'form'; f.target = '_top'; f.submit(); })()",
            "a _top link to a dashboard address that redirects away":
                "Object.assign(document.body.appendChild(document.createElement('a')), "
                "{href: DASH + 'away', target: '_top'}).click()",
            "40 windows at once": "for (let i = 0; i < 40; i++) window.open(DASH + 'popup-' + i)",
            "a frame that downloads an invoice": "document.body.appendChild(Object.assign("
                                                 "document.createElement('iframe'), {src: OTHER + 'invoice.pdf'}))",
            "a link that downloads a table": "Object.assign(document.body.appendChild(document.createElement('a')), "
                                             "{href: OTHER + 'export.csv', download: 'export.csv'}).click()",
        }
        self.start_dashboard()
        for name, script in routes.items():
            for policy in ("", "no-referrer"):
                with self.subTest(route=name, referrer_policy=policy or "default"):
                    page = f"{len(self.ad.requested)}"
                    self.show_frame(page, script, {"Referrer-Policy": policy} if policy else {})
                    time.sleep(SETTLE_SECONDS)
                    self.assertEqual(read_text(self.opened), "")
                    self.assertEqual(len(find_windows(self.procs[0].pid)), 1)
                    self.assertEqual(files_under(self.home.root, ["invoice", "export"]), [])
                    self.assert_window_stays()
        # The dashboard's own request, without a gesture, keeps its way to the user's browser.
        self.dash.run_js(f"window.open({json.dumps(self.other.url + 'own')}); 1", path="/")
        wait_for(lambda: self.other.url + "own" in read_text(self.opened), what="the dashboard's own hand-off")

    def test_a_real_click_gives_the_frame_one_window(self):
        p = self.start_dashboard()
        # Forty windows for one click: one opens. The next click opens the next one. (They open
        # in a corner of the screen, away from the frame that the next click goes to.)
        self.show_frame("burst", "document.body.style = 'margin:0; height:100vh'; "
                                 "addEventListener('click', () => { for (let i = 0; i < 40; i++) "
                                 "window.open(DASH + 'popup-' + (window.clicks || 0) + '-' + i, '', "
                                 "'width=200,height=150,left=1650,top=880'); "
                                 "window.clicks = (window.clicks || 0) + 1; })")
        for clicks in (1, 2):
            self.click_frame()
            self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == f"/popup-{clicks - 1}-0")
            time.sleep(SETTLE_SECONDS)
            self.assertEqual(len(find_windows(p.pid)), 1 + clicks)
        # A link the user clicks leads to the user's browser.
        self.show_frame("link", "document.body.append(Object.assign(document.createElement('a'), "
                                "{href: OTHER + 'clicked', target: '_top', textContent: 'visit', "
                                "style: 'display:block; width:100vw; height:100vh'}))")
        self.click_frame()
        wait_for(lambda: self.other.url + "clicked" in read_text(self.opened), what="the clicked link's hand-off")
        self.assert_window_stays()


if __name__ == "__main__":
    unittest.main()
