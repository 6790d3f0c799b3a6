#!/usr/bin/env bash
# Soak: the agent (fast test timing) must register again after each of N server-side
# disconnects in a row (default 200); prints its RSS, thread and open descriptor counts at start
# and end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
n=${1:-200}
work=$(mktemp -d)
AGENT_PID=
trap '[ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null; stop_server; rm -rf "$work"' EXIT

start_server -ws
start_agent
sleep 1
fds() { ls "/proc/$1/fd" | wc -l; }
echo "start: rss $(rss_kb "$AGENT_PID") kB, threads $(threads "$AGENT_PID"), descriptors $(fds "$AGENT_PID")"
t0=$SECONDS
for i in $(seq 1 "$n"); do
  srv "close-conn"
  srv "wait-regs $((i + 1)) 15000"
done
sleep 1
echo "after $n disconnects ($((SECONDS - t0)) s): rss $(rss_kb "$AGENT_PID") kB, threads $(threads "$AGENT_PID"), descriptors $(fds "$AGENT_PID")"
srv stats
echo "server: $ANSWER"
