"""Whole update runs of the real autoupdate.exe behind a proxy: the Wine
prefix's user proxy settings (as the Internet Options dialog keeps them)
are set for each case and put back afterwards, and the test proxy
(tools/test_proxy.py) runs on loopback and logs what passed through it.

Environment as for test_update_run.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

from test_update_run import IDOK, MSG_TIMEOUT, RUN_TIMEOUT, SOURCE_DIR, UpdateRunCase

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from proxy_settings import ProxySettings  # noqa: E402
from test_proxy import TestProxy  # noqa: E402
from updater_session import WINE64, UpdaterRun, support_log_lines  # noqa: E402

# A run that cannot reach the service says so this soon (the box waits
# themselves are longer bounds).
TIMEOUT_BOX_SOON_S = 20


def unused_port():
    """A loopback port that nothing listens on (taken and given back)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProxyRunTest(UpdateRunCase):
    def setUp(self):
        super().setUp()
        self.proxies = []
        self.settings = ProxySettings(WINE64, self.s.env).save()
        self.addCleanup(self.settings.restore)

    def tearDown(self):
        super().tearDown()
        for proxy in self.proxies:
            proxy.stop()

    # -- helpers -----------------------------------------------------------
    def proxy(self, **options):
        proxy = TestProxy(**options)
        proxy.start()
        self.proxies.append(proxy)
        return proxy

    def use(self, **settings):
        """Sets the user's proxy settings and checks that the updater's own
        code reads them back as written."""
        self.settings.set(**settings)
        code, out = self.s.wine(os.path.join(self.s.tools_dir, "updaterprobe.exe"), "proxy",
                                "https://localhost:%d/" % self.s.port)
        self.assertEqual(code, 0, out)
        self.assertIn('"proxy":"%s"' % settings.get("proxy", ""), out)
        self.assertIn('"script_url":"%s"' % settings.get("script", ""), out)

    def tunnels(self, proxy):
        return [r["target"] for r in proxy.records() if r["method"] == "CONNECT"]

    def first_installation(self, host=None, port=None):
        """Offers a first installation whose package is at host:port (the
        service's own by default); returns the expected request paths."""
        items = [("Kestrova.exe", self.client_bytes), ("res/a.dat", b"through")]
        url = self.publish_zip("core", items)
        path = url.split("/", 3)[3]
        url = "https://%s:%d/%s" % (host or "localhost", port or self.s.port, path)
        self.offer([url], last_version="2.0.3.15")
        return ["/client_api/v1/ts", "/client_api/v1/update", "/" + path]

    def assert_installed(self, run, expected_requests):
        self.finish(run)
        with open(self.s.data("res", "a.dat"), "rb") as f:
            self.assertEqual(f.read(), b"through")
        self.assert_client_started()
        self.assertEqual([r["path"] for r in self.s.requests()], expected_requests)

    def assert_timeout_box_soon(self, run):
        started = time.time()
        box = self.box()
        self.assertEqual(box["text"], MSG_TIMEOUT)
        # Well inside the 10 s request limits and the proxy's own waits.
        self.assertLess(time.time() - started, TIMEOUT_BOX_SOON_S)
        self.press(IDOK)
        self.finish(run)
        self.assertEqual(self.s.requests(), [], "a request reached the service")

    # -- cases -------------------------------------------------------------
    def test_fixed_proxy_carries_every_request(self):
        # The package's port is one that only the proxy can reach: a download
        # that arrives went through it.
        hidden = unused_port()
        proxy = self.proxy(tunnel_map={"localhost:%d" % hidden: ("127.0.0.1", self.s.port)})
        self.use(proxy="127.0.0.1:%d" % proxy.port, bypass="*.example.test")
        expected = self.first_installation(port=hidden)
        run = self.start()
        self.assert_installed(run, expected)
        self.assertEqual(sorted(set(self.tunnels(proxy))),
                         sorted({"localhost:%d" % self.s.port, "localhost:%d" % hidden}))
        self.assertTrue(all(r["status"] == 200 for r in proxy.records()), proxy.records())

    def test_bypass_list_sends_the_service_direct(self):
        for bypass in ("localhost", "<local>", "*host;*.example.test"):
            with self.subTest(bypass=bypass):
                self.s.reset_data()
                self.s.clear_requests()
                self.s.clear_launch()
                proxy = self.proxy()
                self.use(proxy="127.0.0.1:%d" % proxy.port, bypass=bypass)
                # The offer is in place before the run asks for it.
                expected = self.first_installation()
                run = self.start()
                self.assert_installed(run, expected)
                self.assertEqual(proxy.records(), [])

    def test_configuration_script_chooses_per_host(self):
        # The service is reached as localhost, the package as 127.0.0.1 (both
        # names are in the service's certificate).
        cases = [("localhost", "localhost:%d" % self.s.port),     # the service through the proxy
                 ("127.0.0.1", "127.0.0.1:%d" % self.s.port)]     # the package through the proxy
        for proxied_host, tunnel in cases:
            with self.subTest(proxied=proxied_host):
                self.s.reset_data()
                self.s.clear_requests()
                self.s.clear_launch()
                proxy = self.proxy()
                proxy.pac = ('function FindProxyForURL(url, host) {\n'
                             '  if (host == "%s") return "PROXY 127.0.0.1:%d; DIRECT";\n'
                             '  return "DIRECT";\n}\n' % (proxied_host, proxy.port))
                self.use(script="http://127.0.0.1:%d/proxy.pac" % proxy.port)
                expected = self.first_installation(host="127.0.0.1")
                run = self.start()
                self.assert_installed(run, expected)
                self.assertEqual(sorted(set(self.tunnels(proxy))), [tunnel])

    def test_proxy_with_its_own_certificate_is_refused(self):
        # TLS stays end to end: a proxy that answers the tunnel with another
        # server (a certificate for another name, or one nobody signed) fails
        # verification like any wrong certificate.
        for offset in (1, 2):
            with self.subTest(listener=offset):
                self.s.reset_data()
                self.s.install_client()
                self.s.clear_requests()
                self.s.clear_launch()
                proxy = self.proxy(tunnel_map={"localhost:%d" % self.s.port:
                                               ("127.0.0.1", self.s.port + offset)})
                self.use(proxy="127.0.0.1:%d" % proxy.port)
                run = self.start()
                self.assert_timeout_box_soon(run)
                self.assert_client_started()
                self.assertIn("localhost:%d" % self.s.port, self.tunnels(proxy))

    def test_proxy_down_ends_in_timeout(self):
        self.s.install_client()
        port = unused_port()
        self.use(proxy="127.0.0.1:%d" % port)
        run = self.start()
        self.assert_timeout_box_soon(run)
        self.assert_client_started()
        # The support log says which way the query went and how it failed.
        lines = [line for line in support_log_lines(self.s.support_log()) if line.event == "request"]
        query = [line.fields for line in lines if line.fields.get("path") == "/client_api/v1/update"]
        self.assertEqual(len(query), 1, lines)
        self.assertEqual({k: query[0].get(k) for k in ("method", "status", "proxy", "found")},
                         {"method": "POST", "status": "0", "proxy": "127.0.0.1:%d" % port, "found": "settings"})
        self.assertNotIn(query[0].get("error"), (None, "", "none"))

    def test_query_timed_out_through_a_proxy_is_sent_once(self):
        # The script offers two proxies. The query goes through the first
        # and the service keeps it past its time limit: it was sent, so it
        # is sent neither again nor through the second. (Wine's WinHTTP
        # hands over only the first proxy of a script's answer, so under
        # Wine the second is never a route; Windows gives both.)
        self.s.install_client()
        first, second = self.proxy(), self.proxy()
        first.pac = ('function FindProxyForURL(url, host) {\n'
                     '  return "PROXY 127.0.0.1:%d; PROXY 127.0.0.1:%d";\n}\n' % (first.port, second.port))
        self.use(script="http://127.0.0.1:%d/proxy.pac" % first.port)
        self.s.scenario({"update": {"delay": 15, "ask_type": "0"}})
        run = self.start()
        self.assertEqual(self.box()["text"], MSG_TIMEOUT)
        self.press(IDOK)
        self.finish(run)
        self.assert_client_started()
        self.assertEqual([r["path"] for r in self.s.requests()],
                         ["/client_api/v1/ts", "/client_api/v1/update"])
        self.assertIn("localhost:%d" % self.s.port, self.tunnels(first))
        self.assertEqual(self.tunnels(second), [])

    def start_traced(self, channels):
        """Starts autoupdate.exe with Wine's trace of `channels`; returns the
        run and the path its trace (the process's stderr) goes to."""
        trace = os.path.join(self.s.env_dir, "trace-%s.log" % self.id().rsplit(".", 1)[-1])
        env = dict(self.s.env, WINEDEBUG=channels)
        with open(trace, "wb") as err:
            proc = subprocess.Popen([WINE64, os.path.join(self.s.app_dir, "autoupdate.exe")],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
        run = UpdaterRun(proc)
        self.runs.append(run)
        return run, trace

    def run_refused_sign_in(self, auth):
        """A run behind a proxy that asks for sign-in with `auth` and takes
        none: it ends in Timeout and starts the client. Returns the proxy's
        records (at least one) and the run's security trace."""
        self.s.install_client()
        proxy = self.proxy(auth=auth)
        self.use(proxy="127.0.0.1:%d" % proxy.port)
        run, trace = self.start_traced("+secur32")
        self.assert_timeout_box_soon(run)
        self.assert_client_started()
        records = proxy.records()
        self.assertTrue(records, "the proxy was not asked")
        return records, trace

    def test_proxy_sign_in_refused_ends_in_timeout(self):
        records, trace = self.run_refused_sign_in(["NTLM", "Negotiate", 'Basic realm="corp"'])
        self.assertEqual(records[0]["status"], 407, records)
        offered = [r["auth"] for r in records]
        self.assertNotIn("Basic", offered, "a password was offered in clear text")
        self.assertTrue(set(offered) <= {"", "NTLM", "Negotiate"}, offered)
        if {"NTLM", "Negotiate"} & set(offered):
            return  # the user's own sign-in reached the proxy
        # Wine's NTLM (and Negotiate, which falls back to it) makes its
        # tokens with Samba's ntlm_auth and the user's cached credentials
        # (winbind); without them no token exists and the request goes out
        # without one. With ntlm_auth at hand a token must have been offered.
        self.assertIsNone(shutil.which("ntlm_auth"),
                          "ntlm_auth is installed, yet no NTLM or Negotiate sign-in was offered: %r"
                          % offered)
        # What the updater decides can still be seen: challenged, it asked
        # Windows (secur32, through libcurl's SSPI) for outbound NTLM or
        # Negotiate credentials without handing any over (no auth data: the
        # signed-in user's own), never for a password of its own. Merely
        # looking the packages up proves nothing: libcurl does that at start.
        self.assertTrue(self.asked_for_user_sign_in(trace), "the updater did not ask Windows for "
                        "the user's NTLM or Negotiate sign-in when challenged; see " + trace)

    @staticmethod
    def asked_for_user_sign_in(trace):
        """Does the secur32 trace show AcquireCredentialsHandle for NTLM or
        Negotiate, outbound, with no authentication data of its own?"""
        with open(trace, encoding="latin-1") as f:
            text = f.read()
        # principal, package, use, logon id, auth data, ...
        calls = re.findall(r"trace:secur32:AcquireCredentialsHandle[AW] \S+ L?\"(NTLM|Negotiate)\" "
                           r"(\d+) (\S+) (\S+)", text)
        return any(int(use) & 2 and int(auth, 16) == 0 for _, use, _, auth in calls)

    def test_proxy_asking_only_for_a_password_gets_none(self):
        # Basic would carry a password in clear text, and the updater has
        # none to give: it answers only NTLM and Negotiate.
        records, trace = self.run_refused_sign_in(['Basic realm="corp"'])
        self.assertEqual({r["auth"] for r in records}, {""}, records)
        self.assertTrue(all(r["status"] == 407 for r in records), records)


if __name__ == "__main__":
    unittest.main()
