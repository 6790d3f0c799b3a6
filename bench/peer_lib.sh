# Shared by the demo and the benchmark scripts: builds the Release binaries, drives the Go test
# server over a coprocess, and reads a process's memory and threads. Source it; needs $top.

# KIVET_RELEASE_DIR picks another Release build folder, e.g. one configured with other options
# to compare against.
build_release() {
  "$top/scripts/deps"
  rel="${KIVET_RELEASE_DIR:-$top/build-release}"
  cmake -S "$top" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$rel" --target kivet kivetd_test >/dev/null
  KIVET="$rel/kivet"
  PEER="$rel/tests/peer/kivetd-test"
}

# start_server [flags...]: sets SRV_PORT, SRV_FP, SRV_PID; srv <command> answers in $ANSWER.
start_server() {
  coproc SRV { exec "$PEER" "$@"; }
  SRV_PID=$SRV_PID
  local ready key
  read -r ready SRV_PORT key SRV_FP <&"${SRV[0]}"
  [ "$ready" = READY ] || { echo "test server did not start" >&2; exit 1; }
}

srv() {
  echo "$*" >&"${SRV[1]}"
  read -r ANSWER <&"${SRV[0]}"
  case $ANSWER in ok*) ;; *) echo "server: $* -> $ANSWER" >&2; return 1 ;; esac
}

stop_server() {
  [ -n "${SRV_PID:-}" ] || return 0
  kill "$SRV_PID" 2>/dev/null || true
  wait "$SRV_PID" 2>/dev/null || true
  SRV_PID=
}

# start_agent: the Release agent against the test server as the benchmarks run it (fast test
# timing, no keep-alive, data in $work/data, log in $work/agent.log); sets AGENT_PID and waits for
# its registration.
start_agent() {
  KIVET_TEST_FAST=1 "$KIVET" "ws://127.0.0.1:$SRV_PORT" --auth kivet:secret --fingerprint "$SRV_FP" \
    --data-dir "$work/data" --keepalive 0 >"$work/agent.log" 2>&1 &
  AGENT_PID=$!
  srv "wait-regs 1 15000"
}

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
unhex() { printf '%s' "$1" | sed 's/../\\x&/g' | xargs -0 printf '%b'; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# User plus system CPU time of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# node_ws: prints a node_modules folder with the npm ws package (installed once under the
# release build); installs Node and npm from Debian when missing.
node_ws() {
  command -v node >/dev/null && command -v npm >/dev/null || "$top/scripts/deps" "$top/bench/debian-packages" >&2
  local dir="$top/build-release/bench-node"
  if [ ! -d "$dir/node_modules/ws" ]; then
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --loglevel=error ws@8 >&2
  fi
  echo "$dir/node_modules"
}
