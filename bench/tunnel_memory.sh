#!/usr/bin/env bash
# The agent's memory with many tunnel streams: RSS with no stream, with 100 idle streams (open
# to an echo target, no traffic), the peak with 100 busy streams (each moving bytes out and
# back at once), and over time while the server pushes into a stream whose target never reads
# and pulls from a stream it never reads. The last two must level off: what the agent holds
# is bounded by the channel windows, not by how much the sender has.
#   tunnel_memory.sh [bytes per busy stream, default 16 MiB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
per=${1:-$((16 << 20))}
work=$(mktemp -d)
AGENT_PID= SAMPLER=
trap 'for p in $SAMPLER $AGENT_PID; do kill "$p" 2>/dev/null || true; done; stop_server; rm -rf "$work"' EXIT

start_server -ws
srv "target echo"; echo_port=${ANSWER#ok }
srv "target stall"; stall=${ANSWER#ok }
srv "target source:$((1 << 40))"; source=${ANSWER#ok }
start_agent
sleep 0.5
row() { printf '%-52s %8s KiB %4s threads\n' "$1" "$(rss_kb "$AGENT_PID")" "$(threads "$AGENT_PID")"; }
row "connected, no stream"

ids=()
for _ in $(seq 100); do srv "open tunnel $(hex "127.0.0.1:$echo_port")"; ids+=("${ANSWER#ok }"); done
sleep 0.5
row "100 idle streams"
for id in "${ids[@]}"; do srv "close $id"; done
sleep 0.5
row "after closing them"

# Peak RSS while 100 streams each move $per bytes out and back.
( peak=0; while kill -0 "$AGENT_PID" 2>/dev/null; do
    r=$(rss_kb "$AGENT_PID"); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$work/peak"
    sleep 0.02
  done ) &
SAMPLER=$!
srv "multi 100 127.0.0.1:$echo_port $per"
read -r intact ms _ <<<"${ANSWER#ok }"
kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=
printf '%-52s %8s KiB (%s of 100 intact, %s ms, %s MiB each way per stream)\n' "100 busy streams, peak" \
  "$(cat "$work/peak")" "$intact" "$ms" $((per >> 20))
sleep 0.5
row "after they ended"

# Slow receivers: the server writes into a stream whose target never reads, and a source
# target writes into a stream the server never reads. RSS must stop growing.
srv "open tunnel $(hex "127.0.0.1:$stall")"; push=${ANSWER#ok }
srv "source $push $((1 << 40))"
srv "open tunnel $(hex "127.0.0.1:$source")"; pull=${ANSWER#ok }
for t in 1 2 4 8; do
  sleep $((t - ${last:-0})); last=$t
  srv "written $push"; w=${ANSWER#ok }
  printf '%-52s %8s KiB (server got %s MiB into the stuck stream)\n' "stuck receivers, after ${t} s" \
    "$(rss_kb "$AGENT_PID")" $((w >> 20))
done
