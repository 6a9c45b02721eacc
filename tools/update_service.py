#!/usr/bin/env python3
"""Local stand-in for the Kestrova update service: test and demo equipment
(serve), and the staging service on which a vendor tries a release (stage).

Serves the two service requests of the updater over HTTPS, plus routes that
exercise an HTTP client, and a folder of package archives. Python 3 standard
library only.

serve
  update_service.py serve --port P --cert C --key K --state-dir D --files-dir F
                          --appkey A --secret S [--client-codepage cp1252]
                          [--pidfile FILE] [--port-file FILE] [--verbose]

  --port 0 picks a free port; --port-file receives the port actually bound.
  Runs until SIGTERM or SIGINT. Survives anything a client does (dropped
  connections, aborted TLS handshakes, garbage requests). The port answers
  plain HTTP too (a connection whose first byte opens no TLS handshake), with
  the same routes: an http:// URL of a package gives the right bytes, so a
  client that takes it would install it.

  Service routes
    GET  /client_api/v1/ts      {"code":0,"ts":<now>}, shaped by scenario "ts"
    POST /client_api/v1/update  form body appkey=..&client_id=..&timestamp=..
                                &version=..&sign=.. (raw bytes, no %-coding).
         sign must be md5(utf8(decode(body before "&sign=", client codepage))
         + utf8(secret)) in lower-case hex, and appkey the configured one;
         otherwise status 200 {"code":1001,"msg":"invalid sign","ts":now}.
         Fields missing or out of order: {"code":1002,"msg":"invalid form"}.
         Else the answer of scenario "update".
    GET  /update/<file>         a file of the files folder (404 when missing;
                                packages, their statements <file>.sig and
                                deltas <file>.from-<old md5>.delta alike),
                                as a static web server serves it: ETag and
                                Last-Modified (from the file's time and size),
                                a single Range answered 206 with Content-Range
                                unless If-Range names an older version (then
                                200 and the whole file), 416 when it starts
                                beyond the end

  Client test routes
    /status/<code>              that status, body "status <code>"
    /redirect/<301|302|303|307|308>?to=<path>   Location: <path> (default /echo)
    /gzip                       "gzip-decoded-body\\n" x 100, gzip-encoded when
                                the request accepts gzip, plain otherwise
    /echo                       200, JSON {method, path, query, headers, body}
    /delay/<sec>                sleeps, then 200 "late"
    /drop                       closes the connection without any answer
    /bytes/<n>                  n bytes, byte i = i % 251, with Content-Length
    /stall/<n>                  Content-Length 2n, sends n bytes, then holds the
                                connection silent until the client leaves (600 s max)
    /nolength/<n>               n bytes (pattern as /bytes), no Content-Length,
                                connection closed after them
    /notzip                     200 text/html "<html>not a zip</html>"
    /excess/<n>                 200 "excess", then 0.3 s later n more bytes "x"
                                (more than it announced) on the kept-alive
                                connection, which then vanishes

  Scenario: D/scenario.json is read at every request (missing = defaults), so
  a test driver changes behaviour between runs without a restart. Write it
  with write_scenario() (atomic). All keys optional:
    {"ts":     {"status":200, "code":0, "ts":<any JSON|"omit">,
                "raw_body":null|text, "raw_body_hex":null|hex,
                "delay":0, "drop":false, "reset":false},
     "update": {"status":200, "code":0, "ts":<any JSON|"omit">,
                "data":null|<any JSON, sent as "data" unchanged>,
                "ask_type":"0", "ask_tip":"", "last_version":"",
                "sections":["url" | "@name", ...] | "raw text",
                "raw_body":null|text, "raw_body_hex":null|hex, "gzip":false,
                "delay":0, "drop":false, "reset":false,
                "redirect":null|301|302|303|307|308},
     "packages": {"rate":0 | {"<file>":N},
                  "cut":{"<file>":{"fraction":F | "bytes":N, "times":1,
                                   "how":"close"|"reset"|"stall"}},
                  "ranges":{"<file>":"honour"|"ignore"|"refuse"},
                  "changes":{"<file>":true}, "status":{"<file>":N},
                  "short":{"<file>":N}, "redirect":{"<file>":"<Location>"}},
     "soak": {"seed": N, ...}}   faults picked per request: see soak_faults.py
  Defaults: code 0, ts the current time (integer seconds), ask_type "0".
  "code":"omit" leaves "code" out as "ts":"omit" leaves "ts" out. "@core" in
  sections stands for https://localhost:P/update/<file> of the package most
  recently published as core. "redirect" answers the POST with that status
  and Location /client_api/v1/update?redirected=1, which then gives the
  answer (no signature check on that leg). Answers are JSON in UTF-8.
  "drop" ends the connection without an answer, "reset" with a TCP reset;
  both after the request was read and logged (and after "delay").
  "packages" shapes the answers under /update/, per file name (a table) or
  for every file ("rate" as a number):
    rate     > 0: about that many bytes per second (in tenths of a second),
             for tests that act during a download
    cut      the file's first `times` requests (counted in the request log,
             so clearing it starts anew) send only that fraction or number of
             bytes of their body, then the connection is closed (no TLS
             close), reset, or held silent until the client leaves
    ranges   "ignore": Range is never honoured (200, the whole file, and no
             Accept-Ranges), as by a server without range support;
             "refuse": every Range gets 416
    changes  after each answer the file's time moves on (the same bytes
             uploaded anew): its ETag and Last-Modified change, so the next
             request's If-Range names an older version
    short    every answer of the file ends at its byte N (with the
             Content-Length as if whole), then the connection is closed: a
             server that always breaks there; a part asked for beyond N
             gets no byte
    redirect that file is answered over https with 302 and the Location
             given (e.g. the same file at an http:// URL); over plain http
             the file itself is sent
    status   every request of that name is answered with that status and
             the body "status N", whether or not the file is there (a
             server error on a delta, a package forbidden, ...)

  Transfer log: every answer under /update/ is appended to D/transfers.log
  when it is over: path, conn, status, range and if_range (the request's
  headers or null), etag, start (the body's first byte in the file), length
  (the body announced), total (the file's size), sent (body bytes that went
  out), cut (how it was cut, or null), time. An answer that is no part of a
  file (404, a "status" or "redirect" knob's) has etag and total null and
  its own text as the body. read_transfers() loads it.

  Request log: every request is appended to D/requests.log as one JSON line:
  method, path, query, headers, body (latin-1 text), body_hex, time, conn (the
  number of the connection it came on, 1, 2, ... from the service's start),
  scheme ("https", or "http" on a plain connection), tls_resumed (that
  connection resumed an earlier TLS session), and for
  update requests with a body also form ([name, value] pairs decoded with the
  client codepage), sign_ok, appkey_ok, form_ok. read_requests() loads it.

stage (the staging service for a vendor's release)
  update_service.py stage --release DIR --port P --cert C --key K
                          (--settings autoupdate.ini | --credentials FILE | --appkey A --secret S)
                          [--host localhost] [--bind 127.0.0.1] [--client-codepage cp936]
                          [--notice TEXT] [--pidfile FILE] [--port-file FILE]

  Serves a release folder made by kestrova-release as the real service would:
  GET /client_api/v1/ts, the signed POST /client_api/v1/update answered with
  the release (ask_type "2", last_version, sections pointing at
  https://HOST:P/update/<file>; with --notice, ask_type "1" and that notice),
  and the archives under /update/, each with its statement at the archive's
  URL + ".sig" when the release is signed (404 when the folder has none: a
  build that pins release keys then refuses that package), and the deltas
  kestrova-release --previous wrote, <archive>.from-<old md5>.delta (404
  for any other: the updater then downloads the whole package). The credentials
  to check queries against come from the test build's autoupdate.ini
  (decrypted here), a credentials file or the options. Prints one line per request, saying what the updater
  makes of the answer (e.g. a refused signature: "Data analysis error"); a
  delta's line, once it has gone out, gives the bytes sent and their share
  of the whole package.

publish
  update_service.py publish --files-dir F --name NAME SRC...
  update_service.py publish --files-dir F --name NAME --raw archive.zip
  Builds a deflate ZIP of the sources (a folder contributes its contents at
  the archive root with relative paths kept, with folder entries; a file
  goes to the root under its own name), or takes an existing archive
  unchanged with --raw. Stores it as F/<NAME>_<md5 of the archive>.zip,
  records it in F/index.json and prints the file name. NAME holds no "_",
  "/" or "\\"; for unusual file names copy archives into F yourself.

As a module: publish(files_dir, name, sources=(), raw=None) -> file name,
build_signed_form(appkey, client_id, timestamp, version, secret, codepage)
-> body bytes, write_scenario(state_dir, scenario), read_requests(state_dir),
read_transfers(state_dir).
"""

import argparse
import email.utils
import gzip
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import traceback
import zipfile
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_faults  # noqa: E402  (soak mode: tools/soak_faults.py)
from package_delta import percent  # noqa: E402
import settings_file  # noqa: E402

UPDATE_PATH = "/client_api/v1/update"
TS_PATH = "/client_api/v1/ts"
GZIP_TEXT = b"gzip-decoded-body\n" * 100
NOTZIP_BODY = b"<html>not a zip</html>"
STALL_LIMIT_SECONDS = 600
FORM_FIELDS = ["appkey", "client_id", "timestamp", "version", "sign"]


def _atomic_write(path, data):
    """Readers polling the file never see half of it."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _serve_until_interrupted(server, pidfile):
    """Serves until interrupted (Ctrl+C); then closes the listener and
    removes the pid file."""
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if pidfile and os.path.exists(pidfile):
            os.unlink(pidfile)


def pattern_bytes(offset, count):
    """Bytes offset..offset+count-1 of the /bytes pattern (byte i = i % 251)."""
    cycle = bytes(range(251))
    start = offset % 251
    reps = (start + count) // 251 + 1
    return (cycle * reps)[start:start + count]


class ScenarioError(Exception):
    """The test driver's scenario cannot be answered; reported as status 500."""


# ---------------------------------------------------------------------------
class FormSignature:
    """The signed update form: how the client builds it and how we check it."""

    @staticmethod
    def split_fields(body):
        """Form fields in body order as (name, value) byte pairs; no %-decoding
        because the client sends its values unchanged."""
        if not body:
            return []
        pairs = []
        for part in body.split(b"&"):
            name, _, value = part.partition(b"=")
            pairs.append((name, value))
        return pairs

    @staticmethod
    def expected_sign(signed_part, secret, codepage):
        text = signed_part.decode(codepage, errors="replace") + secret
        return hashlib.md5(text.encode("utf-8")).hexdigest()

    @classmethod
    def check(cls, body, appkey, secret, codepage):
        """Returns a dict with form, form_ok, sign_ok, appkey_ok."""
        pairs = cls.split_fields(body)
        names = [n.decode("latin-1") for n, _ in pairs]
        values = dict((n.decode("latin-1"), v) for n, v in pairs)
        cut = body.rfind(b"&sign=")
        sign_ok = False
        if cut >= 0:
            sent = body[cut + len(b"&sign="):]
            sign_ok = sent == cls.expected_sign(body[:cut], secret, codepage).encode("ascii")
        appkey_ok = values.get("appkey", b"").decode(codepage, errors="replace") == appkey
        return {
            "form": [[n.decode("latin-1"), v.decode(codepage, errors="replace")] for n, v in pairs],
            "form_ok": names == FORM_FIELDS,
            "sign_ok": sign_ok,
            "appkey_ok": appkey_ok,
        }

    @classmethod
    def build(cls, appkey, client_id, timestamp, version, secret, codepage="cp1252"):
        """The body a correct client posts, as bytes in its ANSI code page."""
        text = "appkey=%s&client_id=%s&timestamp=%d&version=%s" % (
            appkey, client_id, int(timestamp), version)
        signed = text.encode(codepage)
        return signed + b"&sign=" + cls.expected_sign(signed, secret, codepage).encode("ascii")


# ---------------------------------------------------------------------------
class PackageStore:
    """The files folder: published archives and their index (F/index.json)."""

    def __init__(self, files_dir):
        self.files_dir = os.path.abspath(files_dir)
        self.index_path = os.path.join(self.files_dir, "index.json")

    @staticmethod
    def check_name(name):
        # The client takes the package name as the text before the first "_".
        if not name or any(c in name for c in "_/\\\0") or name in (".", ".."):
            raise ValueError("package name must be non-empty without '_', '/' or '\\': %r" % name)

    @staticmethod
    def build_zip(sources):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
            for src in sources:
                if os.path.isdir(src):
                    for root, dirs, files in os.walk(src):
                        dirs.sort()
                        rel_root = os.path.relpath(root, src)
                        if rel_root != ".":
                            zf.write(root, rel_root.replace(os.sep, "/") + "/")
                        for fname in sorted(files):
                            full = os.path.join(root, fname)
                            zf.write(full, os.path.relpath(full, src).replace(os.sep, "/"))
                elif os.path.isfile(src):
                    zf.write(src, os.path.basename(src))
                else:
                    raise FileNotFoundError(src)
        return buf.getvalue()

    def read_index(self):
        try:
            with open(self.index_path, "r", encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {"packages": []}

    def publish(self, name, sources=(), raw=None):
        self.check_name(name)
        if raw is not None:
            with open(raw, "rb") as f:
                data = f.read()
        else:
            if not sources:
                raise ValueError("nothing to publish: give sources or raw")
            data = self.build_zip(sources)
        md5 = hashlib.md5(data).hexdigest()
        file_name = "%s_%s.zip" % (name, md5)
        os.makedirs(self.files_dir, exist_ok=True)
        _atomic_write(os.path.join(self.files_dir, file_name), data)
        index = self.read_index()
        index["packages"].append({"name": name, "file": file_name, "md5": md5,
                                  "size": len(data), "time": time.time()})
        _atomic_write(self.index_path, json.dumps(index, indent=1).encode("utf-8"))
        return file_name

    def latest(self, name):
        for entry in reversed(self.read_index()["packages"]):
            if entry["name"] == name:
                return entry["file"]
        return None

    def resolve(self, file_name):
        """Path of a served file, or None; never leaves the files folder."""
        if (not file_name or file_name in (".", "..") or file_name == "index.json"
                or any(c in file_name for c in "/\\\0")):
            return None
        path = os.path.join(self.files_dir, file_name)
        if os.path.dirname(os.path.realpath(path)) != os.path.realpath(self.files_dir):
            return None
        return path if os.path.isfile(path) else None


# ---------------------------------------------------------------------------
class PackageFile:
    """A package file as a common static web server serves it: validators
    made from its time and size (ETag and Last-Modified), and the part of it
    a request's Range asks for, given If-Range still names this version."""

    UNSATISFIABLE = "unsatisfiable"

    def __init__(self, path):
        self.path = path
        st = os.stat(path)
        self.size = st.st_size
        self.etag = '"%x-%x"' % (st.st_mtime_ns // 1000, st.st_size)
        self.last_modified = email.utils.formatdate(st.st_mtime, usegmt=True)

    @classmethod
    def parse_range(cls, value, size):
        """(start, end) of a single "bytes=" range, end exclusive;
        UNSATISFIABLE when it starts beyond the file; None when the header is
        none we serve a part for (several ranges, another unit, bad syntax):
        the whole file is sent then, as servers do."""
        unit, _, wanted = (value or "").strip().partition("=")
        if unit.strip().lower() != "bytes" or "," in wanted:
            return None
        first, dash, last = wanted.strip().partition("-")
        if not dash or not (first.isdigit() or last.isdigit()):
            return None
        if not first:  # the last N bytes
            count = int(last)
            return (max(0, size - count), size) if count > 0 and size > 0 else cls.UNSATISFIABLE
        start = int(first)
        if last and not last.isdigit() or last and int(last) < start:
            return None
        if start >= size:
            return cls.UNSATISFIABLE
        return start, min(size, int(last) + 1) if last else size

    def current(self, if_range):
        """Does an If-Range value name this version of the file? A strong
        ETag or the exact Last-Modified date does; a weak ETag never."""
        if if_range is None:
            return True
        value = if_range.strip()
        return value == self.etag if value.startswith(('"', "W/")) else value == self.last_modified

    def answer(self, headers, ranges="honour"):
        """The answer to a GET with these request headers. ranges: "honour",
        "ignore" (always 200 with the whole file, as a server without range
        support) or "refuse" (416 to every Range)."""
        with open(self.path, "rb") as f:
            data = f.read()
        common = {"ETag": self.etag, "Last-Modified": self.last_modified}
        if ranges != "ignore":
            common["Accept-Ranges"] = "bytes"
        wanted = headers.get("Range")
        span = None
        if wanted is not None and ranges != "ignore" and self.current(headers.get("If-Range")):
            span = self.UNSATISFIABLE if ranges == "refuse" else self.parse_range(wanted, len(data))
        kind = ("text/plain; charset=us-ascii" if self.path.endswith(".sig") else
                "application/octet-stream" if self.path.endswith(".delta") else "application/zip")
        if span is None:
            return Answer(body=data, content_type=kind, headers=common)
        if span == self.UNSATISFIABLE:
            return Answer(status=416, body=b"", content_type=kind,
                          headers=dict(common, **{"Content-Range": "bytes */%d" % len(data)}))
        start, end = span
        return Answer(status=206, body=data[start:end], content_type=kind, start=start,
                      headers=dict(common, **{"Content-Range": "bytes %d-%d/%d" % (start, end - 1, len(data))}))

    def change(self):
        """The same bytes uploaded anew: the time moves on, and with it both
        validators, so an If-Range of an earlier answer no longer matches."""
        st = os.stat(self.path)
        os.utime(self.path, ns=(st.st_atime_ns, st.st_mtime_ns + 2 * 10**9))


class PackageKnobs:
    """The scenario's "packages" settings for one file (see the docstring)."""

    CUT_WAYS = ("close", "reset", "stall")

    def __init__(self, entry, file_name):
        rate = entry.get("rate", 0) or 0
        if isinstance(rate, dict):
            rate = rate.get(file_name, 0) or 0
        if not isinstance(rate, (int, float)) or rate < 0:
            raise ScenarioError("packages rate: %r is no number of bytes per second" % (rate,))
        self.rate = float(rate)
        self.ranges = self._table(entry, "ranges", file_name) or "honour"
        if self.ranges not in ("honour", "ignore", "refuse"):
            raise ScenarioError("packages ranges: %r is none of honour, ignore, refuse" % (self.ranges,))
        self.changes = bool(self._table(entry, "changes", file_name))
        self.status = self._table(entry, "status", file_name)
        if self.status is not None and (not isinstance(self.status, int) or not 200 <= self.status <= 599):
            raise ScenarioError("packages status: %r is no status 200..599" % (self.status,))
        self.redirect = self._table(entry, "redirect", file_name)
        self.short = self._table(entry, "short", file_name)
        if self.short is not None and (not isinstance(self.short, int) or self.short < 0):
            raise ScenarioError("packages short: %r is no byte count" % (self.short,))
        self.cut = self._table(entry, "cut", file_name)
        if self.cut is not None and not self._cut_ok(self.cut):
            raise ScenarioError("packages cut: %r is not {fraction|bytes, times, how}" % (self.cut,))

    @classmethod
    def _cut_ok(cls, cut):
        if not isinstance(cut, dict) or ("fraction" in cut) == ("bytes" in cut):
            return False
        fraction, count = cut.get("fraction", 0), cut.get("bytes", 0)
        return (isinstance(fraction, (int, float)) and 0 <= fraction <= 1
                and isinstance(count, int) and count >= 0
                and isinstance(cut.get("times", 1), int) and cut.get("how", "close") in cls.CUT_WAYS)

    @staticmethod
    def _table(entry, key, file_name):
        table = entry.get(key) or {}
        if not isinstance(table, dict):
            raise ScenarioError("packages %r must map file names to values" % key)
        return table.get(file_name)

    def cut_for(self, request_number, body_start, body_length):
        """(bytes of the body sent, how the connection ends) when the
        file's request_number-th request (1, 2, ...), whose body begins at
        the file's byte body_start, is cut, else None."""
        if self.short is not None:
            return min(body_length, max(0, self.short - body_start)), "close"
        cut = self.cut
        if cut is None or request_number > cut.get("times", 1):
            return None
        if "bytes" in cut:
            keep = min(cut["bytes"], body_length)
        else:
            keep = int(body_length * cut["fraction"])
        return keep, cut.get("how", "close")


# ---------------------------------------------------------------------------
class Scenario:
    """The test driver's wishes, D/scenario.json, read anew for each request."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "scenario.json")

    def load(self):
        for attempt in range(2):
            try:
                with open(self.path, "r", encoding="utf-8") as f:
                    doc = json.load(f)
                break
            except FileNotFoundError:
                return {}
            except (ValueError, OSError) as e:
                if attempt:
                    raise ScenarioError("scenario.json unreadable: %s" % e)
                time.sleep(0.05)  # a driver may be rewriting it in place
        if not isinstance(doc, dict):
            raise ScenarioError("scenario.json must hold an object")
        return doc

    def part(self, key):
        entry = self.load().get(key) or {}
        if not isinstance(entry, dict):
            raise ScenarioError("scenario %r must be an object" % key)
        return entry


class Answer:
    """One planned response."""

    def __init__(self, status=200, body=b"", content_type="application/json; charset=utf-8",
                 headers=None, delay=0.0, drop=False, reset=False, start=0):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}
        self.delay = delay
        self.drop = drop
        self.reset = reset
        self.start = start  # a package part's first byte in the file


class AnswerBuilder:
    """Turns scenario parts into answers of the two service requests."""

    def __init__(self, store, port):
        self.store = store
        self.port = port

    @staticmethod
    def _json(obj):
        return json.dumps(obj, ensure_ascii=False).encode("utf-8")

    @staticmethod
    def _put(doc, key, entry, default):
        """Copies entry[key] into doc; absent means default, "omit" leaves it out."""
        value = entry[key] if key in entry else default
        if value != "omit":
            doc[key] = value

    def _common(self, entry, body_doc):
        if entry.get("raw_body_hex") is not None:
            body = bytes.fromhex(entry["raw_body_hex"])
        elif entry.get("raw_body") is not None:
            body = entry["raw_body"].encode("utf-8")
        else:
            body = self._json(body_doc)
        return Answer(status=int(entry.get("status", 200)), body=body,
                      delay=float(entry.get("delay", 0) or 0), drop=bool(entry.get("drop", False)),
                      reset=bool(entry.get("reset", False)))

    def invalid_sign(self):
        return Answer(body=self._json({"code": 1001, "msg": "invalid sign", "ts": int(time.time())}))

    def invalid_form(self):
        return Answer(body=self._json({"code": 1002, "msg": "invalid form", "ts": int(time.time())}))

    def ts(self, entry):
        doc = {}
        self._put(doc, "code", entry, 0)
        self._put(doc, "ts", entry, int(time.time()))
        return self._common(entry, doc)

    def package_url(self, name):
        file_name = self.store.latest(name)
        if file_name is None:
            raise ScenarioError("scenario names @%s but no package %s was published" % (name, name))
        return "https://localhost:%d/update/%s" % (self.port, file_name)

    def sections(self, value):
        if value is None:
            return ""
        if isinstance(value, str):
            return value
        if not isinstance(value, list):
            raise ScenarioError("sections must be a list or a text")
        return ";".join(self.package_url(v[1:]) if isinstance(v, str) and v.startswith("@")
                        else str(v) for v in value)

    def update(self, entry):
        doc = {}
        self._put(doc, "code", entry, 0)
        self._put(doc, "ts", entry, int(time.time()))
        if entry.get("data") is not None:
            doc["data"] = entry["data"]
        else:
            doc["data"] = {
                "ask_type": entry.get("ask_type", "0"),
                "ask_tip": entry.get("ask_tip", ""),
                "last_version": entry.get("last_version", ""),
                "sections": self.sections(entry.get("sections")),
            }
        answer = self._common(entry, doc)
        if entry.get("gzip"):
            answer.body = gzip.compress(answer.body, mtime=0)
            answer.headers["Content-Encoding"] = "gzip"
        return answer

    @staticmethod
    def redirect(status, location):
        return Answer(status=int(status), body=b"redirect", content_type="text/plain",
                      headers={"Location": location})


class RequestLog:
    """D/requests.log, one JSON object per line; shared by handler threads."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "requests.log")
        self.lock = threading.Lock()

    def append(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)

    def records(self):
        with self.lock:
            return _read_lines(self.path)


class TransferLog(RequestLog):
    """D/transfers.log: one JSON object per package answer, written when
    it is over, with the body bytes that actually went out."""

    def __init__(self, state_dir):
        super().__init__(state_dir)
        self.path = os.path.join(state_dir, "transfers.log")


# ---------------------------------------------------------------------------
class ServiceHandler(http.server.BaseHTTPRequestHandler):
    """One connection; routes each request. Failures of the peer end the
    connection quietly, never the server."""

    protocol_version = "HTTP/1.1"
    server_version = "KestrovaTestService/1.0"
    timeout = 120  # idle keep-alive connections and stalled request bodies

    # -- plumbing --
    def setup(self):
        super().setup()
        # Headers and a small body go out as they are written, as a web
        # server's kept connections do (nginx's tcp_nodelay): otherwise a
        # small answer waits for the client's delayed acknowledgement.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self.conn_id = self.server.next_connection_id()
        self.secure = isinstance(self.connection, ssl.SSLSocket)

    def log_message(self, fmt, *args):
        if self.server.config.verbose:
            sys.stderr.write("[service] %s %s\n" % (self.address_string(), fmt % args))

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _start(self, status, content_type, length=None, headers=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def _send(self, answer):
        if answer.delay > 0:
            time.sleep(answer.delay)
        if answer.drop:
            self._drop()
            return
        if answer.reset:
            self._reset()
            return
        body = answer.body
        if answer.status in (204, 304):
            body = b""
        self._start(answer.status, answer.content_type, len(body), answer.headers)
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_package(self, answer, package, request_number, knobs):
        """A package answer as the knobs shape it: at about `rate` bytes per
        second (in tenths of a second), so a download stays in progress long
        enough for a test to act on it; cut after part of the body (the
        connection closed, reset, or held silent); the bytes that went out
        are logged. A file that changes gets new validators as it goes out."""
        if knobs.changes:
            package.change()  # before the client can ask again
        body = answer.body if self.command != "HEAD" else b""
        cut = knobs.cut_for(request_number, answer.start, len(body))
        limit = len(body) if cut is None else cut[0]
        step = max(1, int(knobs.rate / 10)) if knobs.rate > 0 else 1 << 16
        sent = 0
        try:
            self._start(answer.status, answer.content_type, len(answer.body), answer.headers)
            while sent < limit:
                chunk = body[sent:sent + min(step, limit - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
                if knobs.rate > 0:
                    self.wfile.flush()
                    time.sleep(0.1)
            self.wfile.flush()
            if cut is not None:
                {"close": self._drop, "reset": self._reset, "stall": self._hold}[cut[1]]()
        except (OSError, ssl.SSLError, ValueError):
            self.close_connection = True
        finally:
            transfer = {
                "path": urlsplit(self.path).path, "conn": self.conn_id, "status": answer.status,
                "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range"),
                "etag": answer.headers.get("ETag"), "start": answer.start, "length": len(answer.body),
                "total": package.size, "sent": sent, "cut": cut[1] if cut else None,
                "time": time.time()}
            self.server.transfer_log.append(transfer)
            # A reporter that tells of what went out hears of it when it is over.
            told = getattr(self.server.reporter, "transfer", None)
            if told is not None:
                told(transfer)

    def _send_logged(self, answer):
        """An answer under /update/ that is no part of a file, in the
        transfer log like every package answer."""
        sent = 0
        try:
            self._send(answer)
            sent = len(answer.body) if self.command != "HEAD" else 0
        finally:
            self.server.transfer_log.append({
                "path": urlsplit(self.path).path, "conn": self.conn_id, "status": answer.status,
                "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range"),
                "etag": None, "start": 0, "length": len(answer.body), "total": None, "sent": sent,
                "cut": None, "time": time.time()})

    def _text(self, status, text, content_type="text/plain; charset=utf-8"):
        self._send(Answer(status=status, body=text.encode("utf-8"), content_type=content_type))

    def _drop(self, tls_close=False):
        """Ends the connection. Without tls_close the peer sees the transport
        vanish; with it, a TLS close_notify first, so a body delimited by the
        end of the connection reads as complete."""
        self.close_connection = True
        conn = self.connection
        try:
            if tls_close and self.secure:
                conn.settimeout(2.0)
                conn = conn.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _reset(self):
        """Ends the connection with a TCP reset: a zero linger time, then close."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except (OSError, ValueError):
            pass

    def _hold(self):
        """Holds the connection, silent, until the client leaves (at most
        STALL_LIMIT_SECONDS), then ends it."""
        self.close_connection = True
        soak_faults.wait_for_peer_to_leave(self.connection, STALL_LIMIT_SECONDS)
        self._drop()

    def _stream_pattern(self, count):
        sent = 0
        while sent < count:
            chunk = pattern_bytes(sent, min(65536, count - sent))
            self.wfile.write(chunk)
            sent += len(chunk)

    # -- dispatch --
    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_GET

    def _dispatch(self):
        url = urlsplit(self.path)
        body = self._read_body()
        record = {
            "method": self.command, "path": url.path, "query": url.query,
            "headers": dict(self.headers.items()), "body": body.decode("latin-1"),
            "body_hex": body.hex(), "time": time.time(), "conn": self.conn_id,
            "scheme": "https" if self.secure else "http",
            "tls_resumed": bool(getattr(self.connection, "session_reused", False)),
        }
        try:
            self._route(url, body, record)
        except ScenarioError as e:
            self._log(record)
            sys.stderr.write("[service] scenario error: %s\n" % e)
            self._text(500, "scenario error: %s" % e)

    def _log(self, record):
        if not record.get("_logged"):
            record["_logged"] = True
            clean = {k: v for k, v in record.items() if k != "_logged"}
            self.server.request_log.append(clean)
            if self.server.reporter is not None:
                self.server.reporter(clean)

    def _route(self, url, body, record):
        if soak_faults.intercept(self, url, body, record):
            return
        parts = url.path.strip("/").split("/")
        head, arg = parts[0], "/".join(parts[1:])
        server = self.server
        if url.path == TS_PATH:
            self._log(record)
            self._send(server.builder().ts(server.scenario.part("ts")))
        elif url.path == UPDATE_PATH:
            self._update(url, body, record)
        elif head == "update" and arg:
            self._log(record)
            knobs = PackageKnobs(server.scenario.part("packages"), arg)
            if knobs.status is not None:
                self._send_logged(Answer(status=knobs.status, body=b"status %d" % knobs.status,
                                         content_type="text/plain; charset=utf-8"))
                return
            path = server.store.resolve(arg)
            if path is None:
                self._send_logged(Answer(status=404, body=b"no such package",
                                         content_type="text/plain; charset=utf-8"))
                return
            if knobs.redirect is not None and self.secure:
                self._send_logged(AnswerBuilder.redirect(302, str(knobs.redirect)))
                return
            package = PackageFile(path)
            number = sum(1 for r in server.request_log.records() if r["path"] == url.path)
            self._send_package(package.answer(self.headers, knobs.ranges), package, number, knobs)
        else:
            self._log(record)
            handler = self.TEST_ROUTES.get(head)
            if handler is None:
                self._text(404, "not found")
            else:
                handler(self, arg, url, body)

    def _update(self, url, body, record):
        server = self.server
        redirected = "redirected" in parse_qs(url.query)
        if body or not redirected:
            record.update(FormSignature.check(body, server.config.appkey, server.config.secret,
                                              server.config.client_codepage))
        self._log(record)
        builder = server.builder()
        if not redirected:
            if not (record["sign_ok"] and record["appkey_ok"]):
                self._send(builder.invalid_sign())
                return
            if not record["form_ok"]:
                self._send(builder.invalid_form())
                return
        entry = server.scenario.part("update")
        if entry.get("redirect") and not redirected:
            self._send(builder.redirect(entry["redirect"], UPDATE_PATH + "?redirected=1"))
            return
        self._send(builder.update(entry))

    # -- client test routes; each takes (arg, url, body) --
    def _route_status(self, arg, url, body):
        code = int(arg) if arg.isdigit() else 0
        if not 200 <= code <= 599:
            self._text(404, "status must be 200..599")
            return
        self._text(code, "status %d" % code)

    def _route_redirect(self, arg, url, body):
        code = int(arg) if arg.isdigit() else 0
        if code not in (301, 302, 303, 307, 308):
            self._text(404, "redirect status must be 301, 302, 303, 307 or 308")
            return
        target = parse_qs(url.query).get("to", ["/echo"])[0]
        if not target.startswith("/"):
            target = "/" + target
        self._send(AnswerBuilder.redirect(code, target))

    def _route_gzip(self, arg, url, body):
        if "gzip" in self.headers.get("Accept-Encoding", "").lower():
            self._send(Answer(body=gzip.compress(GZIP_TEXT, mtime=0), content_type="text/plain",
                              headers={"Content-Encoding": "gzip", "Vary": "Accept-Encoding"}))
        else:
            self._send(Answer(body=GZIP_TEXT, content_type="text/plain"))

    def _route_echo(self, arg, url, body):
        doc = {"method": self.command, "path": url.path, "query": url.query,
               "headers": dict(self.headers.items()), "body": body.decode("latin-1")}
        self._send(Answer(body=AnswerBuilder._json(doc)))

    def _route_delay(self, arg, url, body):
        try:
            seconds = min(float(arg), STALL_LIMIT_SECONDS)
        except ValueError:
            self._text(404, "delay must be a number of seconds")
            return
        self._send(Answer(body=b"late", content_type="text/plain", delay=seconds))

    def _route_drop(self, arg, url, body):
        self._drop()

    def _count(self, arg):
        if not arg.isdigit():
            self._text(404, "byte count must be a number")
            return None
        return int(arg)

    def _route_bytes(self, arg, url, body):
        count = self._count(arg)
        if count is not None:
            self._start(200, "application/octet-stream", count)
            if self.command != "HEAD":
                self._stream_pattern(count)

    def _route_nolength(self, arg, url, body):
        count = self._count(arg)
        if count is not None:
            self._start(200, "application/octet-stream", None)
            self._stream_pattern(count)
            self.wfile.flush()
            self._drop(tls_close=True)

    def _route_stall(self, arg, url, body):
        count = self._count(arg)
        if count is None:
            return
        self._start(200, "application/octet-stream", count * 2)
        self._stream_pattern(count)
        self.wfile.flush()
        self._hold()  # until the client gives up

    def _route_excess(self, arg, url, body):
        """A whole answer ("excess"), then, a moment later, `arg` stray bytes
        beyond its Content-Length on the same kept-alive connection: a server
        that writes more than it announced leaves them where the client's
        next request on that connection expects its answer."""
        count = self._count(arg)
        if count is None:
            return
        self._text(200, "excess")
        self.wfile.flush()
        time.sleep(0.3)
        self.wfile.write(b"x" * count)
        self.wfile.flush()
        self._drop()  # a request sent after them reaches nobody

    def _route_notzip(self, arg, url, body):
        self._send(Answer(body=NOTZIP_BODY, content_type="text/html"))

    TEST_ROUTES = {
        "status": _route_status, "redirect": _route_redirect, "gzip": _route_gzip,
        "echo": _route_echo, "delay": _route_delay, "drop": _route_drop,
        "bytes": _route_bytes, "nolength": _route_nolength, "stall": _route_stall,
        "notzip": _route_notzip, "excess": _route_excess,
    }


class ServiceConfig:
    def __init__(self, state_dir, files_dir, appkey, secret, client_codepage="cp1252",
                 verbose=False):
        "".encode(client_codepage)  # an unknown codec fails here, at start
        self.state_dir = os.path.abspath(state_dir)
        self.files_dir = os.path.abspath(files_dir)
        self.appkey = appkey
        self.secret = secret
        self.client_codepage = client_codepage
        self.verbose = verbose


class UpdateServer(http.server.ThreadingHTTPServer):
    """HTTPS on 127.0.0.1 (and plain HTTP on the same port); the TLS
    handshake runs on the connection's own thread, so a client that stalls or
    aborts it holds up nobody else."""

    daemon_threads = True
    block_on_close = False
    handshake_timeout = 30

    def __init__(self, port, cert, key, config, bind="127.0.0.1", reporter=None):
        self.config = config
        self.reporter = reporter  # called with each logged request record
        os.makedirs(config.state_dir, exist_ok=True)
        os.makedirs(config.files_dir, exist_ok=True)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.store = PackageStore(config.files_dir)
        self.scenario = Scenario(config.state_dir)
        self.request_log = RequestLog(config.state_dir)
        self.transfer_log = TransferLog(config.state_dir)
        self._connections = 0
        self._connections_lock = threading.Lock()
        super().__init__((bind, port), ServiceHandler)

    @property
    def port(self):
        return self.server_address[1]

    def builder(self):
        return AnswerBuilder(self.store, self.port)

    def next_connection_id(self):
        with self._connections_lock:
            self._connections += 1
            return self._connections

    def finish_request(self, request, client_address):
        try:
            request.settimeout(self.handshake_timeout)
            # A TLS connection opens with a handshake record (0x16); anything
            # else is spoken to as plain HTTP.
            first = request.recv(1, socket.MSG_PEEK)
            if not first:
                return
            conn = request if first != b"\x16" else self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError, ValueError):
            return  # the client rejected our certificate or went away
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout, BrokenPipeError)):
            return
        sys.stderr.write("[service] error on a connection from %s:\n" % (client_address,))
        traceback.print_exc(file=sys.stderr)


# ---------------------------------------------------------------------------
class StagedRelease:
    """A release folder made by kestrova-release, answered the way the real
    service answers it, with the package URLs pointing at this service."""

    def __init__(self, release_dir):
        self.dir = os.path.abspath(release_dir)
        path = os.path.join(self.dir, "release.json")
        try:
            with open(path, "r", encoding="utf-8") as f:
                self.record = json.load(f)
            packages = self.record["packages"]
            files = [p["file"] for p in packages]
        except FileNotFoundError:
            raise ValueError("%s has no release.json: not a folder made by kestrova-release"
                             % self.dir)
        except (ValueError, KeyError, TypeError) as e:
            raise ValueError("%s is damaged: %s" % (path, e))
        for name in files:
            full = os.path.join(self.dir, name)
            if not os.path.isfile(full):
                raise ValueError("%s: %s is missing" % (self.dir, name))
            with open(full, "rb") as f:
                md5 = hashlib.md5(f.read()).hexdigest()
            if not name.endswith("_%s.zip" % md5):
                raise ValueError("%s: the file changed after the release was made (its MD5 is %s)"
                                 % (name, md5))
        self.files = files
        self.version = str(self.record.get("version", ""))
        self.number = self.record.get("release")  # a signed release's number
        self.unsigned = [f for f in files if not os.path.isfile(os.path.join(self.dir, f + ".sig"))]
        # Deltas beside the archives (kestrova-release --previous).
        self.deltas = sorted(f for f in os.listdir(self.dir) if f.endswith(StageReporter.DELTA_SUFFIX)
                             and f.split(StageReporter.DELTA_FROM)[0] in files)

    def signing_note(self):
        """What a build that pins release keys makes of this folder, in a line."""
        if len(self.unsigned) == len(self.files):
            return ("unsigned release: no statements; a build that pins release keys installs "
                    "none of its packages")
        text = "signed release %s: each archive's statement served at its URL + .sig" % self.number
        if self.unsigned:
            text += "; WITHOUT a statement (a build that pins keys refuses them): " + \
                ", ".join(self.unsigned)
        return text

    def scenario(self, host, port, notice=None):
        """The scenario that makes the service answer with this release."""
        update = {"ask_type": "2", "last_version": self.version,
                  "sections": ["https://%s:%d/update/%s" % (host, port, f) for f in self.files]}
        if notice is not None:
            update.update({"ask_type": "1", "ask_tip": notice})
        return {"update": update}


class StageReporter:
    """One line per request on stdout, saying what the updater will make of it."""

    # A delta beside a package: <package file>.from-<old md5>.delta.
    DELTA_SUFFIX = ".delta"
    DELTA_FROM = ".from-"

    def __init__(self, store, notice, out=None):
        self.store = store
        self.notice = notice
        self.out = out or sys.stdout

    def describe(self, record):
        path = record["path"]
        if path == TS_PATH:
            return "GET %s: the service's clock" % TS_PATH
        if path == UPDATE_PATH:
            version = dict(record.get("form") or []).get("version", "?")
            refused = "the updater shows \"Data analysis error\", then starts the client"
            if not record.get("appkey_ok"):
                return ("POST %s from client %s: REFUSED (code 1001), not this service's "
                        "application key; %s" % (UPDATE_PATH, version, refused))
            if not record.get("sign_ok"):
                return ("POST %s from client %s: REFUSED (code 1001), the signature does not "
                        "match: autoupdate.ini holds another signing secret; %s"
                        % (UPDATE_PATH, version, refused))
            if not record.get("form_ok"):
                return ("POST %s from client %s: REFUSED (code 1002), fields missing or out of "
                        "order; %s" % (UPDATE_PATH, version, refused))
            if self.notice is not None:
                return "POST %s from client %s: answered the notice" % (UPDATE_PATH, version)
            return ("POST %s from client %s: answered the release; the updater offers the "
                    "packages its manifest does not record" % (UPDATE_PATH, version))
        if path.startswith("/update/") and path.endswith(self.DELTA_SUFFIX):
            name = path[len("/update/"):]
            if self.store.resolve(name) is None:
                return ("GET %s: no such delta (404); the updater downloads the whole package %s"
                        % (path, name.rsplit(self.DELTA_FROM, 1)[0]))
            return None  # told once it has gone out (transfer), with its bytes
        if path.startswith("/update/") and path.endswith(".sig"):
            if self.store.resolve(path[len("/update/"):]) is None:
                return ("GET %s: no statement (404); a build that pins release keys does not "
                        "install %s" % (path, path[len("/update/"):-len(".sig")]))
            return "GET %s: statement sent" % path
        if path.startswith("/update/"):
            name = path[len("/update/"):]
            if self.store.resolve(name) is None:
                return "GET %s: no such file (404); the download window shows a failure" % path
            return "GET %s: package sent" % path
        return "%s %s: not a service route (404)" % (record["method"], path)

    def transfer(self, record):
        """A delta that went out, with its bytes against the whole package's:
        what the user's download cost."""
        path = record["path"]
        if not path.startswith("/update/") or not path.endswith(self.DELTA_SUFFIX):
            return
        package = path[len("/update/"):].rsplit(self.DELTA_FROM, 1)[0]
        whole = self.store.resolve(package)
        size = os.path.getsize(whole) if whole is not None else 0
        text = "GET %s: delta sent, %d of its %d bytes" % (path, record["sent"], record["total"])
        if size:
            text += ", %s %% of the package %s (%d bytes)" % (percent(record["sent"], size),
                                                              package, size)
        if record["sent"] < record["length"]:
            text += "; cut short: the updater downloads the whole package"
        self.write(text)

    def write(self, text):
        self.out.write("[stage] %s %s\n" % (time.strftime("%H:%M:%S"), text))
        self.out.flush()

    def __call__(self, record):
        text = self.describe(record)
        if text is not None:
            self.write(text)


# ---------------------------------------------------------------------------
# Module interface for test drivers.
def publish(files_dir, name, sources=(), raw=None):
    """Publishes a package (see the publish command); returns its file name."""
    return PackageStore(files_dir).publish(name, sources=sources, raw=raw)


def build_signed_form(appkey, client_id, timestamp, version, secret, codepage="cp1252"):
    """Body bytes of a correctly signed update query."""
    return FormSignature.build(appkey, client_id, timestamp, version, secret, codepage)


def write_scenario(state_dir, scenario):
    os.makedirs(state_dir, exist_ok=True)
    _atomic_write(os.path.join(state_dir, "scenario.json"),
                  json.dumps(scenario, ensure_ascii=False).encode("utf-8"))


def _read_lines(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def read_requests(state_dir):
    return _read_lines(os.path.join(state_dir, "requests.log"))


def read_transfers(state_dir):
    """The package answers (D/transfers.log), each with the body bytes sent."""
    return _read_lines(os.path.join(state_dir, "transfers.log"))


# ---------------------------------------------------------------------------
class CommandLine:
    """The commands: serve, stage and publish."""

    @staticmethod
    def parser():
        p = argparse.ArgumentParser(prog="update_service.py", description=__doc__,
                                    formatter_class=argparse.RawDescriptionHelpFormatter)
        sub = p.add_subparsers(dest="command", required=True)
        s = sub.add_parser("serve", help="run the HTTPS service")
        s.add_argument("--port", type=int, required=True, help="TCP port on 127.0.0.1 (0: any free)")
        s.add_argument("--cert", required=True, help="server certificate (PEM)")
        s.add_argument("--key", required=True, help="server private key (PEM)")
        s.add_argument("--state-dir", required=True, help="scenario.json and requests.log")
        s.add_argument("--files-dir", required=True, help="published package archives")
        s.add_argument("--appkey", required=True, help="application key the client must send")
        s.add_argument("--secret", required=True, help="signing secret shared with the client")
        s.add_argument("--client-codepage", default="cp1252",
                       help="ANSI code page of the client's form text (default cp1252)")
        s.add_argument("--pidfile", help="write the process id here")
        s.add_argument("--port-file", help="write the bound port here")
        s.add_argument("--verbose", action="store_true", help="one stderr line per request")
        t = sub.add_parser("stage", help="serve a release folder made by kestrova-release")
        t.add_argument("--release", required=True, help="release folder (with release.json)")
        t.add_argument("--port", type=int, required=True, help="TCP port (0: any free)")
        t.add_argument("--cert", required=True, help="server certificate (PEM) for --host")
        t.add_argument("--key", required=True, help="its private key (PEM)")
        t.add_argument("--settings", metavar="autoupdate.ini",
                       help="the autoupdate.ini your build ships with (kestrova-settings write): "
                       "the application key and secret each query is checked against")
        t.add_argument("--credentials", help="credentials file (appkey=, secret=) instead")
        t.add_argument("--appkey", help="application key instead")
        t.add_argument("--secret", help="signing secret instead")
        t.add_argument("--host", default="localhost",
                       help="host name in the package URLs; the certificate's name (default localhost)")
        t.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
        t.add_argument("--client-codepage", default="cp936",
                       help="ANSI code page of the client's form text (default cp936)")
        t.add_argument("--notice", help="answer ask_type 1 with this notice instead of the release")
        t.add_argument("--pidfile", help="write the process id here")
        t.add_argument("--port-file", help="write the bound port here")
        b = sub.add_parser("publish", help="publish a package archive")
        b.add_argument("--files-dir", required=True)
        b.add_argument("--name", required=True, help="package name (no '_')")
        b.add_argument("--raw", help="publish this existing archive unchanged")
        b.add_argument("sources", nargs="*", help="files and folders to pack")
        return p

    @staticmethod
    def serve(args):
        config = ServiceConfig(args.state_dir, args.files_dir, args.appkey, args.secret,
                               args.client_codepage, args.verbose)
        server = UpdateServer(args.port, args.cert, args.key, config)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        if args.pidfile:
            _atomic_write(args.pidfile, b"%d\n" % os.getpid())
        if args.port_file:
            _atomic_write(args.port_file, b"%d\n" % server.port)
        print("serving https://127.0.0.1:%d" % server.port, flush=True)
        _serve_until_interrupted(server, args.pidfile)
        return 0

    @staticmethod
    def stage_credentials(args):
        """(appkey, secret) from exactly one of the sources; ValueError else."""
        given = [n for n in ("settings", "credentials") if getattr(args, n)]
        if args.appkey is not None or args.secret is not None:
            if args.appkey is None or args.secret is None:
                raise ValueError("--appkey and --secret go together")
            given.append("appkey")
        if len(given) != 1:
            raise ValueError("give the credentials once: --settings INI, --credentials FILE, "
                             "or --appkey with --secret")
        try:
            if args.settings:
                return settings_file.read_credentials(args.settings)
            if args.credentials:
                values = settings_file.read_credentials_text(args.credentials)
                if "appkey" not in values or "secret" not in values:
                    raise ValueError("%s needs appkey= and secret=" % args.credentials)
                return values["appkey"], values["secret"]
        except (settings_file.SettingsError, OSError) as e:
            raise ValueError(str(e))
        return args.appkey, args.secret

    @staticmethod
    def stage(args):
        try:
            release = StagedRelease(args.release)
            appkey, secret = CommandLine.stage_credentials(args)
        except ValueError as e:
            sys.stderr.write("stage: %s\n" % e)
            return 2
        state_dir = tempfile.mkdtemp(prefix="kestrova-stage-")
        try:
            config = ServiceConfig(state_dir, release.dir, appkey, secret, args.client_codepage)
            server = UpdateServer(args.port, args.cert, args.key, config, bind=args.bind,
                                  reporter=StageReporter(PackageStore(release.dir), args.notice))
            write_scenario(state_dir, release.scenario(args.host, server.port, args.notice))
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
            if args.pidfile:
                _atomic_write(args.pidfile, b"%d\n" % os.getpid())
            if args.port_file:
                _atomic_write(args.port_file, b"%d\n" % server.port)
            origin = "https://%s:%d" % (args.host, server.port)
            print("[stage] release %s (%d package(s)) from %s on %s\n"
                  "[stage] %s\n"
                  "[stage] %d delta(s) beside the archives, for users who have an earlier version\n"
                  "[stage] a build with -DKESTROVA_API_BASE_URL=%s asks this service; Ctrl+C ends it"
                  % (release.version, len(release.files), release.dir, origin,
                     release.signing_note(), len(release.deltas), origin), flush=True)
            _serve_until_interrupted(server, args.pidfile)
        except (OSError, ssl.SSLError) as e:
            sys.stderr.write("stage: %s\n" % e)
            return 1
        finally:
            shutil.rmtree(state_dir, ignore_errors=True)
        return 0

    @staticmethod
    def publish(args):
        if bool(args.raw) == bool(args.sources):
            sys.stderr.write("publish: give either SRC... or --raw archive.zip\n")
            return 2
        try:
            print(publish(args.files_dir, args.name, args.sources, args.raw))
        except (ValueError, OSError) as e:
            sys.stderr.write("publish: %s\n" % e)
            return 1
        return 0

    @classmethod
    def main(cls, argv):
        args = cls.parser().parse_args(argv)
        return {"serve": cls.serve, "stage": cls.stage, "publish": cls.publish}[args.command](args)


if __name__ == "__main__":
    sys.exit(CommandLine.main(sys.argv[1:]))
