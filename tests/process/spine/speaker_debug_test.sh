#!/usr/bin/env bash
# The verbosity test for level 4 at start-up sets the BGP speaker's logger to debug: with -v=4
# or -vmodule=main=4 its debug lines reach standard error, with -v=3 they do not. The agent
# runs in a private network namespace with one app whose port monitor watches the agent's own
# HTTP port, so it announces and its speaker tries the (absent) peer on loopback.
set -euo pipefail
agent=$1
work=$(mktemp -d /tmp/vsp-speaker-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/agent.yaml" <<YAML
agent:
  listen_addr: 127.0.0.1:18179
  state_dir: $work/state
  monitor_interval: 1s
bgp:
  local_as: 65001
  peer_as: 65000
  local_ip: 127.0.0.1
  peer_ip: 127.0.0.1
apps:
  - name: vsp
    vip: 10.255.0.1/32
    monitors: [port:tcp:18179]
YAML

# Runs the agent with the given option until its peer is configured (plus a moment for the
# lines that follow), then stops it; prints its standard error.
run() {
  mkdir -p "$work/tmp"
  TMPDIR="$work/tmp" timeout 60 unshare --net bash -c '
    set -u
    ip link set lo up
    # The last run'"'"'s file goes first: the loop below must never read it before the new agent
    # has truncated it (a slow start on a busy machine would stop the agent too early).
    rm -f "$3/stderr"
    "$1" "$2" -config="$3/agent.yaml" 2>"$3/stderr" &
    pid=$!
    for _ in $(seq 100); do
      grep -q "Add a peer configuration" "$3/stderr" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    kill -TERM "$pid"
    wait "$pid"
  ' _ "$agent" "$1" "$work"
  cat "$work/stderr"
}

fail=0
for opt in -v=4 -vmodule=main=4 -v=3 -vmodule=other=4; do
  out=$(run "$opt")
  if ! grep -q "Add a peer configuration" <<<"$out"; then
    echo "FAIL $opt: the agent never configured its peer"; echo "$out"; fail=1; continue
  fi
  if [[ $opt == -v=3 || $opt == -vmodule=other=4 ]]; then
    if grep -q "level=debug" <<<"$out"; then echo "FAIL $opt: debug lines"; echo "$out"; fail=1; fi
  else
    if ! grep -q "level=debug" <<<"$out"; then echo "FAIL $opt: no debug line"; echo "$out"; fail=1; fi
  fi
  echo "ok $opt"
done
exit $fail
