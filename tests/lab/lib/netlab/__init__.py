"""netlab: the one lab library of vipagent's lab tests, end-to-end tests, robustness tests,
benchmarks and demo. Namespaces and veth links with names unique per run, real routers in
them (BIRD 2, FRR, ExaBGP, OpenBGPD), the agent process, captures, host state, teardown on
every way out.

    import sys; sys.path.insert(0, "<repo>/tests/lab/lib")
    from netlab import Lab, Agent, agent_config, app, bird_conf, wait_for

    with Lab("mytest") as lab:                     # host "h" + router "r" on 192.0.2.0/24
        bird = lab.start_bird(bird_conf())
        agent = Agent(lab, binary, agent_config(apps=[app("web", "10.77.0.1/32")]))
        wait_for(lambda: bird.route("10.77.0.1/32"), 40, what="route at BIRD")

Lab(tag, routers=2) adds router "r2" on a second link (lab.sites[1]); Lab(tag, hop=True) puts
a forwarding namespace between the host and the router; lab.silence() drops everything on the
host's link. See the README beside this folder.
"""

from .agent import API_PORT, Agent, agent_binary, agent_config, app
from .capture import Capture, established_time, messages, update_prefixes
from .checks import check, diagnostics, needs_root, run_scenarios
from .core import (HOP_LINK, IP, Lab, Site, enter_netns, log, on_signal, remove_dead_runs,
                   run, stop_process, wait_for)
from .ecmp import kernel_hops
from .host import Service, dnat_rules, hold_ports, lo_lines, loopback_addrs, nat_rules, on_lo
from .routers import (HOST_V4, HOST_V6, ROUTER_V4, ROUTER_V6, Bird, BirdCtl, ExaBgp, Frr,
                      OpenBgpd, bird_conf, exabgp_neighbor, frr_conf, openbgpd_conf)
