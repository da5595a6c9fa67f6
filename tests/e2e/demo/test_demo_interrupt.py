"""Ctrl-C in the middle of the demo: the demo says it cleans up, exits 130, and leaves no
namespace, no process and no temp directory behind. Usage: test_demo_interrupt.py VIPAGENT"""

import os
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

if os.geteuid() != 0:
    print("needs root")
    sys.exit(77)

demo = subprocess.Popen([sys.executable, os.path.join(HERE, "demo.py"), sys.argv[1], "--fast"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True, start_new_session=True)
out, lab_dir, deadline = [], None, time.monotonic() + 90
try:
    # Interrupt once the agent runs and the session is up: every kind of process exists then.
    while time.monotonic() < deadline:
        ready, _, _ = select.select([demo.stdout], [], [], 1)
        if not ready:
            continue
        line = demo.stdout.readline()
        if not line:
            break
        out.append(line)
        m = re.search(r"log: (/tmp/vl-demo-[^/ ]+)/agent.log", line)
        if m:
            lab_dir = m.group(1)
        if "session with the agent is Established" in line:
            break
    else:
        raise AssertionError("the demo did not reach the session step in 90 s")
    os.killpg(demo.pid, signal.SIGINT)  # what a terminal's Ctrl-C does to the foreground job
    rest, _ = demo.communicate(timeout=30)
    out.append(rest)
finally:
    if demo.poll() is None:
        os.killpg(demo.pid, signal.SIGKILL)
text = "".join(out)
print(text)


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print(f"ok: {what}")


check(lab_dir is not None, "the demo named its lab directory")
check(demo.returncode == 130, f"exit status 130 after Ctrl-C ({demo.returncode})")
check("interrupted: removing the lab" in text, "the demo says it cleans up")
# The demo's namespaces carry its process ID.
check(not any(os.path.exists(f"/run/netns/vl-demo-{demo.pid}-{s}") for s in "rh"),
      "both namespaces removed")
check(not os.path.exists(lab_dir), "the lab directory removed")
left = subprocess.run(["pgrep", "-f", lab_dir], capture_output=True, text=True).stdout.split()
check(not left, f"no process of the lab left ({left})")
print("PASS demo_interrupt")
