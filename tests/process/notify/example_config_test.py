#!/usr/bin/env python3
"""The shipped configuration (examples/agent.yaml) beside the service its app describes, as
systemd's Type=notify unit starts it: the service on 8080 first, then the agent, which must
send READY=1 and answer vipagentctl on the file's socket; and the other order. Runs in
private network and mount namespaces: a veth pair gives the host a default gateway (the
configuration's peer), and /run is a tmpfs of the test's own.
Usage: example_config_test.py VIPAGENT VIPAGENTCTL EXAMPLE_YAML"""
import atexit
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

agent_bin, ctl, example = sys.argv[1], sys.argv[2], sys.argv[3]
for cmd in (["ip", "link", "add", "ex0", "type", "veth", "peer", "name", "ex1"],
            ["ip", "addr", "add", "203.0.113.10/24", "dev", "ex0"],
            ["ip", "addr", "add", "203.0.113.1/24", "dev", "ex1"],
            ["ip", "link", "set", "ex0", "up"], ["ip", "link", "set", "ex1", "up"],
            ["ip", "route", "add", "default", "via", "203.0.113.1", "dev", "ex0"]):
    subprocess.run(cmd, check=True)
os.makedirs("/run/vipagent", mode=0o700, exist_ok=True)  # the unit's RuntimeDirectory
tmp = tempfile.mkdtemp(prefix="vipagent-example-")
failures = []
agents = []


@atexit.register
def cleanup():
    """On every way out: no agent left running, no folder left behind."""
    for p in agents:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)
    shutil.rmtree(tmp, ignore_errors=True)


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the service\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_service():
    """The app's service on port 8080, as the NAT rule and the monitor expect it."""
    srv = http.server.HTTPServer(("0.0.0.0", 8080), Hello)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def start_agent(name):
    sock_path = os.path.join(tmp, name + ".notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(sock_path)
    listener.settimeout(30)
    log = open(os.path.join(tmp, name + ".log"), "w")
    env = dict(os.environ, NOTIFY_SOCKET=sock_path)
    proc = subprocess.Popen([agent_bin, "-config", example, "-logtostderr"], env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    agents.append(proc)
    return proc, listener, log


def ready(listener):
    """READY=1 within 30 s, as a unit's start timeout would wait for it."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if listener.recv(4096).decode().startswith("READY=1"):
                return True
        except socket.timeout:
            return False
    return False


def stop(proc, listener, log):
    proc.terminate()
    status = proc.wait(timeout=60)
    listener.close()
    log.close()
    return status


def served():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8080/", timeout=10) as r:
            return r.read() == b"hello from the service\n"
    except OSError:
        return False


rc = subprocess.run([agent_bin, "-check-config", "-config", example], capture_output=True,
                    text=True, timeout=60)
expect(rc.returncode == 0, f"the shipped file passes -check-config ({rc.stderr.strip()!r})")

# The service first, then the agent.
srv = start_service()
proc, listener, log = start_agent("second")
expect(ready(listener), "agent started beside its running service: READY=1")
out = subprocess.run([ctl, "-config", example, "status"], capture_output=True, text=True,
                     timeout=30)
expect(out.returncode == 0 and "web" in out.stdout and "192.0.2.10/32" in out.stdout,
       f"vipagentctl reaches it on the file's socket ({out.returncode}, {out.stderr.strip()!r})")
expect(served(), "the service still serves on 8080")
expect(stop(proc, listener, log) == 0, "the agent stops with status 0")
srv.shutdown()
srv.server_close()

# The agent first, then the service.
proc, listener, log = start_agent("first")
expect(ready(listener), "agent started alone: READY=1")
try:
    srv = start_service()
    expect(served(), "the service starts beside the running agent and serves on 8080")
    srv.shutdown()
    srv.server_close()
except OSError as e:
    expect(False, f"the service starts beside the running agent ({e})")
expect(stop(proc, listener, log) == 0, "the agent stops with status 0")

if failures:
    for name in ("second", "first"):
        with open(os.path.join(tmp, name + ".log"), errors="replace") as f:
            print(f"--- agent log ({name}) ---\n" + f.read()[-3000:])
print(f"example config: {len(failures)} failed")
sys.exit(1 if failures else 0)
