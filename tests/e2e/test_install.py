"""Following the README as a new user would: its first command without a display stops at once;
installing with cmake --install into a fresh prefix gives a desktop entry that desktop-file-validate
accepts and that names the installed executable and icons."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("NORVEL_BUILD_DIR", "")
CMAKE = os.environ.get("NORVEL_CMAKE", "cmake")
IDENTIFIER = "app.norvel.desktop"

ENTRY_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}


def entry_value(raw):
    """A desktop entry string value with its escape sequences undone."""
    out, i = [], 0
    while i < len(raw):
        if raw[i] == "\\" and i + 1 < len(raw) and raw[i + 1] in ENTRY_ESCAPES:
            out.append(ENTRY_ESCAPES[raw[i + 1]])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return "".join(out)


def exec_program(value):
    """The program of an Exec value: the first argument, unquoted by the Exec key's rules."""
    if not value.startswith('"'):
        return value.split(" ", 1)[0]
    out, i = [], 1
    while value[i] != '"':
        if value[i] == "\\":
            i += 1
        out.append(value[i])
        i += 1
    return "".join(out)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def copy_checkout(into):
    """The checkout's files as a fresh clone holds them: no build folders, git data or caches."""
    def ignore(folder, names):
        skipped = {n for n in names if n == "__pycache__"}
        if os.path.samefile(folder, SOURCE_DIR):
            skipped |= {n for n in names if n.startswith("build") or n in (".git", "out")}
        return skipped
    shutil.copytree(SOURCE_DIR, into, symlinks=True, ignore=ignore)


def unused_x_display():
    """A display number that no X server on this machine serves."""
    for number in range(7300, 7400):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise AssertionError("no unused X display number")


class FirstCommandWithoutDisplay(unittest.TestCase):
    """The first command needs a graphical session: without one it says so at once, before it sets
    anything up or builds anything."""

    def test_stops_before_setup_and_build(self):
        root = tempfile.mkdtemp(prefix="norvel-readme-")
        self.addCleanup(shutil.rmtree, root, True)
        checkout = os.path.join(root, "norvel")
        copy_checkout(checkout)
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ("no display at all", {}),
            ("an X display that no server serves", {"DISPLAY": f":{unused_x_display()}"}),
            ("a Wayland socket that is gone", {"WAYLAND_DISPLAY": "wayland-gone", "XDG_RUNTIME_DIR": root}),
        ]
        for name, env in cases:
            with self.subTest(name):
                r = subprocess.run([os.path.join(checkout, "scripts", "run.sh")], env={**base, **env},
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("the display could not be opened", r.stderr)
                self.assertNotIn("setup:", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(checkout, "build-app")), r.stdout + r.stderr)


class Install(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR or shutil.which("desktop-file-validate") is None:
            self.skipTest("needs NORVEL_BUILD_DIR and desktop-file-validate")
        # A blank in the prefix exercises the Exec key's quoting.
        self.prefix = tempfile.mkdtemp(prefix="norvel install ")
        self.addCleanup(shutil.rmtree, self.prefix, True)

    def test_desktop_entry_validates_and_names_the_installed_program_and_icons(self):
        r = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entry = os.path.join(self.prefix, "share", "applications", IDENTIFIER + ".desktop")
        v = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        self.assertNotIn("error", (v.stdout + v.stderr).lower())

        keys = {}
        with open(entry, encoding="utf-8") as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    k, _, val = line.rstrip("\n").partition("=")
                    keys[k] = entry_value(val)
        self.assertEqual(keys["Name"], "Norvel")
        self.assertEqual(keys["StartupWMClass"], IDENTIFIER)
        program = exec_program(keys["Exec"])
        self.assertTrue(os.path.isabs(program), program)
        self.assertTrue(os.path.samefile(program, os.path.join(self.prefix, "bin", "Norvel")), program)
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(keys["Icon"], IDENTIFIER)
        for side in (32, 128):
            icon = os.path.join(self.prefix, "share", "icons", "hicolor", f"{side}x{side}", "apps", IDENTIFIER + ".png")
            self.assertEqual(png_size(icon), (side, side))


if __name__ == "__main__":
    unittest.main()
