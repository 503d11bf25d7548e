"""The unread badge, attention and notification of the real binary, with a recording notification
service on the test's session bus."""

import json
import os
import unittest

from harness import NorvelTest, find_windows, wait_for, window_state, x
from notification_service import RecordingNotifications

IDENTIFIER = "app.norvel.desktop"
BADGE_ARGB = 0xFFDC2626  # a fully covered pixel of the badge
URGENCY_HINT = 1 << 8    # the flag of WM_HINTS
ICON_SIDES = (16, 24, 32, 48, 64, 128, 256)


def is_load(path):
    return lambda r: r["kind"] == "load" and r["path"] == path and r["data"]["bridge"]


def cardinals(wid, prop):
    # xprop reads at most 250,000 bytes of a property unless told more: the window icon in all
    # its sizes is larger.
    out = x("xprop", "-len", str(1 << 24), "-id", str(wid), "-f", prop, "32c", prop)
    if "=" not in out:
        return []
    return [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]


def window_icons(wid):
    """The icons of the window's _NET_WM_ICON: (width, height, ARGB pixels) each."""
    cards, out, i = cardinals(wid, "_NET_WM_ICON"), [], 0
    while i + 2 <= len(cards):
        w, h = cards[i], cards[i + 1]
        out.append((w, h, cards[i + 2:i + 2 + w * h]))
        i += 2 + w * h
    return out


def icon_pixel(icon, fx, fy):
    """The ARGB pixel of an icon at a fraction of its width and height."""
    w, h, pixels = icon
    return pixels[int(fy * h) * w + int(fx * w)]


def sizes(icons):
    return [(w, h) for w, h, _ in icons]


def urgent(wid):
    hints = cardinals(wid, "WM_HINTS")
    return bool(hints) and bool(hints[0] & URGENCY_HINT)


class Unread(NorvelTest):
    def bus_address(self):
        address = self.home.env.get("DBUS_SESSION_BUS_ADDRESS")
        if not address:
            self.skipTest("needs a private D-Bus session")
        return address

    def start_service(self):
        service = RecordingNotifications(self.bus_address())
        self.addCleanup(service.stop)
        return service

    def report(self, count, href):
        r = self.dash.call(f"window.__norvelShell.invoke('set_unread', {{count: {count}, href: {json.dumps(href)}}})"
                           ".then(v => v === null ? 'answered' : v)", path=None)
        self.assertEqual(r, {"id": r["id"], "result": "answered", "error": None})

    def open_main(self):
        p = self.start()
        self.dash.wait_report(is_load("/"), timeout=30)
        return p, wait_for(lambda: find_windows(p.pid), what="main window")[0]

    def minimize(self, wid):
        self.dash.call("norvelDesktop.minimizeWindow()")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in window_state(wid), what="minimized")

    def test_rise_while_minimized_notifies_once_marks_urgent_and_the_click_opens_the_link(self):
        notes = self.start_service()
        _, wid = self.open_main()
        self.assertIn(f'"{IDENTIFIER}", "{IDENTIFIER}"', x("xprop", "-id", str(wid), "WM_CLASS"))
        # The icon in every size the desktop picks from, smallest first.
        plain = window_icons(wid)
        self.assertEqual(sizes(plain), [(side, side) for side in ICON_SIDES])
        self.assertNotIn(BADGE_ARGB, [icon_pixel(icon, 0.75, 0.75) for icon in plain])

        self.dash.call("document.cookie = 'v2.locale=en; path=/'")
        self.report(2, "/tickets?id=7")
        badged = wait_for(lambda: (lambda icons: icons if icons and all(
            icon_pixel(icon, 0.75, 0.75) == BADGE_ARGB for icon in icons) else None)(window_icons(wid)),
            what="the badge on every size of the window icon")
        self.assertEqual(sizes(badged), sizes(plain))
        self.assertEqual([icon_pixel(icon, 0.25, 0.25) for icon in badged],
                         [icon_pixel(icon, 0.25, 0.25) for icon in plain])

        self.minimize(wid)
        self.report(5, "/tickets?id=7")
        shown = notes.notifications()
        self.assertEqual(len(shown), 1, shown)  # the first report was silent
        note = shown[0]
        self.assertEqual((note["summary"], note["body"]), ("Norvel", "5 unread support messages"))
        self.assertEqual(note["actions"][0], "default")
        self.assertEqual(note["app_icon"], IDENTIFIER)
        self.assertEqual(note["hints"].get("desktop-entry"), IDENTIFIER)
        wait_for(lambda: urgent(wid), what="the urgency hint")

        notes.click(note)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in window_state(wid), what="the window restored")
        self.dash.wait_report(is_load("/tickets?id=7"), timeout=30)
        wait_for(lambda: not urgent(wid), what="the urgency hint cleared once focused")

        # Back to zero: the default icon returns.
        self.report(0, "/")
        wait_for(lambda: window_icons(wid) == plain, what="the default icon")

    def test_without_a_notification_service_a_rise_still_answers_and_marks_urgent(self):
        self.bus_address()
        _, wid = self.open_main()
        self.report(1, "/")
        self.minimize(wid)
        self.report(3, "https://elsewhere.example.invalid/")
        wait_for(lambda: urgent(wid), what="the urgency hint")
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()")["result"], "0.2.0")


if __name__ == "__main__":
    unittest.main()
