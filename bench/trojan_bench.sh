#!/usr/bin/env bash
# Benchmark: our engine (`veln-client up`) against the trojan package's own client, both in
# front of the same local Trojan server (the system's trojan, run as a server) and the same
# loopback origin: Debian's nginx serving the download and the small requests with sendfile (far
# faster than either proxy, so the rows measure the proxies; its own direct rate is printed for
# scale), and bench/origin.py's echo server for the load run. Everything listens on 127.0.0.1 and
# is stopped at the end. The load average is printed before and after: the machine may be shared.
#
# For each of the two proxies: a 1 GiB download (time, throughput, the proxy's CPU time), 200
# small requests one after another on fresh connections (median time to first byte), and the
# proxy's memory: resident at the start, the peak during the run (VmHWM, reset at its start) and
# the private part after it (RssAnon). Then the ratios ours / peer. For ours only: the memory of
# an idle proxied connection (500 held open, RSS delta / 500), and a load run of 2,000 concurrent
# connections to an echo server with every byte checked, after which the proxy's descriptor
# count must be back to its baseline.
#
# Usage: bench/trojan_bench.sh   (a few minutes; not part of scripts/test.sh)
# Smaller runs for a quick look: BENCH_DOWNLOAD_MIB, BENCH_REQUESTS, BENCH_IDLE, BENCH_LOAD,
# BENCH_LOAD_BYTES override 1024, 200, 500, 2000 and 65536. The build tree: see bench/lib.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
requests=${BENCH_REQUESTS:-200}
idle_conns=${BENCH_IDLE:-500}
load_conns=${BENCH_LOAD:-2000}
load_bytes=${BENCH_LOAD_BYTES:-65536}

scripts/setup.sh
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_build veln-client veln-test-control-plane

# Every proxied connection costs each proxy two descriptors; 2,000 of them need more than the
# usual 1024. Raised here, so every process started below inherits it.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"
if [ "$hard" -lt $((load_conns * 2 + 256)) ]; then
  echo "bench: the descriptor limit ($hard) is too low for $load_conns connections" >&2
  exit 1
fi

bench_setup "veln bench root"
echo "bench: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
start_origin
start_nginx_origin "$download_mib"
start_trojan_node
# Ours: the control plane serves a bundle naming the node, then `up`.
start_up ours "$(trojan_node_json)"
ours_pid=$up_pid
ours_port=$up_port
# The peer: the trojan package's own client.
start_trojan_peer

measure_direct
measure ours "$ours_port" "$ours_pid"
measure peer "$peer_port" "$peer_pid"

echo "bench: ours: $idle_conns idle connections" >&2
python3 "$root/bench/client.py" idle --proxy "127.0.0.1:$ours_port" --target "127.0.0.1:$echo_port" \
  --count "$idle_conns" --pid "$ours_pid" >idle.json
echo "bench: ours: $load_conns concurrent connections" >&2
python3 "$root/bench/client.py" load --proxy "127.0.0.1:$ours_port" --target "127.0.0.1:$echo_port" \
  --count "$load_conns" --bytes "$load_bytes" --pid "$ours_pid" >load.json
kill -0 "$ours_pid" 2>/dev/null || { echo "bench: veln-client up died:" >&2; cat ours/up.log >&2; }

python3 - "$download_mib" "$requests" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import json, sys
mib, requests, loadavg = sys.argv[1], sys.argv[2], sys.argv[3]
direct = json.load(open("direct.json"))
ours, peer = json.load(open("ours.json")), json.load(open("peer.json"))
idle, load = json.load(open("idle.json")), json.load(open("load.json"))

def rate(r):
    return r["bytes"] / r["seconds"] / (1 << 20) if r["seconds"] else 0.0

def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"

rows = [
    (f"{mib} MiB download: time", ours["seconds"], peer["seconds"], "{:.2f} s"),
    (f"{mib} MiB download: throughput", rate(ours), rate(peer), "{:.1f} MiB/s"),
    (f"{mib} MiB download: proxy CPU", ours["cpu_seconds"], peer["cpu_seconds"], "{:.2f} s"),
    (f"{requests} small requests: median TTFB", ours["ttfb"]["median_ms"] or 0,
     peer["ttfb"]["median_ms"] or 0, "{:.2f} ms"),
    ("resident at the run's start (VmRSS)", ours["rss_start_kib"] / 1024,
     peer["rss_start_kib"] / 1024, "{:.1f} MiB"),
    ("peak memory during the run (VmHWM)", ours["hwm_kib"] / 1024, peer["hwm_kib"] / 1024,
     "{:.1f} MiB"),
    ("private memory after it (RssAnon)", ours["anon_kib"] / 1024, peer["anon_kib"] / 1024,
     "{:.1f} MiB"),
]
print()
print(f"{'':38}{'ours':>14}{'peer':>14}{'ours/peer':>11}")
for label, a, b, fmt in rows:
    print(f"{label:38}{fmt.format(a):>14}{fmt.format(b):>14}{ratio(a, b):>11}")
print(f"{'origin direct (nginx, no proxy)':38}{rate(direct):>14.1f} MiB/s for scale")
print(f"{'load average at the end':38}{loadavg:>14}")
full = lambda r: r["bytes"] == int(mib) * (1 << 20)
if not (full(ours) and full(peer)):
    print(f"  (incomplete download: ours {int(ours['bytes'])} bytes, peer {int(peer['bytes'])})")
for name, r in (("ours", ours), ("peer", peer)):
    if full(r) and not r["intact"]:
        print(f"  ({name}: the download arrived corrupted: its SHA-256 differs from the origin's)")
for name, r in (("ours", ours), ("peer", peer)):
    if r["ttfb"]["ok"] != int(requests):
        print(f"  ({name}: only {r['ttfb']['ok']} of {requests} small requests succeeded)")
print()
print(f"{'idle connection memory (ours)':38}{idle['kib_per_conn']} KiB each "
      f"({idle['opened']} open: RSS {idle['rss_before_kib']} -> {idle['rss_open_kib']} KiB, "
      f"{idle['rss_after_kib']} KiB after closing)")
mib_checked = load["checked_bytes"] / (1 << 20)
print(f"{'load, concurrent connections (ours)':38}{load['ok']} ok, {load['failed']} failed, "
      f"{mib_checked:.1f} MiB echoed and checked in {load['seconds']} s")
back = "back to baseline" if load["fds_after"] <= load["fds_before"] else "NOT back to baseline"
print(f"{'descriptors of ours':38}baseline {load['fds_before']}, peak {load['fds_peak']}, "
      f"after {load['fds_after']}: {back}")
# The load run is a check as well as a measurement.
sys.exit(0 if load["failed"] == 0 and load["fds_after"] <= load["fds_before"] else 1)
EOF
