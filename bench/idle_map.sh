#!/usr/bin/env bash
# Where the idle agent's resident memory lies: starts it as bench/startup.sh does and, once it has
# registered, prints from /proc/PID/smaps the resident and mapped kB of each mapping of its own
# file (code, read-only data, relocated data, data) and the resident kB of every other mapping.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
work=$(mktemp -d)
AGENT_PID=
trap '[ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null; stop_server; rm -rf "$work"' EXIT

start_server -ws
start_agent
sleep 2
echo "RSS $(rss_kb "$AGENT_PID") kB"
echo "the agent's file:"
awk -v bin="$(realpath "$KIVET")" '
  /^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6; perm = $2; off = $3; next }
  /^Size:/ { size = $2 }
  /^Rss:/ {
    if (name == bin) printf "  %s at file offset %s: %d of %d kB\n", perm, off, $2, size
    else other[name] += $2
  }
  END {
    print "other mappings:"
    for (n in other) if (other[n] > 0) printf "  %d kB %s\n", other[n], n | "sort -rn"
  }
' "/proc/$AGENT_PID/smaps"
