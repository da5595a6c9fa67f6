#!/usr/bin/env python3
"""The built agent's entry checks as a process, in a private network namespace: a token file
that group or other can read, or that holds only white space, stops the start with status 1 and
one FATAL line, as does a bgp.peers item without peer_as when bgp.peer_as is not set either;
SIGHUP reads the token file again ("API token changed", never the token), so a revoked token
gets 401 at once, and a file that cannot be used at a reload keeps the token in use, with an
ERROR. A regular file at the API's unix socket path is reported and never removed; the agent
tries again every second and listens once the path is free.
    entry_checks_test.py AGENT
Exits 0 when every check held, 77 when no private network namespace can be made.
"""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []
MARK = "VIPAGENT_ENTRY_TEST_NETNS"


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


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def status(port, token):
    """The answer to an /unregister carrying `token`; 0 when the agent does not answer."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/unregister?name=none", headers={"Authorization": f"Bearer {token}"})
        code = c.getresponse().status
        c.close()
        return code
    except OSError:
        return 0


def conf_text(d, port, token_file, bgp="  peer_as: 65000\n  peer_ip: 127.0.0.1\n"):
    return (f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {d}/state\n"
            f"  api_token_file: {token_file}\n"
            f"bgp:\n  local_as: 65001\n  local_ip: 127.0.0.1\n{bgp}")


def refused_at_start(agent, d, conf, what, want):
    path = os.path.join(d, "refused.yaml")
    write(path, conf, 0o644)
    r = subprocess.run([agent, "-config", path, "-logtostderr"], cwd=d, timeout=20,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(r.returncode == 1, f"{what}: exit status {r.returncode}")
    fatal = [l for l in r.stderr.splitlines() if l.startswith("F")]
    # The message is the FATAL line and, for a list of refusals, the lines under it.
    check(len(fatal) == 1 and want in r.stderr[r.stderr.find(fatal[0]):],
          f"{what}: one FATAL line: {fatal}")


def unix_info(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def unix_path_taken(agent, d):
    sock = os.path.join(d, "api.sock")
    write(sock, "someone's file\n", 0o644)
    conf = os.path.join(d, "unix.yaml")
    write(conf, f"agent:\n  listen_addr: unix:{sock}\n  state_dir: {d}/state\n"
                "bgp:\n  local_as: 65001\n  local_ip: 127.0.0.1\n  peer_as: 65000\n"
                "  peer_ip: 127.0.0.1\n", 0o644)
    err_path = os.path.join(d, "unix.stderr")
    with open(err_path, "w") as err:
        p = subprocess.Popen([agent, "-config", conf, "-logtostderr"], cwd=d,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def log():
        with open(err_path) as f:
            return f.read()

    try:
        want = (f"HTTP server ListenAndServe Error: listen unix {sock}: the path exists and is "
                "not a socket; trying again every second")
        check(wait_for(lambda: want in log(), 20), "a regular file at the unix path is reported")
        check(p.poll() is None, "the agent runs on")
        with open(sock) as f:
            check(f.read() == "someone's file\n", "the file is left as it was")
        os.unlink(sock)
        check(wait_for(lambda: f"HTTP server listens on unix:{sock} now" in log(), 20),
              "once the path is free the agent listens")
        check(unix_info(sock), "and answers /info on the socket")
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    check(p.returncode == 0, f"SIGTERM: exit status {p.returncode}")


def in_namespace(agent):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    with tempfile.TemporaryDirectory(prefix="vht-token-") as d:
        port = free_port()
        token = os.path.join(d, "token")
        write(token, "first-token\n", 0o644)
        refused_at_start(agent, d, conf_text(d, port, token), "a token file others can read",
                         f"Control API: agent.api_token_file: {token} has mode 0644: group and "
                         "other must not read or write it (make it 0600)")
        write(token, " \t\n", 0o600)
        refused_at_start(agent, d, conf_text(d, port, token), "a blank token file",
                         f"agent.api_token_file: {token} holds only white space, no token")
        write(token, "first-token\n", 0o600)
        refused_at_start(agent, d,
                         conf_text(d, port, token, "  peers:\n    - peer_ip: 127.0.0.1\n"),
                         "a peers item without peer_as", "bgp.peers[0]: peer_as missing")

        conf = os.path.join(d, "agent.yaml")
        write(conf, conf_text(d, port, token), 0o644)
        err_path = os.path.join(d, "stderr")
        with open(err_path, "w") as err:
            p = subprocess.Popen([agent, "-config", conf, "-logtostderr"], cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

        def log():
            with open(err_path) as f:
                return f.read()

        try:
            check(wait_for(lambda: status(port, "first-token") not in (0, 401), 20),
                  "the first token is taken")
            check(status(port, "second-token") == 401, "another token gets 401")
            write(token, "second-token\n")
            p.send_signal(signal.SIGHUP)
            check(wait_for(lambda: "API token changed" in log(), 20), "SIGHUP: API token changed")
            check(status(port, "first-token") == 401, "the revoked token gets 401 at once")
            check(status(port, "second-token") not in (0, 401), "the new token is taken")
            write(token, "third-token\n", 0o644)
            p.send_signal(signal.SIGHUP)
            check(wait_for(lambda: "API token not read again" in log(), 20),
                  "a reload with a file others can read keeps the token")
            check(status(port, "second-token") not in (0, 401), "the token in use stays")
            check(status(port, "third-token") == 401, "the file's new token is not taken")
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        text = log()
        refusal = [l for l in text.splitlines() if "API token not read again" in l]
        check(len(refusal) == 1 and refusal[0].startswith("E"), f"at ERROR: {refusal}")
        check(p.returncode == 0, f"SIGTERM: exit status {p.returncode}")
        for secret in ("first-token", "second-token", "third-token"):
            check(secret not in text, f"{secret} never logged")
        unix_path_taken(agent, d)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.environ.get(MARK) != "1":
        if shutil.which("unshare") is None or os.geteuid() != 0:
            print("skipped: needs root and unshare")
            return 77
        env = dict(os.environ, **{MARK: "1"})
        r = subprocess.run(["unshare", "--net", sys.executable, __file__, sys.argv[1]], env=env,
                           timeout=240)
        return r.returncode
    in_namespace(sys.argv[1])
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    print("all checks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
