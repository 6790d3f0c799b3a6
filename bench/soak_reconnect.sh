#!/usr/bin/env bash
# Soak: N reconnection cycles in a row (default 1000) of the agent (fast test timing) against the Go test server,
# mixing faults. Every cycle ends the registered connection and waits for the next registration:
#   close           the server closes the connection;
#   silent-tcp, silent-upgrade, ident-stop, kex-stop
#                   the server also goes silent for new connections (after the TCP accept, the upgrade, the SSH
#                   identification line or the key-exchange offer): the agent's next attempt must end at its dial
#                   limit (KIVET_TEST_DIAL_TIMEOUT, SOAK_DIAL_TIMEOUT here, default 500ms), then the server behaves;
#   reset-upgrade   the server resets new connections right after the upgrade until an attempt of the agent met it.
# Prints the agent's RSS, thread and open descriptor counts at start, after the warm-up (SOAK_WARMUP cycles, default
# 50) and at the end, the time per kind of cycle and the total time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
n=${1:-1000}
warmup=${SOAK_WARMUP:-50}
export KIVET_TEST_DIAL_TIMEOUT=${SOAK_DIAL_TIMEOUT:-500ms}
# The cycle kinds in turn; SOAK_KINDS replaces the list (any of the server's hostile modes may be named).
default_kinds="close silent-tcp close silent-upgrade close ident-stop close kex-stop close reset-upgrade"
read -ra kinds <<<"${SOAK_KINDS:-$default_kinds}"
work=$(mktemp -d)
AGENT_PID=
trap '[ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null; stop_server; rm -rf "$work"' EXIT

start_server -ws
start_agent
sleep 1
fds() { ls "/proc/$1/fd" | wc -l; }
figures() {
  echo "$1: rss $(rss_kb "$AGENT_PID") kB, threads $(threads "$AGENT_PID"), descriptors $(fds "$AGENT_PID")"
}
now_ms() { date +%s%3N; }

# A command whose "err" answer is a result, not a failure.
ask() {
  echo "$*" >&"${SRV[1]}"
  read -r ANSWER <&"${SRV[0]}"
  [[ $ANSWER == ok* ]]
}

# Connections the server's hostile modes took so far: an attempt that meets one counts once it is held.
held=0
count_held() { while ask "hostile-wait $((held + 1)) 0"; do held=$((held + 1)); done; }

# cycle <kind> <registrations before>: one fault, then the next registration.
cycle() {
  if [ "$1" = close ]; then
    srv close-conn || return 1
  else
    count_held
    srv "hostile $1" || return 1
    srv close-conn || return 1
    srv "hostile-wait $((held + 1)) 15000" || return 1
    srv "hostile off" || return 1
  fi
  srv "wait-regs $(($2 + 1)) 15000"
}

declare -A done_n total_ms max_ms
figures start
t0=$(now_ms)
for i in $(seq 1 "$n"); do
  kind=${kinds[$(((i - 1) % ${#kinds[@]}))]}
  c0=$(now_ms)
  if ! cycle "$kind" "$i"; then
    echo "cycle $i ($kind) failed; the agent's log ends:" >&2
    tail -n 30 "$work/agent.log" >&2
    exit 1
  fi
  dt=$(($(now_ms) - c0))
  done_n[$kind]=$((${done_n[$kind]:-0} + 1))
  total_ms[$kind]=$((${total_ms[$kind]:-0} + dt))
  if ((dt > ${max_ms[$kind]:-0})); then max_ms[$kind]=$dt; fi
  if [ "$i" -eq "$warmup" ]; then
    sleep 1
    figures "after $i cycles (warm-up)"
  fi
done
total=$(($(now_ms) - t0))
sleep 1
kill -0 "$AGENT_PID" || { echo "the agent is gone" >&2; exit 1; }
figures "after $n cycles"
echo "total: $n cycles in $((total / 1000)).$(printf '%03d' $((total % 1000))) s (dial limit $KIVET_TEST_DIAL_TIMEOUT)"
for kind in $(printf '%s\n' "${kinds[@]}" | sort -u); do
  [ -n "${done_n[$kind]:-}" ] || continue
  printf '  %-15s %5d cycles, mean %6d ms, max %6d ms\n' "$kind" "${done_n[$kind]}" \
    $((total_ms[$kind] / done_n[$kind])) "${max_ms[$kind]}"
done
echo "agent log: $(grep -c 'Trying to connect to' "$work/agent.log") attempts," \
  "$(grep -c 'connection error: ' "$work/agent.log") connection errors"
srv stats
echo "server: $ANSWER"
