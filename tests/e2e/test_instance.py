"""One instance per login session: starts of the real binary on one display but in two D-Bus
sessions each open a window; a second start in the same session hands over and exits."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Home, NorvelTest, find_windows, wait_for


class SessionBus:
    """A dbus-daemon of its own, standing in for another login session of the same user."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvel-bus-")
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:path={os.path.join(self.dir, 'bus')}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SingleInstance(NorvelTest):
    def other_bus(self):
        bus = SessionBus()
        self.addCleanup(bus.stop)
        self.assertTrue(bus.address)
        return {"DBUS_SESSION_BUS_ADDRESS": bus.address}

    def test_each_session_has_its_own_instance_and_a_second_start_hands_over(self):
        one, two = self.other_bus(), self.other_bus()
        other_home = Home()
        self.addCleanup(other_home.cleanup)
        first = self.start(env=one)
        wait_for(lambda: find_windows(first.pid), timeout=60, what="window of the first session")
        # The same user in another session on the same display: a window of its own.
        env_two = dict(other_home.env)
        env_two.update(two)
        second = self.start(env=env_two)
        wait_for(lambda: find_windows(second.pid), timeout=60, what="window of the second session")
        self.assertIsNone(first.poll())
        # A second start in the first session hands over, exits 0 and opens nothing.
        again = self.start(env=one)
        self.assertEqual(again.wait(30), 0)
        self.assertEqual(find_windows(again.pid), [])
        self.assertIsNone(first.poll())
        self.assertIsNone(second.poll())


if __name__ == "__main__":
    unittest.main()
