#!/usr/bin/env python3
"""A small HTTP CONNECT proxy on loopback, for tests and demos of the
updater behind a corporate proxy.

It tunnels CONNECT host:port to the server (TLS stays end to end: the proxy
sees only the target), can demand a sign-in that it never accepts (407 with
the Proxy-Authenticate schemes given), can serve a proxy auto-configuration
script at /proxy.pac, and logs every request that reached it.

    proxy = TestProxy(auth=["NTLM", "Negotiate"], pac="function ...")
    port = proxy.start()
    ...
    proxy.records()     # [{"method": "CONNECT", "target": "localhost:47700",
                        #   "status": 200, "auth": ""}, ...]
    proxy.stop()

From the command line (runs until ended by a signal):

    test_proxy.py --port 0 --port-file F [--auth NTLM] [--pac FILE] [--log FILE]
"""

import argparse
import json
import os
import select
import signal
import socket
import threading

HEAD_LIMIT = 64 * 1024


def _read_head(sock, pending=b""):
    """The request line and headers (bytes up to the blank line, `pending`
    being what was already read of them), or None when the connection ends
    first."""
    data = pending
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


class TestProxy:
    def __init__(self, auth=None, pac=None, log_path=None, host="127.0.0.1", port=0,
                 tunnel_map=None):
        self.auth = list(auth or [])
        # "host:port" -> (host, port): where a tunnel to that target really
        # goes. A server that only the proxy can reach, so a request that
        # arrives there provably came through the proxy.
        self.tunnel_map = dict(tunnel_map or {})
        self.pac = pac
        self.log_path = log_path
        self.host = host
        self.port = port
        self._records = []
        self._lock = threading.Lock()
        self._listener = None
        self._stopping = threading.Event()
        self._threads = []

    # -- control -----------------------------------------------------------
    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self.port))
        self._listener.listen(32)
        self.port = self._listener.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self.port

    def stop(self):
        self._stopping.set()
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass

    def records(self):
        with self._lock:
            return list(self._records)

    def clear(self):
        with self._lock:
            self._records.clear()

    # -- work --------------------------------------------------------------
    def _record(self, **fields):
        with self._lock:
            self._records.append(fields)
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(fields) + "\n")

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            pending = b""
            while True:
                got = _read_head(conn, pending)
                if got is None:
                    return
                head, pending = got
                lines = head.split("\r\n")
                parts = lines[0].split(" ")
                if len(parts) != 3:
                    return
                method, target = parts[0], parts[1]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                auth = headers.get("proxy-authorization", "").split(" ")[0]
                if method == "GET" and target == "/proxy.pac" and self.pac is not None:
                    body = self.pac.encode("utf-8")
                    self._record(method=method, target=target, status=200, auth=auth)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                    return
                if self.auth:
                    # A sign-in is asked for and never accepted; the
                    # connection stays open for a client that answers the
                    # challenge on it, as NTLM and Negotiate do.
                    self._record(method=method, target=target, status=407, auth=auth)
                    challenge = "".join("Proxy-Authenticate: %s\r\n" % a for a in self.auth)
                    conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n%s"
                                  "Content-Length: 0\r\n\r\n" % challenge).encode("latin-1"))
                    continue
                if method != "CONNECT":
                    self._record(method=method, target=target, status=405, auth=auth)
                    conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                    return
                self._tunnel(conn, target, auth, pending)
                return
        except OSError:
            pass
        finally:
            conn.close()

    def _tunnel(self, conn, target, auth, pending):
        host, _, port = target.rpartition(":")
        try:
            address = self.tunnel_map.get(target) or (host.strip("[]"), int(port))
            upstream = socket.create_connection(address, timeout=5)
        except (OSError, ValueError):
            self._record(method="CONNECT", target=target, status=502, auth=auth)
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self._record(method="CONNECT", target=target, status=200, auth=auth)
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if pending:
                upstream.sendall(pending)
            conn.settimeout(None)
            upstream.settimeout(None)
            peers = {conn: upstream, upstream: conn}
            while not self._stopping.is_set():
                readable, _, _ = select.select(list(peers), [], [], 1.0)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    peers[s].sendall(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--auth", action="append", default=[],
                    help="a Proxy-Authenticate value to demand (repeatable); never accepted")
    ap.add_argument("--pac", help="file served at /proxy.pac")
    ap.add_argument("--log", help="JSON lines of what reached the proxy")
    args = ap.parse_args()
    pac = None
    if args.pac:
        with open(args.pac) as f:
            pac = f.read()
    proxy = TestProxy(auth=args.auth, pac=pac, log_path=args.log, port=args.port)
    port = proxy.start()
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("proxy on 127.0.0.1:%d" % port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    proxy.stop()


if __name__ == "__main__":
    main()
