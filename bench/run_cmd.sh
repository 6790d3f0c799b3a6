#!/usr/bin/env bash
# Remote jobs: the round trip of a /bin/true job (run_cmd sent to cmd_result received, timed
# inside the test server) over sequential jobs, beside OpenSSH running /bin/true through an open
# ControlMaster connection (ssh -S) against a throwaway sshd in the same run; jobs per second
# with up to 100 in flight, both ways; the agent's RSS and threads while 100 jobs (sleep 5) run.
# The OpenSSH rows need root (the sshd user) and are skipped otherwise.
#   run_cmd.sh [jobs, default 1000]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
jobs=${1:-1000}
work=$(mktemp -d)
chmod 755 "$work"  # sshd reads authorized_keys as the test user
AGENT_PID='' SSHD_PID='' MASTER_PID=''
trap 'for p in $MASTER_PID $SSHD_PID $AGENT_PID; do kill "$p" 2>/dev/null || true; done; stop_server; rm -rf "$work"' EXIT

# Every command passes, so /bin/true and sleep run as given.
cat >"$work/kivet.conf" <<'CONF'
[remote-commands]
allow = ['.*']
deny = []
CONF
job() {  # jid, command
  hex "{\"jid\":\"$1\",\"command\":\"$2\",\"interpreter\":\"/bin/sh\",\"timeout_sec\":60}"
}

start_server -ws
KIVET_TEST_FAST=1 "$KIVET" "ws://127.0.0.1:$SRV_PORT" --auth kivet:secret --fingerprint "$SRV_FP" \
  --data-dir "$work/data" --keepalive 0 --config "$work/kivet.conf" >"$work/agent.log" 2>&1 &
AGENT_PID=$!
srv "wait-regs 1 15000"
bench() {  # jobs, in flight: FIGURES = the bench-jobs answer (median p99 rate peak reply)
  srv "bench-jobs $1 $2 $(job - /bin/true) 30000" ||
    { echo "== agent log" >&2; tail -20 "$work/agent.log" >&2; exit 1; }
  FIGURES=${ANSWER#ok }
}
bench 50 1  # warm-up
bench "$jobs" 1; read -r k_med k_p99 k_seq_rate k_peak k_reply <<<"$FIGURES"
bench "$jobs" 100; read -r k_med100 k_p99100 k_rate100 k_peak100 k_reply100 <<<"$FIGURES"

# Memory with 100 running jobs.
sleep 0.5
idle_rss=$(rss_kb "$AGENT_PID") idle_threads=$(threads "$AGENT_PID")
srv "greqs cmd_result"; results=${ANSWER#ok }
for i in $(seq 100); do
  srv "greq run_cmd 1 $(job "sleep-$i" "sleep 5") 10000"
  [[ $ANSWER == "ok 1 "* ]] || { echo "run_cmd of sleep 5 refused: $ANSWER" >&2; exit 1; }
done
sleep 0.5
busy_rss=$(rss_kb "$AGENT_PID") busy_threads=$(threads "$AGENT_PID")
srv "wait-greqs cmd_result $((results + 100)) 30000"
sleep 0.5
after_rss=$(rss_kb "$AGENT_PID") after_threads=$(threads "$AGENT_PID")

rank() {  # fraction, figures...: the figure at that rank (nearest rank)
  local p=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v p="$p" '{a[NR]=$1} END {i=int(p*NR); if (i < p*NR) i++; print a[i]}'
}
median_us() {  # command...: median µs of 200 runs
  local took=() t0
  for _ in $(seq 200); do
    t0=${EPOCHREALTIME/./}
    "$@"
    took+=($((${EPOCHREALTIME/./} - t0)))
  done
  rank 0.5 "${took[@]}"
}

# For scale: the process each job is (the agent runs /bin/sh on a script file), started by bash.
echo /bin/true >"$work/true.sh"
by_shell=$(median_us /bin/sh "$work/true.sh")

# OpenSSH: one master connection, each /bin/true a new ssh -S client on it.
s_med='' s_p99='' s_seq_rate='' s_rate100='' s_exec=''
if command -v sshd >/dev/null && [ "$(id -u)" -eq 0 ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cfg=$("$top/tests/support/sshd-setup.sh" "$work/sshd" "$work/keys" "$port" "MaxSessions 200")
  /usr/sbin/sshd -D -f "$cfg" -E "$work/sshd.log" &
  SSHD_PID=$!
  for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  ctl=$work/ctl
  ssh -M -S "$ctl" -N -p "$port" -i "$work/keys/client_key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes kivettest@127.0.0.1 2>"$work/master.log" &
  MASTER_PID=$!
  for _ in $(seq 100); do ssh -S "$ctl" -O check x 2>/dev/null && break; sleep 0.1; done
  ssh -S "$ctl" -O check x 2>/dev/null || { echo "ssh master did not start:" >&2; cat "$work/master.log" >&2; exit 1; }
  run_ssh() { ssh -S "$ctl" -o ControlMaster=no -o BatchMode=yes kivettest@127.0.0.1 /bin/true; }
  for _ in $(seq 50); do run_ssh; done  # warm-up
  took=()
  t_start=${EPOCHREALTIME/./}
  for _ in $(seq "$jobs"); do
    t0=${EPOCHREALTIME/./}
    run_ssh
    took+=($((${EPOCHREALTIME/./} - t0)))
  done
  t_end=${EPOCHREALTIME/./}
  s_med=$(rank 0.5 "${took[@]}") s_p99=$(rank 0.99 "${took[@]}")
  s_seq_rate=$(awk -v n="$jobs" -v us=$((t_end - t_start)) 'BEGIN {printf "%.0f", n * 1e6 / us}')
  # How much of each round trip is the client's own exec and start-up.
  s_exec=$(median_us ssh -V 2>/dev/null)
  t0=${EPOCHREALTIME/./}
  seq "$jobs" | xargs -P 100 -I{} ssh -S "$ctl" -o ControlMaster=no -o BatchMode=yes kivettest@127.0.0.1 /bin/true
  s_rate100=$(awk -v n="$jobs" -v us=$((${EPOCHREALTIME/./} - t0)) 'BEGIN {printf "%.0f", n * 1e6 / us}')
fi

ms() { [ -z "$1" ] || awk -v v="$1" 'BEGIN {printf "%.2f", v / 1000}'; }
row() { printf '%-42s %11s %9s %7s %10s %11s\n' "$@"; }
row "/bin/true, $jobs jobs" "median (ms)" "p99 (ms)" "jobs/s" "in flight" "reply (ms)"
row "kivet, run_cmd to cmd_result, one by one" "$(ms "$k_med")" "$(ms "$k_p99")" "$k_seq_rate" "$k_peak" "$(ms "$k_reply")"
row "kivet, up to 100 in flight" "$(ms "$k_med100")" "$(ms "$k_p99100")" "$k_rate100" "$k_peak100" "$(ms "$k_reply100")"
if [ -n "$s_med" ]; then
  row "ssh -S on a ControlMaster, one by one" "$(ms "$s_med")" "$(ms "$s_p99")" "$s_seq_rate" 1 ""
  row "ssh -S on a ControlMaster, 100 clients" "" "" "$s_rate100" "" ""
  row "  of it, ssh's own exec (ssh -V)" "$(ms "$s_exec")" "" "" "" ""
else
  echo "ssh -S: skipped (needs sshd and root)"
fi
row "for scale: bash runs /bin/sh <script>" "$(ms "$by_shell")" "" "" "" ""
echo "(in flight: the most jobs between request and result at once; reply: run_cmd to its answer)"
echo
printf '%-42s %11s %9s\n' "kivet agent" "RSS (kB)" "threads"
printf '%-42s %11s %9s\n' "connected, after the timed jobs" "$idle_rss" "$idle_threads"
printf '%-42s %11s %9s\n' "100 jobs running (sleep 5)" "$busy_rss" "$busy_threads"
printf '%-42s %11s %9s\n' "after their results were sent" "$after_rss" "$after_threads"
