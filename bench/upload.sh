#!/usr/bin/env bash
# upload.sh [MiB]: a file push of that size (default 1024) through the Release agent from the Go
# test server (SFTP on the agent's WebSocket connection, MD5 checked), with MB/s, the agent's CPU
# seconds and its peak RSS over its idle RSS; beside it, in the same run, OpenSSH's sftp fetching
# the same file from sftp-server behind a throwaway sshd with the same cipher (needs root for the
# sshd user; skipped otherwise). Both write to the same disk. Fails when the agent's peak RSS
# passes its idle RSS by more than KIVET_UPLOAD_RSS_LIMIT_KB (default 16384): the file streams to
# disk, so memory must not follow its size.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
mib=${1:-1024}
cipher=aes128-gcm@openssh.com
work=$(mktemp -d /var/tmp/kivet-upload-bench.XXXXXX)
AGENT_PID='' SSHD_PID=''
cleanup() {
  [ -n "$AGENT_PID" ] && { kill "$AGENT_PID" 2>/dev/null; wait "$AGENT_PID" 2>/dev/null; } || true
  [ -n "$SSHD_PID" ] && { kill "$SSHD_PID" 2>/dev/null; wait "$SSHD_PID" 2>/dev/null; } || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

build_release
mkdir -p "$work/src" "$work/dest"
chmod 755 "$work" "$work/src"
head -c "$((mib << 20))" /dev/urandom >"$work/src/push.bin"
chmod 644 "$work/src/push.bin"
sum=$(python3 -c 'import base64,hashlib,sys
h=hashlib.md5()
with open(sys.argv[1],"rb") as f:
  for b in iter(lambda: f.read(1<<20), b""): h.update(b)
print(base64.b64encode(h.digest()).decode())' "$work/src/push.bin")
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b - a) / 1e6}'; }
rate() { awk -v m="$mib" -v s="$1" 'BEGIN {printf "%.0f", m * 1.048576 / s}'; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
tick=$(getconf CLK_TCK)

start_server -ws
srv "ciphers $cipher"
srv "sftp-root $work/src"
printf '[file-reception]\nenabled = true\n[monitoring]\nenabled = false\n' >"$work/kivet.conf"
KIVET_TEST_FAST=1 "$KIVET" "ws://127.0.0.1:$SRV_PORT" --auth kivet:secret --fingerprint "$SRV_FP" \
  --data-dir "$work/data" --keepalive 0 --config "$work/kivet.conf" >"$work/agent.log" 2>&1 &
AGENT_PID=$!
srv "wait-regs 1 15000"
srv "greq ping 1 -"
sleep 1
idle_rss=$(rss_kb "$AGENT_PID") idle_hwm=$(hwm_kb "$AGENT_PID")
record=$(printf '{"ID":"bench","SourceFilePath":"/push.bin","DestinationPath":"%s","ForceWrite":true,"Md5Checksum":"%s"}' \
  "$work/dest/push.bin" "$sum")
# KIVET_UPLOAD_PERF=<file>: a perf profile of the agent during the push.
PERF_PID=''
if [ -n "${KIVET_UPLOAD_PERF:-}" ]; then
  perf record -q -F 2000 -g -p "$AGENT_PID" -o "$KIVET_UPLOAD_PERF" 2>/dev/null &
  PERF_PID=$!
  sleep 1
fi
c0=$(cpu_ticks "$AGENT_PID") p0=$(cpu_ticks "$SRV_PID") t0=${EPOCHREALTIME/./}
srv "greq upload 1 $(hex "$record") 600000"
t1=${EPOCHREALTIME/./} c1=$(cpu_ticks "$AGENT_PID") p1=$(cpu_ticks "$SRV_PID")
[ -n "$PERF_PID" ] && { kill -INT "$PERF_PID"; wait "$PERF_PID" || true; }
case $ANSWER in "ok 1 "*) ;; *) echo "push failed: $(unhex "${ANSWER#ok 0 }")" >&2; exit 1 ;; esac
peak_hwm=$(hwm_kb "$AGENT_PID")
cmp "$work/src/push.bin" "$work/dest/push.bin" || { echo "the pushed file differs" >&2; exit 1; }
k_s=$(seconds "$t0" "$t1")
k_cpu=$(awk -v c=$((c1 - c0)) -v t="$tick" 'BEGIN {printf "%.2f", c / t}')
p_cpu=$(awk -v c=$((p1 - p0)) -v t="$tick" 'BEGIN {printf "%.2f", c / t}')
rm -f "$work/dest/push.bin"

o_s='' o_cpu=''
if command -v sshd >/dev/null && [ "$(id -u)" -eq 0 ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cfg=$("$top/tests/support/sshd-setup.sh" "$work/sshd" "$work/keys" "$port" "Ciphers $cipher")
  /usr/sbin/sshd -D -f "$cfg" -E "$work/sshd.log" &
  SSHD_PID=$!
  for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  chmod 777 "$work/dest"
  # The client's CPU: sftp and the ssh it runs (bash's time counts both).
  TIMEFORMAT='%R %U %S'
  { time sftp -q -P "$port" -i "$work/keys/client_key" -c "$cipher" -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b - kivettest@127.0.0.1 >/dev/null <<EOF
get $work/src/push.bin $work/dest/push.bin
EOF
  } 2>"$work/sftp.time"
  read -r o_s o_user o_sys <"$work/sftp.time"
  o_cpu=$(awk -v u="$o_user" -v s="$o_sys" 'BEGIN {printf "%.2f", u + s}')
  cmp "$work/src/push.bin" "$work/dest/push.bin" || { echo "sftp's copy differs" >&2; exit 1; }
fi

row() { printf '%-52s %9s %7s %13s\n' "$@"; }
row "$mib MiB, cipher $cipher" "seconds" "MB/s" "CPU s (per GiB)"
per_gib() { awk -v c="$1" -v m="$mib" 'BEGIN {printf "%.2f", c * 1024 / m}'; }
row "kivet: upload request to reply (SFTP over WebSocket)" "$k_s" "$(rate "$k_s")" "$k_cpu ($(per_gib "$k_cpu"))"
row "  its peer, the Go test server (CPU)" "" "" "$p_cpu ($(per_gib "$p_cpu"))"
if [ -n "$o_s" ]; then
  row "OpenSSH sftp get from sftp-server (client CPU)" "$o_s" "$(rate "$o_s")" "$o_cpu ($(per_gib "$o_cpu"))"
else
  echo "OpenSSH sftp: skipped (needs sshd and root)"
fi
echo
printf '%-52s %9s\n' "kivet agent" "kB"
printf '%-52s %9s\n' "RSS when idle before the push" "$idle_rss"
printf '%-52s %9s\n' "peak RSS during the push (VmHWM)" "$peak_hwm"
printf '%-52s %9s\n' "peak over idle" "$((peak_hwm - idle_rss))"
echo "(the agent's time includes the MD5 check of the received copy; VmHWM before the push was $idle_hwm kB)"
limit=${KIVET_UPLOAD_RSS_LIMIT_KB:-16384}
[ $((peak_hwm - idle_rss)) -le "$limit" ] || { echo "peak RSS grew by more than $limit kB" >&2; exit 1; }
