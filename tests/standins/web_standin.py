#!/usr/bin/env python3
"""Loopback HTTP/HTTPS server that stands in for the marketplace's web endpoints.

    web_standin.py --port 0 [--tls CERT KEY] --routes ROUTES.json
                   --record REQUESTS.jsonl --port-file FILE

ROUTES.json is read again for every request, so a test can change the answers
while the server runs. It maps "METHOD PATH" to an answer:

    {"GET /api/v0/controllers/random/": {"status": 200,
                                         "body": {"host": "127.0.0.1", "port": 7000}},
     "GET /files/*": {"status": 404},
     "PUT /api/daemon/task/*": {"status": 200, "body": "ok",
                                "headers": {"X-A": "b"}, "etag": "\"v1\"",
                                "stall_seconds": 0}}

Matching order: the raw path with its query, then the path without the query,
then prefix rules (keys ending in "*"), the longest prefix first. A HEAD
request without a HEAD rule takes the GET rule's answer without its body.
Unmatched requests get 404.

Answer fields: "status" (default 200); "body" (text as UTF-8, any other JSON
value is sent as compact JSON with Content-Type application/json);
"body_base64" (raw bytes, wins over "body"); "headers" (extra headers);
"etag" (sent as ETag; an If-None-Match naming it, or "*", gets 304);
"stall_seconds" (the answer waits this long before its status line);
"drip_seconds" (after the headers, the body goes out one byte at a time,
this long apart: a body of N bytes takes N times as long).

Every request is appended to REQUESTS.jsonl before it is answered, as one JSON
object: method, path (raw, with query), query, headers (names in lower case,
the last value of a repeated header wins), body (UTF-8 text, or null when the
bytes are not UTF-8) and body_base64.

The chosen port is written to FILE (through a rename, so a reader never sees a
partial number) once the server listens.
"""

import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Config:
    routes_path = ""
    record_path = ""
    record_lock = threading.Lock()


def load_routes():
    try:
        with open(Config.routes_path, "r", encoding="utf-8") as f:
            routes = json.load(f)
        return routes if isinstance(routes, dict) else {}
    except (OSError, ValueError):
        return {}


def find_route(routes, method, raw_path):
    bare = urlsplit(raw_path).path
    for path in (raw_path, bare):
        key = method + " " + path
        if key in routes:
            return routes[key]
    best = None
    best_len = -1
    for key, answer in routes.items():
        if not key.endswith("*"):
            continue
        m, _, prefix = key[:-1].partition(" ")
        if m == method and raw_path.startswith(prefix) and len(prefix) > best_len:
            best, best_len = answer, len(prefix)
    return best


def etag_matches(header, etag):
    if header is None:
        return False
    for tag in header.split(","):
        tag = tag.strip()
        if tag == "*" or tag == etag or tag.removeprefix("W/") == etag:
            return True
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "web_standin/1"

    def log_message(self, format, *args):  # noqa: A002 - silence per-request lines
        pass

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            try:
                n = int(length)
            except ValueError:
                n = 0
            return self.rfile.read(n) if n > 0 else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _record(self, body):
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = {
            "method": self.command,
            "path": self.path,
            "query": urlsplit(self.path).query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": text,
            "body_base64": base64.b64encode(body).decode("ascii"),
        }
        line = json.dumps(entry, sort_keys=True) + "\n"
        with Config.record_lock:
            with open(Config.record_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def _answer(self):
        body_in = self._read_body()
        self._record(body_in)

        routes = load_routes()
        head = self.command == "HEAD"
        route = find_route(routes, self.command, self.path)
        if route is None and head:
            route = find_route(routes, "GET", self.path)
        if not isinstance(route, dict):
            route = {"status": 404, "body": "not found\n"}

        stall = route.get("stall_seconds", 0)
        if isinstance(stall, (int, float)) and stall > 0:
            time.sleep(stall)

        status = int(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        if "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        else:
            raw = route.get("body", "")
            if isinstance(raw, str):
                body = raw.encode("utf-8")
            else:
                body = json.dumps(raw, separators=(",", ":")).encode("utf-8")
                headers.setdefault("Content-Type", "application/json")
        etag = route.get("etag")
        if isinstance(etag, str):
            headers["ETag"] = etag
            if status == 200 and etag_matches(self.headers.get("If-None-Match"), etag):
                status, body = 304, b""

        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        drip = route.get("drip_seconds", 0)
        if not head and status != 304:
            if isinstance(drip, (int, float)) and drip > 0:
                self.wfile.flush()
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(drip)
            else:
                self.wfile.write(body)
        self.wfile.flush()

    do_GET = _answer
    do_HEAD = _answer
    do_POST = _answer
    do_PUT = _answer
    do_PATCH = _answer
    do_DELETE = _answer
    do_OPTIONS = _answer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a client that
        # stalls or refuses the certificate never holds up the listener.
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        except (ConnectionError, ssl.SSLError, TimeoutError):
            pass

    def handle_error(self, request, client_address):
        pass


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(port))
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--routes", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()

    Config.routes_path = args.routes
    Config.record_path = args.record
    open(Config.record_path, "a", encoding="utf-8").close()

    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.tls_context = ctx

    write_port_file(args.port_file, server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
