#!/usr/bin/env python3
"""A misbehaving Consul agent for the fault tests. It answers the catalog request of the node
and the local checks request; how it answers is read from a mode file at every request:

  ok        the catalog lists the service of --service with its beacon tags
  empty     the catalog answer is the JSON literal null (Consul does not list the node)
  garbage   answers that are not Consul JSON, rotating through several forms
  slow      waits --slow seconds before answering (beyond the agent's time-out)
  refuse    closes the listening socket, so connections are refused, until the mode changes

Each request is appended to --requests as one line "<mode> <path>".
    fake_consul.py --port P --mode-file F --requests R --service NAME --vip V [--monitor M]
"""
import argparse
import http.server
import itertools
import json
import os
import socket
import socketserver
import sys
import threading
import time

GARBAGE = [
    b"<html><body>502 Bad Gateway</body></html>",
    b'{"Services": 5}',
    b'{"Services": {"x": {"ID": "x", "Service": "x", "Tags": "enable_beacon"}}}',
    b'{"Services": {"x": {"ID": "x", "Service": 7, "Tags": [1, 2]}}',
    b"\xff\xfe\x00garbage\x00",
    b"",
    b"[" * 5000,
    b'{"Services": {"a": ' * 400,
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mode-file", required=True)
    ap.add_argument("--requests", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--vip", required=True)
    ap.add_argument("--monitor", action="append", default=[])
    ap.add_argument("--slow", type=float, default=15.0)
    args = ap.parse_args()
    garbage = itertools.cycle(GARBAGE)
    lock = threading.Lock()

    def mode():
        try:
            with open(args.mode_file) as f:
                return f.read().strip() or "ok"
        except OSError:
            return "ok"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def do_GET(self):
            m = mode()
            with lock, open(args.requests, "a") as f:
                f.write(f"{m} {self.path}\n")
            if m == "slow":
                time.sleep(args.slow)
            if m == "garbage":
                with lock:
                    body = next(garbage)
            elif m == "empty" and self.path.startswith("/v1/catalog/"):
                body = b"null"
            elif self.path.startswith("/v1/catalog/node/"):
                tags = ["enable_beacon", f"beacon_vip={args.vip}"] + [f"beacon_monitor={x}" for x in args.monitor]
                body = json.dumps({"Node": {"Node": "n"}, "Services": {
                    args.service: {"ID": args.service, "Service": args.service, "Tags": tags, "Port": 80}}}).encode()
            elif self.path.startswith("/v1/agent/checks"):
                body = json.dumps({"c1": {"ServiceName": args.service, "Status": "passing"}}).encode()
            else:
                body = b"[]"
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    while True:
        srv = Server(("127.0.0.1", args.port), Handler)
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        while mode() != "refuse":
            time.sleep(0.1)
        srv.shutdown()
        srv.server_close()  # nothing listens: connections are refused
        while mode() == "refuse":
            time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
