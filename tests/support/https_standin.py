#!/usr/bin/env python3
"""HTTPS stand-in for the web service and the update service in tests.

Serves HTTPS on loopback with a given certificate, answers every request from a JSON table file
(re-read on every request, so a test may change it while the server runs) and appends one JSON line per
request to a log file (method, path with query, headers in order, body) before it answers.

Table file:
  {"routes": {"PUT /api/session": REPLY, "/checkForUpdates": REPLY, ...}, "default": REPLY}
A route key is "METHOD path" or "path" (path without the query); the first is tried first. A REPLY is
  {"status": 200, "reason": "OK", "body": "text", "json": {...}, "body_b64": "text sent Base64-encoded",
   "headers": {"Location": "..."},
   "delay_ms": 0, "hold_file": "", "stall": false, "close": false,
   "body_size": 0, "chunked_forever": false, "trickle_ms": 0}
or a list of such replies served one after the other (the last one repeats). "json" is sent as compact
JSON text with the type application/json; "hold_file" holds the answer back until that file exists;
"stall" keeps the request open without ever answering; "close" drops the connection without an answer;
"body_size" sends that many bytes of "x" (with their Content-Length); "chunked_forever" sends chunks of
"x" until the client goes away; "trickle_ms" announces a long body and sends one byte of it every that
many milliseconds. Without a route or default: 404.

The chosen port is written to the port file once the server listens.
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

STOP = threading.Event()


class StandIn(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, table_path, log_path):
        super().__init__(address, handler)
        self.context = context
        self.table_path = table_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counters = {}

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a stalled peer holds up nobody else.
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def pick_reply(self, method, path):
        with self.lock:
            try:
                with open(self.table_path, "r", encoding="utf-8") as f:
                    table = json.load(f)
            except (OSError, ValueError):
                table = {}
            routes = table.get("routes", {})
            for key in (method + " " + path, path):
                if key in routes:
                    reply = routes[key]
                    break
            else:
                key = None
                reply = table.get("default")
            if isinstance(reply, list):
                n = self.counters.get(key, 0)
                self.counters[key] = n + 1
                reply = reply[min(n, len(reply) - 1)] if reply else None
            return reply

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.server.record({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        })
        path = self.path.split("?", 1)[0]
        reply = self.server.pick_reply(self.command, path)
        if reply is None:
            reply = {"status": 404, "body": "no route"}
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("hold_file"):
            while not STOP.is_set() and not os.path.exists(reply["hold_file"]):
                STOP.wait(0.02)
        if reply.get("stall"):
            STOP.wait()
            return
        if reply.get("close"):
            self.close_connection = True
            return
        if reply.get("body_size") or reply.get("chunked_forever") or reply.get("trickle_ms"):
            self.stream_reply(reply)
            return
        if "json" in reply:
            data = json.dumps(reply["json"], separators=(",", ":")).encode("utf-8")
            ctype = "application/json"
        elif "body_b64" in reply:
            data = base64.b64encode(reply["body_b64"].encode("utf-8"))
            ctype = "text/plain"
        else:
            data = reply.get("body", "").encode("utf-8")
            ctype = "text/plain"
        self.send_response(reply.get("status", 200), reply.get("reason"))
        headers = reply.get("headers", {})
        if "Content-Type" not in headers:
            self.send_header("Content-Type", ctype)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def stream_reply(self, reply):
        self.close_connection = True
        piece = b"x" * 65536
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "text/plain")
        if reply.get("chunked_forever"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(reply.get("body_size") or 1000000))
        self.end_headers()
        try:
            if reply.get("chunked_forever"):
                while not STOP.is_set():
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            elif reply.get("trickle_ms"):
                while not STOP.is_set():
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    STOP.wait(reply["trickle_ms"] / 1000.0)
            else:
                left = reply["body_size"]
                while left > 0:
                    n = min(left, len(piece))
                    self.wfile.write(piece[:n])
                    left -= n
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = StandIn(("127.0.0.1", args.port), Handler, ctx, args.table, args.log)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        STOP.set()


if __name__ == "__main__":
    sys.exit(main())
