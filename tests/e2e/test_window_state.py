"""The real Norvel binary remembers where its main window was: size, place and maximized state
in .window-state.json, read back at the next start."""

import json
import os
import unittest

from harness import NorvelTest, find_windows, wait_for, window_state, x

RECORD_KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


def geometry(wid):
    """The window's outer place and inner size on the X screen, as xwininfo tells them."""
    names = {"Absolute upper-left X": "x", "Absolute upper-left Y": "y", "Width": "width", "Height": "height"}
    out = {}
    for line in x("xwininfo", "-id", str(wid)).splitlines():
        key, _, value = line.strip().partition(":")
        if key in names:
            out[names[key]] = int(value)
    return out


class WindowState(NorvelTest):
    def state_file(self):
        return os.path.join(self.home.config_dir, ".window-state.json")

    def read_state(self):
        with open(self.state_file(), encoding="utf-8") as f:
            text = f.read()
        return text, json.loads(text)

    def open_main(self):
        p = self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["data"]["bridge"], timeout=90)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        return p, wid

    def close_main(self, p):
        self.dash.run_js("norvelDesktop.closeWindow()")
        self.assertEqual(p.wait(30), 0)

    def place(self, wid, want):
        x("xdotool", "windowsize", str(wid), str(want["width"]), str(want["height"]))
        x("xdotool", "windowmove", str(wid), str(want["x"]), str(want["y"]))
        wait_for(lambda: geometry(wid) == want, what=f"the window at {want}")

    def test_moved_and_resized_window_comes_back_there(self):
        want = {"x": 120, "y": 80, "width": 1000, "height": 700}
        p, wid = self.open_main()
        self.place(wid, want)
        self.close_main(p)

        text, state = self.read_state()
        self.assertEqual(list(state), ["main"])
        self.assertEqual(list(state["main"]), RECORD_KEYS)
        main = state["main"]
        self.assertEqual({k: main[k] for k in ("x", "y", "width", "height")}, want)
        self.assertEqual((main["maximized"], main["visible"], main["decorated"], main["fullscreen"]),
                         (False, True, True, False))
        self.assertTrue(text.startswith('{\n  "main": {\n    "width": 1000,\n    "height": 700,\n'), text)
        self.assertTrue(text.endswith('\n    "fullscreen": false\n  }\n}'), text)

        _, wid = self.open_main()
        wait_for(lambda: geometry(wid) == want, what="the window back where it was")

    def test_maximized_window_comes_back_maximized_over_its_earlier_place(self):
        before = {"x": 150, "y": 90, "width": 1000, "height": 700}
        p, wid = self.open_main()
        self.place(wid, before)
        self.dash.call("norvelDesktop.toggleMaximizeWindow()")
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in window_state(wid), what="maximized")
        wait_for(lambda: geometry(wid)["width"] == 1920, what="the maximized size")
        self.close_main(p)

        _, state = self.read_state()
        main = state["main"]
        self.assertTrue(main["maximized"])
        self.assertEqual((main["width"], main["height"], main["prev_x"], main["prev_y"]), (1000, 700, 150, 90))
        self.assertEqual((main["x"], main["y"]), (0, 0))

        _, wid = self.open_main()
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in window_state(wid), what="maximized again")
        self.dash.call("norvelDesktop.toggleMaximizeWindow()")
        wait_for(lambda: geometry(wid) == before, what="the earlier place and size after unmaximizing")

    def test_rectangle_off_every_monitor_opens_at_the_default_place_with_its_size(self):
        record = {"width": 1000, "height": 700, "x": 5000, "y": 4000, "prev_x": 5000, "prev_y": 4000,
                  "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        os.makedirs(self.home.config_dir, exist_ok=True)
        with open(self.state_file(), "w", encoding="utf-8") as f:
            json.dump({"main": record}, f)
        _, wid = self.open_main()
        g = wait_for(lambda: (lambda g: g if (g["width"], g["height"]) == (1000, 700) else None)(geometry(wid)),
                     what="the saved size")
        # Where the window manager places a new window: on the screen (1920 x 1080), wholly.
        self.assertTrue(0 <= g["x"] and g["x"] + g["width"] <= 1920, g)
        self.assertTrue(0 <= g["y"] and g["y"] + g["height"] <= 1080, g)

if __name__ == "__main__":
    unittest.main()
