"""A keep-alive client for the fleet lab: a few long connections to the VIP, each sending one
request after another over the same connection (HTTP/1.1). A request that fails (reset, no
answer within the time-out, the connection closed) is written as failed and its connection is
replaced by a new one, so a path change that moves a flow to another host shows as one failure
per moved connection. Lines as the fleet's request client writes them (time, ok, answering
host, error, local port), plus the connection's number."""

import subprocess
import sys

from fleet import VIP_ADDR, Client

KEEPALIVE_CODE = r"""
import json, socket, sys, threading, time
vip, out_path, conns, rate, duration, timeout = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
    float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
out = open(out_path, "a", buffering=1)
lock = threading.Lock()
seq = [0]
start = time.monotonic()
def connect():
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    s.settimeout(timeout)
    try:
        s.connect((vip, 80))
    except OSError:
        s.close()
        raise
    return s
def one(s):
    s.sendall(b"GET / HTTP/1.1\r\nHost: vip\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionResetError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionResetError("closed")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ValueError("answer: " + head[:40].decode(errors="replace"))
    return body.decode(errors="replace").strip()
def run(conn):
    s, port = None, 0
    n = 0
    while time.monotonic() - start < duration:
        next_at = start + conn / (conns * rate) + n / rate
        n += 1
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t0 = time.monotonic()
        with lock:
            seq[0] += 1
            k = seq[0]
        rec = {"seq": k, "t": t0, "ok": False, "host": "", "err": "", "port": port, "conn": conn}
        try:
            if s is None:
                s = connect()
                port = s.getsockname()[1]
                rec["port"] = port
            rec["host"] = one(s)
            rec["ok"] = True
        except (OSError, ValueError) as e:
            rec["err"] = type(e).__name__
            if s is not None:
                s.close()
            s = None
        rec["dt"] = time.monotonic() - t0
        with lock:
            out.write(json.dumps(rec) + "\n")
threads = [threading.Thread(target=run, args=(c,), daemon=True) for c in range(conns)]
for th in threads:
    th.start()
for th in threads:
    th.join(duration + timeout + 5)
"""


class KeepAliveClient(Client):
    """`conns` connections, each sending `rate` requests a second, for `duration` seconds."""

    def __init__(self, fleet, conns=8, rate=5, duration=600, timeout=1.0):
        self.fleet, self.timeout = fleet, timeout
        self.path = fleet.path(f"keepalive-{len(fleet.clients)}.jsonl")
        open(self.path, "w").close()
        self.proc = fleet.popen(fleet.client_ns,
                                [sys.executable, "-c", KEEPALIVE_CODE, VIP_ADDR, self.path,
                                 str(conns), str(rate), str(duration), str(timeout)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fleet.clients.append(self)

    def connections(self, since=None, until=None):
        """How many different connections (local ports) served in the window."""
        return len({r["port"] for r in self.records(since, until) if r["ok"]})
