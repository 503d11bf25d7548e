"""The real Norvel binary ends in order on a termination signal (a service manager or the session
ending it, Ctrl+C in a terminal, the terminal going away): the last page and the window's place
are saved as when the user closes the main window, and the exit code is 0."""

import json
import os
import signal
import unittest

import test_window_state as window_state_tests
from harness import NorvelTest, find_windows, wait_for, x


class TerminationSignals(NorvelTest):
    def test_a_termination_signal_saves_the_page_and_the_place_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                want = {"x": 130, "y": 70, "width": 1000, "height": 700}
                p = self.start()
                self.dash.wait_report(lambda r: r["kind"] == "load" and r["data"]["bridge"], timeout=90)
                self.dash.run_js("location.href = '/orders?tab=2'; 1")
                self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/orders?tab=2")
                wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
                x("xdotool", "windowsize", str(wid), str(want["width"]), str(want["height"]))
                x("xdotool", "windowmove", str(wid), str(want["x"]), str(want["y"]))
                wait_for(lambda: window_state_tests.geometry(wid) == want, what=f"the window at {want}")

                p.send_signal(sig)
                self.assertEqual(p.wait(30), 0)

                with open(os.path.join(self.home.config_dir, "last-path.txt"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), "/orders?tab=2")
                with open(os.path.join(self.home.config_dir, ".window-state.json"), encoding="utf-8") as f:
                    main = json.load(f)["main"]
                self.assertEqual({k: main[k] for k in want}, want)
                os.remove(os.path.join(self.home.config_dir, "last-path.txt"))
                os.remove(os.path.join(self.home.config_dir, ".window-state.json"))

    def test_a_termination_signal_ends_the_application_while_a_print_dialog_is_open(self):
        p = self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["data"]["bridge"], timeout=90)
        self.dash.run_js("setTimeout(() => window.print(), 0); 1")
        wait_for(lambda: any(f"= {p.pid}" in x("xprop", "-id", w, "_NET_WM_PID")
                             for w in x("xdotool", "search", "--name", "^Print$").split()),
                 what="the print dialog")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
