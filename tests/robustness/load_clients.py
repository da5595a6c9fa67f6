#!/usr/bin/env python3
"""Many concurrent clients of the agent's control API (run inside the agent's namespace).

Client k owns the app vrol<k> with the VIP 10.90.<k // 250>.<k % 250 + 1>/32 and one NAT
entry; its monitor depends on k % 4: none, a port held by the test (passes), a free port
(fails), or none. Until the deadline each client registers and unregisters its app at random
moments; then it leaves it registered when k % 3 != 0 and unregistered otherwise, so the
final state of every app is known. Prints one JSON object: request counts by status, errors,
the longest request, and per client its final state.
    load_clients.py --port P --clients N --seconds S --held-port A --free-port B
"""
import argparse
import collections
import json
import random
import sys
import threading
import time
import urllib.error
import urllib.request


def app_of(k, held, free):
    mon = {0: [], 1: [f"port:tcp:{held}"], 2: [f"port:tcp:{free}"], 3: []}[k % 4]
    return {"name": f"vrol{k}", "vip": f"10.90.{k // 250}.{k % 250 + 1}/32", "monitors": mon,
            "nat": f"tcp:{20000 + k}:8080", "passes": k % 4 != 2, "final": k % 3 != 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--held-port", type=int, required=True)
    ap.add_argument("--free-port", type=int, required=True)
    args = ap.parse_args()
    base = f"http://127.0.0.1:{args.port}"
    lock = threading.Lock()
    status = collections.Counter()
    errors = collections.Counter()
    slowest = [0.0]
    start = threading.Barrier(args.clients + 1)
    deadline = [0.0]

    def call(path):
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(base + path, timeout=120) as r:
                code = r.status
        except urllib.error.HTTPError as e:
            code = e.code
        except Exception as e:  # connection refused or reset, time-out
            with lock:
                errors[type(e).__name__] += 1
            return None
        took = time.monotonic() - t0
        with lock:
            status[code] += 1
            slowest[0] = max(slowest[0], took)
        return code

    def register(a):
        q = f"/register?name={a['name']}&vip={a['vip']}&nat={a['nat']}"
        for m in a["monitors"]:
            q += f"&monitor={m}"
        return call(q)

    def client(k):
        a = app_of(k, args.held_port, args.free_port)
        rnd = random.Random(k)
        start.wait()
        registered = False
        while time.monotonic() < deadline[0]:
            if registered and rnd.random() < 0.5:
                call(f"/unregister?name={a['name']}")
                registered = False
            else:
                register(a)
                registered = True
            time.sleep(rnd.random() * 0.3)
        # The final state: retried until the agent answers 200.
        for _ in range(20):
            code = register(a) if a["final"] else call(f"/unregister?name={a['name']}")
            if code == 200:
                break
            time.sleep(0.5)
        else:
            with lock:
                errors["final state not set"] += 1

    threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(args.clients)]
    for t in threads:
        t.start()
    deadline[0] = time.monotonic() + args.seconds
    start.wait()
    for t in threads:
        t.join(args.seconds + 600)
    alive = sum(t.is_alive() for t in threads)
    print(json.dumps({"status": {str(k): v for k, v in status.items()}, "errors": dict(errors),
                      "slowest": round(slowest[0], 2), "stuck_clients": alive,
                      "requests": sum(status.values())}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
