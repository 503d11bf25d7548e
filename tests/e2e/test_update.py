"""The update flow of the real binary (its update test flavour) against a local HTTPS update
service: a certificate authority made here, packages signed with the flavour's minisign key, and
installers that record their arguments."""

import base64
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import START_TIMEOUT, NorvelTest, find_windows, wait_for, window_state

HOST = os.environ.get("NORVEL_UPDATE_HOST", "")
PORT = int(os.environ.get("NORVEL_UPDATE_PORT", "0"))
KEYS = os.environ.get("NORVEL_UPDATE_DIR", "")
CURRENT = "0.2.0"
NEXT = "0.3.0"
# Longest time a stalled package response waits for the dashboard; below the update client's
# own limit for a response without any byte (60 s).
STALL_LIMIT = 55.0
# The flavour's limit over the splash page and the check at start, in seconds.
STARTUP_LIMIT = float(os.environ.get("NORVEL_UPDATE_STARTUP_LIMIT", "8"))
# Longest wait for a dashboard that opens once the start-up limit has passed.
LATE_DASHBOARD = STARTUP_LIMIT + START_TIMEOUT

_certs = None


def setUpModule():
    global _certs
    if not (HOST and PORT and KEYS):
        return
    _certs = tempfile.mkdtemp(prefix="norvel-update-certs-")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca_pem = os.path.join(_certs, "ca.key"), os.path.join(_certs, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Norvel update test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, pem = (os.path.join(_certs, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={HOST}")
    ext = os.path.join(_certs, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    # The flavour reads its CA bundle from the build folder; replaced whole.
    tmp = os.path.join(KEYS, ".ca.pem.tmp")
    shutil.copyfile(ca_pem, tmp)
    os.replace(tmp, os.path.join(KEYS, "ca.pem"))


def tearDownModule():
    if _certs:
        shutil.rmtree(_certs, ignore_errors=True)


class UpdateService:
    """The update service on the flavour's loopback address: the manifest (204 when none is
    offered), optionally held back, and packages, optionally stalled halfway."""

    def __init__(self):
        self.manifest = None
        self.manifest_gate = None  # an event: the manifest is answered once it is set
        self.packages = {}  # path -> bytes
        self.redirects = {}  # path -> the address a 302 on a kept-open connection leads to
        self.stall = None   # (path, event): the package's second half waits for the event
        self.requests = []  # (path, time)
        self.finished = {}  # path -> time the whole package was sent
        self.answered = []  # times the manifest requests were answered
        self.lock = threading.Lock()
        svc = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    self.answer()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass  # the client gave up (an abandoned check)

            def answer(self):
                with svc.lock:
                    svc.requests.append((self.path, time.monotonic()))
                if self.path == "/desktop/latest.json":
                    if svc.manifest_gate:
                        svc.manifest_gate.wait(LATE_DASHBOARD)
                    with svc.lock:
                        svc.answered.append(time.monotonic())
                    if svc.manifest is None:
                        self.send_response(204)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    body = json.dumps(svc.manifest).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path in svc.redirects:
                    # As release hosting answers: an empty 302, and the connection stays open
                    # for the client's next request.
                    self.send_response(302)
                    self.send_header("Location", svc.redirects[self.path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self.wfile.flush()
                    return
                body = svc.packages.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                if svc.stall and svc.stall[0] == self.path:
                    svc.stall[1].wait(STALL_LIMIT)
                self.wfile.write(body[half:])
                self.wfile.flush()
                with svc.lock:
                    svc.finished[self.path] = time.monotonic()

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(_certs, "server.pem"), os.path.join(_certs, "server.key"))
        self.server = ThreadingHTTPServer((HOST, PORT), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def offer(self, package, version=NEXT, signed_version=None, tamper=False, redirect_scheme=None):
        """Offers `package` as `version`, signed for `signed_version` (default: the same); with
        `redirect_scheme`, the manifest names an address that redirects to the package there."""
        work = tempfile.mkdtemp(prefix="norvel-update-pkg-")
        try:
            path = os.path.join(work, "package")
            with open(path, "wb") as f:
                f.write(package)
            subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "minisign.key"), "-m", path,
                            "-x", path + ".minisig", "-t", f"version:{signed_version or version}"],
                           check=True, capture_output=True)
            with open(path + ".minisig", "rb") as f:
                signature = base64.b64encode(f.read()).decode()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        served = package + b"\n# changed after signing\n" if tamper else package
        name = f"/packages/norvel-{version}.run"
        self.packages[name] = served
        url = f"https://{HOST}:{PORT}{name}"
        if redirect_scheme:
            self.redirects[name + ".redirect"] = f"{redirect_scheme}://{HOST}:{PORT}{name}"
            url += ".redirect"
        self.manifest = {"version": version, "notes": "test", "url": url, "signature": signature}
        return name

    def requested(self, path):
        with self.lock:
            return [t for p, t in self.requests if p == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def installer(record):
    """A package that records its arguments, one a line."""
    return (f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}.tmp'\nmv '{record}.tmp' '{record}'\n").encode()


def is_load(r):
    return r["kind"] == "load" and r["data"]["bridge"]


@unittest.skipUnless(HOST and PORT and KEYS, "needs the update test flavour")
class UpdateFlow(NorvelTest):
    def setUp(self):
        super().setUp()
        self.service = UpdateService()
        self.record = os.path.join(self.home.root, "installer-args")
        self.marker = os.path.join(self.home.config_dir, "show-after-update")

    def tearDown(self):
        self.service.stop()
        super().tearDown()

    def installed_args(self):
        if not os.path.exists(self.record):
            return None
        with open(self.record) as f:
            return f.read().split()

    def loads_so_far(self):
        seen = []
        while not self.dash.reports.empty():
            seen.append(self.dash.reports.get())
        return [r for r in seen if r["kind"] == "load"]

    def test_no_update_opens_the_dashboard(self):
        p = self.start()
        self.dash.wait_report(is_load, timeout=START_TIMEOUT)
        self.assertTrue(self.service.requested("/desktop/latest.json"))
        self.assertIsNone(p.poll())

    def test_valid_update_installs_before_the_dashboard_opens(self):
        os.makedirs(self.home.config_dir)  # as left by earlier runs
        self.service.offer(installer(self.record))
        p = self.start()
        self.assertEqual(p.wait(LATE_DASHBOARD), 0)
        wait_for(lambda: self.installed_args() is not None, what="the installer's record")
        self.assertEqual(self.installed_args(), ["--quiet"])
        self.assertTrue(os.path.exists(self.marker))
        self.assertEqual(self.loads_so_far(), [])

        # The next start, hidden or not, shows the dashboard and removes the marker.
        self.service.manifest = None
        p = self.start("--hidden")
        self.dash.wait_report(is_load, timeout=START_TIMEOUT)
        self.assertFalse(os.path.exists(self.marker))
        wid = wait_for(lambda: find_windows(p.pid), what="main window")[0]
        self.assertNotIn("_NET_WM_STATE_HIDDEN", window_state(wid))

    def test_packages_that_fail_their_signature_are_not_installed(self):
        for name, options in (("tampered", {"tamper": True}), ("other version", {"signed_version": "0.4.0"})):
            with self.subTest(name):
                path = self.service.offer(installer(self.record), **options)
                p = self.start()
                self.dash.wait_report(is_load, timeout=START_TIMEOUT)
                self.assertTrue(self.service.requested(path))
                self.assertIsNone(p.poll())
                self.assertIsNone(self.installed_args())
                self.assertFalse(os.path.exists(self.marker))
                p.terminate()
                p.wait(10)

    def test_redirected_package_installs_before_the_dashboard_opens(self):
        path = self.service.offer(installer(self.record), redirect_scheme="https")
        p = self.start()
        self.assertEqual(p.wait(LATE_DASHBOARD), 0)
        self.assertTrue(self.service.requested(path + ".redirect"))
        self.assertIn(path, self.service.finished)
        wait_for(lambda: self.installed_args() is not None, what="the installer's record")
        self.assertEqual(self.installed_args(), ["--quiet"])
        self.assertEqual(self.loads_so_far(), [])

    def test_package_redirected_to_http_is_not_fetched(self):
        path = self.service.offer(installer(self.record), redirect_scheme="http")
        p = self.start()
        self.dash.wait_report(is_load, timeout=LATE_DASHBOARD)
        self.assertTrue(self.service.requested(path + ".redirect"))
        self.assertEqual(self.service.requested(path), [])
        self.assertIsNone(p.poll())
        self.assertIsNone(self.installed_args())
        self.assertFalse(os.path.exists(self.marker))

    def test_check_slower_than_the_limit_opens_the_dashboard(self):
        # The manifest is answered only once the dashboard has opened (or after LATE_DASHBOARD).
        self.service.manifest_gate = threading.Event()
        path = self.service.offer(installer(self.record))
        p = self.start()
        self.dash.wait_report(is_load, timeout=LATE_DASHBOARD)
        self.assertEqual(self.service.answered, [])  # opened while the check was unanswered
        self.service.manifest_gate.set()
        # The late answer has no effect: nothing is downloaded once it has come.
        wait_for(lambda: self.service.answered, what="the late answer", timeout=30)
        self.assertFalse(self.dash.call("norvelDesktop.updateReady()", timeout=60)["result"])
        self.assertEqual(self.service.requested(path), [])
        self.assertIsNone(p.poll())
        self.assertIsNone(self.installed_args())

    def test_stalled_download_becomes_pending_and_restart_installs_it(self):
        path = self.service.offer(installer(self.record))
        loaded = threading.Event()
        self.service.stall = (path, loaded)
        p = self.start()
        self.dash.wait_report(is_load, timeout=STARTUP_LIMIT + STALL_LIMIT)
        loaded.set()
        # The dashboard opened while the package was stalled, at least 30 s after it began.
        begun = self.service.requested(path)[0]
        self.assertGreaterEqual(time.monotonic() - begun, 30.0)
        self.assertNotIn(path, self.service.finished)
        self.dash.wait_report(lambda r: r["kind"] == "update-ready", timeout=30)
        # Restarting installs it, after saving the last path and the window state.
        self.assertTrue(self.dash.call("norvelDesktop.updateReady()", timeout=60)["result"])
        self.assertIsNone(self.installed_args())
        self.dash.run_js("norvelDesktop.restartToUpdate()")
        self.assertEqual(p.wait(30), 0)
        wait_for(lambda: self.installed_args() is not None, what="the installer's record")
        self.assertEqual(self.installed_args(), ["--quiet"])
        with open(os.path.join(self.home.config_dir, "last-path.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "/")
        self.assertTrue(os.path.exists(os.path.join(self.home.config_dir, ".window-state.json")))
        self.assertTrue(os.path.exists(self.marker))

    def test_hidden_start_downloads_at_once_and_installs_at_exit(self):
        path = self.service.offer(installer(self.record))
        p = self.start("--hidden")
        self.dash.wait_report(is_load, timeout=START_TIMEOUT)
        wait_for(lambda: path in self.service.finished, what="the package download", timeout=30)
        wait_for(lambda: self.dash.call("norvelDesktop.updateReady()", timeout=60)["result"], what="update ready")
        self.assertIsNone(self.installed_args())
        self.dash.run_js("norvelDesktop.closeWindow()")
        self.assertEqual(p.wait(30), 0)
        wait_for(lambda: self.installed_args() is not None, what="the installer's record")
        self.assertEqual(self.installed_args(), ["--quiet"])
        self.assertFalse(os.path.exists(self.marker))  # no marker at exit


if __name__ == "__main__":
    unittest.main()
