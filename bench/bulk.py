#!/usr/bin/env python3
"""Item 4: BGP bulk transfer. The embedded speaker (bench_bulk) and a second BIRD, each with
the same N /32 paths, send them to one BIRD router in the same run. For every run: the time
from the session reaching Established (the second KEEPALIVE of the handshake, on the router's
veth) to the last UPDATE on the wire, and to all N routes in the router's table (polled over
BIRD's control socket)."""
import argparse
import ipaddress
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab", "lib"))
from netlab import Lab, established_time, messages, update_prefixes  # noqa: E402
from stats import summary, write_result  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--driver", required=True)
ap.add_argument("--counts", default="10000,100000")
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--quick", action="store_true")
a = ap.parse_args()
if a.quick:
    a.runs, a.counts = 1, "10000"
counts = [int(x) for x in a.counts.split(",")]
have_speaker = os.access(a.driver, os.X_OK)

R_SPK, A_SPK = "192.0.2.1", "192.0.2.10"
R_REF, A_REF = "198.51.100.1", "198.51.100.10"
ROUTER = f"""router id {R_SPK};
protocol device {{ }}
protocol bgp spk {{
  local {R_SPK} as 65000; neighbor {A_SPK} as 65001; passive on; multihop;
  error wait time 1,5; hold time 90;
  ipv4 {{ import all; export none; }};
}}
protocol bgp ref {{
  local {R_REF} as 65000; neighbor {A_REF} as 65002; passive on;
  error wait time 1,5;
  ipv4 {{ import all; export none; }};
}}
"""


def path_prefixes(n):
    base = int(ipaddress.IPv4Address("198.18.0.0"))
    return [f"{ipaddress.IPv4Address(base + i)}/32" for i in range(n)]


def ref_config(n):
    routes = "\n".join(f"  route {p} blackhole;" for p in path_prefixes(n))
    return f"""router id {A_REF};
protocol device {{ }}
protocol static st {{
  ipv4;
{routes}
}}
protocol bgp up {{
  local {A_REF} as 65002; neighbor {R_REF} as 65000; disabled;
  connect delay time 1; start delay time 1;
  ipv4 {{ import none; export all; }};
}}
"""


def wait_count(ctl, proto, want, limit):
    """Polls the router until `want` routes of proto are imported; the time it saw them."""
    deadline = time.time() + limit
    while time.time() < deadline:
        n, _ = ctl.imported(proto)
        if n >= want if want else n == 0:
            return time.time()
        time.sleep(0.002)
    raise RuntimeError(f"router holds {n} routes of {proto}, wanted {want}")


def wire_times(pcap, sender, router):
    msgs = list(messages(pcap))
    est = established_time(msgs, sender, router)
    ups = [m for m in msgs if m[1] == sender and m[3] == "UPDATE"
           and update_prefixes(m[4])[1]]  # carrying paths: not End-of-RIB
    nlri = sum(len(update_prefixes(m[4])[1]) for m in ups)
    return est, (ups[-1][0] if ups else None), len(ups), nlri


results = {"runs": [], "counts": counts}
with Lab("bench_bulk", routers=0) as lab:
    r = lab.netns("r")
    s = lab.netns("s")
    b = lab.netns("b")
    ra, sa = lab.link(r, s, [f"{R_SPK}/24"], [f"{A_SPK}/24"])
    rb, bb = lab.link(r, b, [f"{R_REF}/24"], [f"{A_REF}/24"])
    router = lab.start_bird(ROUTER, site=r, name="router")
    ctl = router.ctl()
    for n in counts:
        ref = lab.start_bird(ref_config(n), site=b, name=f"ref{n}")
        deadline = time.time() + 120
        while time.time() < deadline:
            out = ref.text("show route count")
            if f"{n} of {n} routes" in out:
                break
            time.sleep(0.2)
        for run in range(a.runs):
            for sender in (["speaker"] if have_speaker else []) + ["bird"]:
                tag = f"{sender}{n}r{run}"
                if sender == "speaker":
                    cap = lab.capture(r, ra, "cap-" + tag)
                    p = lab.popen(s, [a.driver, str(n), A_SPK, R_SPK, "65001", "65000"], name=tag,
                                  stdin=subprocess.PIPE)
                    done = wait_count(ctl, "spk", n, 300)
                    pcap = cap.stop()
                    p.stdin.close()
                    p.wait(30)
                    wait_count(ctl, "spk", 0, 60)
                    est, last, nup, nlri = wire_times(pcap, A_SPK, R_SPK)
                    added = [l for l in open(lab.path(tag + ".log")) if l.startswith("paths_added")]
                    add_s = float(added[0].split()[2]) if added else None
                else:
                    cap = lab.capture(r, rb, "cap-" + tag)
                    ref.cmd("enable up")
                    done = wait_count(ctl, "ref", n, 300)
                    pcap = cap.stop()
                    ref.cmd("disable up")
                    wait_count(ctl, "ref", 0, 60)
                    est, last, nup, nlri = wire_times(pcap, A_REF, R_REF)
                    add_s = None
                rec = {"sender": sender, "count": n, "run": run, "updates": nup, "nlri": nlri,
                       "est_to_last_update_s": last - est, "est_to_table_s": done - est,
                       "add_paths_s": add_s}
                results["runs"].append(rec)
                print(rec, flush=True)
        ref.stop()
    ctl.close()

table = []
agg = {}
for n in counts:
    for sender in ("speaker", "bird"):
        rs = [x for x in results["runs"] if x["sender"] == sender and x["count"] == n]
        if rs:
            agg[(sender, n)] = {k: summary([x[k] for x in rs]) for k in
                                ("est_to_last_update_s", "est_to_table_s")}
    for sender in ("speaker", "bird"):
        if (sender, n) not in agg:
            continue
        m = agg[(sender, n)]["est_to_table_s"]["median"]
        w = agg[(sender, n)]["est_to_last_update_s"]["median"]
        goal, verdict = "", ""
        if sender == "speaker" and ("bird", n) in agg:
            ref = agg[("bird", n)]["est_to_table_s"]["median"]
            goal, verdict = f"<= BIRD ({ref*1000:.0f} ms)", "yes" if m <= ref else "no"
        name = "vipagent speaker" if sender == "speaker" else "BIRD (reference)"
        table.append([f"{n} paths, {name}: Established to all in router table",
                      f"{m*1000:.0f} ms (last UPDATE on wire {w*1000:.0f} ms)", goal, verdict])
if not have_speaker:
    table.append(["vipagent speaker", "not run: bench_bulk not built (no speaker library)", "", ""])
results["aggregate"] = {f"{k[0]}/{k[1]}": v for k, v in agg.items()}
results["table"] = table
write_result(4, results)
for row in table:
    print(row)
