#!/usr/bin/env bash
# One monitoring measurement on a host with extra processes the script starts (default 2000),
# beside `ps -e -o pid,ppid,stat,rss,vsz,args` listing the same processes in the same run: CPU
# time per measurement or listing, and peak memory.
#   monitoring.sh [extra processes, default 2000] [runs, default 20]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
extra=${1:-2000}
runs=${2:-20}
"$top/scripts/deps"
rel="${KIVET_RELEASE_DIR:-$top/build-release}"
cmake -S "$top" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVET_BENCH=ON >/dev/null
cmake --build "$rel" -j 6 --target monitoring_bench >/dev/null

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for i in $(seq "$extra"); do
  sleep "$((3600 + i))" &
  pids+=($!)
done
echo "host: $(ls /proc | grep -c '^[0-9]') processes ($extra started here), $(nproc) CPUs"

# Every process with its command line, as ps lists them; then the default limit of 500.
"$rel/bench/monitoring_bench" "$runs" 1000000
"$rel/bench/monitoring_bench" "$runs" 500

# ps: user+system CPU seconds and peak RSS of each listing, as /usr/bin/time reports them.
cpu_sum=0 rss_max=0
for _ in $(seq "$runs"); do
  read -r u s m < <({ /usr/bin/time -f '%U %S %M' ps -e -o pid,ppid,stat,rss,vsz,args >/dev/null; } 2>&1)
  cpu_sum=$(awk -v a="$cpu_sum" -v u="$u" -v s="$s" 'BEGIN {print a + u + s}')
  [ "$m" -gt "$rss_max" ] && rss_max=$m
done
awk -v c="$cpu_sum" -v n="$runs" -v m="$rss_max" \
  'BEGIN {printf "ps listing:  %.2f ms CPU, peak RSS %d KiB\n", c / n * 1000, m}'
