"""Runs each test of the controller's lab gtest inside the host namespace of a lab of its own,
with BIRD 2 in the router namespace configured as that test expects. BIRD's control socket is
handed over in VL_BIRD_SOCKET. Usage: run_controller_lab.py CONTROLLER_LAB_TEST"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from netlab import IP, Lab, bird_conf, check, diagnostics, needs_root, wait_for  # noqa: E402

# gtest name -> BIRD's configuration. Discovery's BIRD keeps its default error wait time.
CASES = {
    "AnnounceWithdrawAndShutdownAgainstBird": bird_conf(),
    "IPv6VipWithoutCommunities": bird_conf(ipv6=True),
    "DiscoversGatewayAndLocalAddress": bird_conf().replace("  error wait time 1,5;\n", ""),
}


def main():
    needs_root()
    binary = os.path.abspath(sys.argv[1])
    for case, conf in CASES.items():
        with Lab(case.lower()[:24]) as lab:
            bird = lab.start_bird(conf)
            # BIRD opens its BGP listener a moment after its control socket.
            wait_for(lambda: lab.router(["ss", "-ltnH", "sport = :179"]).stdout.strip(), 10,
                     what="BIRD's BGP listener")
            r = subprocess.run([IP, "netns", "exec", lab.host_ns, binary,
                                f"--gtest_filter=ControllerLab.{case}"],
                               env=dict(os.environ, VL_BIRD_SOCKET=bird.sock), timeout=100)
            if r.returncode != 0:
                diagnostics(lab)
                lab.failures.append(case)
            check(r.returncode == 0, f"ControllerLab.{case} passed against BIRD")


if __name__ == "__main__":
    main()
