#!/usr/bin/env python3
"""The agent against a notification socket this test listens on, as the service manager
does: READY=1 once the API listens, WATCHDOG=1 while checks run, both again after a restart in
place (SIGUSR2), STOPPING=1 at SIGTERM;
and what it maps for it (no libsystemd; no libcurl without Consul)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

agent = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="vipagent-notify-")
sock_path = os.path.join(tmp, "notify")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(sock_path)
listener.settimeout(10)

conf = os.path.join(tmp, "agent.yaml")
with open(conf, "w") as f:
    # Loopback only: the peer is never reached, which the agent survives.
    f.write(f"agent:\n  listen_addr: 127.0.0.1:0\n  state_dir: {tmp}/state\n"
            "  monitor_interval: 100ms\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n"
            "apps:\n  - name: web\n    vip: 10.99.0.1/32\n")
env = dict(os.environ, NOTIFY_SOCKET=sock_path, WATCHDOG_USEC="400000")
env.pop("WATCHDOG_PID", None)
proc = subprocess.Popen([agent, "-config", conf, "-logtostderr"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
failures = []
passes = []


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


def receive():
    try:
        return listener.recv(4096).decode()
    except socket.timeout:
        return "<timeout>"


try:
    first = receive()
    expect(first.startswith("READY=1\nSTATUS="), f"READY=1 with a status first ({first!r})")
    expect(re.fullmatch(r"READY=1\nSTATUS=1 apps, [01] up, 0 peers established", first) is not None,
           "the status line counts apps, apps up and established peers")
    beats, statuses = 0, []
    deadline = time.monotonic() + 5
    while beats < 3 and time.monotonic() < deadline:
        m = receive()
        if m == "WATCHDOG=1":
            beats += 1
        elif m.startswith("STATUS="):
            statuses.append(m)
    expect(beats >= 3, f"WATCHDOG=1 keeps coming ({beats})")
    expect("STATUS=1 apps, 1 up, 0 peers established" in statuses,
           f"STATUS= follows the app coming up ({statuses[-2:]})")
    # The notifications need no libsystemd, and libcurl is loaded only for Consul.
    with open(f"/proc/{proc.pid}/maps") as f:
        libs = {os.path.basename(line.split()[-1]) for line in f if ".so" in line}
    mapped = sorted(x for x in libs if x.startswith(("libsystemd", "libcurl")))
    expect(mapped == [], f"an agent without Consul maps neither libsystemd nor libcurl ({mapped})")
    # SIGUSR2, a restart in place: the same process says READY=1 again and the watchdog goes on.
    proc.send_signal(signal.SIGUSR2)
    after = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not any(m.startswith("READY=1") for m in after):
        after.append(receive())
    expect(any(m.startswith("READY=1") for m in after) and proc.poll() is None,
           f"READY=1 again after SIGUSR2, from the same process ({after[-2:]})")
    beats = 0
    deadline = time.monotonic() + 5
    while beats < 3 and time.monotonic() < deadline:
        beats += receive() == "WATCHDOG=1"
    expect(beats >= 3, f"WATCHDOG=1 goes on after the restart ({beats})")
    proc.send_signal(signal.SIGTERM)
    seen = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        m = receive()
        seen.append(m)
        if m in ("STOPPING=1", "<timeout>"):
            break
    expect("STOPPING=1" in seen, f"STOPPING=1 at SIGTERM ({seen[-3:]})")
    expect(proc.wait(timeout=20) == 0, "exit status 0")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()

# An API port held by another process at start: the agent tries it again every second, and
# READY=1 comes once it listens, however late (not given up on).
holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
holder.bind(("127.0.0.1", 0))
holder.listen(1)
port = holder.getsockname()[1]
late_conf = os.path.join(tmp, "late.yaml")
with open(late_conf, "w") as f:
    f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  state_dir: {tmp}/state2\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n")
late = subprocess.Popen([agent, "-config", late_conf, "-logtostderr"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    early = []
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        m = receive()
        if m != "<timeout>":
            early.append(m)
        if any(x.startswith("READY=1") for x in early):
            break
    expect(not any(x.startswith("READY=1") for x in early),
           f"no READY=1 while the API port is held ({early[:2]})")
    holder.close()
    got = ""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not got.startswith("READY=1"):
        got = receive()
    expect(got.startswith("READY=1"), f"READY=1 once the port is free ({got!r})")
    late.send_signal(signal.SIGTERM)
    expect(late.wait(timeout=20) == 0, "exit status 0 after the late start")
finally:
    if late.poll() is None:
        late.kill()
        late.wait()
    holder.close()
    listener.close()
    os.unlink(sock_path)
    os.unlink(conf)
    os.unlink(late_conf)
    shutil.rmtree(tmp)  # the state directory too

print(f"notify: {len(passes)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
