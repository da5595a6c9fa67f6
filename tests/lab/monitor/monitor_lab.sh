#!/bin/bash
# End to end: the built agent in a private host namespace against BIRD 2 in a router
# namespace. A service held on TCP 8080 goes up, down, up, then down past the cleanup period;
# then SIGTERM. What is checked is what BIRD holds and what the host namespace holds.
# Usage: monitor_lab.sh PATH-TO-vipagent      (exit 77: skipped, missing root or tools)
set -u
AGENT=${1:?path to vipagent}

if [[ -z ${VMO_LAB_INNER:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "needs root"; exit 77; }
  for t in bird birdc ip iptables unshare python3; do
    command -v "$t" >/dev/null || { echo "needs $t"; exit 77; }
  done
  # A private network namespace for the agent's side: nothing here touches the machine's own.
  exec env VMO_LAB_INNER=1 unshare --net bash "$0" "$@"
fi

TAG=vmo$$
NS=$TAG-r
DIR=$(mktemp -d /tmp/vmo-lab-XXXXXX)
SOCK=$DIR/bird.ctl
PIDS=()
fail() { echo "FAIL: $*"; echo "--- agent log (tail)"; tail -n 60 "$DIR/agent.log" 2>/dev/null; exit 1; }
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [[ -f $DIR/bird.pid ]] && kill "$(cat "$DIR/bird.pid")" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls every 0.2 s until COMMAND succeeds, bounded.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}

ip link set lo up
ip netns add "$NS" || fail "netns add"
ip link add "${TAG}h" type veth peer name "${TAG}r" netns "$NS" || fail "veth"
ip addr add 192.0.2.10/24 dev "${TAG}h"
ip link set "${TAG}h" up
ip route add default via 192.0.2.1
ip -n "$NS" link set lo up
ip -n "$NS" addr add 192.0.2.1/24 dev "${TAG}r"
ip -n "$NS" link set "${TAG}r" up

cat > "$DIR/bird.conf" <<CONF
router id 192.0.2.1;
log "$DIR/bird.log" all;
protocol device {}
protocol bgp agent {
  local 192.0.2.1 as 65000;
  neighbor 192.0.2.10 as 65001;
  passive on;
  error wait time 1,5;
  ipv4 { import all; export none; };
}
CONF
ip netns exec "$NS" bird -c "$DIR/bird.conf" -s "$SOCK" -P "$DIR/bird.pid" || fail "bird"
wait_for 10 test -S "$SOCK" || fail "bird control socket"

cat > "$DIR/agent.yaml" <<CONF
agent:
  listen_addr: 127.0.0.1:18080
  monitor_interval: 1s
  cleanup_timer: 6s
bgp:
  local_as: 65001
  peer_as: 65000
  peer_ip: 192.0.2.1
  local_ip: 192.0.2.10
  communities:
    - 65001:100
apps:
  - name: web
    vip: 10.77.0.1/32
    vip_config:
      bgp_communities:
        - 65001:200
    monitors:
      - port:tcp:8080
    nats:
      - tcp:80:8080
  - name: api
    vip: 10.77.1.0/24
    nats:
      - tcp:443
CONF

SERVICE=
service_up() {
  python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080)); s.listen(); time.sleep(600)' &
  SERVICE=$!
  PIDS+=("$SERVICE")
  wait_for 5 sh -c 'ss -ltnH "sport = :8080" | grep -q .' || fail "service did not listen"
}
service_down() { kill "$SERVICE"; wait "$SERVICE" 2>/dev/null; }

route() { birdc -s "$SOCK" show route "$1" all; }
announced() { route "$1" | grep -q "BGP.origin"; }
withdrawn() { ! announced "$1"; }
on_lo() { ip -o addr show dev lo | grep -q "inet $1 .*lo:$2"; }
nat_count() { iptables -t nat -S PREROUTING | grep -c -- "-d $1/32 .*DNAT"; }
logged() { grep -q -- "$1" "$DIR/agent.log"; }

service_up
"$AGENT" -config="$DIR/agent.yaml" -logtostderr -v=2 >"$DIR/agent.log" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")

echo "1. service up: announced with the communities, VIP on lo with its label, one NAT rule"
wait_for 60 announced 10.77.0.1/32 || fail "web not announced: $(route 10.77.0.1/32)"
route 10.77.0.1/32 | grep -q "BGP.community: (65001,100) (65001,200)" ||
  fail "communities: $(route 10.77.0.1/32)"
route 10.77.0.1/32 | grep -q "BGP.next_hop: 192.0.2.10" || fail "next hop"
wait_for 10 announced 10.77.1.0/24 || fail "api (no monitors) not announced"
on_lo 10.77.0.1/32 web || fail "no lo:web address: $(ip -o addr show dev lo)"
on_lo 10.77.1.0/24 api || fail "no lo:api address"
[[ $(nat_count 10.77.0.1) == 1 ]] || fail "NAT rules: $(iptables -t nat -S PREROUTING)"

echo "2. service down: withdrawn, still on lo"
service_down
wait_for 15 withdrawn 10.77.0.1/32 || fail "web not withdrawn"
on_lo 10.77.0.1/32 web || fail "lo address went with the withdrawal"
[[ $(nat_count 10.77.0.1) == 1 ]] || fail "NAT rule went with the withdrawal"

echo "3. back up before the cleanup: announced again, still one NAT rule"
service_up
wait_for 15 announced 10.77.0.1/32 || fail "web not announced again"
[[ $(nat_count 10.77.0.1) == 1 ]] || fail "NAT rules stacked: $(iptables -t nat -S PREROUTING)"
logged "Cleaning up app web" && fail "cleaned up although it recovered"

echo "4. down past the cleanup period: lo address and NAT rule gone"
service_down
wait_for 15 withdrawn 10.77.0.1/32 || fail "web not withdrawn (2)"
wait_for 20 logged "Cleaning up app web" || fail "no cleanup logged"
wait_for 5 sh -c "! ip -o addr show dev lo | grep -q 'inet 10.77.0.1/32'" || fail "lo address left"
wait_for 5 test "$(nat_count 10.77.0.1)" = 0 || fail "NAT rule left"
announced 10.77.1.0/24 || fail "api lost its route"

echo "5. SIGTERM: session ends, nothing left, exit 0"
kill -TERM "$AGENT_PID"
for ((i = 0; i < 100; i++)); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.2; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "agent still running 20 s after SIGTERM"
wait "$AGENT_PID"; rc=$?
[[ $rc == 0 ]] || fail "exit status $rc"
logged "Shutting down all open bgp sessions" || fail "no shutdown line"
wait_for 10 sh -c "! birdc -s '$SOCK' show protocols agent | grep -q Established" ||
  fail "BIRD still has the session"
wait_for 10 withdrawn 10.77.1.0/24 || fail "api route left at BIRD"
ip -o addr show dev lo | grep -q "10.77." && fail "lo addresses left: $(ip -o addr show dev lo)"
iptables -t nat -S PREROUTING | grep -q "10.77." && fail "NAT rules left"
echo PASS
