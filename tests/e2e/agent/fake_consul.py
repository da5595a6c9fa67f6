"""A fake Consul agent for the lab: answers the three requests the agent sends from a JSON
state file that the test rewrites at will, and notes every request path in a log.

Usage: fake_consul.py ADDRESS PORT STATE_FILE REQUEST_LOG

State file: {"node": "NAME", "listed": true,
             "services": {"ID": {"Service": "web", "Tags": ["enable_beacon", ...]}},
             "health": {"web": "passing"}}
"""

import json
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

ADDRESS, PORT, STATE, REQUESTS = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def state():
    with open(STATE) as f:
        return json.load(f)


def catalog(s, node):
    if node != s["node"] or not s.get("listed", True):
        return None  # Consul answers null for a node it does not know
    return {"Node": {"Node": node, "Address": ADDRESS},
            "Services": {sid: {"ID": sid, "Service": svc["Service"], "Tags": svc["Tags"],
                               "Port": 80}
                         for sid, svc in s["services"].items()}}


def checks(s, service):
    status = s.get("health", {}).get(service)
    if status is None:
        return []
    return [{"Node": s["node"], "CheckID": f"service:{service}", "ServiceName": service,
             "Status": status}]


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(REQUESTS, "a") as f:
            f.write(self.path + "\n")
        path = urlsplit(self.path).path
        s = state()
        if path.startswith("/v1/catalog/node/"):
            body = catalog(s, unquote(path[len("/v1/catalog/node/"):]))
        elif path.startswith("/v1/health/checks/"):
            body = checks(s, unquote(path[len("/v1/health/checks/"):]))
        elif path == "/v1/agent/checks":
            body = {c["CheckID"]: c for name in s.get("health", {}) for c in checks(s, name)}
        else:
            self.send_error(404)
            return
        data = (json.dumps(body) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    def server_bind(self):
        # HTTPServer's own bind asks the resolver for the address's name, which in a lab
        # namespace without DNS only waits for time-outs.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = ADDRESS, PORT


Server((ADDRESS, PORT), Handler).serve_forever()
