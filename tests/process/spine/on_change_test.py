#!/usr/bin/env python3
"""An app's on_change command run by the agent on each state change: the change reaches the
script only as VIPAGENT_* variables, in a clean environment (nothing of the agent's own); the
changes arrive in order; a script that hangs is killed at on_change_timeout while the app's
checks go on meanwhile; each outcome is logged. /register refuses on_change.
Usage: on_change_test.py VIPAGENT (in a private network namespace)."""
import atexit
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

agent_bin = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="vipagent-onchange-")
atexit.register(shutil.rmtree, tmp, True)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
passing = os.path.join(tmp, "passing")
runs = os.path.join(tmp, "runs")
hung = os.path.join(tmp, "hung.pid")
script = os.path.join(tmp, "changed.sh")
with open(script, "w") as f:
    f.write(f"""#!/bin/bash
n=$(wc -l < {runs} 2>/dev/null || echo 0)
env > {tmp}/env-$n
printf '%s|%s|%s|%s|%s\\n' "$VIPAGENT_APP" "$VIPAGENT_VIP" "$VIPAGENT_STATE" \\
  "$VIPAGENT_PREVIOUS_STATE" "$VIPAGENT_REASON" >> {runs}
if [ "$VIPAGENT_STATE" = "cleanup pending" ]; then echo $$ > {hung}; exec sleep 600; fi
""")
os.chmod(script, 0o755)
conf = os.path.join(tmp, "agent.yaml")
with open(conf, "w") as f:
    f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  monitor_interval: 200ms\n"
            f"  state_dir: \"\"\n  on_change: /bin/false\n  on_change_timeout: 6s\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n"
            f"apps:\n  - name: web\n    vip: 10.99.0.1/32\n    monitors: [\"exec:test -e {passing}\"]\n"
            f"    on_change: {script}\n")
log_path = os.path.join(tmp, "stderr")
failures = []


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def text():
    with open(log_path, errors="replace") as f:
        return f.read()


def wait_for(pred, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode()
    except OSError:
        return 0, ""
    finally:
        c.close()


def app_status():
    code, body = get("/status")
    if code != 200:
        return None
    for a in json.loads(body).get("apps", []):
        if a.get("name") == "web":
            return a
    return None


def state():
    a = app_status()
    return a and a["state"]


def run_lines():
    try:
        with open(runs) as f:
            return [l.rstrip("\n").split("|") for l in f]
    except OSError:
        return []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers: look at its state.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def log_line(needle):
    return next((l for l in text().splitlines() if needle in l), None)


env = dict(os.environ, VIPAGENT_TEST_SECRET="hush")
with open(log_path, "w") as err:
    proc = subprocess.Popen([agent_bin, "-config", conf, "-logtostderr"], cwd=tmp, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
try:
    expect(wait_for(lambda: app_status() is not None), "the agent serves /status")
    open(passing, "w").close()
    expect(wait_for(lambda: len(run_lines()) >= 1), "the rise ran the app's own command")
    first = run_lines()[:1]
    expect(first and first[0][:4] == ["web", "10.99.0.1/32", "up", "down"] and
           first[0][4].startswith("exit status 0 after"),
           f"up from down with the check's reason ({first})")
    with open(os.path.join(tmp, "env-0")) as f:
        seen = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
    expect("VIPAGENT_TEST_SECRET" not in seen, "nothing of the agent's environment reaches it")
    expect(seen.get("PATH") == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           f"the clean search path ({seen.get('PATH')})")
    expect(seen.get("VIPAGENT_STATE") == "up" and seen.get("VIPAGENT_APP") == "web",
           "the change as environment variables")
    expect(wait_for(lambda: log_line("on_change for web (up): exit 0")), "the outcome is logged")
    expect((log_line("on_change for web (up): exit 0") or "").startswith("I"), "at INFO")

    os.remove(passing)
    pid = wait_for(lambda: os.path.exists(hung) and open(hung).read().strip())
    expect(bool(pid), "the withdrawal ran the command, which hangs")
    pid = int(pid or 0)
    a = app_status()
    before = a["consecutive_failures"] if a else 0
    # Checks go on while the command hangs: nothing waits for it.
    expect(wait_for(lambda: (app_status() or {}).get("consecutive_failures", 0) >= before + 3
                    and alive(pid), 5.5),
           "the app's checks go on while its on_change command hangs")
    killed = wait_for(lambda: log_line("on_change for web (cleanup pending): killed at its 6s limit"))
    expect(bool(killed) and killed.startswith("W"), f"the hung command is killed at its limit ({killed})")
    expect(wait_for(lambda: not alive(pid), 10), "and reaped")

    open(passing, "w").close()
    expect(wait_for(lambda: len(run_lines()) >= 3), "the next change runs again")
    order = [(l[2], l[3]) for l in run_lines()]
    expect(order == [("up", "down"), ("cleanup pending", "up"), ("up", "cleanup pending")],
           f"the changes in order ({order})")

    code, body = get("/register?name=api&vip=10.99.0.2/32&monitor=port:tcp:1&on_change=/bin/true")
    expect(code == 400 and "on_change is accepted only in the configuration file" in body,
           f"/register refuses on_change ({code} {body.strip()})")
finally:
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(timeout=60)
expect(status == 0, f"the agent ends with status 0 ({status})")
print(f"on_change: {len(failures)} failed")
sys.exit(1 if failures else 0)
