#!/usr/bin/env bash
# Start-up: time from exec to "Connected to" (fast test timing; curve25519-sha256 as the agent
# picks it) and idle RSS after registration, beside OpenSSH's ssh -N against a throwaway sshd in
# the same run (exec to "Authenticated to", idle RSS). Needs root for the sshd user.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
runs=${1:-10}
work=$(mktemp -d)
chmod 755 "$work"  # sshd reads authorized_keys as the test user
SSHD_PID=
trap '[ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null; stop_server; rm -rf "$work"' EXIT

start_server -ws
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Reads the program's output until the line with $2; prints the microseconds since $1.
until_line() {
  local t0=$1 pattern=$2 line
  while IFS= read -r line; do
    if [[ $line == *"$pattern"* ]]; then
      echo $(((${EPOCHREALTIME/./} - t0)))
      return
    fi
    echo "$line" >>"$work/last-output.log"
  done
  echo "no \"$pattern\" line; the program said:" >&2
  tail -5 "$work/last-output.log" >&2
  exit 1
}

agent_us=() agent_rss=() agent_threads=()
for i in $(seq 1 "$runs"); do
  t0=${EPOCHREALTIME/./}
  exec 3< <(KIVET_TEST_FAST=1 exec "$KIVET" "ws://127.0.0.1:$SRV_PORT" --auth kivet:secret \
    --fingerprint "$SRV_FP" --data-dir "$work/data" --keepalive 0 2>&1)
  pid=$!
  agent_us+=("$(until_line "$t0" "Connected to" <&3)")
  sleep 2
  agent_rss+=("$(rss_kb "$pid")")
  agent_threads+=("$(threads "$pid")")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  exec 3<&-
done

ssh_us=() ssh_rss=() ssh_threads=()
if command -v sshd >/dev/null && [ "$(id -u)" -eq 0 ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cfg=$("$top/tests/support/sshd-setup.sh" "$work/sshd" "$work/keys" "$port")
  /usr/sbin/sshd -D -f "$cfg" -E "$work/sshd.log" &
  SSHD_PID=$!
  for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  sshopts=(-N -v -p "$port" -i "$work/keys/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o KexAlgorithms=curve25519-sha256 -o BatchMode=yes)
  for i in $(seq 1 "$runs"); do
    t0=${EPOCHREALTIME/./}
    exec 3< <(exec ssh "${sshopts[@]}" kivettest@127.0.0.1 2>&1)
    pid=$!
    ssh_us+=("$(until_line "$t0" "Authenticated to" <&3)")
    sleep 2
    ssh_rss+=("$(rss_kb "$pid")")
    ssh_threads+=("$(threads "$pid")")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    exec 3<&-
  done
fi

# "median (min-max)" of the figures given.
spread() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  printf '%s (%s-%s)' "$(median <<<"$sorted")" "$(head -1 <<<"$sorted")" "$(tail -1 <<<"$sorted")"
}
ms() { for v in "$@"; do awk -v v="$v" 'BEGIN {printf "%.1f\n", v / 1000}'; done; }

printf '%-31s %-22s %-22s %s\n' "" "start (ms)" "idle RSS (kB)" "threads"
printf '%-31s %-22s %-22s %s\n' "kivet, exec to registered" "$(spread $(ms "${agent_us[@]}"))" \
  "$(spread "${agent_rss[@]}")" "$(median < <(printf '%s\n' "${agent_threads[@]}"))"
if [ ${#ssh_us[@]} -gt 0 ]; then
  printf '%-31s %-22s %-22s %s\n' "ssh -N, exec to authenticated" "$(spread $(ms "${ssh_us[@]}"))" \
    "$(spread "${ssh_rss[@]}")" "$(median < <(printf '%s\n' "${ssh_threads[@]}"))"
else
  echo "ssh -N: skipped (needs sshd and root)"
fi
echo "(median, min-max of $runs runs)"
