#!/usr/bin/env python3
"""vipagent -check-config -config FILE: exit 0 for a file a start takes, exit 1 with every
refusal listed one per line for one it does not; nothing is started. Runs in a private network
namespace with a veth pair of its own, whose address no VIP may contain.
Usage: check_config_test.py VIPAGENT"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

agent_bin = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="vipagent-check-")
atexit.register(shutil.rmtree, tmp, True)
subprocess.run(["ip", "link", "add", "chk0", "type", "veth", "peer", "name", "chk1"], check=True)
subprocess.run(["ip", "addr", "add", "192.0.2.10/24", "dev", "chk0"], check=True)
subprocess.run(["ip", "link", "set", "chk0", "up"], check=True)
failures = []


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def write(name, text, mode=0o600):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def check(path):
    p = subprocess.run([agent_bin, "-check-config", "-config", path], capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


token = write("token", "s3cret\n")
empty = write("empty-token", "")
good = write("good.yaml", f"""agent:
  listen_addr: 127.0.0.1:0
  api_token_file: {token}
bgp:
  local_as: 65001
  peer_as: 65000
  peer_ip: 192.0.2.1
  local_ip: 192.0.2.10
  bfd: {{enabled: true, multiplier: 3}}
apps:
  - name: web
    vip: 198.51.100.10/32
    monitors: ["port:tcp:80"]
    nats: ["tcp:80:8080"]
""")
rc, out, err = check(good)
expect(rc == 0 and out == f"{good}: ok\n", f"a good file: exit 0 and ok ({rc}, {out!r}, {err!r})")

types = write("types.yaml", """agent:
  monitor_interval: soon
  rise: many
bgp:
  local_as: 65001
""")
rc, out, err = check(types)
expect(rc == 1 and "monitor_interval" in err and "rise" in err and out == "",
       f"values of the wrong type: exit 1, each one listed ({rc}, {err!r})")

bad = write("bad.yaml", f"""agent:
  listen_addr: "127.0.0.1:http-nonsense-port"
  api_token_file: {empty}
  exec_user: no-such-user-vipagent
bgp:
  local_as: 65001
  peer_as: 65000
  peer_ip: 192.0.2.1
  local_ip: 192.0.2.10
  bfd: {{enabled: true, multiplier: 0}}
apps:
  - name: everything
    vip: 0.0.0.0/0
  - name: hostaddr
    vip: 192.0.2.10/32
  - name: peeraddr
    vip: 192.0.2.0/24
  - name: grammar
    vip: 198.51.100.20/32
    monitors: ["port:tcp:99999"]
  - name: first
    vip: 198.51.100.30/32
  - name: second
    vip: 198.51.100.30/32
""")
rc, out, err = check(bad)
lines = err.splitlines()
wanted = {
    "the listen address": "agent.listen_addr:",
    "the empty token file": f"agent.api_token_file: {empty} holds no token",
    "the unknown exec user": "agent.exec_user",
    "the BFD multiplier": "bgp.bfd",
    "a VIP of length 0": "Failed to add configured app everything:",
    "a VIP holding the host's address": "Failed to add configured app hostaddr: VIP "
                                        "192.0.2.10/32 refused",
    "a VIP holding the peer's address": "Failed to add configured app peeraddr: VIP "
                                        "192.0.2.0/24 refused: it contains the BGP peer address",
    "a monitor that does not parse": "Failed to add configured app grammar:",
    "a VIP another app holds": "Failed to add configured app second: Vip 198.51.100.30/32 is "
                               "already being announced by app: first",
}
for what, text in wanted.items():
    expect(rc == 1 and any(text in l for l in lines), f"listed: {what} ({text!r})")
expect(lines and lines[-1] == f"{bad}: {len(wanted)} refused" and len(lines) == len(wanted) + 1,
       f"one line per refusal and a count ({err!r})")
expect(not any("first:" in l for l in lines), "an app that is fine is not listed")

rc, out, err = check(os.path.join(tmp, "missing.yaml"))
expect(rc == 1 and "Unable to read config file" in err, f"a missing file: exit 1 ({err!r})")

print(f"check-config: {len(failures)} failed")
sys.exit(1 if failures else 0)
