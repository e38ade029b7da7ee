#!/usr/bin/python3
"""The test HTTP and FTP servers: run inside a scenario on the test device's
loopback, and by the unit tests on the host's.

    serve.py ftp --root DIR --user U --password P [--port 21]
    serve.py script --routes FILE [--port 8080] [--tls-port 8443]
                    [--cert PEM --key KEY] [--log FILE] [--print-ports]

ftp: pyftpdlib with one user (read-write on DIR); passive ports 30000-30099.

script: an HTTP server whose answers follow a route table (JSON):

    {"/Program.bin": {"file": "/srv/http/Program.bin"},
     "/cut":   {"file": "...", "cut_after": 100000},      # close after N body bytes
     "/stall": {"file": "...", "stall_after": 65536, "stall_seconds": 600},
     "/slow":  {"file": "...", "rate": 200000},            # bytes per second
     "/old":   {"redirect": "/Program.bin", "status": 302},
     "/none":  {"status": 404},
     "/flaky": {"attempts": [{"file": "...", "cut_after": 5000}, {"file": "..."}]},
     "/endless": {"endless": true},                        # a body without length that never ends
     "/big":   {"file": "...", "announce": 1 << 30}}      # Content-Length says N, the file is sent

A route answers byte ranges ("Range: bytes=N-" and "bytes=N-M") with 206
unless it says "ranges": false.  "attempts" gives the behaviour of the first,
second, ... request of that path; the last one holds for the rest.  Paths
that are not in the table answer 404.  Every request is logged as one JSON
line to /var/testdevice/http-script.log (or --log FILE), with the scheme it
came over.  With --tls-port the same routes are also served over HTTPS, with
the test CA's server certificate beside this file or --cert and --key;
"redirect" may then name either scheme's URL.  --port 0 and --tls-port any
take a free port; --print-ports writes the HTTP port and, with --tls-port,
the HTTPS port on the first line of standard output once both listen.
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = "/var/testdevice/http-script.log"


def run_ftp(a):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.basicConfig(filename="/var/testdevice/ftp.log", level=logging.INFO)
    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = auth
    handler.passive_ports = range(30000, 30100)
    server = FTPServer(("127.0.0.1", a.port), handler)
    server.serve_forever()


class ScriptHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}
    counts = {}
    log = LOG
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def _record(self, **kw):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                 "scheme": scheme, "time": time.monotonic(), **kw}
        with self.lock, open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _behaviour(self):
        path = self.path.split("?", 1)[0]
        route = self.routes.get(path)
        with self.lock:
            n = self.counts.get(path, 0)
            self.counts[path] = n + 1
        if route is None:
            return n + 1, {"status": 404}
        steps = route.get("attempts")
        if steps:
            return n + 1, steps[min(n, len(steps) - 1)]
        return n + 1, route

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        attempt, b = self._behaviour()
        if "redirect" in b:
            status = b.get("status", 302)
            self.send_response(status)
            self.send_header("Location", b["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            self._record(attempt=attempt, status=status, sent=0)
            return
        if b.get("endless"):
            self._send_endless(attempt, head)
            return
        if "file" not in b and "body" not in b:
            status = b.get("status", 404)
            body = f"{status}\n".encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            self._record(attempt=attempt, status=status, sent=0)
            return
        data = open(b["file"], "rb").read() if "file" in b else b["body"].encode()
        total = len(data)
        start, end, status = 0, total - 1, b.get("status", 200)
        rng = self.headers.get("Range")
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
        if m and b.get("ranges", True):
            start = int(m.group(1))
            end = min(int(m.group(2)), total - 1) if m.group(2) else total - 1
            if start >= total:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{total}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                self._record(attempt=attempt, status=416, sent=0)
                return
            status = 206
        body = data[start:end + 1]
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(b.get("announce", len(body))))
        self.send_header("Accept-Ranges", "bytes" if b.get("ranges", True) else "none")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{total}")
        self.end_headers()
        if head:
            self._record(attempt=attempt, status=status, sent=0)
            return
        limit = len(body)
        for key in ("cut_after", "stall_after"):
            if key in b:
                limit = min(limit, int(b[key]))
        rate = b.get("rate")
        sent = 0
        try:
            while sent < limit:
                chunk = body[sent:min(limit, sent + 16384)]
                self.wfile.write(chunk)
                sent += len(chunk)
                if rate:
                    time.sleep(len(chunk) / float(rate))
            self.wfile.flush()
            if "stall_after" in b and sent < len(body):
                self._record(attempt=attempt, status=status, sent=sent, stalled=True)
                time.sleep(float(b.get("stall_seconds", 3600)))
                self.close_connection = True
                return
            if "cut_after" in b and sent < len(body):
                self._record(attempt=attempt, status=status, sent=sent, cut=True)
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
        except (BrokenPipeError, ConnectionResetError):
            self._record(attempt=attempt, status=status, sent=sent, client_gone=True)
            self.close_connection = True
            return
        self._record(attempt=attempt, status=status, sent=sent)


    def _send_endless(self, attempt, head):
        """200 with no length: the body ends only when the client goes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.close_connection = True
        sent = 0
        chunk = bytes(range(256)) * 256
        try:
            while not head:
                self.wfile.write(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self._record(attempt=attempt, status=200, sent=sent, client_gone=not head)


def run_script(a):
    with open(a.routes) as f:
        ScriptHandler.routes = json.load(f)
    ScriptHandler.log = a.log
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", a.port), ScriptHandler)
    ports = [server.server_address[1]]
    if a.tls_port != "0":
        tls_port = 0 if a.tls_port == "any" else int(a.tls_port)
        tls = ThreadingHTTPServer(("127.0.0.1", tls_port), ScriptHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        here = os.path.dirname(os.path.abspath(__file__))
        ctx.load_cert_chain(a.cert or os.path.join(here, "server.pem"), a.key or os.path.join(here, "server.key"))
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        ports.append(tls.server_address[1])
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    if a.print_ports:
        print(" ".join(map(str, ports)), flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("ftp")
    f.add_argument("--root", required=True)
    f.add_argument("--user", required=True)
    f.add_argument("--password", required=True)
    f.add_argument("--port", type=int, default=21)
    s = sub.add_parser("script")
    s.add_argument("--routes", required=True)
    s.add_argument("--port", type=int, default=8080)
    s.add_argument("--tls-port", default="0")  # 0: no HTTPS; any: a free port
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--log", default=LOG)
    s.add_argument("--print-ports", action="store_true")
    a = p.parse_args()
    os.makedirs(os.path.dirname(a.log) if a.cmd == "script" else "/var/testdevice", exist_ok=True)
    return run_ftp(a) if a.cmd == "ftp" else run_script(a)


if __name__ == "__main__":
    sys.exit(main())
