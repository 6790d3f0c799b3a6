#!/usr/bin/env bash
# Tunnels at scale: the agent's threads, descriptors and resident memory with many idle TCP
# streams (open to an echo target, no traffic) and after they closed, the time to open them,
# and 100 and 1,000 busy streams (each moving bytes out and back at once: aggregate speed and
# peak memory); beside it OpenSSH's ssh -N -R against a throwaway sshd in the same run with the
# same number of idle forwarded connections; and 5,000 UDP peers on one UDP tunnel. Needs root
# for sshd.
#   tunnel_scale.sh [idle streams, default 10000] [bytes per busy stream, default 1 MiB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
n=${1:-10000}
per=${2:-$((1 << 20))}
work=$(mktemp -d)
chmod 755 "$work"  # sshd reads authorized_keys as the test user
AGENT_PID= SSHD_PID= SSH_PID= HOLD_PID= SAMPLER=
trap 'for p in $SAMPLER $HOLD_PID $SSH_PID $AGENT_PID $SSHD_PID; do kill "$p" 2>/dev/null || true; done; stop_server; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"

fds() { ls "/proc/$1/fd" | wc -l; }
row() { printf '%-44s %9s KiB %6s threads %6s fds%s\n' "$1" "$(rss_kb "$2")" "$(threads "$2")" "$(fds "$2")" "${3:-}"; }
per_stream() { awk -v a="$1" -v b="$2" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / n}'; }

start_server -ws
srv "target echo"; echo_port=${ANSWER#ok }
start_agent
srv "group-open 1 127.0.0.1:$echo_port"; srv "group-close ${ANSWER#ok }"  # the loop starts
srv "target-wait $echo_port 0 30000"
sleep 3  # the loop outlives the last stream by 2 s
row "agent: connected, no stream" "$AGENT_PID"
idle=$(rss_kb "$AGENT_PID")
for round in 1 2; do
  srv "group-open $n 127.0.0.1:$echo_port"; read -r g ms <<<"${ANSWER#ok }"
  srv "target-wait $echo_port $n 120000"
  sleep 0.5
  open=$(rss_kb "$AGENT_PID")
  row "agent: $n idle streams (round $round)" "$AGENT_PID" \
    "  opened in $ms ms, $(per_stream "$idle" "$open") KiB per stream"
  srv "group-close $g"
  srv "target-wait $echo_port 0 120000"
  sleep 3
  row "agent: after closing them" "$AGENT_PID"
done
srv "group-open 1000 127.0.0.1:$echo_port"; read -r g ms <<<"${ANSWER#ok }"
srv "target-wait $echo_port 1000 60000"
echo "agent: 1000 streams opened in $ms ms"
srv "group-close $g"; srv "target-wait $echo_port 0 60000"

for busy in 100 1000; do
  ( peak=0; while kill -0 "$AGENT_PID" 2>/dev/null; do
      r=$(rss_kb "$AGENT_PID"); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$work/peak"
      sleep 0.02
    done ) &
  SAMPLER=$!
  srv "multi $busy 127.0.0.1:$echo_port $per"
  read -r intact ms _ <<<"${ANSWER#ok }"
  kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=
  printf '%-44s %9s KiB peak, %s of %s intact, %s MiB/s out and back\n' "agent: $busy busy streams" \
    "$(cat "$work/peak")" "$intact" "$busy" "$(awk -v b="$busy" -v p="$per" -v ms="$ms" 'BEGIN {printf "%.0f", 2 * b * p / 1048576 / (ms / 1000)}')"
done
sleep 3
row "agent: after the busy streams" "$AGENT_PID"

# 5,000 UDP peers on one UDP tunnel, each sending one datagram and getting its echo; their
# sockets go after the idle time (500 ms with the test timing the benchmarks run).
srv "udp-target"; udp_port=${ANSWER#ok }
srv "tunnel 127.0.0.1:$udp_port/udp"; uid=${ANSWER#ok }
t0=${EPOCHREALTIME/./}
srv "udp-peers $uid 5000 60000"
t1=${EPOCHREALTIME/./}
row "agent: 5000 UDP peers answered" "$AGENT_PID" "  ${ANSWER#ok } answered in $(((t1 - t0) / 1000)) ms"
for _ in $(seq 100); do [ "$(fds "$AGENT_PID")" -lt 100 ] && break; sleep 0.1; done
row "agent: their sockets closed after $((( ${EPOCHREALTIME/./} - t1) / 1000)) ms" "$AGENT_PID"
srv "close $uid"

if ! command -v sshd >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "ssh -N -R: skipped (needs sshd and root)"
  exit 0
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) fwd=$(free_port)
cfg=$("$top/tests/support/sshd-setup.sh" "$work/sshd" "$work/keys" "$port" "MaxSessions 100000")
/usr/sbin/sshd -D -f "$cfg" -E "$work/sshd.log" &
SSHD_PID=$!
for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
ssh -N -p "$port" -i "$work/keys/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o BatchMode=yes -o ExitOnForwardFailure=yes -R "127.0.0.1:$fwd:127.0.0.1:$echo_port" kivettest@127.0.0.1 &
SSH_PID=$!
for _ in $(seq 100); do (exec 9<>"/dev/tcp/127.0.0.1/$fwd") 2>/dev/null && break; sleep 0.1; done
srv "target-wait $echo_port 0 30000"
sleep 0.5
row "ssh -N -R: connected, no stream" "$SSH_PID"
sidle=$(rss_kb "$SSH_PID")
# Holds n connections to the forwarded port until killed.
python3 - "$fwd" "$n" "$work/held" <<'PY' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
open(sys.argv[3], "w").close()
time.sleep(3600)
PY
HOLD_PID=$!
for _ in $(seq 1200); do [ -f "$work/held" ] && break; sleep 0.1; done
srv "target-wait $echo_port $n 120000"
sleep 0.5
sopen=$(rss_kb "$SSH_PID")
row "ssh -N -R: $n idle forwarded connections" "$SSH_PID" "  $(per_stream "$sidle" "$sopen") KiB per stream"
kill "$HOLD_PID"; wait "$HOLD_PID" 2>/dev/null || true; HOLD_PID=
srv "target-wait $echo_port 0 120000"
sleep 1
row "ssh -N -R: after closing them" "$SSH_PID"
