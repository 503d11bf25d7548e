"""Following the README as a new user would, in a fresh copy of the checkout: its first command
without a display stops at once; with one, it builds and starts the application; its install
command, run after that, installs into a fresh prefix stripped programs and a desktop entry that
desktop-file-validate accepts and that names the installed executable and icons. The installed
program runs without the build, and without its own extension it stops and says so instead of
loading the build's."""

import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import START_TIMEOUT, Dashboard, Home, Session

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(SOURCE_DIR, "README.md")
IDENTIFIER = "app.norvel.desktop"
ICON_SIDES = (16, 24, 32, 48, 64, 128, 256)
EXTENSION = os.path.join("lib", "norvel", "web-extension", "libnorvel-web-extension.so")
# The first command builds the application before it starts it: on a loaded machine, many minutes.
BUILD_TIMEOUT = 1800.0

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


def elf_sections(path):
    """The section names of an ELF file, as readelf lists them."""
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M)


def readme_commands(section):
    """The commands of a section of the README: its indented lines."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^## " + re.escape(section) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert found, f"the README has no section {section!r}"
    return [line[4:] for line in found.group(1).splitlines() if line.startswith("    ")]


def first_command(dashboard_url):
    """The README's first command, with the dashboard it names replaced by `dashboard_url`."""
    command = readme_commands("The two commands")[0]
    replaced, n = re.subn(r"^DESKTOP_URL=\S+ ", "DESKTOP_URL=" + shlex.quote(dashboard_url) + " ", command)
    assert n == 1, f"the README's first command names no dashboard: {command!r}"
    return replaced


def install_command():
    """The README's install command."""
    commands = [c for c in readme_commands("Installing") if c.startswith("cmake --install ")]
    assert len(commands) == 1, f"the README's install section has {len(commands)} install commands"
    return commands[0]


def end(process):
    """Kills `process` unless it has ended."""
    if process.poll() is None:
        process.kill()
        process.wait()


def tail(path, lines=40):
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(f.readlines()[-lines:])


class ReadmeInstall(unittest.TestCase):
    """The README's first command in a fresh copy of the checkout (under a private display, against
    a local dashboard), then its install command, verbatim, with HOME in a fresh folder."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("Xvfb") or not shutil.which("desktop-file-validate"):
            raise unittest.SkipTest("needs Xvfb and desktop-file-validate")
        cls.root = root = tempfile.mkdtemp(prefix="norvel-readme-")
        cls.addClassCleanup(shutil.rmtree, root, True)
        # Blanks in both folders: the scripts, the build and the desktop entry's Exec key quote.
        cls.checkout = os.path.join(root, "norvel clone")
        copy_checkout(cls.checkout)
        session = Session()
        cls.addClassCleanup(session.stop)
        cls.dash = dash = Dashboard()
        cls.addClassCleanup(dash.stop)
        home = Home()
        cls.addClassCleanup(home.cleanup)

        log_path = os.path.join(root, "first-command.log")
        with open(log_path, "wb") as log:
            app = subprocess.Popen(["bash", "-c", first_command(dash.url)], cwd=cls.checkout, env=home.env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            cls.wait_for_dashboard(app, dash, log_path)
            dash.run_js("norvelDesktop.closeWindow()")
            if app.wait(60) != 0:
                raise AssertionError("the application did not end cleanly:\n" + tail(log_path))
        finally:
            end(app)

        cls.install_home = os.path.join(root, "new user")
        os.mkdir(cls.install_home)
        env = dict(home.env, HOME=cls.install_home)
        command = install_command()
        r = subprocess.run(["bash", "-c", command], cwd=cls.checkout, env=env, capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            raise AssertionError(f"{command} failed:\n{r.stdout}{r.stderr}")
        prefix = shlex.split(command)[shlex.split(command).index("--prefix") + 1]
        cls.prefix = os.path.join(cls.install_home, prefix[2:]) if prefix.startswith("~/") else prefix
        if not os.path.isdir(cls.prefix) or not cls.prefix.startswith(root):
            raise AssertionError(f"{command} installed nowhere under {root}: {cls.prefix}")

    @staticmethod
    def wait_for_dashboard(app, dash, log_path):
        """Until the dashboard page reports a load with the bridge; fails once the command ends."""
        deadline = time.monotonic() + BUILD_TIMEOUT
        while time.monotonic() < deadline:
            if app.poll() is not None:
                raise AssertionError(f"the first command ended ({app.returncode}):\n" + tail(log_path))
            try:
                dash.wait_report(lambda r: r["kind"] == "load" and r["data"]["bridge"], timeout=5.0)
                return
            except AssertionError:
                continue
        raise AssertionError("the first command showed no dashboard:\n" + tail(log_path))

    def test_desktop_entry_validates_and_names_the_installed_program_and_icons(self):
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
        # The icon in every size a desktop asks for, and no other.
        hicolor = os.path.join(self.prefix, "share", "icons", "hicolor")
        self.assertEqual(sorted(os.listdir(hicolor)), sorted(f"{side}x{side}" for side in ICON_SIDES))
        for side in ICON_SIDES:
            with self.subTest(side=side):
                icon = os.path.join(hicolor, f"{side}x{side}", "apps", IDENTIFIER + ".png")
                self.assertEqual(png_size(icon), (side, side))


    def test_installed_programs_are_stripped(self):
        for name in (os.path.join("bin", "Norvel"), EXTENSION):
            with self.subTest(name):
                path = os.path.join(self.prefix, name)
                sections = elf_sections(path)
                self.assertIn(".text", sections)
                self.assertEqual([s for s in sections if s == ".symtab" or s.startswith(".debug")], [],
                                 f"{name}: {os.path.getsize(path)} bytes")

    def start_installed(self, prefix, page):
        """The installed program of `prefix` in a fresh home, on the dashboard page `page`; its
        output goes to a file whose path is returned with the process."""
        home = Home()
        self.addCleanup(home.cleanup)
        log_path = os.path.join(home.root, "output.log")
        with open(log_path, "wb") as log:
            app = subprocess.Popen([os.path.join(prefix, "bin", "Norvel")],
                                   env=dict(home.env, DESKTOP_URL=self.dash.url + page),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(end, app)
        return app, log_path

    def test_installed_program_runs_without_the_build(self):
        build = os.path.join(self.checkout, "build-app")
        os.rename(build, build + " gone")
        self.addCleanup(os.rename, build + " gone", build)
        app, log_path = self.start_installed(self.prefix, "installed")
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/installed" and r["data"]["bridge"],
                              timeout=START_TIMEOUT)
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/installed")["result"], "0.2.0")
        self.dash.run_js("norvelDesktop.closeWindow()", path="/installed")
        self.assertEqual(app.wait(60), 0, tail(log_path))

    def test_installed_program_without_its_extension_stops_and_says_so(self):
        # The build the program came from still holds its extension: it must not be used.
        self.assertTrue(os.path.isfile(os.path.join(self.checkout, "build-app", "web-extension",
                                                    os.path.basename(EXTENSION))))
        moved = os.path.join(self.root, "copied prefix")
        shutil.copytree(self.prefix, moved, symlinks=True)
        self.addCleanup(shutil.rmtree, moved, True)
        shutil.rmtree(os.path.join(moved, "lib", "norvel"))
        app, log_path = self.start_installed(moved, "copied")
        try:
            code = app.wait(START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the program without its extension kept running:\n" + tail(log_path))
        said = tail(log_path)
        self.assertNotEqual(code, 0, said)
        self.assertIn("the web process extension libnorvel-web-extension.so is missing", said)
        self.assertIn(os.path.join(moved, "lib", "norvel", "web-extension"), said)
        self.assertNotIn(self.checkout, said)


if __name__ == "__main__":
    unittest.main()
