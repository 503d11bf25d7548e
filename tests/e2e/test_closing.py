"""Closing windows with work in their page, as a user does: the page's own prompt decides (its
beforeunload handler, as when a browser closes a tab), in the main window and in popups, whether
the window manager, the page's own close button or a popup's title bar asks, however long the
page takes; a page that cannot answer is closed at the second request; a termination signal does
not ask. And a main window the user closed while a popup stayed comes back at the next
start."""

import os
import signal
import unittest

from harness import PAGE_SCRIPT, START_TIMEOUT, NorvelTest, find_windows, process_tree, read_text, wait_for, x
from test_app import is_load


def unsaved_page(busy_ms=0):
    """A page with work the user can lose: a text field, and a beforeunload handler that asks, as a
    notebook or a form does, once there is text in it (after `busy_ms` of work of its own, as a
    page on a busy machine takes). It says so with a beacon, which an unloading page still sends."""
    return ("<!doctype html><html><head><meta charset=utf-8><title>Notes</title>" + PAGE_SCRIPT +
            "<script>addEventListener('beforeunload', (e) => {"
            " if (!document.getElementById('notes').value) return;"
            f" for (const end = Date.now() + {busy_ms}; Date.now() < end;) {{}}"
            " navigator.sendBeacon('/report', JSON.stringify({kind: 'asked', data: location.pathname}));"
            " e.preventDefault(); e.returnValue = ''; });</script>"
            "</head><body style='margin:0;background:#fff'>"
            "<textarea id=notes style='width:400px;height:200px'></textarea></body></html>")


UNSAVED_PAGE = unsaved_page()
# A page that takes a second to answer (WebKit's own close waits 50 ms for a page, then closes it
# without asking).
SLOW_UNSAVED_PAGE = unsaved_page(busy_ms=1000)
# How long a key press may take to reach the prompt before it is pressed again: on a loaded
# machine the prompt can come up after the key.
KEY_RETRY = 10.0
KEY_ATTEMPTS = 6

DRAFT = "draft"



class UnsavedWork(NorvelTest):
    def setUp(self):
        super().setUp()
        self.dash.extra_pages["/notes"] = (200, UNSAVED_PAGE, {})
        self.last_path = os.path.join(self.home.config_dir, "last-path.txt")

    def open_notes(self, p):
        """The main window on the notes page, with text typed into it by the user."""
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("location.href = '/notes?id=7'; 1")
        self.dash.wait_report(is_load("/notes?id=7", True))
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        self.type_into(wid, "/notes")
        return wid

    def type_into(self, wid, path):
        """Clicks into the text field of the page at `path` in `wid`, as the user, then types."""
        x("xdotool", "windowactivate", "--sync", str(wid))
        x("xdotool", "mousemove", "--window", str(wid), "100", "100", "click", "1")
        wait_for(lambda: self.dash.call("document.activeElement.id", path=path)["result"] == "notes",
                 what="the text field to take the keys")
        x("xdotool", "type", DRAFT)
        wait_for(lambda: self.dash.call("document.getElementById('notes').value", path=path)["result"] == DRAFT,
                 what="the text in the page")

    def close_with_window_manager(self, wid):
        x("xdotool", "windowactivate", "--sync", str(wid))
        x("xdotool", "key", "alt+F4")

    def press_until(self, wid, key, done, what):
        """Presses `key` in `wid` until `done` holds: the prompt may come up after a press."""
        for _ in range(KEY_ATTEMPTS):
            x("xdotool", "windowactivate", "--sync", str(wid))
            x("xdotool", "key", key)
            try:
                return wait_for(done, timeout=KEY_RETRY, what=what)
            except AssertionError:
                continue
        raise AssertionError(f"{key} never led to {what}")

    def page_answers(self, path):
        """The page runs again (a page that asks the user waits for the answer) and has its work."""
        try:
            return self.dash.call("document.getElementById('notes').value", path=path, timeout=2)["result"] == DRAFT
        except AssertionError:
            return False

    def stay(self, wid, path):
        """Answers the prompt with Escape: the user stays on the page."""
        self.press_until(wid, "Escape", lambda: self.page_answers(path), "the page to run again")

    def leave(self, wid, gone):
        """Answers the prompt with Return: the user leaves the page."""
        self.press_until(wid, "Return", gone, "the window to close")

    def the_page_decides(self, close):
        """The main window on a page with work, closed by `close`: the user stays, then leaves."""
        p = self.start()
        wid = self.open_notes(p)
        close(wid)
        self.dash.wait_report(lambda r: r["kind"] == "asked")
        self.stay(wid, "/notes")
        # The user stays: the window, its page and the work in it are as they were, and nothing of
        # a close has happened.
        self.assertEqual(find_windows(p.pid), [wid])
        self.assertIsNone(p.poll())
        self.assertFalse(os.path.exists(self.last_path))
        # Asked again, the user leaves: the window closes as ever, the page remembered.
        close(wid)
        self.dash.wait_report(lambda r: r["kind"] == "asked")
        self.leave(wid, lambda: p.poll() is not None)
        self.assertEqual(p.wait(30), 0)
        with open(self.last_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "/notes?id=7")

    def test_the_page_decides_when_the_window_manager_closes_the_main_window(self):
        self.the_page_decides(self.close_with_window_manager)

    def test_the_page_decides_when_its_own_close_button_closes_the_main_window(self):
        self.the_page_decides(lambda wid: self.dash.run_js("norvelDesktop.closeWindow(); 1", path="/notes"))

    def test_a_page_that_takes_its_time_still_asks(self):
        self.dash.extra_pages["/notes"] = (200, SLOW_UNSAVED_PAGE, {})
        self.the_page_decides(self.close_with_window_manager)

    def test_a_popup_asks_its_page_before_its_title_bar_closes_it(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("window.open('/notes?id=9', '_blank', 'width=700,height=500'); 1", path="/")
        self.dash.wait_report(is_load("/notes?id=9", False))
        main, popup = None, None
        windows = wait_for(lambda: (lambda ws: len(ws) == 2 and ws)(find_windows(p.pid)), what="the popup")
        for wid in windows:
            if "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" in x("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"):
                main = wid
            else:
                popup = wid
        self.assertTrue(main and popup)
        self.type_into(popup, "/notes")
        self.close_with_window_manager(popup)
        self.dash.wait_report(lambda r: r["kind"] == "asked")
        self.stay(popup, "/notes")
        self.assertEqual(sorted(find_windows(p.pid)), sorted([main, popup]))
        self.close_with_window_manager(popup)
        self.dash.wait_report(lambda r: r["kind"] == "asked")
        self.leave(popup, lambda: find_windows(p.pid) == [main])
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")

    def test_a_page_that_has_stopped_answering_cannot_keep_its_window(self):
        p = self.start()
        wid = self.open_notes(p)
        engine = [q for q in process_tree(p.pid) if q != p.pid and "WebKitWebProcess" in read_text(f"/proc/{q}/cmdline")]
        self.assertTrue(engine)
        for q in engine:
            os.kill(q, signal.SIGSTOP)
        self.addCleanup(lambda: [os.kill(q, signal.SIGKILL) for q in engine if os.path.exists(f"/proc/{q}")])
        # The page cannot answer the first request; the second closes the window all the same.
        self.close_with_window_manager(wid)
        self.close_with_window_manager(wid)
        self.assertEqual(p.wait(60), 0)
        with open(self.last_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "/notes?id=7")

    def test_a_termination_signal_does_not_wait_for_the_user(self):
        p = self.start()
        self.open_notes(p)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), 0)
        with open(self.last_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "/notes?id=7")


class MainWindowAgain(NorvelTest):
    def test_a_second_start_opens_the_main_window_the_user_closed_while_a_popup_stayed(self):
        p = self.start()
        self.dash.wait_report(is_load("/", True), timeout=START_TIMEOUT)
        self.dash.run_js("location.href = '/orders?tab=2'; 1")
        self.dash.wait_report(is_load("/orders?tab=2", True))
        self.dash.run_js("window.open('/notebook', '_blank', 'width=700,height=500'); 1", path="/orders")
        self.dash.wait_report(is_load("/notebook", False))
        wait_for(lambda: len(find_windows(p.pid)) == 2, what="the popup")
        self.dash.run_js("norvelDesktop.closeWindow(); 1", path="/orders")
        wait_for(lambda: len(find_windows(p.pid)) == 1, what="the main window to close")
        self.assertIsNone(p.poll())  # the popup keeps the application running

        second = self.start()
        self.assertEqual(second.wait(30), 0)
        # As at start: the remembered page, with the bridge, in a frameless window in front.
        load = self.dash.wait_report(is_load("/orders?tab=2", True), timeout=START_TIMEOUT)
        self.assertTrue(load["data"]["ua"].endswith(" NorvelDesktop"))
        windows = wait_for(lambda: (lambda ws: len(ws) == 2 and ws)(find_windows(p.pid)), what="the main window")
        frameless = [w for w in windows
                     if "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" in x("xprop", "-id", str(w), "_NET_FRAME_EXTENTS")]
        self.assertEqual(len(frameless), 1)
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/orders")["result"], "0.2.0")


if __name__ == "__main__":
    unittest.main()
