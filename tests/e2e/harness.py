"""End-to-end harness: a local dashboard server whose pages report back what they see, a private
home for each run of the real Norvel binary, and X11 tools to act and observe from outside."""

import html
import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NORVEL_BIN = os.environ.get("NORVEL_BIN", "")

# How long a test waits for a started binary's first page: generous, since a loaded machine (or
# another suite on it) can slow a web process's start far beyond its usual second or two.
START_TIMEOUT = 90.0
# How often a window manager that ends before it manages its display is started.
WM_ATTEMPTS = 3

# The page script: reports each load, runs the commands the test queues, reports their results.
PAGE_SCRIPT = r"""
<script>
(() => {
  const post = (kind, data) => fetch('/report', {method: 'POST', body: JSON.stringify({kind, data,
      href: location.href, path: location.pathname + location.search})}).catch(() => {});
  window.__report = post;
  addEventListener('load', () => {
    const nd = window.norvelDesktop;
    post('load', {ua: navigator.userAgent, bridge: !!nd, title: document.title,
                  emit: typeof window.__norvelDesktopEmit});
    if (nd) {
      nd.onMaximizedChange(v => post('maximized', v));
      nd.onUpdateReady(() => post('update-ready', true));
    }
    const poll = async () => {
      try {
        const r = await fetch('/next?path=' + encodeURIComponent(location.pathname), {cache: 'no-store'});
        const cmds = await r.json();
        for (const c of cmds) {
          let result, error;
          try { result = await (0, eval)(c.js); } catch (e) { error = String(e && e.message || e); }
          post('result', {id: c.id, result: result === undefined ? null : result, error: error || null});
        }
      } catch (e) {}
      setTimeout(poll, 100);
    };
    poll();
    // A page taken back out of the back-forward cache says so, and polls afresh: a request that
    // was under way when it went in may never end (the commands the server handed to it are lost).
    addEventListener('pageshow', (e) => { if (e.persisted) { post('restored', {}); poll(); } });
  });
})();
</script>
"""


class QuietServer(ThreadingHTTPServer):
    """Says nothing when a page goes away before its request is answered (a report cut short by
    the next navigation); any other error is printed as usual."""

    def handle_error(self, request, client_address):
        import sys
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def dashboard_page(path):
    """The dashboard's page at `path`: it reports its loads and runs the commands the test queues."""
    title = "Dashboard " + path
    return (f"<!doctype html><html><head><meta charset=utf-8><title>{title}</title>"
            f"{PAGE_SCRIPT}</head><body style='background:#123'><h1>{title}</h1>"
            f"<a id=ext href='https://example.invalid/elsewhere'>away</a></body></html>")


class Dashboard:
    """A local dashboard on 127.0.0.1 with an OS-chosen port."""

    def __init__(self, port=0, common_headers=None):
        self.reports = queue.Queue()
        self.commands = []
        self.lock = threading.Lock()
        self.next_id = 0
        self.extra_pages = {}
        self.requests = []  # (path with query, headers) of every page request, in order
        # Header fields of every answer, as web server middleware adds them (a security header).
        self.common_headers = dict(common_headers or {})
        # HEAD requests get no answer (the connection closes): only a page's GET brings it back.
        self.refuse_head = False
        dash = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, code, body, ctype="text/html; charset=utf-8", headers=None):
                data = body.encode() if isinstance(body, str) else body
                headers = {**dash.common_headers, **(headers or {})}
                self.send_response(code)
                self.send_header("Content-Type", headers.pop("Content-Type", ctype))
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers.items():
                    # A list stands for a header sent several times (Set-Cookie).
                    for value in (v if isinstance(v, list) else [v]):
                        self.send_header(k, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def do_HEAD(self):
                if dash.refuse_head:
                    self.close_connection = True  # no answer at all
                    return
                self.do_GET()

            def do_GET(self):
                path = self.path.split("?")[0]
                if path != "/next":
                    dash.requests.append((self.path, dict(self.headers.items())))
                if path == "/next":
                    page = urllib.parse.parse_qs(self.path.partition("?")[2]).get("path", [""])[0]
                    with dash.lock:
                        cmds = [c for c in dash.commands if c["path"] in (None, page)]
                        dash.commands = [c for c in dash.commands if c not in cmds]
                    self._send(200, json.dumps(cmds), "application/json")
                    return
                if path in dash.extra_pages:
                    code, body, headers = dash.extra_pages[path]
                    self._send(code, body, headers=headers)
                    return
                self._send(200, dashboard_page(path))

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/report":
                    try:
                        dash.reports.put(json.loads(body))
                    except ValueError:
                        pass
                self._send(204, b"")

        self.server = QuietServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def run_js(self, js, path=None):
        """Queues a script for a dashboard page (any, or the one at `path`) to evaluate; returns
        the command id."""
        with self.lock:
            self.next_id += 1
            self.commands.append({"id": self.next_id, "js": js, "path": path})
            return self.next_id

    def wait_report(self, pred, timeout=60.0):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                r = self.reports.get(timeout=0.1)
            except queue.Empty:
                continue
            seen.append(r)
            if pred(r):
                return r
        raise AssertionError(f"no matching report within {timeout}s; seen: {seen[-10:]}")

    def call(self, js, timeout=20.0, path=None):
        cid = self.run_js(js, path)
        r = self.wait_report(lambda r: r["kind"] == "result" and r["data"]["id"] == cid, timeout)
        return r["data"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Session:
    """A private X display (Xvfb, with the display number chosen by the server itself), the
    openbox window manager and a private D-Bus session bus, for one test. While it runs it is
    this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS, so the X11 tools act on it. `margins`
    (top, bottom) keep that much of the screen out of the work area, as a desktop's panels do."""

    def __init__(self, margins=None):
        self.procs = []
        self.margins = margins
        self.config = None
        self.saved = {k: os.environ.get(k) for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        r, w = os.pipe()
        try:
            self.procs.append(subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            os.close(w)
            w = -1
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(r, 16)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)
        os.environ["DISPLAY"] = ":" + number.decode().strip()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        self._start_window_manager()

    def _start_window_manager(self):
        """Starts openbox and waits, generously, until it manages the display; a window manager
        that ends before it does is started again."""
        def managing():
            return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")

        command = ["openbox"]
        if self.margins:
            with open("/etc/xdg/openbox/rc.xml", encoding="utf-8") as f:
                rc = f.read()
            top, bottom = self.margins
            rc = re.sub(r"<margins>.*?</margins>",
                        f"<margins><top>{top}</top><bottom>{bottom}</bottom><left>0</left><right>0</right></margins>",
                        rc, flags=re.S)
            fd, self.config = tempfile.mkstemp(prefix="norvel-e2e-openbox-", suffix=".xml")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(rc)
            command += ["--config-file", self.config]
        said = b""
        for _ in range(WM_ATTEMPTS):
            with tempfile.TemporaryFile() as log:
                wm = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log)
                self.procs.append(wm)
                wait_for(lambda: wm.poll() is not None or managing(), timeout=START_TIMEOUT, what="the window manager")
                if wm.poll() is None:
                    return
                log.seek(0)
                said = log.read()
        raise RuntimeError(f"openbox ended before it managed the display: {said.decode(errors='replace')}")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.config:
            os.remove(self.config)
            self.config = None
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class Compositor:
    """A headless Wayland compositor (Debian's weston) for one test, listening on `name` in
    `runtime_dir`, the test's XDG_RUNTIME_DIR (weston stops at once without one, and warns unless
    it is the user's own with mode 0700).

    weston runs here without a seat, a GPU or a logind session, as root too: its headless backend
    (`--backend=headless-backend.so`) draws nothing and opens no device; `--socket` names its socket
    (else it takes the first free wayland-N); `--no-config` keeps any weston.ini out;
    `--idle-time=0` keeps its shell from locking the screen during a long test. Its own helper
    clients (the desktop shell, the keyboard) reach it through socket pairs, never its socket."""

    def __init__(self, runtime_dir, name="wayland-0"):
        self.name = name
        self.socket = os.path.join(runtime_dir, name)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
        env.pop("WAYLAND_DISPLAY", None)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={name}", "--no-config", "--idle-time=0"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for(self._listening, timeout=START_TIMEOUT, what="weston's socket")
            wait_for(lambda: self.connections() == 0, timeout=START_TIMEOUT, what="weston to drop the probe")
        except BaseException:
            self.stop()
            raise

    def _listening(self):
        """True once the socket takes connections; a weston that ended says why."""
        if self.proc.poll() is not None:
            self.log.seek(0)
            raise RuntimeError(f"weston ended before it listened: {self.log.read().decode(errors='replace')}")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.socket)
            except OSError:
                return False
        return True

    def connections(self):
        """How many connections the compositor holds on its socket (its clients), from the
        kernel's table of Unix sockets: each accepted one is listed connected, under the path."""
        with open("/proc/net/unix", encoding="utf-8", errors="replace") as f:
            next(f)
            rows = [line.rstrip("\n").split(None, 7) for line in f]
        return sum(1 for r in rows if len(r) == 8 and r[7] == self.socket and r[5] == UNIX_CONNECTED)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# The state of a connected socket in /proc/net/unix.
UNIX_CONNECTED = "03"


class Home:
    """A private HOME with XDG folders for one test."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="norvel-e2e-")
        self.env = dict(os.environ)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            self.env.pop(k, None)
        self.env["HOME"] = self.root
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        self.env["XDG_DATA_HOME"] = os.path.join(self.root, "data")
        self.env["XDG_CACHE_HOME"] = os.path.join(self.root, "cache")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.root, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        # Temporary files (an update's installer among them) go with the rest of the test's folders.
        self.env["TMPDIR"] = os.path.join(self.root, "tmp")
        os.makedirs(self.env["TMPDIR"])
        self.config_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "app.norvel.desktop")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


# How long one X11 tool may take: generous, a loaded machine can take many seconds for a capture.
X_TOOL_TIMEOUT = 120.0


# The handlers a recording default application stands in for, unless a test names others.
RECORDED_TYPES = ("x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
                  "x-scheme-handler/tel")


def install_recording_handler(home, types=RECORDED_TYPES, environment=None):
    """Makes a script the desktop's default application for `types` (URI schemes as
    x-scheme-handler/..., or file types) in `home`; returns the file it appends each address or
    path it is given to. With `environment`, a file name, the script also writes its environment
    there (NUL-separated, as `env -0` does) before it records the address."""
    apps = os.path.join(home.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    opened = os.path.join(home.root, "opened.txt")
    script = os.path.join(home.root, "record-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        if environment:
            f.write(f"env -0 > '{environment}'\n")
        f.write(f"printf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(script, stat.S_IRWXU)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={script} %u\nMimeType={';'.join(types)};\n")
    os.makedirs(home.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(home.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=recorder.desktop\n" for t in types))
    return opened


def read_text(path):
    """The text of a file; empty when there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def x(*args, timeout=X_TOOL_TIMEOUT):
    """The output of an X11 tool; empty when it does not answer in time (callers poll again)."""
    try:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout).stdout.strip()
    except subprocess.TimeoutExpired:
        return ""


def find_windows(pid, name="Norvel"):
    """The managed top-level windows of a process with that title (minimized ones included)."""
    clients = x("xprop", "-root", "_NET_CLIENT_LIST")
    found = []
    for wid in (int(w, 16) for w in clients.replace(",", " ").split() if w.startswith("0x")):
        if f"= {pid}" in x("xprop", "-id", str(wid), "_NET_WM_PID") and \
                x("xprop", "-id", str(wid), "_NET_WM_NAME").endswith(f'"{name}"'):
            found.append(wid)
    return found


def process_tree(pid):
    """The process and all its descendants (the web engine's processes among them)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rpartition(")")[2].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Inspector:
    """The web engine's own list of the pages an application process shows, with their addresses:
    the remote inspector that WebKitGTK serves when the environment names an address for it
    (WEBKIT_INSPECTOR_HTTP_SERVER), a switch of the engine's, not of the product. Pass `env` to
    NorvelTest.start."""

    def __init__(self):
        self.port = free_port()
        self.env = {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.port}"}

    def addresses(self):
        """The address of every page shown, in the engine's order; empty while it does not answer."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=10) as r:
                listing = r.read().decode("utf-8", errors="replace")
        except OSError:
            return []
        return [html.unescape(u) for u in re.findall(r'<div class="targeturl">([^<]*)</div>', listing)]


def window_state(wid):
    return x("xprop", "-id", str(wid), "_NET_WM_STATE")


def wait_for(pred, timeout=60.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class NorvelTest(unittest.TestCase):
    """Starts the binary against a local dashboard in a private home."""

    # The window manager's margins (top, bottom) for the tests of a class, or none.
    WORK_AREA_MARGINS = None

    def setUp(self):
        if not NORVEL_BIN or not shutil.which("Xvfb"):
            self.skipTest("needs NORVEL_BIN and Xvfb")
        self.session = Session(self.WORK_AREA_MARGINS)
        self.addCleanup(self.session.stop)
        self.dash = Dashboard()
        self.home = Home()
        self.procs = []

    def tearDown(self):
        self.stop_started()
        self.dash.stop()
        self.home.cleanup()

    def stop_started(self):
        """Ends the binaries this test started that still run."""
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def start(self, *args, url=None, env=None):
        e = dict(self.home.env)
        e["DESKTOP_URL"] = url or self.dash.url
        e.update(env or {})
        for name in [k for k, v in e.items() if v is None]:  # None: the variable is not set
            del e[name]
        # The output goes to a file, never to a pipe that nobody reads: a full pipe would stop the
        # application at its next write.
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        p = subprocess.Popen([NORVEL_BIN, *args], env=e, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p
