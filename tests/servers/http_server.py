#!/usr/bin/env python3
"""Scriptable HTTP server for the retrieval tests (standard library only).

Listens on 127.0.0.1 (HTTPS with --tls-cert, a PEM file holding certificate and key) (port 0: a free one), prints "PORT <n>" on stdout once it
accepts connections, and serves from the folder given with --root:

  GET  /file/<name>            200 with the bytes of <root>/<name>, or 404
  GET  /sequence/<name>        <root>/<name>.0, .1, ... in turn, one per request
                               for this path, starting over after the last one
  GET  /status/<code>          that status with a short text body
  GET  /redirect/<code>?to=URL that status with "Location: URL"
  GET  /redirect-to/<code>/URL the same with the target in the path, for clients
                               that drop the query of an http URL
  GET  /proxy-digest/<name>    as a proxy: 407 (digest challenge) until the request
                               carries digest credentials of user "user", password "pw"
  GET  /loop                   302 to itself, for ever
  GET  /407-once/<key>/<name>  407 on the first request for <key>, then as /file/<name>
  GET  /slow/<ms>/<name>       as /file/<name>, one byte every <ms> milliseconds
  GET  /hang                   reads the request and never answers
  GET  /gate/<key>/<name>      waits until <root>/gate-<key> exists, then as
                               /file/<name> (a test opens the gate with a Put)
  GET  /hang-body/<name>       headers and the first half of the file, then nothing
  GET  /reset                  reads the request and resets the connection
  GET  /reset-body/<name>      headers and half the body, then a reset
  GET  /large/<bytes>          <bytes> bytes of 0x30 with Content-Length
  GET  /large-chunked/<bytes>  the same without Content-Length (chunked)
  POST /slow/<ms>              200 with the answer of /ocsp, one byte every <ms>
                               milliseconds
  CONNECT (as a proxy)         407, always
  POST /ocsp                   200 with <root>/ocsp-response (or the request echoed)
  POST /status/<code>          that status

Every request is appended to <root>/requests.log as one line: the method, a
space, the path, then for each header a tab, "Name: value".
"""

import argparse
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HANG_LIMIT_SECONDS = 120  # a hanging answer ends at the latest after this
CHUNK = 64 * 1024
NONCE = "6e6f6e6365"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "RetrievalTestServer"
    counters = {}
    lock = threading.Lock()

    def log_message(self, fmt, *args):  # keep the test output clean
        pass

    def record(self):
        line = self.command + " " + self.path
        for name, value in self.headers.items():
            line += "\t" + name + ": " + value
        with Handler.lock:
            with open(os.path.join(self.server.root, "requests.log"), "a") as log:
                log.write(line + "\n")

    def send_sequence(self, name):
        files = 0
        while self.read_file("%s.%d" % (name, files)) is not None:
            files += 1
        if files == 0:
            self.send_body(404, b"not found")
            return
        with Handler.lock:
            turn = Handler.counters.get("sequence/" + name, 0)
            Handler.counters["sequence/" + name] = turn + 1
        self.send_body(200, self.read_file("%s.%d" % (name, turn % files)))

    def read_file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def hang(self):
        self.wfile.flush()
        self.connection.settimeout(HANG_LIMIT_SECONDS)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def reset(self):
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        kind = parts[0]
        if kind == "file" and len(parts) == 2:
            body = self.read_file(parts[1])
            if body is None:
                self.send_body(404, b"not found")
            else:
                self.send_body(200, body)
        elif kind == "sequence" and len(parts) == 2:
            self.send_sequence(parts[1])
        elif kind == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"status " + parts[1].encode())
        elif kind == "redirect" and len(parts) == 2:
            target = parse_qs(url.query).get("to", ["/"])[0]
            self.send_body(int(parts[1]), b"moved", [("Location", target)])
        elif kind == "redirect-to" and len(parts) >= 3:
            target = url.path.split("/", 3)[3]
            self.send_body(int(parts[1]), b"moved", [("Location", target)])
        elif kind == "proxy-digest" and len(parts) == 2:
            # As a proxy that takes user "user", password "pw" by digest only.
            if self.digest_ok():
                body = self.read_file(parts[1])
                self.send_body(200 if body is not None else 404, body or b"not found")
            else:
                self.send_body(407, b"proxy authentication required",
                               [("Proxy-Authenticate",
                                 'Digest realm="test", nonce="%s", qop="auth", algorithm=MD5' % NONCE)])
        elif kind == "loop":
            self.send_body(302, b"again", [("Location", "/loop")])
        elif kind == "407-once" and len(parts) == 3:
            with Handler.lock:
                seen = Handler.counters.get(parts[1], 0)
                Handler.counters[parts[1]] = seen + 1
            if seen == 0:
                self.send_body(407, b"proxy authentication required",
                               [("Proxy-Authenticate", 'Basic realm="test"')])
            else:
                body = self.read_file(parts[2])
                self.send_body(200 if body is not None else 404, body or b"not found")
        elif kind == "slow" and len(parts) == 3:
            body = self.read_file(parts[2]) or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(int(parts[1]) / 1000.0)
        elif kind == "hang":
            self.hang()
        elif kind == "gate" and len(parts) == 3:
            gate = os.path.join(self.server.root, "gate-" + os.path.basename(parts[1]))
            deadline = time.monotonic() + HANG_LIMIT_SECONDS
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.02)
            body = self.read_file(parts[2])
            self.send_body(200 if body is not None else 404, body or b"not found")
        elif kind == "hang-body" and len(parts) == 2:
            body = self.read_file(parts[1]) or b"x" * 1000
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.hang()
        elif kind == "reset":
            self.reset()
        elif kind == "reset-body" and len(parts) == 2:
            body = self.read_file(parts[1]) or b"x" * 1000
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.reset()
        elif kind in ("large", "large-chunked") and len(parts) == 2:
            self.send_large(int(parts[1]), kind == "large")
        else:
            self.send_body(404, b"not found")

    def digest_ok(self):
        header = self.headers.get("Proxy-Authorization", "")
        if not header.startswith("Digest "):
            return False
        fields = {}
        for item in header[len("Digest "):].split(","):
            if "=" in item:
                name, value = item.strip().split("=", 1)
                fields[name] = value.strip('"')
        def md5(text):
            return hashlib.md5(text.encode()).hexdigest()
        ha1 = md5("user:test:pw")
        ha2 = md5(self.command + ":" + fields.get("uri", ""))
        expected = md5(":".join([ha1, fields.get("nonce", ""), fields.get("nc", ""),
                                 fields.get("cnonce", ""), fields.get("qop", ""), ha2]))
        return fields.get("username") == "user" and fields.get("response") == expected

    def send_large(self, size, with_length):
        self.send_response(200)
        if with_length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        block = b"0" * CHUNK
        left = size
        try:
            while left > 0:
                piece = block[: min(left, CHUNK)]
                if with_length:
                    self.wfile.write(piece)
                else:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                left -= len(piece)
            if not with_length:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    # --- answers that trickle, for the overall deadline of a transfer -------

    def drip_body(self, body, interval_ms):
        # Ends when the body is out, the client leaves or HANG_LIMIT_SECONDS pass.
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        started = time.monotonic()
        try:
            for i in range(len(body)):
                if time.monotonic() - started > HANG_LIMIT_SECONDS:
                    break
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(interval_ms / 1000.0)
        except OSError:
            pass
        self.close_connection = True

    # --- end of the trickling answers ----------------------------------------

    def do_CONNECT(self):
        # As a proxy that wants credentials it never accepts.
        self.record()
        self.send_body(407, b"proxy authentication required",
                       [("Proxy-Authenticate", 'Basic realm="test"')])
        self.close_connection = True

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        request = self.rfile.read(length) if length > 0 else b""
        with open(os.path.join(self.server.root, "last-post"), "wb") as f:
            f.write(request)
        parts = self.path.strip("/").split("/")
        if parts[0] == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"status " + parts[1].encode())
            return
        if parts[0] == "hang":
            self.hang()
            return
        if parts[0] == "slow" and len(parts) == 2:
            body = self.read_file("ocsp-response")
            self.drip_body(body if body is not None else request, int(parts[1]))
            return
        body = self.read_file("ocsp-response")
        self.send_body(200, body if body is not None else request)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate and key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.root = args.root
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
