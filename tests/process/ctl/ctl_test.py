#!/usr/bin/env python3
"""vipagentctl against a running agent (loopback only) and against none."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

agent_bin, ctl = sys.argv[1], sys.argv[2]
tmp = tempfile.mkdtemp(prefix="vipagent-ctl-")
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
    rc, out, err = run("-config", conf, "register", "-name", "web", "-vip", "10.99.0.1/32",
                       "-nat", "tcp:80:8080")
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
    expect(re.search(r"^127\.0\.0\.2\s+65000\s+(Idle|Connect|Active)", out, re.M) is not None,
           f"peers: the neighbour's row ({out!r})")
    rc, out, err = run("-config", conf, "register", "-name", "bad", "-vip", "nonsense")
    expect(rc == 1 and "register refused (400): Invalid request: Invalid VIP specified" in err,
           f"register refused: the agent's answer, status 1 ({rc}, {err.strip()})")
    # /metrics of a running agent with an app and a peer, as Prometheus' checker reads it.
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
    os.unlink(conf)
    shutil.rmtree(tmp)  # the state directory too

print(f"ctl: {len(passes)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
