"""Soak mode of the local update service: every answer may go wrong.

Test equipment for whole update runs under random faults. While the
scenario (D/scenario.json) holds a "soak" part with a seed, each request to
the time route, the update route or a package file is answered with a fault
picked from that seed, the request and the number of times the same request
came before in this run, so a run replays exactly:

    {"soak": {"seed": 17, "run": "r17-1",          # run: any text, new per run
              "weights": {"cut": 5, ...},          # optional, per fault class
              "weights_by_kind": {"update": {...}}}}  # optional, per request kind

Fault classes (FAULTS): normal, delay (0.2-2.5 s), delay_long (12-13 s,
longer than the updater's query limit), drip (the body in small pieces over
1-4 s), cut (the connection ends mid-body), reset (a TCP reset before any
answer), status5xx, redirect (to the same content), redirect_cut (to the same
content, cut), redirect_loop (endless redirects), oversize_longer (more bytes
than Content-Length announces), oversize_short (Content-Length below the
body), garbage (status 200 and random bytes), wrong_cert (a redirect to the
listener with a certificate for another host, or the untrusted one: PORT+1,
PORT+2), stall (part of the body, then silence until the client leaves).

Packages are answered as a static web server answers them (ETag,
Last-Modified, a Range honoured with 206 unless If-Range names an older
version: update_service.PackageFile), and the faults above act on that
answer, a part of the file included. Resume faults, on packages only:
cut_resumable (the connection ends after at least one byte and before the
last, so that the client's next try asks for the rest), and, on a request
for a part (Range): range_ignored (200 and the whole file), range_refused
(416), range_changed (the file is uploaded anew first: new validators, so
If-Range fails and the whole file comes with 200). On a request for the
whole file the range faults answer as normal.

Every decision and its outcome is appended to D/soak.log, one JSON object a
line: {"id", "phase": "start", "run", "seed", "kind", "method", "path", "file",
"fault", "detail", "range", "if_range", "planned", "start", "length"} when the
request arrives ("range" and "if_range" the request's headers or null;
"planned" the status of the answer the faults act on, "start" and "length"
where its body lies in the file) and {"id", "phase": "end", "status", "whole",
"sent"} when it is done; "whole" is true when the full intended answer went
out as announced (status, headers, every body byte), "sent" counts the body
bytes of the planned answer that went out (a fault's own bytes not
included). Redirect targets and redirect loops log their own records.
read_log() loads it.

The service calls intercept() first for every request; without a "soak"
part it returns False and the service answers as usual.
"""

import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
from urllib.parse import parse_qs

TS_PATH = "/client_api/v1/ts"
UPDATE_PATH = "/client_api/v1/update"
STALL_LIMIT_SECONDS = 130

FAULTS = ["normal", "delay", "delay_long", "drip", "cut", "reset", "status5xx", "redirect",
          "redirect_cut", "redirect_loop", "oversize_longer", "oversize_short", "garbage",
          "wrong_cert", "stall", "cut_resumable", "range_ignored", "range_refused", "range_changed"]
RESUME_FAULTS = ["cut_resumable", "range_ignored", "range_refused", "range_changed"]

# Default weights. The update query gets more normal answers than the rest so
# that runs go on to download often; the resume faults are for packages.
DEFAULT_WEIGHTS = {
    "normal": 36, "delay": 6, "delay_long": 1, "drip": 6, "cut": 6, "reset": 5, "status5xx": 5,
    "redirect": 6, "redirect_cut": 4, "redirect_loop": 3, "oversize_longer": 4,
    "oversize_short": 3, "garbage": 5, "wrong_cert": 4, "stall": 1,
    "cut_resumable": 8, "range_ignored": 3, "range_refused": 3, "range_changed": 3,
}
_NO_RESUME = {f: 0 for f in RESUME_FAULTS}
DEFAULT_KIND_WEIGHTS = {"update": dict(_NO_RESUME, normal=70), "ts": dict(_NO_RESUME)}

_lock = threading.Lock()
_counters = {}        # run -> {request key: times seen}
_targets = {}         # redirect token -> (kind, path, file, method, how the target answers)
_next_id = [0]


def _state_path(server):
    return os.path.join(server.config.state_dir, "soak.log")


def _append(server, record):
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with _lock, open(_state_path(server), "a", encoding="utf-8") as f:
        f.write(line)


def read_log(state_dir):
    """The soak log as a list of records; [] when there is none."""
    try:
        with open(os.path.join(state_dir, "soak.log"), "r", encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def clear_log(state_dir):
    try:
        os.unlink(os.path.join(state_dir, "soak.log"))
    except FileNotFoundError:
        pass


def pick_fault(seed, run_key, weights):
    """The fault for one request: a pure function of the seed and the key."""
    rng = random.Random("%s|%s" % (seed, run_key))
    names = [n for n in FAULTS if weights.get(n, 0) > 0]
    total = sum(weights[n] for n in names)
    point = rng.random() * total
    for name in names:
        point -= weights[name]
        if point < 0:
            return name, rng
    return names[-1], rng


def _weights(conf, kind):
    w = dict(DEFAULT_WEIGHTS)
    w.update(DEFAULT_KIND_WEIGHTS.get(kind, {}))
    w.update(conf.get("weights") or {})
    w.update((conf.get("weights_by_kind") or {}).get(kind) or {})
    return w


class _Outcome:
    def __init__(self):
        self.status = 0
        self.whole = False
        self.sent = 0  # body bytes of the planned answer that went out


class _Delivery:
    """Writes one planned answer (status, headers, body) with a fault."""

    def __init__(self, handler, answer):
        self.h = handler
        self.answer = answer

    def _headers(self, length):
        a = self.answer
        self.h.send_response(a.status)
        self.h.send_header("Content-Type", a.content_type)
        for name, value in (a.headers or {}).items():
            self.h.send_header(name, value)
        self.h.send_header("Content-Length", str(length))
        self.h.end_headers()

    def _abort(self):
        """Ends the connection without a TLS close: the peer sees it vanish."""
        self.h.close_connection = True
        try:
            self.h.wfile.flush()
        except (OSError, ValueError):
            pass
        try:
            self.h.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass

    def reset(self, out):
        self.h.close_connection = True
        conn = self.h.connection
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except (OSError, ValueError):
            pass
        try:
            conn.close()  # with a zero linger time: a reset, not a close
        except (OSError, ValueError):
            pass

    def _body(self, out, data):
        self.h.wfile.write(data)
        out.sent += len(data)

    def whole(self, out, delay=0.0):
        if delay:
            time.sleep(delay)
        body = self.answer.body
        self._headers(len(body))
        self._body(out, body)
        self.h.wfile.flush()
        out.whole = True

    def drip(self, out, seconds, pieces):
        body = self.answer.body
        self._headers(len(body))
        step = max(1, (len(body) + pieces - 1) // pieces)
        pause = seconds / max(1, (len(body) + step - 1) // step)
        for offset in range(0, len(body), step):
            self._body(out, body[offset:offset + step])
            self.h.wfile.flush()
            time.sleep(pause)
        out.whole = True

    def cut(self, out, keep):
        body = self.answer.body
        self._headers(len(body))
        self._body(out, body[:keep])
        self._abort()

    def longer(self, out, extra):
        body = self.answer.body
        self._headers(len(body))
        self._body(out, body)
        self.h.wfile.flush()
        out.whole = True
        try:
            self.h.wfile.write(extra)
            self.h.wfile.flush()
        except (OSError, ValueError, ssl.SSLError):
            pass
        self._abort()

    def shorter(self, out, announced):
        body = self.answer.body
        self._headers(announced)
        try:
            self._body(out, body)
            self.h.wfile.flush()
        except (OSError, ValueError, ssl.SSLError):
            pass
        self._abort()

    def stall(self, out, keep):
        body = self.answer.body
        self._headers(len(body))
        self._body(out, body[:keep])
        self.h.wfile.flush()
        self.h.close_connection = True
        wait_for_peer_to_leave(self.h.connection, STALL_LIMIT_SECONDS)
        self._abort()


def wait_for_peer_to_leave(conn, limit_seconds):
    """Reads and drops what the peer sends on conn until it closes the
    connection, or for limit_seconds at most: a server that stays silent."""
    conn.settimeout(1.0)
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError, ValueError):
            return


def _service_module(handler):
    return sys.modules[type(handler).__module__]


def _kind_of(path):
    if path == TS_PATH:
        return "ts"
    if path == UPDATE_PATH:
        return "update"
    if path.startswith("/update/") and len(path) > len("/update/"):
        return "package"
    return None


def _planned_answer(handler, kind, path, file_name, body, record, check_form, fault="normal"):
    """What the service would answer without faults; for a package, what a
    resume fault makes of a request for a part."""
    svc = _service_module(handler)
    server = handler.server
    builder = server.builder()
    if kind == "ts":
        return builder.ts(server.scenario.part("ts"))
    if kind == "update":
        if check_form:
            cfg = server.config
            record.update(svc.FormSignature.check(body, cfg.appkey, cfg.secret, cfg.client_codepage))
            if not (record["sign_ok"] and record["appkey_ok"]):
                return builder.invalid_sign()
            if not record["form_ok"]:
                return builder.invalid_form()
        return builder.update(server.scenario.part("update"))
    local = server.store.resolve(file_name)
    if local is None:
        return svc.Answer(status=404, body=b"no such package", content_type="text/plain")
    ranges = {"range_ignored": "ignore", "range_refused": "refuse"}.get(fault, "honour")
    if fault == "range_changed" and handler.headers.get("Range") is not None:
        svc.PackageFile(local).change()
    return svc.PackageFile(local).answer(handler.headers, ranges)


def _new_id():
    with _lock:
        _next_id[0] += 1
        return _next_id[0]


def _count(run, key):
    with _lock:
        seen = _counters.setdefault(run, {})
        n = seen.get(key, 0)
        seen[key] = n + 1
        return n


def _redirect(handler, location, post):
    svc = _service_module(handler)
    status = 307 if post else 302
    answer = svc.Answer(status=status, body=b"moved", content_type="text/plain", headers={"Location": location})
    _Delivery(handler, answer).whole(_Outcome())
    return status


def _loop_hop(handler, path, url):
    """/soak/loop/<a|b>: each side sends the client to the other, forever."""
    nxt = "b" if path.endswith("/a") else "a"
    return _redirect(handler, "/soak/loop/%s?%s" % (nxt, url.query), handler.command == "POST")


def intercept(handler, url, body, record):
    """Answers the request with a fault when the scenario is in soak mode.
    Returns False (and does nothing) otherwise."""
    server = handler.server
    conf = server.scenario.load().get("soak")
    if not isinstance(conf, dict) or conf.get("seed") is None:
        return False
    path = url.path
    if path.startswith("/soak/loop/"):
        handler._log(record)
        _loop_hop(handler, path, url)
        return True
    if path.startswith("/soak/r/"):
        handler._log(record)
        _serve_target(handler, path[len("/soak/r/"):], body, record)
        return True
    kind = _kind_of(path)
    if kind is None:
        return False
    seed = conf["seed"]
    run = str(conf.get("run", seed))
    file_name = path[len("/update/"):] if kind == "package" else None
    key = "%s %s" % (handler.command, path)
    n = _count(run, key)
    fault, rng = pick_fault(seed, "%s|%d" % (key, n), _weights(conf, kind))
    rid = _new_id()
    detail = {}
    start = {"id": rid, "phase": "start", "run": run, "seed": seed, "kind": kind,
             "method": handler.command, "path": path, "file": file_name, "n": n,
             "fault": fault, "detail": detail, "time": time.time()}
    answer = _planned_answer(handler, kind, path, file_name, body, record, True, fault)
    _describe(start, handler, answer)
    handler._log(record)
    _plan_detail(fault, rng, answer, detail, server)
    _append(server, start)
    out = _Outcome()
    try:
        _execute(handler, fault, detail, answer, out, kind, path, file_name)
    except (OSError, ValueError, ssl.SSLError):
        handler.close_connection = True  # the client went away
    finally:
        _append(server, {"id": rid, "phase": "end", "status": out.status, "whole": out.whole,
                         "sent": out.sent, "time": time.time()})
    return True


def _describe(record, handler, answer):
    """What was asked (Range, If-Range) and what the faults act on."""
    record.update({"range": handler.headers.get("Range"), "if_range": handler.headers.get("If-Range"),
                   "planned": answer.status, "start": answer.start, "length": len(answer.body)})


def _plan_detail(fault, rng, answer, detail, server):
    """Draws the fault's parameters, all from the request's own generator."""
    size = len(answer.body)
    if fault == "delay":
        detail["seconds"] = round(rng.uniform(0.2, 2.5), 2)
    elif fault == "delay_long":
        detail["seconds"] = round(rng.uniform(12.0, 13.0), 2)
    elif fault == "drip":
        detail["seconds"] = round(rng.uniform(1.0, 4.0), 2)
        detail["pieces"] = rng.randint(10, 60)
    elif fault in ("cut", "stall", "redirect_cut"):
        detail["keep"] = rng.randint(0, max(0, size - 1))
    elif fault == "cut_resumable":
        detail["keep"] = rng.randint(1, size - 1) if size >= 2 else None
    elif fault == "status5xx":
        detail["status"] = rng.choice([500, 502, 503, 504])
    elif fault == "redirect":
        detail["status"] = rng.choice([301, 302, 303, 307, 308])
    elif fault == "oversize_longer":
        detail["extra"] = rng.randint(1, 4096)
    elif fault == "oversize_short":
        detail["announced"] = rng.randint(0, max(0, size - 1))
    elif fault == "garbage":
        detail["length"] = rng.randint(1, 5000)
        detail["bytes_seed"] = rng.randrange(1 << 30)
    elif fault == "wrong_cert":
        detail["port"] = server.port + rng.choice([1, 2])


def _execute(handler, fault, detail, answer, out, kind, path, file_name):
    svc = _service_module(handler)
    d = _Delivery(handler, answer)
    post = handler.command == "POST"
    if fault in ("normal", "range_ignored", "range_refused", "range_changed") or (
            fault == "cut_resumable" and detail["keep"] is None):
        d.whole(out)
    elif fault == "cut_resumable":
        d.cut(out, detail["keep"])
    elif fault in ("delay", "delay_long"):
        d.whole(out, detail["seconds"])
    elif fault == "drip":
        d.drip(out, detail["seconds"], detail["pieces"])
    elif fault == "cut":
        d.cut(out, detail["keep"])
    elif fault == "reset":
        d.reset(out)
    elif fault == "status5xx":
        d.answer = svc.Answer(status=detail["status"], body=b"<html>service unavailable</html>",
                              content_type="text/html")
        d.whole(_Outcome())
    elif fault in ("redirect", "redirect_cut"):
        token = "%d" % _new_id()
        with _lock:
            _targets[token] = (kind, path, file_name, "cut" if fault == "redirect_cut" else "normal",
                               detail.get("keep", 0))
        status = detail.get("status", 302)
        if post and status in (301, 302, 303):
            status = 307  # the query keeps its method and body
        answer = svc.Answer(status=status, body=b"moved", content_type="text/plain",
                            headers={"Location": "/soak/r/" + token})
        _Delivery(handler, answer).whole(_Outcome())
    elif fault == "redirect_loop":
        _redirect(handler, "/soak/loop/a?from=" + path.strip("/").replace("/", "-"), post)
    elif fault == "oversize_longer":
        d.longer(out, random.Random(detail["extra"]).randbytes(detail["extra"]))
    elif fault == "oversize_short":
        d.shorter(out, detail["announced"])
    elif fault == "garbage":
        junk = random.Random(detail["bytes_seed"]).randbytes(detail["length"])
        d.answer = svc.Answer(status=200, body=junk, content_type=answer.content_type)
        d.whole(_Outcome())
    elif fault == "wrong_cert":
        _redirect(handler, "https://localhost:%d%s" % (detail["port"], path), post)
    elif fault == "stall":
        d.stall(out, detail["keep"])
    out.status = answer.status if out.whole else 0


def _serve_target(handler, token, body, record):
    """The end of a redirect: the original content, whole or cut."""
    server = handler.server
    with _lock:
        target = _targets.get(token)
    rid = _new_id()
    out = _Outcome()
    if target is None:
        svc = _service_module(handler)
        _Delivery(handler, svc.Answer(status=404, body=b"gone", content_type="text/plain")).whole(_Outcome())
        return
    kind, path, file_name, how, keep = target
    start = {"id": rid, "phase": "start", "kind": kind, "method": handler.command, "path": path,
             "file": file_name, "fault": "redirect_target_" + how, "detail": {"keep": keep},
             "time": time.time()}
    try:
        answer = _planned_answer(handler, kind, path, file_name, body, record, False)
        _describe(start, handler, answer)
        _append(server, start)
        d = _Delivery(handler, answer)
        if how == "cut":
            d.cut(out, keep)
        else:
            d.whole(out)
        out.status = answer.status if out.whole else 0
    except (OSError, ValueError, ssl.SSLError):
        handler.close_connection = True
    finally:
        if start.get("planned") is None:
            _append(server, start)
        _append(server, {"id": rid, "phase": "end", "status": out.status, "whole": out.whole,
                         "sent": out.sent, "time": time.time()})
