#!/usr/bin/env bash
# Benchmark: the alt-TLS service in process in front of an HTTPS origin on loopback, the origin's
# pin published by the system's DNS server (knotd) and cached after the first lookup.
#
# (a) Requests per second through the HTTP bridge on keep-alive connections, 1 and 4 clients,
#     next to the same requests made to the origin directly over TLS.
# (b) New connections per second through the TLS front, passthrough and trusted mode (a local
#     authority in a temporary state directory), next to direct TLS connections to the origin;
#     each a full handshake and one request. Also the median time to first byte and what the
#     front adds to it with warm caches (target: at most 1 ms more than direct).
# (c) The cost of a leaf from the front's certificate cache, cold (a new key and signature per
#     name) and warm.
#
# Usage: bench/altls_bench.sh   (some eight minutes, most of them in the keep-alive rows while
# each bridged answer waits out a delayed ACK; not part of scripts/test.sh)
# BENCH_REQUESTS (4000) requests per row of (a), BENCH_CONNECTIONS (500) connections per row of
# (b), BENCH_LEAVES (200, at most 512) names in (c). The build tree: see bench/lib.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# shellcheck source=bench/lib.sh
source "$PWD/bench/lib.sh"
bench_build altls_bench
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
status=0
"$bench_build_dir/bench/altls_bench" || status=$?
echo "load average (1, 5, 15 min): $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit "$status"
