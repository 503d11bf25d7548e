"""The real Norvel binary against a dashboard that behaves like a real one: it keeps its login in
cookies, sends the security headers that common web server middleware sends by default, redirects,
and links files of every kind."""

import json
import os
import stat
import time
import unittest

from harness import START_TIMEOUT, NorvelTest, dashboard_page, wait_for

# A page that reports, without eval (a strict page policy forbids it), whether it has the bridge,
# what appVersion() answers and whether it is cross-origin isolated; then it goes on to `next`.
CHAIN_PAGE = """<!doctype html><meta charset=utf-8><title>{name}</title>
<script nonce="n0nce">
addEventListener('load', async () => {{
  const nd = window.norvelDesktop;
  let version = null;
  try {{ version = nd ? await nd.appVersion() : null; }} catch (e) {{ version = 'error: ' + e.message; }}
  await fetch('/report', {{method: 'POST', body: JSON.stringify({{kind: 'chain', path: location.pathname,
      data: {{bridge: !!nd, version, isolated: self.crossOriginIsolated}}}})}});
  const next = {next};
  if (next) location.href = next;
}});
</script><body style='background:#123'>{name}</body>"""

STRICT_POLICY = ("default-src 'none'; script-src 'nonce-n0nce'; connect-src 'self'; base-uri 'none'; "
                 "object-src 'none'; frame-ancestors 'none'; form-action 'none'")

# The headers common web server middleware sends by default, alone and together.
HEADER_TABLE = [
    ("coop", {"Cross-Origin-Opener-Policy": "same-origin"}),
    ("coop-allow-popups", {"Cross-Origin-Opener-Policy": "same-origin-allow-popups"}),
    ("isolated", {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}),
    ("strict-policy", {"Content-Security-Policy": STRICT_POLICY}),
    ("no-referrer", {"Referrer-Policy": "no-referrer"}),
    ("all", {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp",
             "Cross-Origin-Resource-Policy": "same-origin", "Content-Security-Policy": STRICT_POLICY,
             "Referrer-Policy": "no-referrer", "X-Frame-Options": "DENY", "X-Content-Type-Options": "nosniff"}),
]


def is_load(path):
    return lambda r: r["kind"] == "load" and r["path"] == path


class RealDashboard(NorvelTest):
    def start_on(self, path="/"):
        p = self.start()
        self.dash.wait_report(lambda r: is_load(path)(r) and r["data"]["bridge"], timeout=START_TIMEOUT)
        return p


class Login(RealDashboard):
    def test_the_login_survives_a_restart_in_files_of_the_user_alone(self):
        self.dash.extra_pages["/login"] = (200, dashboard_page("/login"), {"Set-Cookie": [
            "session=s3cr3t; Max-Age=31536000; Path=/; HttpOnly",
            "v2.locale=en; Max-Age=31536000; Path=/",
            "tab=orders; Path=/",  # no expiry: it ends with the run
        ]})
        p = self.start_on("/")
        self.dash.run_js("location.href = '/login'; 1", path="/")
        self.dash.wait_report(lambda r: is_load("/login")(r) and r["data"]["bridge"])
        self.dash.run_js("norvelDesktop.closeWindow(); 1", path="/login")
        self.assertEqual(p.wait(30), 0)

        seen = len(self.dash.requests)
        self.start_on("/")
        path, headers = self.dash.requests[seen]
        self.assertEqual(path, "/")
        cookies = sorted(c.strip() for c in headers.get("Cookie", "").split(";") if c.strip())
        self.assertEqual(cookies, ["session=s3cr3t", "v2.locale=en"])

        folder = os.path.join(self.home.env["XDG_DATA_HOME"], "app.norvel.desktop", "webkit")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        stores = [f for f in os.listdir(folder) if f.startswith("cookies.sqlite")]
        self.assertIn("cookies.sqlite", stores)
        for name in stores:
            with self.subTest(file=name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600)


class SecurityHeaders(RealDashboard):
    def test_every_page_keeps_the_bridge_whatever_headers_it_and_the_pages_before_sent(self):
        # Each page of the table, then a plain page after it, in one window and one run: a page
        # sent with Cross-Origin-Opener-Policy moves the window to another web process.
        steps = []
        for name, headers in HEADER_TABLE:
            steps += [(f"/h/{name}", headers), (f"/h/after-{name}", {})]
        for i, (path, headers) in enumerate(steps):
            following = json.dumps(steps[i + 1][0] if i + 1 < len(steps) else None)
            self.dash.extra_pages[path] = (200, CHAIN_PAGE.format(name=path, next=following), headers)
        self.start_on("/")
        self.dash.run_js(f"location.href = {json.dumps(steps[0][0])}; 1", path="/")
        for path, headers in steps:
            with self.subTest(page=path):
                r = self.dash.wait_report(lambda r: r["kind"] == "chain" and r["path"] == path, timeout=60)
                isolated = headers.get("Cross-Origin-Embedder-Policy") == "require-corp"
                self.assertEqual(r["data"], {"bridge": True, "version": "0.2.0", "isolated": isolated})

    def test_a_popup_on_an_isolated_dashboard_page_has_no_bridge(self):
        coop = {"Cross-Origin-Opener-Policy": "same-origin"}
        self.dash.extra_pages["/isolated"] = (200, dashboard_page("/isolated"), coop)
        self.dash.extra_pages["/isolated-popup"] = (200, dashboard_page("/isolated-popup"), coop)
        self.start_on("/")
        self.dash.run_js("location.href = '/isolated'; 1", path="/")
        self.dash.wait_report(lambda r: is_load("/isolated")(r) and r["data"]["bridge"], timeout=60)
        self.dash.run_js("window.open('/isolated-popup', '_blank', 'width=400,height=300'); 1", path="/isolated")
        popup = self.dash.wait_report(is_load("/isolated-popup"), timeout=60)
        self.assertFalse(popup["data"]["bridge"])
        self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/isolated")["result"], "0.2.0")


class Addresses(RealDashboard):
    def test_a_refused_address_leaves_the_dashboard_page_running(self):
        local_file = os.path.join(self.home.root, "local.html")
        with open(local_file, "w") as f:
            f.write("<!doctype html><title>local</title>")
        cases = [
            ("a redirect to data:", "data:text/html,<h1>elsewhere</h1>"),
            ("a redirect to about:srcdoc", "about:srcdoc"),
            ("a redirect to file:", "file://" + local_file),
            ("about:blank with a query", None),
            ("about:blank with a fragment", None),
        ]
        self.start_on("/")
        for i, (name, target) in enumerate(cases):
            with self.subTest(case=name):
                if target is None:
                    address = "about:blank?x" if "query" in name else "about:blank#x"
                else:
                    address = f"/go-{i}"
                    self.dash.extra_pages[address] = (302, b"", {"Location": target})
                seen = len(self.dash.requests)
                self.dash.run_js(f"location.href = {json.dumps(address)}; 1", path="/")
                if target is not None:
                    wait_for(lambda: any(p == address for p, _ in self.dash.requests[seen:]),
                             what=f"the request for {address}")
                # The page before comes back: out of the back-forward cache, or loaded again.
                self.dash.wait_report(lambda r: r["path"] == "/" and r["kind"] in ("load", "restored"), timeout=60)
                # The dashboard page is shown and its script runs; no offline page probes the
                # refused address again.
                self.assertEqual(self.dash.call("location.href", path="/", timeout=60)["result"], self.dash.url)
                self.assertEqual(self.dash.call("norvelDesktop.appVersion()", path="/")["result"], "0.2.0")
                self.assertLessEqual(sum(p == address for p, _ in self.dash.requests[seen:]), 1)


class CommandNames(RealDashboard):
    def test_only_the_exact_names_are_commands(self):
        self.start_on("/")
        call = ("window.__norvelShell.invoke({name}).then((v) => 'answered ' + JSON.stringify(v), "
                "(e) => 'rejected')")
        for name, expected in [("app_version", 'answered "0.2.0"'), ("app_version\u0000", "rejected"),
                               ("app_version\u0000x", "rejected"), ("\u0000app_version", "rejected"),
                               ("app_version ", "rejected")]:
            with self.subTest(name=name):
                js = call.format(name=json.dumps(name))
                self.assertEqual(self.dash.call(js, path="/")["result"], expected)


if __name__ == "__main__":
    unittest.main()
