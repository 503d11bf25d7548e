"""The frameless main window moved, maximized and resized with the mouse, as a framed one is."""

import os
import time
import unittest

from harness import PAGE_SCRIPT, NorvelTest, find_windows, wait_for, window_state, x

# A dashboard page whose header is a drag region by its style sheet, with a button that is not.
FRAME_PAGE = f"""<!doctype html><html><head><meta charset=utf-8><title>Frameless</title>
<style>
  body {{ margin: 0; height: 100vh; background: #123; }}
  @media (min-width: 200px) {{
    header {{ position: fixed; inset: 0 0 auto; height: 60px; background: #345; -webkit-app-region: drag; }}
  }}
  header > button {{ position: absolute; left: 400px; top: 10px; width: 80px; height: 40px;
                    -webkit-app-region: no-drag; }}
</style>
{PAGE_SCRIPT}
<script>
  for (const kind of ['mousedown', 'mouseup', 'dblclick']) {{
    addEventListener(kind, e => window.__report(kind, {{on: e.target.localName, detail: e.detail}}));
  }}
</script></head>
<body><header><span>Norvel</span><button>x</button></header></body></html>"""

HEADER = (150, 30)  # a point of the header, from the window's top left
BUTTON = (440, 30)  # a point of the button
DRAG = (150, 100)   # how far each gesture moves the pointer


def geometry(wid):
    """The window's position and size on the screen: (x, y, width, height)."""
    info = x("xwininfo", "-id", str(wid))
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def wait_geometry(wid, pred, what):
    return wait_for(lambda: (lambda g: g if pred(g) else None)(geometry(wid)), what=what)


def near(value, expected):
    """Within the window manager's rounding of a pointer-driven move or resize."""
    return abs(value - expected) <= 2


def maximized(wid):
    return "_NET_WM_STATE_MAXIMIZED_HORZ" in window_state(wid)


def xdotool(*args):
    x("xdotool", *(str(a) for a in args))


class FramelessWindow(NorvelTest):
    def open_dashboard(self):
        # The desktop's double-click time, long enough that a busy machine cannot split a double
        # click of the test into two single clicks.
        settings = os.path.join(self.home.env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "settings.ini"), "w", encoding="utf-8") as f:
            f.write("[Settings]\ngtk-double-click-time = 10000\n")
        self.dash.extra_pages["/frame"] = (200, FRAME_PAGE, {})
        p = self.start(url=self.dash.url + "frame")
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/frame", timeout=30)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in window_state(wid), what="the window mapped")
        xdotool("windowactivate", "--sync", wid)
        return wid

    def saw(self, kind, on):
        return self.dash.wait_report(lambda r: r["kind"] == kind and r["data"]["on"] == on)

    def press_and_drag(self, wid, at, changed):
        """Presses at a point of the window, moves the pointer by DRAG until `changed` holds for
        the window's geometry, and releases; returns the geometry before the press."""
        before = geometry(wid)
        px, py = before[0] + at[0], before[1] + at[1]
        xdotool("mousemove", px, py, "mousedown", 1)
        # Each motion carries the window or its edge along once the window manager has it.
        step = 0
        deadline = time.monotonic() + 20
        while not changed(before, geometry(wid)) and time.monotonic() < deadline:
            step ^= 1
            xdotool("mousemove", px + DRAG[0] + step, py + DRAG[1])
            time.sleep(0.05)
        xdotool("mousemove", px + DRAG[0], py + DRAG[1])
        xdotool("mouseup", 1)
        return before

    def test_dragging_the_header_moves_the_window_and_dragging_its_button_does_not(self):
        wid = self.open_dashboard()
        moved = lambda a, b: b[:2] != a[:2]
        before = self.press_and_drag(wid, HEADER, moved)
        after = wait_geometry(wid, lambda g: near(g[0], before[0] + DRAG[0]) and near(g[1], before[1] + DRAG[1]),
                              "the window to follow the pointer")
        self.assertEqual(after[2:], before[2:])

        # The button gets the press and the release; the window stays.
        before = geometry(wid)
        xdotool("mousemove", before[0] + BUTTON[0], before[1] + BUTTON[1], "mousedown", 1)
        self.saw("mousedown", "button")
        for i in range(1, 6):
            xdotool("mousemove", before[0] + BUTTON[0] + i * DRAG[0] // 5, before[1] + BUTTON[1] + i * DRAG[1] // 5)
        xdotool("mouseup", 1)
        self.saw("mouseup", "body")
        self.assertEqual(geometry(wid), before)

    def test_double_click_on_the_header_toggles_maximize_but_not_on_its_button(self):
        wid = self.open_dashboard()
        g = geometry(wid)
        xdotool("mousemove", g[0] + BUTTON[0], g[1] + BUTTON[1], "click", "--repeat", 2, "--delay", 150, 1)
        self.saw("dblclick", "button")
        self.assertFalse(maximized(wid))

        xdotool("mousemove", g[0] + HEADER[0], g[1] + HEADER[1], "click", "--repeat", 2, "--delay", 150, 1)
        wait_for(lambda: maximized(wid), what="maximized")
        g = wait_geometry(wid, lambda m: m[2:] != g[2:], "the maximized size")
        xdotool("mousemove", g[0] + HEADER[0], g[1] + HEADER[1], "click", "--repeat", 2, "--delay", 150, 1)
        wait_for(lambda: not maximized(wid), what="restored")

    def test_dragging_the_bottom_right_corner_makes_the_window_larger(self):
        wid = self.open_dashboard()
        g = geometry(wid)
        corner = (g[2] - 2, g[3] - 2)
        larger = lambda a, b: b[2] > a[2] and b[3] > a[3]
        before = self.press_and_drag(wid, corner, larger)
        after = wait_geometry(wid, lambda g: near(g[2], before[2] + DRAG[0]) and near(g[3], before[3] + DRAG[1]),
                              "the corner to follow the pointer")
        self.assertEqual(after[:2], before[:2])

    def test_page_script_can_neither_start_a_move_nor_change_the_regions(self):
        wid = self.open_dashboard()
        before = geometry(wid)
        # Without a press: the shell's channel is out of the page's reach, and a made-up press
        # is not the user's.
        seen = self.dash.call("""(() => {
            const handlers = window.webkit && window.webkit.messageHandlers;
            const channel = handlers && handlers.norvelShellDrag;
            if (channel) { channel.postMessage('move'); channel.postMessage('maximize'); }
            const header = document.querySelector('header');
            for (const detail of [1, 2]) {
              header.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail}));
            }
            return !!channel;
        })()""")
        self.assertEqual(seen, {"id": seen["id"], "result": False, "error": None})
        self.assertTrue(self.dash.call("norvelDesktop.isMaximized()")["result"] is False)
        self.assertEqual(geometry(wid), before)
        self.assertFalse(maximized(wid))

        # The functions the shell's script calls are not the page's to replace.
        self.dash.call("""(() => {
            Element.prototype.matches = () => { throw new Error('no'); };
            Element.prototype.getAttribute = () => 'no-drag';
            CSSStyleSheet.prototype.insertRule = () => 0;
            Object.defineProperty(Document.prototype, 'styleSheets', {get: () => []});
            Element.prototype.closest = () => null;
            Object.defineProperty(MouseEvent.prototype, 'button', {get: () => 2});
            return true;
        })()""")
        moved = lambda a, b: b[:2] != a[:2]
        before = self.press_and_drag(wid, HEADER, moved)
        wait_geometry(wid, lambda g: near(g[0], before[0] + DRAG[0]) and near(g[1], before[1] + DRAG[1]),
                      "the window to follow the pointer")


if __name__ == "__main__":
    unittest.main()
