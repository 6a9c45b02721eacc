"""Tests of the service's soak mode (tools/soak_faults.py): the seeded choice
of faults, and what each fault class does on the wire, seen by a client."""

import http.client
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
import soak_faults  # noqa: E402
import update_service as svc  # noqa: E402
from cert_fixture import TestCertificates  # noqa: E402

PACKAGE = bytes(range(256)) * 300  # 76800 bytes


class FaultChoiceTest(unittest.TestCase):
    def test_choice_depends_only_on_seed_and_request(self):
        weights = dict(soak_faults.DEFAULT_WEIGHTS)
        first = [soak_faults.pick_fault(7, "GET /update/a.zip|%d" % n, weights)[0] for n in range(50)]
        again = [soak_faults.pick_fault(7, "GET /update/a.zip|%d" % n, weights)[0] for n in range(50)]
        other = [soak_faults.pick_fault(8, "GET /update/a.zip|%d" % n, weights)[0] for n in range(50)]
        self.assertEqual(first, again)
        self.assertNotEqual(first, other)
        self.assertTrue(set(first) <= set(soak_faults.FAULTS))

    def test_a_class_without_weight_is_never_chosen(self):
        weights = {f: 1 for f in soak_faults.FAULTS}
        weights["stall"] = 0
        picks = {soak_faults.pick_fault(3, "k%d" % n, weights)[0] for n in range(500)}
        self.assertNotIn("stall", picks)


class SoakServiceTest(TestCertificates, unittest.TestCase):
    """The service in soak mode on a free port; one fault class forced per case."""

    CERTS_PREFIX = "soak-certs-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="soak-svc-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        config = svc.ServiceConfig(self.state, os.path.join(self.dir, "files"), "k", "s")
        self.server = svc.UpdateServer(0, os.path.join(self.certs, "server.pem"),
                                       os.path.join(self.certs, "server.key"), config)
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1})
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        with open(os.path.join(self.dir, "files", "p_0.zip"), "wb") as f:
            f.write(PACKAGE)

    def force(self, fault, seed=1):
        weights = {f: 0 for f in soak_faults.FAULTS}
        weights[fault] = 1
        svc.write_scenario(self.state, {"soak": {"seed": seed, "run": "%s-%f" % (fault, time.time()),
                                                 "weights": weights}})

    def get(self, path, timeout=10, headers=None):
        """(status, headers, body or the exception that ended the read)."""
        conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.tls, timeout=timeout)
        try:
            conn.request("GET", path, headers=headers or {})
            resp = conn.getresponse()
            headers = dict(resp.getheaders())
            try:
                return resp.status, headers, resp.read()
            except (http.client.IncompleteRead, OSError) as e:
                return resp.status, headers, e
        except (OSError, http.client.HTTPException) as e:
            return None, {}, e
        finally:
            conn.close()

    def records(self):
        deadline = time.time() + 10
        while True:
            log = soak_faults.read_log(self.state)
            starts = [r for r in log if r["phase"] == "start"]
            ends = {r["id"]: r for r in log if r["phase"] == "end"}
            if all(r["id"] in ends for r in starts) or time.time() > deadline:
                return [(r, ends.get(r["id"])) for r in starts]
            time.sleep(0.05)

    def test_each_fault_class_on_a_package(self):
        port = self.server.port
        cases = {
            # fault: check(status, headers, body)
            "normal": lambda st, h, b: st == 200 and b == PACKAGE,
            "delay": lambda st, h, b: st == 200 and b == PACKAGE,
            "drip": lambda st, h, b: st == 200 and b == PACKAGE,
            "cut": lambda st, h, b: st == 200 and isinstance(b, Exception),
            "reset": lambda st, h, b: st is None,
            "status5xx": lambda st, h, b: st in (500, 502, 503, 504),
            "redirect": lambda st, h, b: st in (301, 302, 303, 307, 308) and h["Location"].startswith("/soak/r/"),
            "redirect_cut": lambda st, h, b: st in (301, 302, 303, 307, 308),
            "redirect_loop": lambda st, h, b: st == 302 and h["Location"].startswith("/soak/loop/a"),
            "oversize_longer": lambda st, h, b: st == 200 and b == PACKAGE,
            "oversize_short": lambda st, h, b: st == 200 and int(h["Content-Length"]) < len(PACKAGE)
                                                and b == PACKAGE[:len(b)],
            "garbage": lambda st, h, b: st == 200 and isinstance(b, bytes) and b != PACKAGE,
            "wrong_cert": lambda st, h, b: st == 302 and h["Location"] in (
                "https://localhost:%d/update/p_0.zip" % (port + 1),
                "https://localhost:%d/update/p_0.zip" % (port + 2)),
        }
        for fault, ok in cases.items():
            with self.subTest(fault=fault):
                soak_faults.clear_log(self.state)
                self.force(fault)
                status, headers, body = self.get("/update/p_0.zip")
                self.assertTrue(ok(status, headers, body), (status, headers, body if not isinstance(body, bytes) else len(body)))
                recs = self.records()
                decision = [r for r, _ in recs if r.get("n") == 0]
                self.assertEqual([r["fault"] for r in decision], [fault])
                self.assertEqual(decision[0]["file"], "p_0.zip")
                end = [e for r, e in recs if r.get("n") == 0][0]
                self.assertEqual(end["whole"], fault in ("normal", "delay", "drip", "oversize_longer"))
                if fault in ("redirect", "redirect_cut"):
                    # The target gives the same file, whole or cut, and logs it.
                    status, headers, body = self.get(headers["Location"])
                    self.assertEqual(status, 200)
                    if fault == "redirect":
                        self.assertEqual(body, PACKAGE)
                    else:
                        self.assertIsInstance(body, Exception)
                    target = [(r, e) for r, e in self.records() if r["fault"].startswith("redirect_target")]
                    self.assertEqual(len(target), 1)
                    self.assertEqual(target[0][0]["file"], "p_0.zip")
                    self.assertEqual(target[0][1]["whole"], fault == "redirect")
                if fault == "redirect_loop":
                    status, headers, _ = self.get(headers["Location"])
                    self.assertTrue(headers["Location"].startswith("/soak/loop/b"))

    def test_resume_faults_and_requests_for_a_part(self):
        etag = self.get("/update/p_0.zip")[1]["ETag"]
        part = {"Range": "bytes=1000-", "If-Range": etag}
        cases = [
            # (fault, request headers, status, body, body bytes of the file sent)
            ("normal", part, 206, PACKAGE[1000:], len(PACKAGE) - 1000),
            ("range_ignored", part, 200, PACKAGE, len(PACKAGE)),
            ("range_refused", part, 416, b"", 0),
            ("range_changed", part, 200, PACKAGE, len(PACKAGE)),
            ("range_refused", {}, 200, PACKAGE, len(PACKAGE)),  # the whole file asked for
            ("cut_resumable", part, 206, None, None),
            ("cut_resumable", {}, 200, None, None),
        ]
        for fault, headers, status, body, sent in cases:
            with self.subTest(fault=fault, headers=headers):
                soak_faults.clear_log(self.state)
                self.force(fault)
                got = self.get("/update/p_0.zip", headers=headers)
                self.assertEqual(got[0], status)
                start = 1000 if status == 206 else 0
                (record, end), = self.records()
                self.assertEqual((record["fault"], record["range"], record["start"]),
                                 (fault, headers.get("Range"), start))
                if body is not None:
                    self.assertEqual((got[2], end["sent"]), (body, sent))
                else:  # cut after one byte or more, before the last
                    self.assertIsInstance(got[2], http.client.IncompleteRead)
                    self.assertEqual(got[2].partial, PACKAGE[start:start + len(got[2].partial)])
                    self.assertTrue(0 < end["sent"] < len(PACKAGE) - start, end)
                    self.assertEqual(end["sent"], record["detail"]["keep"])
                if fault == "range_changed" and headers:
                    self.assertNotEqual(got[1]["ETag"], headers["If-Range"])
                    part["If-Range"] = got[1]["ETag"]  # the cases after it ask for this version

    def test_stall_holds_the_connection_until_the_client_leaves(self):
        self.force("stall")
        t0 = time.time()
        status, headers, body = self.get("/update/p_0.zip", timeout=1.5)
        self.assertGreaterEqual(time.time() - t0, 1.4)
        self.assertIsInstance(body, Exception)
        recs = self.records()
        self.assertEqual(recs[0][0]["fault"], "stall")
        self.assertFalse(recs[0][1]["whole"])

    def test_same_seed_same_faults_in_a_new_run(self):
        def sequence():
            svc.write_scenario(self.state, {"soak": {"seed": 42, "run": "r%f" % time.time(),
                                                     "weights": {"stall": 0, "delay_long": 0,
                                                                 "delay": 0, "drip": 0}}})
            soak_faults.clear_log(self.state)
            for _ in range(6):
                self.get("/update/p_0.zip", timeout=5)
            return [r["fault"] for r, _ in self.records() if "n" in r]
        self.assertEqual(sequence(), sequence())

    def test_without_soak_part_the_service_answers_as_usual(self):
        svc.write_scenario(self.state, {})
        status, _, body = self.get("/update/p_0.zip")
        self.assertEqual((status, body), (200, PACKAGE))
        self.assertEqual(soak_faults.read_log(self.state), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
