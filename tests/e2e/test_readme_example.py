"""The README's section for the dashboard's developers against the real binary: its table lists
the methods that window.norvelDesktop has, and its example page, served as the dashboard, gets its
window buttons, version, language cookie, unread report and drag region working."""

import os
import re
import time
import unittest

from harness import PAGE_SCRIPT, NorvelTest, find_windows, wait_for, window_state, x
from test_frameless import geometry, near, xdotool

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
BADGE_ARGB = 0xFFDC2626  # a fully covered pixel of the unread badge
DRAG = (150, 100)        # how far the pointer drags the header


def example_page():
    """The example page of the README: the indented lines of its section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^### Example page\n(.*?)(?=^#)", text, re.S | re.M)
    assert found, "the README has no example page"
    lines = [line[4:] if line.startswith("    ") else line for line in found.group(1).strip("\n").splitlines()]
    return "\n".join(lines) + "\n"


def readme_methods():
    """The methods the README's table of window.norvelDesktop lists."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^### `window.norvelDesktop`\n(.*?)(?=^#)", text, re.S | re.M)
    assert found, "the README has no section on window.norvelDesktop"
    return sorted(re.findall(r"^\| `(\w+)\(", found.group(1), re.M))


def first_icon_pixel(wid, fx, fy):
    """The ARGB pixel of the window's first (smallest) icon at a fraction of its side."""
    out = x("xprop", "-id", str(wid), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
    if "=" not in out:
        return None
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    w, h = values[0], values[1]
    return values[2 + int(fy * h) * w + int(fx * w)]


class ReadmeExample(NorvelTest):
    def test_the_example_page_drives_the_window(self):
        page = example_page()
        self.assertIn("</head>", page)
        self.dash.extra_pages["/example"] = (200, page.replace("</head>", PAGE_SCRIPT + "</head>", 1), {})
        p = self.start(url=self.dash.url + "example")
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/example" and r["data"]["bridge"],
                              timeout=60)
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in window_state(wid), what="the window mapped")
        self.assertEqual(self.dash.call("Object.keys(window.norvelDesktop).sort()")["result"], readme_methods())

        text = lambda element: self.dash.call(f"document.getElementById('{element}').textContent")["result"]
        wait_for(lambda: text("version") == "v0.2.0", what="the version in the title bar")
        self.assertIn("v2.locale=en", self.dash.call("document.cookie")["result"])
        wait_for(lambda: first_icon_pixel(wid, 0.75, 0.75) == BADGE_ARGB, what="the unread badge")

        # The header moves the window.
        xdotool("windowactivate", "--sync", wid)
        before = geometry(wid)
        px, py = before[0] + 300, before[1] + 18
        xdotool("mousemove", px, py, "mousedown", 1)
        deadline, step = time.monotonic() + 20, 0
        while geometry(wid)[:2] == before[:2] and time.monotonic() < deadline:
            step ^= 1
            xdotool("mousemove", px + DRAG[0] + step, py + DRAG[1])
            time.sleep(0.05)
        xdotool("mousemove", px + DRAG[0], py + DRAG[1])
        xdotool("mouseup", 1)
        wait_for(lambda: (lambda g: near(g[0], before[0] + DRAG[0]) and near(g[1], before[1] + DRAG[1]))(geometry(wid)),
                 what="the window to follow the header")

        # Its buttons maximize and close the window.
        self.dash.run_js("document.getElementById('maximize').click()", path="/example")
        self.dash.wait_report(lambda r: r["kind"] == "maximized" and r["data"] is True)
        wait_for(lambda: self.dash.call("document.getElementById('maximize').dataset.maximized")["result"] == "true",
                 what="the page to learn the window is maximized")
        self.dash.run_js("document.getElementById('close').click()", path="/example")
        self.assertEqual(p.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
