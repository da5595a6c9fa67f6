#!/usr/bin/env python3
"""A fake Consul agent for lab tests: it answers the agent's three requests from a JSON state
file that the test rewrites at will (read at every request), and appends "<mode> <path>" to a
request log for each request.

    fake_consul.py ADDRESS PORT STATE_FILE REQUEST_LOG

State: {"node": "NAME", "listed": true,
        "services": {"ID": {"Service": "web", "Tags": ["enable_beacon", ...]}},
        "health": {"web": "passing"},
        "mode": "ok", "slow": 15}
Modes, for fault tests:
  ok       answers from the state
  garbage  answers that are not Consul JSON, rotating through GARBAGE
  slow     waits "slow" seconds before answering (beyond the agent's time-out)
  refuse   closes the listening socket, so connections are refused, until the mode changes
"""

import itertools
import json
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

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


def read_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def catalog(s, node, address):
    if node != s.get("node") or not s.get("listed", True):
        return None  # Consul answers null for a node it does not know
    return {"Node": {"Node": node, "Address": address},
            "Services": {sid: {"ID": sid, "Service": svc["Service"], "Tags": svc["Tags"],
                               "Port": 80}
                         for sid, svc in s.get("services", {}).items()}}


def checks(s, service):
    status = s.get("health", {}).get(service)
    if status is None:
        return []
    return [{"Node": s.get("node"), "CheckID": f"service:{service}", "ServiceName": service,
             "Status": status}]


def answer(s, path, address):
    """The JSON body of one request, or None for an unknown path."""
    if path.startswith("/v1/catalog/node/"):
        return catalog(s, unquote(path[len("/v1/catalog/node/"):]), address)
    if path.startswith("/v1/health/checks/"):
        return checks(s, unquote(path[len("/v1/health/checks/"):]))
    if path == "/v1/agent/checks":
        return {c["CheckID"]: c for name in s.get("health", {}) for c in checks(s, name)}
    return None


def main():
    address, port, state_path, requests = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    garbage = itertools.cycle(GARBAGE)
    lock = threading.Lock()

    def mode():
        return read_state(state_path).get("mode", "ok")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            s = read_state(state_path)
            m = s.get("mode", "ok")
            with lock, open(requests, "a") as f:
                f.write(f"{m} {self.path}\n")
            if m == "slow":
                time.sleep(s.get("slow", 15))
            path = urlsplit(self.path).path
            if m == "garbage":
                with lock:
                    data = next(garbage)
            else:
                if not path.startswith(("/v1/catalog/node/", "/v1/health/checks/",
                                        "/v1/agent/checks")):
                    self.send_error(404)
                    return
                data = (json.dumps(answer(s, path, address)) + "\n").encode()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def server_bind(self):
            # HTTPServer's own bind asks the resolver for the address's name, which in a lab
            # namespace without DNS only waits for time-outs.
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = address, port

    while True:
        srv = Server((address, port), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        while mode() != "refuse":
            time.sleep(0.1)
        srv.shutdown()
        srv.server_close()  # nothing listens: connections are refused
        while mode() == "refuse":
            time.sleep(0.1)


if __name__ == "__main__":
    main()
