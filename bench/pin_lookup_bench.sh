#!/usr/bin/env bash
# Benchmark: pin lookups against the system's DNS server (knotd) on loopback.
#
# (a) Cached PinsFor lookups per second from 1, 2, 4 and 8 threads over 512 cached names
#     (target: a hit well under a microsecond; readers share the cache's lock).
# (b) A cache miss (one TLSA question on a fresh TCP connection), directly and through the
#     tunnel (the engine in process, SOCKS5 inbound, the system's trojan as the node), next to the
#     tunnel's own time to first byte for a one-byte request and answer (target: a miss through
#     the tunnel within 2x of it).
#
# Usage: bench/pin_lookup_bench.sh   (about half a minute; not part of scripts/test.sh)
# BENCH_SECONDS (2) is the time per thread count in (a), BENCH_MISSES (200) the questions per
# kind in (b), BENCH_BUILD_DIR (build/bench) and BENCH_BUILD_TYPE (Release) the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build/bench}

echo "bench: building pin_lookup_bench in $build" >&2
build_log=$(mktemp)
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" \
  -DVELN_BUILD_BENCH=ON &&
  cmake --build "$build" -j "$(nproc)" --target pin_lookup_bench; } >"$build_log" 2>&1; then
  echo "bench: the build failed:" >&2
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
"$build/bench/pin_lookup_bench"
