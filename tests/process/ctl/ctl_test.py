#!/usr/bin/env python3
"""vipagentctl against a running agent (loopback only) and against none. Runs in private
network and mount namespaces: /run is a tmpfs of the test's own, so the default socket
/run/vipagent/api.sock is the test agent's."""
import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

agent_bin, ctl = sys.argv[1], sys.argv[2]
tmp = tempfile.mkdtemp(prefix="vipagent-ctl-")
atexit.register(shutil.rmtree, tmp, True)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
conf = os.path.join(tmp, "agent.yaml")
with open(conf, "w") as f:
    f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {tmp}/state\n"
            "  monitor_interval: 100ms\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n")
passes, failures = [], []


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


def run(*args):
    p = subprocess.run([ctl, *args], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


rc, out, err = run("-addr", f"127.0.0.1:{port}", "peers")
expect(rc == 1 and "cannot reach the agent at http://127.0.0.1:" in err,
       f"no agent: a clear error and a non-zero status ({rc}, {err.strip()})")
rc, out, err = run("frobnicate")
expect(rc == 2 and "unknown command frobnicate" in err, "an unknown command: usage, status 2")
rc, out, err = run("-addr", "ftp://127.0.0.1:21", "peers")
expect(rc == 2 and "cannot use the address ftp://127.0.0.1:21" in err,
       f"an address of another scheme: refused ({rc}, {err.strip()})")
missing = os.path.join(tmp, "missing.yaml")
rc, out, err = run("-config", missing, "peers")
expect(rc == 1 and f"cannot read {missing} (No such file or directory); trying "
       "unix:/run/vipagent/api.sock" in err and "cannot reach the agent at unix:/run/vipagent/api.sock"
       in err, f"no configuration file: the file tried and the address used are named ({err.strip()})")

proc = subprocess.Popen([agent_bin, "-config", conf, "-logtostderr"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        if run("-config", conf, "peers")[0] == 0:
            break
        time.sleep(0.1)
    # The address comes from the agent's configuration file.
    rc, out, err = run("-config", conf, "peers")
    expect(rc == 0 and out.splitlines()[0].split() == ["PEER", "AS", "STATE", "UP", "SINCE",
                                                       "RECEIVED", "SENT", "UPDATES"],
           f"peers: a table with a header ({out!r})")
    # Before the first announcement the configured peer is named, in the same words by both.
    waiting = r"127\.0\.0\.2\s+65000\s+not started \(no route announced yet\)"
    expect(re.search("^" + waiting + r"\s+-\s+0\s+0$", out, re.M) is not None,
           f"peers before the first announcement: the configured peer named ({out!r})")
    rc, out, err = run("-config", conf, "status")
    expect(rc == 0 and re.search("^" + waiting + r"\s+-\s+0$", out, re.M) is not None,
           f"status before the first announcement: the same words ({out!r})")
    for addr in (f"http://127.0.0.1:{port}", f"http://127.0.0.1:{port}/", f"127.0.0.1:{port}",
                 f":{port}"):
        rc, out, err = run("-addr", addr, "status")
        expect(rc == 0 and out.startswith("APP"), f"-addr {addr}: reached ({rc}, {err.strip()})")
    rc, out, err = run("-config", conf, "register", "-name", "web", "-vip", "10.99.0.1/32",
                       "-nat", "tcp:80:8080", "-monitor", f"port:tcp:{port}")
    expect(rc == 0, f"register: accepted ({rc} {err.strip()})")
    # The first check of the app runs on the check worker after the registration answered;
    # its announcement configures the neighbour.
    doc = None
    for _ in range(100):
        rc, out, err = run("-config", conf, "-json", "peers")
        doc = json.loads(out) if rc == 0 else None
        if isinstance(doc, list) and doc and doc[0] is not None:
            break
        time.sleep(0.1)
    expect(isinstance(doc, list) and len(doc) == 1 and
           doc[0]["conf"]["neighbor_address"] == "127.0.0.2",
           "peers -json: the /peers document, the neighbour added by the first announcement")
    rc, out, err = run("-config", conf, "peers")
    expect(re.search(r"^127\.0\.0\.2\s+65000\s+(idle|connect|active)\s", out, re.M) is not None,
           f"peers: the neighbour's row, in the words of status ({out!r})")
    # /status shows the peers of a snapshot refreshed apart from /peers.
    same = r"^127\.0\.0\.2\s+65000\s+(idle|connect|active)\s+-\s"
    for _ in range(100):
        rc, out, err = run("-config", conf, "status")
        if re.search(same, out, re.M):
            break
        time.sleep(0.1)
    expect(re.search(same, out, re.M) is not None,
           f"status: the same peer in the same words ({out!r})")
    rc, out, err = run("-config", conf, "register", "-name", "bad", "-vip", "nonsense")
    expect(rc == 1 and "register refused (400): Invalid request: Invalid VIP specified" in err,
           f"register refused: the agent's answer, status 1 ({rc}, {err.strip()})")
    # Any /register field passes as -field value: a degraded monitor shows in the app's table.
    rc, out, err = run("-config", conf, "register", "-name", "graded", "-vip", "10.99.0.4/32",
                       "-monitor", f"port:tcp:{port}", "-degraded_monitor", f"port:tcp:{port}",
                       "-degraded_med", "100")
    expect(rc == 0, f"register with a degraded monitor: accepted ({rc} {err.strip()})")
    rc, out, err = run("-config", conf, "status", "graded")
    expect(rc == 0 and re.search(rf"^degraded port:tcp:{port}\s", out, re.M) is not None,
           f"status graded: the degraded monitor's row ({rc}, {out!r}, {err.strip()})")
    rc, out, err = run("-config", conf, "unregister", "graded")
    expect(rc == 0, f"unregister graded: accepted ({err.strip()})")
    scrape = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/metrics"], capture_output=True,
                            text=True, timeout=10).stdout
    lint = subprocess.run(["promtool", "check", "metrics"], input=scrape, capture_output=True,
                          text=True, timeout=30)
    expect(lint.returncode == 0 and lint.stdout + lint.stderr == "" and
           'vipagent_app_up{app="web"}' in scrape and 'vipagent_peer_up{peer="127.0.0.2"} 0' in scrape,
           f"/metrics passes promtool ({(lint.stdout + lint.stderr)[:200]!r})")
    rc, out, err = run("-config", conf, "status")
    expect(rc == 0 and re.search(r"^web\s+10\.99\.0\.1/32\s+(up|down)", out, re.M) is not None,
           f"status: the app's row ({out!r})")
    rc, out, err = run("-config", conf, "status", "web")
    lines = out.splitlines()
    expect(rc == 0 and lines[0].split() == ["APP", "VIP", "STATE", "SINCE", "REASON"] and
           re.match(r"web\s+10\.99\.0\.1/32\s+(up|down)\s", lines[1]) is not None and
           lines[2] == "" and lines[3].split() == ["MONITOR", "RESULT", "LAST", "CHECK", "REASON"]
           and re.match(rf"port:tcp:{port}\s+(pass|fail|not checked yet)\s", lines[4]) is not None
           and len(lines) == 5, f"status web: the app's row and its monitor ({rc}, {out!r}, {err.strip()})")
    rc, out, err = run("-config", conf, "status", "nosuchapp")
    expect(rc == 1 and "status refused (404): No app named nosuchapp" in err,
           f"status of an unknown app: refused ({rc}, {err.strip()})")
    rc, out, err = run("-config", conf, "drain", "web")
    expect(rc == 0, f"drain: accepted ({err.strip()})")
    rc, out, err = run("-config", conf, "undrain", "web")
    expect(rc == 0, f"undrain: accepted ({err.strip()})")
    rc, out, err = run("-config", conf, "drain", "nosuchapp")
    expect(rc == 1 and "drain refused (404)" in err, f"drain of an unknown app: refused ({err.strip()})")
    rc, out, err = run("-config", conf, "unregister", "web")
    expect(rc == 0, "unregister: accepted")
finally:
    proc.terminate()
    proc.wait(timeout=20)

# A restart whose exec fails (the binary it was started from is gone): an ERROR, and the agent
# goes on as before with its apps and its API.
copy_dir = os.path.join(tmp, "bin")
os.makedirs(copy_dir)
copy = os.path.join(copy_dir, "vipagent")
shutil.copy2(agent_bin, copy)
fail_log = os.path.join(tmp, "failed-restart.log")


def start_copy():
    """The agent started from `copy`, once its API answers (bounded)."""
    p = subprocess.Popen([copy, "-config", conf, "-logtostderr"], stdout=subprocess.DEVNULL,
                         stderr=open(fail_log, "w"))
    for _ in range(100):
        if run("-config", conf, "status")[0] == 0:
            break
        time.sleep(0.1)
    return p


proc = start_copy()
try:
    run("-config", conf, "register", "-name", "stays", "-vip", "10.99.0.3/32")
    os.unlink(copy)
    rc, out, err = run("-config", conf, "restart")
    expect(rc == 0, f"restart of an agent whose binary is gone: accepted ({rc}, {err.strip()})")
    text = ""
    for _ in range(100):
        with open(fail_log, errors="replace") as f:
            text = f.read()
        if "Restart failed" in text:
            break
        time.sleep(0.1)
    expect(re.search(r"Restart failed: execv .*vipagent: no such file or directory; the agent goes "
                     r"on as before", text) is not None and proc.poll() is None,
           f"a failed exec: an ERROR naming the cause, and the agent still runs ({text[-600:]!r})")
    rc, out, err = run("-config", conf, "status", "stays")
    expect(rc == 0 and "Starting after a restart" not in text,
           f"a failed exec: the API answers and the app is kept ({rc}, {err.strip()})")
finally:
    proc.terminate()
    expect(proc.wait(timeout=20) == 0, "a failed exec: SIGTERM still ends the agent cleanly")

# An upgrade: a new file renamed over the path the agent was started from, as dpkg does, then
# SIGUSR2: the same process runs the new file (not the deleted old one).
shutil.copy2(agent_bin, copy)
proc = start_copy()
try:
    shutil.copy2(agent_bin, copy + ".dpkg-new")
    os.rename(copy + ".dpkg-new", copy)
    old_exe = os.readlink(f"/proc/{proc.pid}/exe")
    proc.send_signal(signal.SIGUSR2)
    new_exe = old_exe
    for _ in range(100):
        new_exe = os.readlink(f"/proc/{proc.pid}/exe")
        if not new_exe.endswith("(deleted)"):
            break
        time.sleep(0.1)
    expect(old_exe.endswith("(deleted)") and new_exe == copy and
           os.stat(f"/proc/{proc.pid}/exe").st_ino == os.stat(copy).st_ino and proc.poll() is None,
           f"an upgrade: SIGUSR2 runs the new file in the same process ({old_exe} -> {new_exe})")
finally:
    proc.terminate()
    proc.wait(timeout=20)

# An agent on the shipped configuration's socket: vipagentctl finds it without a file.
os.makedirs("/run/vipagent", exist_ok=True)
sock_conf = os.path.join(tmp, "sock.yaml")
with open(sock_conf, "w") as f:
    f.write("agent:\n  listen_addr: unix:/run/vipagent/api.sock\n  state_dir: \"\"\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n")
log_path = os.path.join(tmp, "sock.log")
proc = subprocess.Popen([agent_bin, "-config", sock_conf, "-logtostderr"], stdout=subprocess.DEVNULL,
                        stderr=open(log_path, "w"))


def logged(text):
    with open(log_path, errors="replace") as f:
        return text in f.read()


try:
    for _ in range(100):
        if os.path.exists("/run/vipagent/api.sock"):
            break
        time.sleep(0.1)
    rc, out, err = run("-config", missing, "status")
    expect(rc == 0 and out.startswith("APP") and "cannot read" in err,
           f"no configuration file: the default socket is the agent's ({rc}, {err.strip()})")
    # A restart in place: same process, the Unix socket handed over, the API's app kept.
    run("-config", missing, "register", "-name", "kept", "-vip", "10.99.0.2/32")
    run("-config", missing, "register", "-name", "held", "-vip", "10.99.0.4/32")
    run("-config", missing, "drain", "held")
    rc, out, err = run("-config", missing, "restart")
    expect(rc == 0 and out.strip() == "Restarting", f"restart: accepted ({rc}, {out!r}, {err.strip()})")
    for _ in range(100):
        if logged("serves on the listener handed over"):
            break
        time.sleep(0.1)
    expect(proc.poll() is None and logged("Starting after a restart in place") and
           logged("serves on the listener handed over"),
           "restart: the same process serves on the handed-over socket")
    rc, out, err = run("-config", missing, "status", "kept")
    expect(rc == 0 and re.search(r"^kept\s+10\.99\.0\.2/32", out, re.M) is not None,
           f"restart: the app registered through the API is still there ({rc}, {out!r}, {err.strip()})")
    for _ in range(100):
        rc, out, err = run("-config", missing, "status", "held")
        if re.search(r"^held\s+\S+\s+drained\s", out, re.M):
            break
        time.sleep(0.1)
    with open(log_path, errors="replace") as f:
        since_restart = f.read().partition("Starting after a restart in place")[2]
    expect(re.search(r"^held\s+\S+\s+drained\s", out, re.M) is not None and
           since_restart and "App held is up" not in since_restart,
           f"restart: a drained app stays drained, never announced ({out!r})")
finally:
    proc.terminate()
    proc.wait(timeout=20)
    os.unlink(conf)
expect(not os.path.exists("/run/vipagent/api.sock"),
       "the restarted agent removes the socket it took over when it stops")
shutil.rmtree(tmp)  # the state directory too

print(f"ctl: {len(passes)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
