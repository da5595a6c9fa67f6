#!/usr/bin/env python3
"""The built agent's control API as a process: an unreadable token file stops the start with
status 1 and one FATAL line. Under many idle API connections, with its descriptors capped (soft
and hard) below the number of connections, accept runs out of descriptors; the agent logs that
at most once per 10 s, keeps answering /info on a connection it holds and accepts again once
descriptors free up. Beyond agent.api_max_connections it answers 503 and closes. Its thread
count does not grow with connections, an app checked every 100 ms goes on being checked, and it
ends cleanly on SIGTERM.
    idle_connections_test.py AGENT [--connections 5000] [--nofile 1024] [--max-connections 4096]
Prints the figures it measured as one JSON line; exits 0 when every check held.
"""
import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def wait_for(pred, seconds, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def fds_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def request(sock, target, body_out=None):
    """One GET on a kept-alive connection; the status code, or None. The body is appended to
    `body_out` when given."""
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    if body_out is not None:
        body_out.append(body)
    return int(head.split()[1])


def app_checks(sock):
    """How many checks the app "probe" has run (its monitor always fails)."""
    out = []
    if request(sock, "/status", out) != 200:
        return None
    for a in json.loads(out[0])["apps"]:
        if a["name"] == "probe":
            c = a["counters"]["checks"].get("exec", {})
            return c.get("pass", 0) + c.get("fail", 0)
    return None


def fresh_info(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return request(s, "/info")
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--nofile", type=int, default=1024)
    ap.add_argument("--max-connections", type=int, default=4096)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.connections + 64:
        print(f"skipped: {hard} descriptors cannot hold {args.connections} connections")
        return 77

    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vht-idle-") as d:
        bad = os.path.join(d, "bad.yaml")
        with open(bad, "w") as f:
            f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  api_token_file: {d}/missing\n"
                    "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
                    "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\n")
        r = subprocess.run([args.agent, "-config", bad, "-logtostderr"], cwd=d, timeout=20,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        check(r.returncode == 1, f"an unreadable token file: exit status {r.returncode}")
        want = (f"] Control API: agent.api_token_file: cannot read {d}/missing: "
                "no such file or directory")
        fatal = [l for l in r.stderr.splitlines() if l.startswith("F")]
        check(len(fatal) == 1 and fatal[0].endswith(want), f"one FATAL line names the file {fatal}")
        conf = os.path.join(d, "agent.yaml")
        # One app checked every 100 ms: its checks must go on through the flood. Its monitor
        # never passes, so it never binds its VIP (this test runs in the machine's namespace).
        with open(conf, "w") as f:
            f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {d}/state\n"
                    f"  api_max_connections: {args.max_connections}\n"
                    "  monitor_interval: 100ms\n"
                    "bgp:\n  local_as: 65001\n  peer_as: 65000\n"
                    "  local_ip: 127.0.0.1\n  peer_ip: 127.0.0.1\n"
                    "apps:\n  - name: probe\n    vip: 198.51.100.77/32\n"
                    "    monitors: [\"exec:false\"]\n")
        err_path = os.path.join(d, "stderr")
        cap = args.nofile

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (cap, cap))

        with open(err_path, "w") as err:
            agent = subprocess.Popen([args.agent, "-config", conf, "-logtostderr"], cwd=d,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err, preexec_fn=limit)
        idle = []
        try:
            check(wait_for(lambda: fresh_info(port) == 200, 10) is True, "agent answers /info")
            held = socket.create_connection(("127.0.0.1", port), timeout=5)
            check(request(held, "/info") == 200, "a held connection answers /info")
            threads_before = threads_of(agent.pid)
            checks_before = app_checks(held)

            t0 = time.monotonic()
            for _ in range(args.connections):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                idle.append(s)
            # Until the agent holds as many connections as it can or may (about 10 descriptors
            # are its own).
            held_max = min(cap - 10, args.max_connections - 1, args.connections)
            wait_for(lambda: fds_of(agent.pid) >= held_max + 8, 20, 0.1)
            time.sleep(1.0)
            # The answers beyond the limit, collected until every one expected is in (a
            # backlog of thousands takes the agent a moment) or 20 s have passed.
            refused, waiting = 0, list(idle)
            limited = args.connections > args.max_connections and args.max_connections + 16 < cap
            expected = args.connections - args.max_connections if limited else 0
            end = time.monotonic() + 20
            while waiting and time.monotonic() < end:
                still = []
                for s in waiting:
                    try:
                        refused += s.recv(64).startswith(b"HTTP/1.1 503 ")
                    except BlockingIOError:
                        still.append(s)
                    except OSError:
                        pass
                waiting = still
                if refused >= expected:
                    break
                time.sleep(0.1)
            if limited:
                check(refused >= expected,
                      f"beyond the limit of {args.max_connections}: {refused} answered 503")
            fds = fds_of(agent.pid)
            threads = threads_of(agent.pid)
            check(agent.poll() is None, "the agent runs on")
            # The agent's own threads are a fixed set (serve loop, host worker, speaker, probers and
            # their spawners: 35 here); idle connections add none.
            check(threads <= threads_before and threads < 40,
                  f"threads with {args.connections} idle connections: {threads} (before: "
                  f"{threads_before}, < 40)")
            check(request(held, "/info") == 200, "the held connection still answers /info")
            checks_after = app_checks(held)
            check(checks_before is not None and checks_after is not None and
                  checks_after >= checks_before + 5,
                  f"the app's checks went on: {checks_before} -> {checks_after}")
            with open(err_path) as f:
                log = f.read()
            lines = [l for l in log.splitlines() if "http: Accept error: too many open files" in l]
            elapsed = time.monotonic() - t0
            if args.connections > args.max_connections and args.max_connections + 16 < cap:
                warned = [l for l in log.splitlines()
                          if "the limit (agent.api_max_connections)" in l]
                check(len(warned) == 1, f"the limit is logged once: {len(warned)} lines")
            if held_max + 16 > cap:
                check(len(lines) >= 1, "running out of descriptors is logged")
                check(len(lines) <= 1 + elapsed / 10 + 1,
                      f"at most one line per 10 s ({len(lines)} in {elapsed:.1f} s)")

            for s in idle:
                s.close()
            idle = []
            check(wait_for(lambda: fresh_info(port) == 200, 30, 0.2) is True,
                  "accepting again once descriptors are free")
            held.close()

            agent.send_signal(signal.SIGTERM)
            try:
                code = agent.wait(15)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, f"exit status after SIGTERM: {code}")
            with open(err_path) as f:
                log = f.read()
            check("Open file limit: " in log, "the descriptor limit is logged at start")
            other = [l for l in log.splitlines() if l.startswith(("F", "E"))
                     and "Accept error" not in l and "BGP" not in l]
            check(not other, f"no other ERROR or FATAL line: {other}")
            print(json.dumps({"connections": args.connections, "nofile": cap,
                              "refused_503": refused,
                              "agent_fds": fds, "threads_idle": threads,
                              "threads_before": threads_before,
                              "accept_error_lines": len(lines)}))
        finally:
            for s in idle:
                s.close()
            if agent.poll() is None:
                agent.kill()
                agent.wait()
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
