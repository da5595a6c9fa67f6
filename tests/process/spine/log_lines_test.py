#!/usr/bin/env python3
"""The agent's log lines as a shipper reads them: with -log_format=json every line on standard
error, the agent's and the speaker's, is one JSON object with the same members; and
-vmodule=monitor=2 turns on the level-2 lines of the files in the monitor folder.
Usage: log_lines_test.py VIPAGENT (in a private network namespace)."""
import atexit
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
tmp = tempfile.mkdtemp(prefix="vipagent-log-")
atexit.register(shutil.rmtree, tmp, True)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
conf = os.path.join(tmp, "agent.yaml")
with open(conf, "w") as f:
    # The app's monitor is the agent's own API port: it passes once the API listens.
    f.write(f"agent:\n  listen_addr: 127.0.0.1:{port}\n  monitor_interval: 100ms\n"
            f"  state_dir: \"\"\n"
            "bgp:\n  local_as: 65001\n  peer_as: 65000\n  peer_ip: 127.0.0.2\n  local_ip: 127.0.0.1\n"
            f"apps:\n  - name: web\n    vip: 10.99.0.1/32\n    monitors: [\"port:tcp:{port}\"]\n")
log_path = os.path.join(tmp, "stderr")
failures = []


def expect(cond, what):
    print(("PASS " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def text():
    with open(log_path, errors="replace") as f:
        return f.read()


with open(log_path, "w") as err:
    proc = subprocess.Popen([agent_bin, "-config", conf, "-logtostderr", "-log_format=json",
                             "-vmodule=monitor=2"], stdout=subprocess.DEVNULL, stderr=err)
try:
    # The monitor folder's level-2 line and the speaker's first line, or 30 s.
    for _ in range(300):
        t = text()
        if "All Monitors for app: web succeeded" in t and "Add a peer configuration" in t:
            break
        time.sleep(0.1)
finally:
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(timeout=30)
expect(status == 0, f"the agent ends with status 0 ({status})")

lines = text().splitlines()
docs, bad = [], []
for line in lines:
    try:
        doc = json.loads(line)
    except json.JSONDecodeError:
        bad.append(line)
        continue
    docs.append(doc)
expect(lines and not bad, f"every line is JSON ({len(lines)} lines; not JSON: {bad[:3]!r})")
members = {"time", "level", "source", "msg"}
expect(all(isinstance(d, dict) and members <= d.keys() for d in docs),
       "every line has time, level, source and msg")
expect(all(d["level"] in ("debug", "info", "warning", "error", "fatal") for d in docs),
       f"levels in one vocabulary ({sorted({d['level'] for d in docs})})")
expect(all(":" in d["source"] and d["source"].rsplit(":", 1)[1].isdigit() for d in docs),
       "source is file:line")
expect(all(d["time"].endswith("Z") and "T" in d["time"] for d in docs), "time in RFC 3339 UTC")
vlog = [d for d in docs if d["msg"] == "All Monitors for app: web succeeded"]
# The line comes from the monitor folder (src/controller/monitor), whose files have no
# "monitor" in their names.
expect(vlog and vlog[0]["source"].split(":")[0] in {"app_state.cpp", "run_loop.cpp"},
       f"-vmodule=monitor=2: the monitor folder's level-2 line ({vlog[:1]})")
speaker = [d for d in docs if d["msg"] == "Add a peer configuration"]
expect(speaker and speaker[0].get("Key") == "127.0.0.2" and speaker[0].get("Topic") == "Peer" and
       speaker[0]["source"].startswith("speaker.cpp:"),
       f"the speaker's line: its fields as members ({speaker[:1]})")
agent = [d for d in docs if d["msg"].startswith("Starting http server on")]
expect(agent and agent[0]["level"] == "info", f"the agent's line in the same form ({agent[:1]})")

print(f"log lines: {len(failures)} failed")
sys.exit(1 if failures else 0)
