"""The display the real binary connects to when the session offers a Wayland compositor and an X
server together, as a Wayland desktop with Xwayland does (Debian's default GNOME session): here a
headless weston listening in the test's own runtime folder (WAYLAND_DISPLAY) beside the test's
Xvfb (DISPLAY). The application and its web processes take the X server, where the window's
place, the unread badge on its icon and the urgency hint work; the compositor only when no X
server is offered, or when the user's GDK_BACKEND asks for it."""

import os
import shutil
import unittest

from harness import (START_TIMEOUT, Compositor, NorvelTest, find_windows, install_recording_handler, read_text,
                     wait_for, window_state, x)
from test_unread import BADGE_ARGB, icon_pixel, urgent, window_icons
from test_window_state import geometry

LINK = "https://example.invalid/elsewhere"  # the dashboard page's link to another site


def loaded(r):
    return r["kind"] == "load" and r["data"]["bridge"]


def environment_of(path):
    """The environment a recording handler wrote (NUL-separated NAME=value entries)."""
    with open(path, "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").partition("=")[::2] for e in entries if e)


class WaylandAndX11Offered(NorvelTest):
    def setUp(self):
        if not shutil.which("weston"):
            self.skipTest("needs weston")
        super().setUp()
        try:
            self.compositor = Compositor(self.home.env["XDG_RUNTIME_DIR"])
        except BaseException:
            super().tearDown()
            raise
        self.home.env["WAYLAND_DISPLAY"] = self.compositor.name
        self.home.env.pop("GDK_BACKEND", None)  # a choice of the machine's user is no offer of the test's

    def tearDown(self):
        # The application first, then its compositor, then the folders that hold the compositor's socket.
        self.stop_started()
        self.compositor.stop()
        super().tearDown()

    def open_main(self, env=None):
        p = self.start(env=env)
        self.dash.wait_report(loaded, timeout=START_TIMEOUT)
        return p

    def test_the_x_server_when_one_is_offered_else_the_compositor_or_the_users_choice(self):
        environment = os.path.join(self.home.root, "handler-environment")
        opened = install_recording_handler(self.home, environment=environment)
        # What the session offers the application, the variables set for it (None: unset), the
        # display it connects to, and the GDK_BACKEND that an application it hands a link to sees.
        cases = [
            ("an X server and a Wayland compositor", {}, "x11", None),
            ("both, and the user's GDK_BACKEND=wayland", {"GDK_BACKEND": "wayland"}, "wayland", "wayland"),
            ("a Wayland compositor and no X server", {"DISPLAY": None}, "wayland", None),
        ]
        for offer, env, display, handed_backend in cases:
            with self.subTest(offer):
                wait_for(lambda: self.compositor.connections() == 0, what="the compositor without clients")
                try:
                    p = self.open_main(env)
                    if display == "x11":
                        wait_for(lambda: find_windows(p.pid), timeout=START_TIMEOUT, what="the main window on the X display")
                        # Neither the shell nor its web process is a client of the compositor.
                        self.assertEqual(self.compositor.connections(), 0)
                    else:
                        # The shell's process and its web process each hold a connection.
                        self.assertGreaterEqual(self.compositor.connections(), 2)
                        self.assertEqual(find_windows(p.pid), [])

                    for stale in (environment, opened):
                        if os.path.exists(stale):
                            os.remove(stale)
                    self.dash.run_js("document.getElementById('ext').click()")
                    wait_for(lambda: LINK in read_text(opened), what="the link handed to the desktop")
                    handed = environment_of(environment)
                    self.assertEqual(handed.get("GDK_BACKEND"), handed_backend)
                    self.assertEqual(handed.get("WAYLAND_DISPLAY"), self.compositor.name)
                finally:
                    self.stop_started()

    def test_window_place_unread_badge_and_attention_reach_the_desktop(self):
        want = {"x": 120, "y": 80, "width": 1000, "height": 700}
        p = self.open_main()
        wid = wait_for(lambda: find_windows(p.pid), timeout=START_TIMEOUT, what="the main window")[0]
        self.assertEqual(self.compositor.connections(), 0)
        x("xdotool", "windowsize", str(wid), str(want["width"]), str(want["height"]))
        x("xdotool", "windowmove", str(wid), str(want["x"]), str(want["y"]))
        wait_for(lambda: geometry(wid) == want, what=f"the window at {want}")
        self.dash.run_js("norvelDesktop.closeWindow()")
        self.assertEqual(p.wait(30), 0)

        # The next start puts the window back where it was.
        p = self.open_main()
        wid = wait_for(lambda: find_windows(p.pid), timeout=START_TIMEOUT, what="the main window again")[0]
        wait_for(lambda: geometry(wid) == want, what="the window back where it was")

        # The unread badge on every size of the window icon.
        self.dash.call("norvelDesktop.setUnread(1, '/')")
        wait_for(lambda: (lambda icons: icons and all(icon_pixel(i, 0.75, 0.75) == BADGE_ARGB for i in icons))(
            window_icons(wid)), what="the badge on the window icon")

        # A rise while the window is minimized asks for attention.
        self.dash.call("norvelDesktop.minimizeWindow()")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in window_state(wid), what="minimized")
        self.dash.call("norvelDesktop.setUnread(3, '/')")
        wait_for(lambda: urgent(wid), what="the urgency hint")


if __name__ == "__main__":
    unittest.main()
