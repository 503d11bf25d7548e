"""Downloads of the real binary: they land in Documents/Norvel under names of their own, PDF files
go to the default application, other files to the file manager, from the main window and from
popups alike."""

import os
import pathlib
import signal
import stat
import subprocess
import threading
import unittest

from harness import NorvelTest, process_tree, wait_for

FAKE_FILE_MANAGER = os.environ.get("NORVEL_FAKE_FILE_MANAGER", "")

PDF = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"
ZIP = b"PK\x05\x06" + b"\x00" * 18  # an empty archive

# Clicks a download link for `href` in the page; the server's answer names the file.
CLICK = ("(() => {{ const a = document.createElement('a'); a.href = '{href}'; a.download = ''; "
         "document.body.append(a); a.click(); a.remove(); return 1; }})()")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def lines(path):
    data = read(path)
    return data.decode().splitlines() if data else []


def kill_tree(pid):
    """Ends the process and its descendants at once, as a power loss would: all stopped first,
    then all killed."""
    tree = process_tree(pid)
    for sig in (signal.SIGSTOP, signal.SIGKILL):
        for p in tree:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass


class Downloads(NorvelTest):
    def setUp(self):
        super().setUp()
        if not FAKE_FILE_MANAGER:
            self.skipTest("needs NORVEL_FAKE_FILE_MANAGER")
        root = self.home.root
        env = self.home.env
        # The documents folder as the desktop names it, not the default one.
        self.folder = os.path.join(root, "My Documents", "Norvel")
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/My Documents"\n')

        # A default application for PDF files that records what it is given.
        self.opened = os.path.join(root, "opened.txt")
        script = os.path.join(root, "record-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        os.chmod(script, stat.S_IRWXU)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "pdf-recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=PDF recorder\nExec={script} %f\n"
                    "MimeType=application/pdf;\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\napplication/pdf=pdf-recorder.desktop\n")

        # A file manager on the test's session bus that records what it is asked to show.
        self.shown = os.path.join(root, "shown.txt")
        self.file_manager = subprocess.Popen([FAKE_FILE_MANAGER, self.shown], env=env,
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.stop_file_manager)
        self.assertEqual(self.file_manager.stdout.readline().strip(), b"ready")

        self.dash.extra_pages["/files/report.pdf"] = (200, PDF, {})
        self.dash.extra_pages["/files/bundle.zip"] = (200, ZIP, {})

    def stop_file_manager(self):
        self.file_manager.stdin.close()
        try:
            self.file_manager.wait(5)
        except subprocess.TimeoutExpired:
            self.file_manager.kill()
            self.file_manager.wait()
        self.file_manager.stdout.close()

    def start_dashboard(self):
        self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/" and r["data"]["bridge"], timeout=30)

    def download(self, href, path="/"):
        self.assertEqual(self.dash.call(CLICK.format(href=href), path=path)["result"], 1)

    def saved(self, name, content):
        target = os.path.join(self.folder, name)
        wait_for(lambda: read(target) == content, what=f"{name} in Documents/Norvel")
        return target

    def test_pdf_files_open_with_their_application_and_are_numbered(self):
        self.start_dashboard()
        self.download("/files/report.pdf")
        first = self.saved("report.pdf", PDF)
        wait_for(lambda: first in lines(self.opened), what="the default application to get report.pdf")
        self.download("/files/report.pdf")
        second = self.saved("report (2).pdf", PDF)
        wait_for(lambda: second in lines(self.opened), what="the default application to get report (2).pdf")
        self.assertEqual(sorted(os.listdir(self.folder)), ["report (2).pdf", "report.pdf"])
        self.assertEqual(lines(self.shown), [])

    def test_other_files_are_shown_in_the_file_manager(self):
        self.start_dashboard()
        self.download("/files/bundle.zip")
        target = self.saved("bundle.zip", ZIP)
        wait_for(lambda: f"ShowItems {pathlib.Path(target).as_uri()}" in lines(self.shown),
                 what="the file manager to show bundle.zip")
        self.assertEqual(lines(self.opened), [])

    def test_a_link_to_a_file_the_engine_cannot_show_downloads(self):
        self.dash.extra_pages["/files/archive.zip"] = (200, ZIP, {"Content-Type": "application/zip"})
        self.dash.extra_pages["/files/export"] = (200, b"\x00\x01raw", {"Content-Type": "application/octet-stream"})
        self.start_dashboard()
        for name, content in [("archive.zip", ZIP), ("export", b"\x00\x01raw")]:
            with self.subTest(file=name):
                self.follow(f"/files/{name}")
                target = self.saved(name, content)
                wait_for(lambda: f"ShowItems {pathlib.Path(target).as_uri()}" in lines(self.shown),
                         what=f"the file manager to show {name}")
                self.assert_dashboard_stays()

    def test_an_inline_pdf_is_saved_and_opened_and_the_dashboard_stays(self):
        self.dash.extra_pages["/files/statement.pdf"] = (
            200, PDF, {"Content-Type": "application/pdf", "Content-Disposition": "inline"})
        self.start_dashboard()
        self.follow("/files/statement.pdf")
        target = self.saved("statement.pdf", PDF)
        wait_for(lambda: target in lines(self.opened), what="the default application to get statement.pdf")
        self.assert_dashboard_stays()

    def follow(self, href):
        """Clicks a plain link, as a user would: no download attribute. WebKit stops the page's
        requests in flight when a navigation turns into a download (the report of this very
        command among them), so nothing waits for its answer."""
        self.dash.run_js(f"(() => {{ const a = document.createElement('a'); a.href = '{href}'; "
                         "document.body.append(a); a.click(); a.remove(); return 1; })()", path="/")

    def assert_dashboard_stays(self):
        self.assertEqual(self.dash.call("location.pathname", path="/")["result"], "/")
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")

    def test_a_download_from_a_popup_lands_in_the_same_folder(self):
        self.start_dashboard()
        self.dash.run_js("window.open('/popup-page', '_blank', 'width=500,height=400'); 1", path="/")
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/popup-page")
        self.download("/files/report.pdf", path="/popup-page")
        target = self.saved("report.pdf", PDF)
        wait_for(lambda: target in lines(self.opened), what="the default application to get the popup's download")

    def test_a_download_killed_midway_leaves_only_partial_names(self):
        # A PDF that sends its first part, then waits while the test kills the application.
        first_part, size = PDF + b"%" * (64 * 1024), 1024 * 1024
        stalling = threading.Event()
        self.addCleanup(stalling.set)
        base = self.dash.server.RequestHandlerClass

        class Handler(base):
            def do_GET(self):
                if not self.path.startswith("/files/report3.pdf"):
                    return super().do_GET()
                self.send_response(200)
                self.send_header("Content-Type", "application/pdf")
                self.send_header("Content-Disposition", 'attachment; filename="report3.pdf"')
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(first_part)
                self.wfile.flush()
                if stalling.is_set():  # after the restart: the whole file
                    self.wfile.write(b"%" * (size - len(first_part)))
                    return
                stalling.wait(300)

        self.dash.server.RequestHandlerClass = Handler
        p = self.start()
        self.dash.wait_report(lambda r: r["kind"] == "load" and r["path"] == "/" and r["data"]["bridge"], timeout=90)
        self.download("/files/report3.pdf")
        wait_for(lambda: any(os.path.getsize(os.path.join(self.folder, n)) >= len(first_part)
                             for n in (os.listdir(self.folder) if os.path.isdir(self.folder) else [])),
                 what="the first part of report3.pdf on disk")
        kill_tree(p.pid)
        p.wait(30)

        def final_names():
            # Partial names end in ".part" (WebKit writes beside one, in ".part.wkdownload", and
            # replaces it through a hidden file of GLib's, ".goutputstream-" and six characters);
            # the second download's is "report3 (2).pdf.part", as the first one's is still there.
            return [n for n in os.listdir(self.folder)
                    if not n.endswith((".part", ".part.wkdownload")) and not n.startswith(".goutputstream-")]

        self.assertTrue(os.listdir(self.folder))
        self.assertEqual(final_names(), [])

        # The next start finds nothing under a final name; the same file downloaded again arrives
        # whole under one.
        stalling.set()
        self.start_dashboard()
        self.assertEqual(final_names(), [])
        self.download("/files/report3.pdf")
        wait_for(lambda: final_names(), what="report3.pdf downloaded again")
        [name] = final_names()
        wait_for(lambda: read(os.path.join(self.folder, name)) is not None and
                 len(read(os.path.join(self.folder, name))) == size, what=f"{name} whole")


if __name__ == "__main__":
    unittest.main()
