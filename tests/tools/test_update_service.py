"""Tests of the local update service (tools/update_service.py): the form
signature, publishing, the scenario answers, and the live HTTPS routes."""

import gzip
import hashlib
import http.client
import io
import json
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
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
import update_service as svc  # noqa: E402
from cert_fixture import TestCertificates  # noqa: E402


class FormSignatureTest(unittest.TestCase):
    SECRET = "s3cret"

    def check(self, body, appkey="app-1", codepage="cp1252"):
        return svc.FormSignature.check(body, appkey, self.SECRET, codepage)

    def test_client_form_is_accepted(self):
        body = svc.build_signed_form("app-1", "Tarnwick", 1700000000, "2.0.3.15", self.SECRET)
        text = b"appkey=app-1&client_id=Tarnwick&timestamp=1700000000&version=2.0.3.15"
        self.assertEqual(body, text + b"&sign=" + hashlib.md5(text + b"s3cret").hexdigest().encode())
        result = self.check(body)
        self.assertEqual((result["sign_ok"], result["appkey_ok"], result["form_ok"]), (True, True, True))
        self.assertEqual([n for n, _ in result["form"]], svc.FORM_FIELDS)

    def test_faults_are_caught(self):
        good = svc.build_signed_form("app-1", "Tarnwick", 5, "1.101", self.SECRET)
        text, sign = good.split(b"&sign=")
        reordered = b"client_id=Tarnwick&appkey=app-1&timestamp=5&version=1.101"
        cases = {
            "other secret": (svc.build_signed_form("app-1", "Tarnwick", 5, "1.101", "x"), "sign_ok"),
            "field changed": (text.replace(b"=5", b"=6") + b"&sign=" + sign, "sign_ok"),
            "upper-case sign": (text + b"&sign=" + sign.upper(), "sign_ok"),
            "no sign": (text, "sign_ok"),
            "other appkey": (svc.build_signed_form("app-2", "Tarnwick", 5, "1.101", self.SECRET),
                             "appkey_ok"),
            "fields reordered": (reordered + b"&sign=" + hashlib.md5(reordered + b"s3cret")
                                 .hexdigest().encode(), "form_ok"),
        }
        for name, (body, flag) in cases.items():
            with self.subTest(name):
                self.assertFalse(self.check(body)[flag])

    def test_ansi_form_is_signed_as_utf8(self):
        for codepage, version in (("cp1252", "2.0\u00e9"), ("gbk", "2.0\u5347")):
            with self.subTest(codepage):
                body = svc.build_signed_form("app-1", "T", 1, version, self.SECRET, codepage)
                self.assertIn(version.encode(codepage), body)
                self.assertTrue(self.check(body, codepage=codepage)["sign_ok"])
                # A client that signs its ANSI bytes instead of UTF-8 is refused.
                text = body.split(b"&sign=")[0]
                raw_signed = text + b"&sign=" + hashlib.md5(text + b"s3cret").hexdigest().encode()
                self.assertFalse(self.check(raw_signed, codepage=codepage)["sign_ok"])


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="svc-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full


class PackageStoreTest(TempDirTest):
    def test_folder_contents_go_to_the_archive_root(self):
        self.write("src/sub/a.txt", b"a")
        self.write("src/b.txt", b"b")
        extra = self.write("one/c.txt", b"c")
        name = svc.publish(self.path("files"), "core", [self.path("src"), extra])
        with open(self.path("files", name), "rb") as f:
            data = f.read()
        self.assertEqual(name, "core_%s.zip" % hashlib.md5(data).hexdigest())
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            self.assertEqual(sorted(zf.namelist()), ["b.txt", "c.txt", "sub/", "sub/a.txt"])
            self.assertEqual(zf.getinfo("sub/a.txt").compress_type, zipfile.ZIP_DEFLATED)
            self.assertEqual(zf.read("sub/a.txt"), b"a")

    def test_raw_archive_is_kept_and_latest_wins(self):
        raw = self.write("given.zip", b"PK-not-really-a-zip")
        store = svc.PackageStore(self.path("files"))
        first = store.publish("core", raw=raw)
        with open(self.path("files", first), "rb") as f:
            self.assertEqual(f.read(), b"PK-not-really-a-zip")
        second = store.publish("core", [self.write("x/y.txt", b"y")])
        store.publish("skin", raw=raw)
        self.assertEqual(store.latest("core"), second)
        self.assertIsNone(store.latest("absent"))

    def test_bad_names_and_escapes(self):
        store = svc.PackageStore(self.path("files"))
        for bad in ("", "core_1", "a/b", "a\\b", ".."):
            with self.subTest(bad), self.assertRaises(ValueError):
                store.publish(bad, raw=self.write("r.zip", b"x"))
        name = store.publish("core", raw=self.write("r.zip", b"x"))
        self.write("secret.txt", b"s")
        self.assertIsNotNone(store.resolve(name))
        for bad in ("../secret.txt", "..", "index.json", "sub/x", "missing.zip", ""):
            with self.subTest(bad):
                self.assertIsNone(store.resolve(bad))


class AnswerBuilderTest(TempDirTest):
    def builder(self):
        return svc.AnswerBuilder(svc.PackageStore(self.path("files")), 4433)

    def body(self, answer):
        return json.loads(answer.body.decode("utf-8"))

    def test_time_answer(self):
        now = int(time.time())
        doc = self.body(self.builder().ts({}))
        self.assertEqual(doc["code"], 0)
        self.assertIsInstance(doc["ts"], int)
        self.assertLessEqual(abs(doc["ts"] - now), 5)
        cases = [({"ts": "omit"}, {"code": 0}), ({"ts": None}, {"code": 0, "ts": None}),
                 ({"ts": 1.5, "code": 3}, {"code": 3, "ts": 1.5}),
                 ({"code": "omit", "ts": -5}, {"ts": -5})]
        for spec, expected in cases:
            with self.subTest(spec):
                self.assertEqual(self.body(self.builder().ts(spec)), expected)
        raw = self.builder().ts({"raw_body": "not json", "status": 503})
        self.assertEqual((raw.status, raw.body), (503, b"not json"))

    def test_update_answer(self):
        name = svc.publish(self.path("files"), "core", raw=self.write("r.zip", b"zip"))
        doc = self.body(self.builder().update({"sections": ["@core", "https://x/y/skin_1.zip"],
                                               "ask_tip": "\u5347\u7ea7"}))
        self.assertEqual(doc["code"], 0)
        self.assertEqual(doc["data"], {
            "ask_type": "0", "ask_tip": "\u5347\u7ea7", "last_version": "",
            "sections": "https://localhost:4433/update/%s;https://x/y/skin_1.zip" % name})
        self.assertEqual(self.body(self.builder().update({"data": [1]}))["data"], [1])
        self.assertEqual(self.body(self.builder().update({"sections": ";a;"}))["data"]["sections"], ";a;")
        zipped = self.builder().update({"gzip": True})
        self.assertEqual(zipped.headers["Content-Encoding"], "gzip")
        self.assertEqual(json.loads(gzip.decompress(zipped.body))["code"], 0)
        with self.assertRaises(svc.ScenarioError):
            self.builder().update({"sections": ["@nothing"]})


class LiveServiceTest(TestCertificates, TempDirTest):
    """The service on a free port, spoken to over verified HTTPS."""

    APPKEY, SECRET = "app-1", "s3cret"

    CERTS_PREFIX = "svc-certs-"

    def setUp(self):
        super().setUp()
        config = svc.ServiceConfig(self.path("state"), self.path("files"), self.APPKEY, self.SECRET)
        self.server = svc.UpdateServer(0, os.path.join(self.certs, "server.pem"),
                                       os.path.join(self.certs, "server.key"), config)
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1})
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.tls,
                                           timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def post_update(self, body):
        return self.request("POST", svc.UPDATE_PATH, body,
                            {"Content-Type": "application/x-www-form-urlencoded"})

    def test_service_requests_and_log(self):
        svc.write_scenario(self.path("state"), {"ts": {"ts": 42}, "update": {"ask_type": "2"}})
        status, _, body = self.request("GET", svc.TS_PATH, headers={"User-Agent": "UA 1"})
        self.assertEqual((status, json.loads(body)), (200, {"code": 0, "ts": 42}))
        form = svc.build_signed_form(self.APPKEY, "Tarnwick", 42, "2.0.3.15", self.SECRET)
        status, _, body = self.post_update(form)
        self.assertEqual(json.loads(body)["data"]["ask_type"], "2")
        status, _, body = self.post_update(form.replace(b"Tarnwick", b"Tarnwicx"))
        self.assertEqual((status, json.loads(body)["code"]), (200, 1001))
        log = svc.read_requests(self.path("state"))
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("GET", svc.TS_PATH), ("POST", svc.UPDATE_PATH), ("POST", svc.UPDATE_PATH)])
        self.assertEqual(log[0]["headers"]["User-Agent"], "UA 1")
        self.assertEqual((log[1]["body"].encode("latin-1"), log[1]["sign_ok"]), (form, True))
        self.assertEqual(log[1]["body_hex"], form.hex())
        self.assertFalse(log[2]["sign_ok"])

    def test_redirected_update_answers_after_the_redirect(self):
        svc.write_scenario(self.path("state"), {"update": {"redirect": 302, "ask_type": "1"}})
        form = svc.build_signed_form(self.APPKEY, "Tarnwick", 1, "1", self.SECRET)
        status, headers, _ = self.post_update(form)
        self.assertEqual((status, headers["Location"]), (302, svc.UPDATE_PATH + "?redirected=1"))
        status, _, body = self.request("GET", headers["Location"])
        self.assertEqual(json.loads(body)["data"]["ask_type"], "1")

    def test_client_routes(self):
        pattern = bytes(i % 251 for i in range(600))
        cases = [
            ("/status/503", 503, b"status 503"),
            ("/bytes/600", 200, pattern),
            ("/nolength/600", 200, pattern),
            ("/notzip", 200, b"<html>not a zip</html>"),
            ("/redirect/301?to=/status/201", 301, b"redirect"),
            ("/gzip", 200, svc.GZIP_TEXT),
            ("/update/..%2Findex.json", 404, b"no such package"),
            ("/nowhere", 404, b"not found"),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                got = self.request("GET", path)
                self.assertEqual((got[0], got[2]), (status, body))
        _, headers, body = self.request("GET", "/gzip", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((headers["Content-Encoding"], gzip.decompress(body)), ("gzip", svc.GZIP_TEXT))
        echo = json.loads(self.request("POST", "/echo", b"a=1", {"X-Test": "yes"})[2])
        self.assertEqual((echo["method"], echo["body"], echo["headers"]["X-Test"]), ("POST", "a=1", "yes"))

    def plain_request(self, method, path):
        conn = http.client.HTTPConnection("localhost", self.server.port, timeout=10)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def test_package_knobs_and_plain_http(self):
        data = bytes(range(256)) * 40
        name = svc.publish(self.path("files"), "core", raw=self.write("r.zip", data))
        path = "/update/" + name
        http_url = "http://localhost:%d%s" % (self.server.port, path)
        # Over https: a body cut short after 100 bytes of the announced whole,
        # and a redirect to plain http, which serves the file itself.
        svc.write_scenario(self.path("state"), {"packages": {"short": {name: 100},
                                                              "redirect": {"other.zip": "/x"}}})
        conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.tls, timeout=10)
        conn.request("GET", path)
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.headers["Content-Length"]), (200, str(len(data))))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            resp.read()
        self.assertEqual(cut.exception.partial, data[:100])
        conn.close()
        svc.write_scenario(self.path("state"), {"packages": {"redirect": {name: http_url}}})
        status, headers, _ = self.request("GET", path)
        self.assertEqual((status, headers["Location"]), (302, http_url))
        self.assertEqual(self.plain_request("GET", path)[::2], (200, data))
        self.assertEqual(self.plain_request("GET", "/status/201")[::2], (201, b"status 201"))
        self.assertEqual([(r["scheme"], r["path"]) for r in svc.read_requests(self.path("state"))],
                         [("https", path), ("https", path), ("http", path), ("http", "/status/201")])
        for bad in ({"short": {name: -1}}, {"short": {name: "10"}}, {"redirect": [name]}):
            with self.subTest(bad=bad):
                svc.write_scenario(self.path("state"), {"packages": bad})
                self.assertEqual(self.request("GET", path)[0], 500)
    def clear_requests(self):
        if os.path.exists(self.path("state", "requests.log")):
            os.unlink(self.path("state", "requests.log"))

    def transfers(self, count):
        """The transfer log once it holds `count` answers (each is logged
        when the service is done with it, which may be after the client)."""
        deadline = time.time() + 10
        while len(svc.read_transfers(self.path("state"))) < count and time.time() < deadline:
            time.sleep(0.02)
        return svc.read_transfers(self.path("state"))

    def package(self, size=10000):
        data = os.urandom(size)
        name = svc.publish(self.path("files"), "core", raw=self.write("r.zip", data))
        return "/update/" + name, data

    def get_package(self, path, headers=None, timeout=10):
        """(status, headers, body or the exception that ended the read)."""
        conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.tls, timeout=timeout)
        try:
            conn.request("GET", path, headers=headers or {})
            resp = conn.getresponse()
            try:
                return resp.status, dict(resp.getheaders()), resp.read()
            except (http.client.IncompleteRead, OSError) as e:
                return resp.status, dict(resp.getheaders()), e
        finally:
            conn.close()

    def test_packages_are_served_as_a_static_server_serves_them(self):
        path, data = self.package()
        size = len(data)
        _, whole, body = self.get_package(path)
        self.assertEqual(body, data)
        etag, date = whole["ETag"], whole["Last-Modified"]
        self.assertEqual(whole["Accept-Ranges"], "bytes")
        cases = [
            # (request headers, "ranges" knob, status, body, Content-Range)
            ({"Range": "bytes=100-"}, None, 206, data[100:], "bytes 100-%d/%d" % (size - 1, size)),
            ({"Range": "bytes=100-199"}, None, 206, data[100:200], "bytes 100-199/%d" % size),
            ({"Range": "bytes=9990-20000"}, None, 206, data[9990:], "bytes 9990-9999/%d" % size),
            ({"Range": "bytes=-50"}, None, 206, data[-50:], "bytes %d-%d/%d" % (size - 50, size - 1, size)),
            ({"Range": "bytes=%d-" % size}, None, 416, b"", "bytes */%d" % size),
            ({"Range": "bytes=100-", "If-Range": etag}, None, 206, data[100:], "bytes 100-9999/10000"),
            ({"Range": "bytes=100-", "If-Range": date}, None, 206, data[100:], "bytes 100-9999/10000"),
            ({"Range": "bytes=100-", "If-Range": '"older"'}, None, 200, data, None),
            ({"Range": "bytes=100-", "If-Range": "W/" + etag}, None, 200, data, None),
            ({"Range": "bytes=100-", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, None, 200, data, None),
            ({"Range": "bytes=0-1,5-6"}, None, 200, data, None),
            ({"Range": "bytes=200-100"}, None, 200, data, None),
            ({"Range": "items=1-"}, None, 200, data, None),
            ({"Range": "bytes=100-"}, "ignore", 200, data, None),
            ({"Range": "bytes=100-", "If-Range": etag}, "refuse", 416, b"", "bytes */%d" % size),
            ({}, "refuse", 200, data, None),
        ]
        name = path.rsplit("/", 1)[1]
        for headers, ranges, status, body, content_range in cases:
            with self.subTest(headers=headers, ranges=ranges):
                svc.write_scenario(self.path("state"), {"packages": {"ranges": {name: ranges}}})
                got = self.get_package(path, headers)
                self.assertEqual((got[0], got[2]), (status, body))
                self.assertEqual(got[1].get("Content-Range"), content_range)
                self.assertEqual(got[1]["ETag"], etag)
                self.assertEqual("Accept-Ranges" in got[1], ranges != "ignore")
        sent = [(t["status"], t["start"], t["sent"]) for t in self.transfers(len(cases) + 1)]
        self.assertEqual(sent[0], (200, 0, size))
        self.assertEqual(sent[1:5], [(206, 100, size - 100), (206, 100, 100), (206, 9990, 10), (206, size - 50, 50)])

    def test_cut_answers_and_the_bytes_that_went_out(self):
        path, data = self.package(100000)
        name = path.rsplit("/", 1)[1]
        size = len(data)
        cases = [
            # (cut, requests: [(request headers, status, body kept or None for whole)])
            ({"fraction": 0.6}, [({}, 200, 60000), ({"Range": "bytes=60000-"}, 206, None)]),
            ({"bytes": 1000, "times": 2}, [({}, 200, 1000), ({"Range": "bytes=1000-"}, 206, 1000),
                                           ({"Range": "bytes=2000-"}, 206, None)]),
            ({"fraction": 0.5, "how": "reset"}, [({}, 200, "reset"), ({}, 200, None)]),
            ({"bytes": 0}, [({}, 200, 0), ({}, 200, None)]),
        ]
        for cut, requests in cases:
            with self.subTest(cut=cut):
                self.clear_requests()
                svc.write_scenario(self.path("state"), {"packages": {"cut": {name: cut}, "rate": {"other": 1}}})
                before = len(svc.read_transfers(self.path("state")))
                expected_sent = []
                for headers, status, kept in requests:
                    start = int(headers.get("Range", "bytes=0-")[6:-1])
                    st, _, body = self.get_package(path, headers)
                    self.assertEqual(st, status)
                    if kept is None:
                        self.assertEqual(body, data[start:])
                        expected_sent.append(size - start)
                    elif kept == "reset":
                        # What arrived before the reset is a part of the cut body.
                        self.assertIsInstance(body, (ConnectionResetError, http.client.IncompleteRead))
                        partial = getattr(body, "partial", b"")
                        self.assertEqual(partial, data[:len(partial)])
                        self.assertLessEqual(len(partial), size // 2)
                        expected_sent.append(size // 2)
                    else:
                        self.assertIsInstance(body, http.client.IncompleteRead)
                        self.assertEqual(body.partial, data[start:start + kept])
                        expected_sent.append(kept)
                transfers = self.transfers(before + len(requests))[before:]
                self.assertEqual([t["sent"] for t in transfers], expected_sent)
                self.assertEqual([t["cut"] is not None for t in transfers],
                                 [kept is not None for _, _, kept in requests])
        # "short": every answer ends at the file's byte N, a part asked for too.
        svc.write_scenario(self.path("state"), {"packages": {"short": {name: 100}}})
        for start, kept in ((50, 50), (200, 0)):
            with self.subTest(short=100, start=start):
                st, _, body = self.get_package(path, {"Range": "bytes=%d-" % start})
                self.assertEqual((st, body.partial), (206, data[start:start + kept]))
        # Held silent after the cut: the client's own limit ends the read.
        self.clear_requests()
        svc.write_scenario(self.path("state"), {"packages": {"cut": {name: {"bytes": 10, "how": "stall"}}}})
        st, _, body = self.get_package(path, timeout=1.5)
        self.assertIsInstance(body, socket.timeout)

    def test_paced_and_changing_files(self):
        path, data = self.package(3000)
        name = path.rsplit("/", 1)[1]
        svc.write_scenario(self.path("state"), {"packages": {"rate": {name: 20000}, "changes": {name: True}}})
        st, first, body = self.get_package(path)
        self.assertEqual((st, body), (200, data))
        # The file changed after that answer: an If-Range of it gets the
        # whole file under new validators.
        st, second, body = self.get_package(path, {"Range": "bytes=10-", "If-Range": first["ETag"]})
        self.assertEqual((st, body), (200, data))
        self.assertNotEqual(second["ETag"], first["ETag"])
        self.assertNotEqual(second["Last-Modified"], first["Last-Modified"])
        for bad in ({"rate": "fast"}, {"rate": {name: -1}}, {"ranges": {name: "sometimes"}},
                    {"cut": {name: {"fraction": 2}}}, {"cut": {name: {"bytes": 1, "fraction": 0.5}}},
                    {"cut": {name: {"bytes": 1, "how": "slam"}}}, {"cut": [name]}):
            with self.subTest(bad=bad):
                svc.write_scenario(self.path("state"), {"packages": bad})
                self.assertEqual(self.get_package(path)[0], 500)

    def test_query_reset_after_it_was_read(self):
        svc.write_scenario(self.path("state"), {"update": {"reset": True}})
        form = svc.build_signed_form(self.APPKEY, "Tarnwick", 1, "1", self.SECRET)
        with self.assertRaises(ConnectionResetError):
            self.post_update(form)
        log = svc.read_requests(self.path("state"))
        self.assertEqual([(r["path"], r["sign_ok"]) for r in log], [(svc.UPDATE_PATH, True)])

    def test_survives_dropped_and_stalled_connections(self):
        with self.assertRaises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
            self.request("GET", "/drop")
        conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.tls, timeout=1)
        conn.request("GET", "/stall/100")
        resp = conn.getresponse()
        self.assertEqual(resp.headers["Content-Length"], "200")
        with self.assertRaises((socket.timeout, http.client.IncompleteRead)):
            resp.read()
        conn.close()
        raw = socket.create_connection(("127.0.0.1", self.server.port))
        raw.sendall(b"this is no TLS handshake\r\n\r\n")  # garbage instead of TLS
        raw.close()
        self.assertEqual(self.request("GET", "/status/200")[0], 200)

    def test_untrusted_and_wrong_name_certificates_fail_verification(self):
        for cert in ("untrusted", "wrong"):
            with self.subTest(cert):
                config = svc.ServiceConfig(self.path("s2"), self.path("f2"), "a", "s")
                other = svc.UpdateServer(0, os.path.join(self.certs, cert + ".pem"),
                                         os.path.join(self.certs, cert + ".key"), config)
                thread = threading.Thread(target=other.serve_forever, kwargs={"poll_interval": 0.1})
                thread.start()
                try:
                    with self.assertRaises(urllib.error.URLError):
                        urllib.request.urlopen("https://localhost:%d/status/200" % other.port,
                                               context=self.tls, timeout=5)
                finally:
                    other.shutdown()
                    other.server_close()
                    thread.join()


if __name__ == "__main__":
    unittest.main()
