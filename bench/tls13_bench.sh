#!/usr/bin/env bash
# Benchmark: the engine's own TLS 1.3 client against OpenSSL, in one run on this machine.
#
# (a) Record protection on one core, 16 KiB records: our seal and open throughput for
#     AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 next to `openssl speed -evp <aead> -bytes
#     16384` (encryption for seal, -decrypt for open), measured right after, and the ratio
#     ours / openssl (target: at least 0.70).
# (b) Full handshakes against one in-process OpenSSL TLS 1.3 server on 127.0.0.1: our client and
#     OpenSSL's libssl client, alternating, the median of each and the ratio openssl / ours
#     (target: at least 1.00, i.e. ours no slower).
#
# Usage: bench/tls13_bench.sh   (about half a minute; not part of scripts/test.sh)
# BENCH_SECONDS (3) is the time per measurement in (a), BENCH_HANDSHAKES (300) the handshakes
# per client in (b), BENCH_BUILD_DIR (build/bench) the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-3}
handshakes=${BENCH_HANDSHAKES:-300}
build=${BENCH_BUILD_DIR:-build/bench}

echo "bench: building tls13_bench in $build" >&2
build_log=$(mktemp)
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELN_BUILD_BENCH=ON &&
  cmake --build "$build" -j "$(nproc)" --target tls13_bench; } >"$build_log" 2>&1; then
  echo "bench: the build failed:" >&2
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
bin=$build/bench/tls13_bench

# MB/s (10^6 bytes) from the last line of `openssl speed`, which counts 1000s of bytes per second.
openssl_mbps() {
  openssl speed "$@" -bytes 16384 -seconds "$seconds" 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "(a) record protection, one core, 16 KiB records (MB per CPU second, as openssl speed counts)"
printf '%-20s %-5s %10s %10s %7s\n' aead op ours openssl ratio
for pair in 0x1301:aes-128-gcm 0x1302:aes-256-gcm 0x1303:chacha20-poly1305; do
  suite=${pair%%:*}
  aead=${pair#*:}
  read -r _ seal _ open < <("$bin" records "$suite" "$seconds")
  their_seal=$(openssl_mbps -evp "$aead")
  their_open=$(openssl_mbps -decrypt -evp "$aead")
  printf '%-20s %-5s %10s %10s %7s\n' "$aead" seal "$seal" "$their_seal" "$(ratio "$seal" "$their_seal")"
  printf '%-20s %-5s %10s %10s %7s\n' "$aead" open "$open" "$their_open" "$(ratio "$open" "$their_open")"
done

echo
echo "(b) full handshakes on loopback, $handshakes each, X25519 + ECDSA P-256 (median µs)"
read -r _ ours _ theirs < <("$bin" handshakes "$handshakes")
printf '%-10s %10s\n' ours "$ours" openssl "$theirs"
echo "ratio openssl/ours: $(ratio "$theirs" "$ours")"
