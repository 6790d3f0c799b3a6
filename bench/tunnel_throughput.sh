#!/usr/bin/env bash
# Tunnel throughput: one TCP stream through the agent (Go test server over WebSocket, loopback
# targets) in both directions, the agent's CPU seconds per GiB and the 1-byte ping-pong round
# trip, over ws:// and over wss:// (TLS 1.3 with the test server's own choice, AES-128-GCM);
# beside it OpenSSH's ssh -N -R over plain TCP against a throwaway sshd in the same run, and the
# same behind a WebSocket (a Node ws ProxyCommand and a Node ws relay before sshd, plain and TLS),
# with aes128-gcm@openssh.com and chacha20-poly1305@openssh.com pinned (on the test server's
# side for the agent, with -c for ssh). Needs root for sshd. Beside each row's CPU the peer's:
# the Go test server's (which also runs the loopback sink and source) for the agent, sshd's
# processes of the connection (and the Node relay) for ssh, to show which side bounds a row.
# Rows are measured in rounds, one row of each kind a round, and the median of the rounds is
# shown: on a shared machine the speed drifts more between minutes than between rows. The cost
# of TLS's record cipher for 1 GiB (openssl speed, AES-128-GCM at 16 KiB) is printed at the end.
#   tunnel_throughput.sh [bytes per direction, default 1 GiB] [rounds, default 3]
# AGENT_ONLY=1 leaves out the ssh rows; KIVET_RELEASE_DIR picks the build measured; CIPHERS the
# packet ciphers measured (a list, both by default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/peer_lib.sh"
build_release
size=${1:-$((1 << 30))}
rounds=${2:-3}
work=$(mktemp -d)
chmod 755 "$work"  # sshd reads authorized_keys as the test user
AGENT_PID= SSHD_PID= SSH_PID= RELAY_PID=
trap 'for p in $SSH_PID $AGENT_PID $RELAY_PID $SSHD_PID; do kill "$p" 2>/dev/null || true; done; stop_server; rm -rf "$work"' EXIT

# A certificate for 127.0.0.1 that the agent (through OpenSSL's SSL_CERT_FILE) and Node trust.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
# serve <flags...>: the test server afresh, with its loopback targets.
serve() {
  stop_server
  start_server "$@"
  srv "target sink"; sink=${ANSWER#ok }
  srv "target source:$size"; source=${ANSWER#ok }
  srv "target echo"; echo_port=${ANSWER#ok }
  regs=0
}
serve -ws
tick=$(getconf CLK_TCK)
gib=$(awk -v n="$size" 'BEGIN {print n / 1073741824}')

# CPU ticks of several processes together.
cpu_sum() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_ticks "$p" 2>/dev/null || echo 0))); done; echo "$t"; }
# A process and all below it.
tree() { local p; echo "$1"; for p in $(pgrep -P "$1"); do tree "$p"; done; }
per_gib() { awk -v t="$1" -v k="$tick" -v g="$gib" 'BEGIN {print t / k / g}'; }

# measure <label> <pids whose CPU counts> <peer pids> <open command for sink> <for source> <for echo>
measure() {
  local label=$1 pid=$2 peer=$3 c0 p0 ms up down
  srv "$4"; local id=${ANSWER#ok }
  c0=$(cpu_sum $pid); p0=$(cpu_sum $peer)
  srv "send $id $size $sink 600000"; ms=$(echo "$ANSWER" | awk '{print $2}')
  up=$(awk -v n="$size" -v ms="$ms" 'BEGIN {printf "%.0f", n / ms / 1000}')
  local cpu_up=$(( $(cpu_sum $pid) - c0 )) peer_up=$(( $(cpu_sum $peer) - p0 ))
  srv "close $id"
  srv "$5"; id=${ANSWER#ok }
  c0=$(cpu_sum $pid); p0=$(cpu_sum $peer)
  srv "drain $id 600000"; ms=$(echo "$ANSWER" | awk '{print $4}')
  down=$(awk -v n="$size" -v ms="$ms" 'BEGIN {printf "%.0f", n / ms / 1000}')
  local cpu_down=$(( $(cpu_sum $pid) - c0 )) peer_down=$(( $(cpu_sum $peer) - p0 ))
  srv "$6"; id=${ANSWER#ok }
  srv "pingpong $id 2000"; local rtt=${ANSWER#ok }
  srv "close $id"
  printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$label" "$up" "$down" "$(per_gib "$cpu_up")" "$(per_gib "$cpu_down")" \
    "$rtt" "$(per_gib "$peer_up")" "$(per_gib "$peer_down")" >>"$work/rows"
}

read -ra ciphers <<<"${CIPHERS:-aes128-gcm@openssh.com chacha20-poly1305@openssh.com}"
regs=0
# agent_rows <scheme>
agent_rows() {
for cipher in "${ciphers[@]}"; do
  srv "ciphers $cipher"  # the server pins it, so the agent needs no setting of its own
  SSL_CERT_FILE=$work/tls.pem KIVET_TEST_FAST=1 "$KIVET" "$1://127.0.0.1:$SRV_PORT" --auth kivet:secret \
    --fingerprint "$SRV_FP" --data-dir "$work/data" --keepalive 0 >"$work/agent.log" 2>&1 &
  AGENT_PID=$!
  regs=$((regs + 1))
  srv "wait-regs $regs 15000"
  measure "kivet over $1, $cipher" "$AGENT_PID" "$SRV_PID" \
    "open tunnel $(hex "127.0.0.1:$sink")" "open tunnel $(hex "127.0.0.1:$source")" "open tunnel $(hex "127.0.0.1:$echo_port")"
  kill "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true; AGENT_PID=
  srv "wait-live 0 5000"
done
}

have_ssh=
if [ -z "${AGENT_ONLY:-}" ] && command -v sshd >/dev/null && [ "$(id -u)" -eq 0 ]; then
  have_ssh=1
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cfg=$("$top/tests/support/sshd-setup.sh" "$work/sshd" "$work/keys" "$port")
  /usr/sbin/sshd -D -f "$cfg" -E "$work/sshd.log" &
  SSHD_PID=$!
  for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  # ssh_row <label> <file with pids besides ssh's whose CPU counts> <peer pids besides sshd's>
  #   <ssh options...>
  ssh_row() {
    local label=$1 extra=$2 peer_extra=$3; shift 3
    local r1 r2 r3 try
    for try in 1 2 3; do
      # Fresh forward ports per row, free when picked: sshd may still hold the last row's for a
      # moment, and on a shared machine a port counted up to may be another program's (one
      # that answers would pass for the forward). ssh exits when one is taken meanwhile.
      read -r r1 r2 r3 < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
      ssh -N -n -i "$work/keys/client_key" -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ExitOnForwardFailure=yes "$@" \
        -R "$r1:127.0.0.1:$sink" -R "$r2:127.0.0.1:$source" -R "$r3:127.0.0.1:$echo_port" \
        kivettest@127.0.0.1 2>>"$work/ssh.log" &
      SSH_PID=$!
      for _ in $(seq 100); do
        (exec 9<>"/dev/tcp/127.0.0.1/$r3") 2>/dev/null && break
        kill -0 "$SSH_PID" 2>/dev/null || break
        sleep 0.05
      done
      kill -0 "$SSH_PID" 2>/dev/null && break
      wait "$SSH_PID" 2>/dev/null || true
    done
    [ -z "$extra" ] || for _ in $(seq 50); do [ -s "$extra" ] && break; sleep 0.05; done
    # The connection's sshd processes (sshd's own listener is idle), and the relay for bridged rows.
    local peer="$(tree "$SSHD_PID" | grep -vx "$SSHD_PID") $peer_extra"
    measure "$label" "$SSH_PID ${extra:+$(cat "$extra")}" "$peer" "tcp-open $r1" "tcp-open $r2" "tcp-open $r3"
    kill "$SSH_PID"; wait "$SSH_PID" 2>/dev/null || true; SSH_PID=
  }
  # The same behind a WebSocket: a Node ws relay in front of sshd, a Node ws ProxyCommand.
  bridge=$(node_ws)
  relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  NODE_PATH=$bridge node "$top/bench/ws_bridge.js" relay "$relay_port" "$port" "$work/relay.pid" 2>>"$work/relay.log" &
  RELAY_PID=$!
  tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  NODE_PATH=$bridge node "$top/bench/ws_bridge.js" relay "$tls_port" "$port" "$work/tls-relay.pid" "$work/tls" \
    2>>"$work/relay.log" &
  RELAY_PID="$RELAY_PID $!"
  for _ in $(seq 100); do [ -s "$work/relay.pid" ] && [ -s "$work/tls-relay.pid" ] && break; sleep 0.05; done
  ssh_rows() {
    for cipher in "${ciphers[@]}"; do
      ssh_row "ssh -N -R, plain TCP, $cipher" "" "" -p "$port" -c "$cipher"
    done
    for cipher in "${ciphers[@]}"; do
      rm -f "$work/proxy.pid"
      ssh_row "ssh -N -R via node ws bridge, $cipher" "$work/proxy.pid" "${RELAY_PID%% *}" -c "$cipher" \
        -o "ProxyCommand=env NODE_PATH=$bridge node $top/bench/ws_bridge.js proxy ws://127.0.0.1:$relay_port/ $work/proxy.pid"
    done
    for cipher in "${ciphers[@]}"; do
      rm -f "$work/proxy.pid"
      ssh_row "ssh -N -R via node wss bridge, $cipher" "$work/proxy.pid" "${RELAY_PID##* }" -c "$cipher" \
        -o "ProxyCommand=env NODE_PATH=$bridge NODE_EXTRA_CA_CERTS=$work/tls.pem node $top/bench/ws_bridge.js proxy wss://127.0.0.1:$tls_port/ $work/proxy.pid"
    done
  }
fi

for round in $(seq 1 "$rounds"); do
  serve -ws
  agent_rows ws
  serve -tls-cert "$work/tls.pem" -tls-key "$work/tls.key"
  agent_rows wss
  [ -z "$have_ssh" ] || ssh_rows
done
# The record cipher's share of a wss row: openssl speed's AES-128-GCM rate at 16 KiB blocks.
aes=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds 2 2>/dev/null | awk '/^(AES-128-GCM|aes-128-gcm)/ {print $2}')

printf '%-60s %9s %9s %10s %10s %8s %10s %10s\n' "" "up MB/s" "down MB/s" "CPU s/GiB" "CPU s/GiB" "RTT µs" \
  "peer CPU" "peer CPU"
printf '%-60s %9s %9s %10s %10s %8s %10s %10s\n' "" "" "" "(up)" "(down)" "" "(up)" "(down)"
# The median of each column over the rounds, rows in the order first measured.
awk -F'|' '
  !($1 in seen) { seen[$1] = 1; order[++rows] = $1 }
  { n = ++count[$1]; for (c = 2; c <= 8; c++) v[$1, c, n] = $c }
  function median(label, c,   k, i, j, t, a) {
    k = count[label]
    for (i = 1; i <= k; i++) a[i] = v[label, c, i] + 0
    for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END {
    for (r = 1; r <= rows; r++) {
      l = order[r]
      printf "%-60s %9.0f %9.0f %10.2f %10.2f %8.0f %10.2f %10.2f\n", l, median(l, 2), median(l, 3), median(l, 4),
        median(l, 5), median(l, 6), median(l, 7), median(l, 8)
    }
  }' "$work/rows"
[ -n "$have_ssh" ] || echo "ssh -N -R: skipped (needs sshd and root)"
[ -z "$aes" ] || awk -v r="${aes%k}" 'BEGIN {printf "openssl speed -evp aes-128-gcm, 16 KiB: %.0f MB/s, %.2f CPU s/GiB\n", r / 1000, 1073741824 / (r * 1000)}'
echo "(median of $rounds rounds; $size bytes per direction; CPU is the agent's, or the ssh client's plus its"
echo " ProxyCommand's; peer CPU the test server's with its sink and source, or sshd's plus the relay's)"
