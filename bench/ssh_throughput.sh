#!/usr/bin/env bash
# Builds the benchmarks and reports: bulk receive of 1 GiB from sshd with this client and with
# OpenSSH's ssh (same run), the receive path alone, and each packet cipher's seal+open rate on
# 32 KiB packets next to `openssl speed -evp` of the same primitive. Needs root (the sshd fixture creates a user).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVET_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ssh_throughput cipher_bench channel_receive_bench

echo "== bulk receive, 1 GiB over an exec channel from sshd"
"$build/bench/ssh_throughput"

echo "== receive path without sockets or ciphers"
"$build/bench/channel_receive_bench" --benchmark_min_time=2

echo "== seal+open of 32 KiB packets (each byte sealed and opened once)"
"$build/bench/cipher_bench" --benchmark_min_time=1

echo "== openssl speed -evp, 32 KiB blocks (one direction)"
for alg in aes-128-gcm aes-256-gcm chacha20-poly1305 aes-128-ctr; do
  openssl speed -evp "$alg" -bytes 32768 -seconds 2 2>/dev/null | tail -n 1
done
