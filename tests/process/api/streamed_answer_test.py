#!/usr/bin/env python3
"""Large /status and /metrics answers are streamed: with many apps, the agent's resident
memory while it writes either answer, and after ten of each, grows by a small fraction of the
answer's size, not by the answer. The agent runs in a network namespace of its own
(unshare --net) and answers on a Unix socket; its apps' port monitors probe ports nothing
holds, so every app stays down and nothing is bound or announced.
    streamed_answer_test.py AGENT [--apps 20000]
Prints the figures it measured as one JSON line; exits 0 when every check held, 77 when no
network namespace can be made.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab",
                                "lib"))
from netlab import wait_for  # noqa: E402

FAILURES = []
# Growth of the resident set against the answer's size, at most. Holding the answer whole
# costs 1.0 and more (the text, and the buffers it was built in).
MAX_GROWTH = 0.25


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get(path, target, on_data=None, limit=60):
    """GET on a fresh connection to the Unix socket, read to the end of a chunked or
    length-delimited answer; (status, headers, body). `on_data` runs after every read."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(limit)
    s.connect(path)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    data = bytearray()
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
        if on_data:
            on_data()
    s.close()
    head, _, raw = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        body, at = bytearray(), 0
        for _ in range(len(raw) + 1):  # bounded: every chunk is at least one byte long
            eol = raw.index(b"\r\n", at)
            size = int(raw[at:eol], 16)
            if size == 0:
                break
            body += raw[eol + 2:eol + 2 + size]
            at = eol + 2 + size + 2
        raw = bytes(body)
    return int(lines[0].split()[1]), headers, raw


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--apps", type=int, default=20000)
    args = ap.parse_args()
    args.agent = os.path.abspath(args.agent)
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "--net", "true"], capture_output=True).returncode != 0:
        print("skipped: no network namespace can be made")
        return 77

    with tempfile.TemporaryDirectory(prefix="vht-stream-") as d:
        sock = os.path.join(d, "api.sock")
        conf = os.path.join(d, "agent.yaml")
        with open(conf, "w") as f:
            f.write(f"agent:\n  listen_addr: unix:{sock}\n  monitor_interval: 1h\n"
                    f"  state_dir: {d}/state\n  metrics_detail: true\n"
                    "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
                    "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\napps:\n")
            for i in range(args.apps):
                f.write(f"  - name: app{i:06d}\n    vip: 198.18.{i // 256}.{i % 256}/32\n"
                        f"    monitors: [\"port:tcp:{20000 + i % 40000}\"]\n")
        err = open(os.path.join(d, "stderr"), "w")
        agent = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', args.agent,
             "-config", conf, "-logtostderr"],
            cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        figures = {"apps": args.apps}
        try:
            def listed():
                try:
                    return os.path.exists(sock) and get(sock, "/status?limit=1")[0] == 200
                except OSError:
                    return False
            try:
                wait_for(listed, 120, what="an answer on the socket")
            except TimeoutError as e:
                check(False, str(e))
                err.flush()
                print(open(os.path.join(d, "stderr")).read()[-2000:])
                return 1
            # Until every app has been checked once and the resident set is steady.
            def checked():
                status, _, body = get(sock, "/status?state=down&limit=1&after=app%06d" %
                                      (args.apps - 2))
                doc = json.loads(body)
                return status == 200 and doc["apps"] and doc["apps"][0]["last_check"]
            wait_for(checked, 120, 0.5, what="every app checked once")
            time.sleep(2)
            before = rss_kib(agent.pid)
            figures["rss_before_kib"] = before
            for target in ("/status", "/metrics"):
                peak = [before]
                status, headers, body = get(
                    sock, target, lambda: peak.__setitem__(0, max(peak[0], rss_kib(agent.pid))))
                check(status == 200, f"{target} answers 200")
                check(headers.get("transfer-encoding") == "chunked", f"{target} is chunked")
                size = len(body)
                growth = (peak[0] - before) * 1024 / size
                figures[target] = {"bytes": size, "peak_growth_ratio": round(growth, 3)}
                check(growth <= MAX_GROWTH,
                      f"{target} of {size} bytes: resident set grew by {growth:.3f} of it while "
                      f"it was written (at most {MAX_GROWTH})")
                if target == "/status":
                    check(len(json.loads(body)["apps"]) == args.apps, "every app is listed")
                else:
                    check(body.count(b"\nvipagent_app_up{") == args.apps, "every app has a series")
                    check(b"\nvipagent_checks_total{" in body, "agent.metrics_detail adds the rest")
            sizes = 0
            for _ in range(10):
                sizes += len(get(sock, "/status")[2]) + len(get(sock, "/metrics")[2])
            after = rss_kib(agent.pid)
            ratio = after / before
            figures["rss_after_20_kib"] = after
            check(ratio <= 1 + MAX_GROWTH,
                  f"after ten of each ({sizes} bytes in all): resident set {after} KiB, "
                  f"{ratio:.3f} of {before} KiB (at most {1 + MAX_GROWTH})")
            check(agent.poll() is None, "the agent runs on")
        finally:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(60)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait(10)
            err.close()
        print(json.dumps(figures))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
