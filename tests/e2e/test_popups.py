"""Windows the dashboard opens, as a user meets them: a link with a target (clicked, Ctrl+clicked or
middle-clicked) or a featureless window.open gives a window of the opener's size, wholly on the
screen's work area (here smaller than the screen, as a desktop's panels make it); a window whose
page turns into a download closes once the download has started, and the file lands."""

import os
import re
import unittest

from harness import PAGE_SCRIPT, START_TIMEOUT, NorvelTest, find_windows, install_recording_handler, wait_for, x
from test_app import is_load
from test_window_state import geometry

# Panels at the top and the bottom of the screen, as on the usual desktop.
PANELS = (30, 80)

LINK_PAGE = ("<!doctype html><html><head><meta charset=utf-8><title>Files</title>" + PAGE_SCRIPT +
             "</head><body style='margin:0'><a id=file target=_blank href='/file' "
             "style='display:block;width:300px;height:300px;background:#345'>open</a></body></html>")


def work_area():
    """The work area of the screen (x, y, width, height), as the window manager sets it."""
    values = re.findall(r"\d+", x("xprop", "-root", "_NET_WORKAREA").partition("=")[2])
    return tuple(int(v) for v in values[:4])


def frame_of(wid):
    """The window with its frame (x, y, width, height); None until the window manager has framed it."""
    extents = re.findall(r"\d+", x("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS").partition("=")[2])
    inner = geometry(wid)
    if len(extents) != 4 or len(inner) != 4:
        return None
    left, right, top, bottom = (int(v) for v in extents)
    return (inner["x"] - left, inner["y"] - top, inner["width"] + left + right, inner["height"] + top + bottom)


def inside(frame, area):
    return (frame[0] >= area[0] and frame[1] >= area[1] and frame[0] + frame[2] <= area[0] + area[2] and
            frame[1] + frame[3] <= area[1] + area[3])


class PopupPlaces(NorvelTest):
    WORK_AREA_MARGINS = PANELS

    def popup_of(self, p, main, path):
        """The window that opened on `path` beside the main window, once placed."""
        self.dash.wait_report(is_load(path, False))
        popup = wait_for(lambda: (lambda ws: len(ws) == 1 and ws[0])([w for w in find_windows(p.pid) if w != main]),
                         what=f"the window of {path}")
        wait_for(lambda: frame_of(popup), what="the window manager's frame")
        return popup

    def close(self, p, popup):
        x("xdotool", "windowactivate", "--sync", str(popup))
        x("xdotool", "key", "alt+F4")
        wait_for(lambda: popup not in find_windows(p.pid), what="the window to close")

    def test_a_window_that_names_no_size_has_the_openers_on_the_work_area(self):
        self.dash.extra_pages["/"] = (200, LINK_PAGE, {})
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        main = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        area = work_area()
        self.assertEqual(area[1], PANELS[0])
        opener = (geometry(main)["width"], geometry(main)["height"])
        self.assertEqual(opener, (1400, 900))
        ways = {
            "a click": ["click", "1"],
            "a Ctrl+click": ["keydown", "ctrl", "click", "1", "keyup", "ctrl"],
            "a middle click": ["click", "2"],
            "window.open without features": None,
        }
        for n, (name, clicks) in enumerate(ways.items()):
            with self.subTest(name):
                path = f"/file{n}"
                self.dash.call(f"document.getElementById('file').href = '{path}'; 1", path="/")
                if clicks:
                    x("xdotool", "windowactivate", "--sync", str(main))
                    x("xdotool", "mousemove", "--window", str(main), "100", "100", *clicks)
                else:
                    self.dash.run_js(f"window.open('{path}'); 1", path="/")
                popup = self.popup_of(p, main, path)
                size = (geometry(popup)["width"], geometry(popup)["height"])
                self.assertEqual(size, opener)
                self.assertTrue(inside(frame_of(popup), area), (frame_of(popup), area))
                self.close(p, popup)
        # A size the page names is the page's.
        self.dash.run_js("window.open('/sized', '_blank', 'width=500,height=400'); 1", path="/")
        popup = self.popup_of(p, main, "/sized")
        self.assertEqual((geometry(popup)["width"], geometry(popup)["height"]), (500, 400))

    def test_a_window_as_tall_as_the_work_area_fits_in_it_with_its_frame(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        main = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        area = work_area()
        x("xdotool", "windowsize", str(main), "1400", str(area[3]))
        wait_for(lambda: geometry(main)["height"] == area[3], what="the main window as tall as the work area")
        for name, request in {"window.open without features": "window.open('/tall'); 1",
                              "a place below the work area": "window.open('/low', '_blank', "
                                                              "'width=500,height=400,left=1800,top=2000'); 1"}.items():
            with self.subTest(name):
                path = re.search(r"'(/\w+)'", request).group(1)
                self.dash.run_js(request, path="/")
                popup = self.popup_of(p, main, path)
                wait_for(lambda: inside(frame_of(popup), area), what=f"the window inside the work area {area}")
                self.close(p, popup)


ATTACHMENT = "id,name\n" + "".join(f"{i},row {i}\n" for i in range(2000))


class PopupDownloads(NorvelTest):
    def test_a_window_whose_page_turns_into_a_download_closes_and_the_file_lands(self):
        install_recording_handler(self.home, types=("text/csv",))
        self.dash.extra_pages["/"] = (200, LINK_PAGE, {})
        self.dash.extra_pages["/file"] = (200, ATTACHMENT, {"Content-Type": "text/csv",
                                                           "Content-Disposition": "attachment; filename=export.csv"})
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        main = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        folder = os.path.join(self.home.root, "Documents", "Norvel")
        ways = {
            "a clicked link with a target": lambda: x("xdotool", "mousemove", "--window", str(main), "100", "100",
                                                      "click", "1"),
            "the notebook's Download as (window.open)": lambda: self.dash.run_js("window.open('/file'); 1", path="/"),
        }
        for n, (name, start_download) in enumerate(ways.items()):
            with self.subTest(name):
                x("xdotool", "windowactivate", "--sync", str(main))
                start_download()
                saved = os.path.join(folder, "export.csv" if n == 0 else f"export ({n + 1}).csv")
                wait_for(lambda: os.path.exists(saved), what=f"the file {saved}")
                with open(saved, encoding="utf-8") as f:
                    self.assertEqual(f.read(), ATTACHMENT)
                # The window opened for it has gone; the dashboard stays and answers.
                wait_for(lambda: find_windows(p.pid) == [main], what="only the main window")
                self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")


if __name__ == "__main__":
    unittest.main()
