#!/usr/bin/env bash
# Benchmark: one download and a run of small requests through four proxies, one after another,
# against the same loopback origin (bench/origin.py):
#   peer     the trojan package's own client, to the system's trojan run as a server;
#   trojan   our engine (`veln-client up`) to that same server;
#   vless    our engine to a REALITY + VLESS node (veln-test-reality-server), flow "";
#   vision   the same with flow "xtls-rprx-vision".
# The REALITY node hides behind the Trojan server (a TLS site with a certificate for localhost).
# Each of ours gets a bundle freshly signed and served by the test control plane, and is stopped
# before the next starts, so that only the proxy being measured runs. For each: a 1 GiB download
# (time, throughput, the proxy's CPU time), 200 small requests one after another on fresh
# connections (median time to first byte) and the proxy's peak memory (VmHWM); then each of ours
# against the peer. Everything listens on 127.0.0.1 and is stopped at the end.
#
# The download is plain HTTP, so vision stays inside the outer TLS (it goes direct only for TLS
# 1.3 carried end to end). The two nodes differ as well as the clients: the REALITY node is the
# engine's own server side on one thread, so its figures bound ours from below.
#
# Usage: bench/node_bench.sh   (a few minutes; not part of scripts/test.sh)
# Smaller runs for a quick look: BENCH_DOWNLOAD_MIB and BENCH_REQUESTS override 1024 and 200.
# The build tree: see bench/lib.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
requests=${BENCH_REQUESTS:-200}

scripts/setup.sh
# shellcheck source=bench/lib.sh
source "$PWD/bench/lib.sh"
bench_build veln-client veln-test-control-plane veln-test-reality-server
reality_server=$bench_build_dir/src/testing/veln-test-reality-server

bench_setup "veln bench root"
start_origin
start_trojan_node

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
user_id=$(python3 -c 'import uuid; print(uuid.uuid4())')
short_id=$(openssl rand -hex 4)
reality_mark=${#pids[@]}
"$reality_server" --sni localhost --short-id "$short_id" --user-id "$user_id" \
  --target-port "$node_port" >reality.out 2>reality.log &
pids+=($!)
wait_for reality.out '^short_id=' "the REALITY node"
reality_port=$(sed -n 's/^port=//p' reality.out)
reality_pubkey=$(sed -n 's/^pubkey=//p' reality.out)

# reality_node_json FLOW: the bundle's entry for the REALITY node.
reality_node_json() {
  printf '{"id": "bench", "transport": "vless-reality", "addr": "127.0.0.1", "port": %s,
  "uuid": "%s", "sni": "localhost", "pubkey": "%s", "short_id": "%s", "flow": "%s",
  "fingerprint": "chrome"}' "$reality_port" "$user_id" "$reality_pubkey" "$short_id" "$1"
}

start_trojan_peer
measure peer "$peer_port" "$peer_pid"
stop_since $((${#pids[@]} - 1))

for run in trojan vless vision; do
  case $run in
    trojan) node=$(trojan_node_json) ;;
    vless) node=$(reality_node_json "") ;;
    vision) node=$(reality_node_json xtls-rprx-vision) ;;
  esac
  mark=${#pids[@]}
  start_up "$run" "$node"
  measure "$run" "$up_port" "$up_pid"
  kill -0 "$up_pid" 2>/dev/null || { echo "bench: $run: veln-client up died:" >&2; cat "$run/up.log" >&2; }
  stop_since "$mark"
done

# The node prints what it served as it stops.
stop_since "$reality_mark"
python3 - "$download_mib" "$requests" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import json, sys
mib, requests, load_start, load_end = sys.argv[1:]
names = ["peer", "trojan", "vless", "vision"]
r = {n: json.load(open(f"{n}.json")) for n in names}

def rate(x):
    return x["bytes"] / x["seconds"] / (1 << 20) if x["seconds"] else 0.0

def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"

rows = [
    (f"{mib} MiB download: time", lambda x: x["seconds"], "{:.2f} s"),
    (f"{mib} MiB download: throughput", rate, "{:.1f} MiB/s"),
    (f"{mib} MiB download: proxy CPU", lambda x: x["cpu_seconds"], "{:.2f} s"),
    (f"{requests} small requests: median TTFB", lambda x: x["ttfb"]["median_ms"] or 0,
     "{:.2f} ms"),
    ("peak memory (VmHWM)", lambda x: x["hwm_kib"] / 1024, "{:.1f} MiB"),
]
print()
print(f"{'':38}" + "".join(f"{n:>13}" for n in names))
for label, get, fmt in rows:
    print(f"{label:38}" + "".join(f"{fmt.format(get(r[n])):>13}" for n in names))
print()
print(f"{'ratios against the peer':38}" + "".join(f"{n + '/peer':>13}" for n in names[1:]))
for label, get, _ in rows:
    print(f"{label:38}" + "".join(f"{ratio(get(r[n]), get(r['peer'])):>13}" for n in names[1:]))
print()
for n in names:
    if r[n]["bytes"] != int(mib) * (1 << 20):
        print(f"  ({n}: incomplete download, {int(r[n]['bytes'])} bytes)")
    elif not r[n]["intact"]:
        print(f"  ({n}: the download arrived corrupted: its SHA-256 differs from the origin's)")
    else:
        print(f"  ({n}: {mib} MiB arrived intact, SHA-256 checked)")
    if r[n]["ttfb"]["ok"] != int(requests):
        print(f"  ({n}: only {r[n]['ttfb']['ok']} of {requests} small requests succeeded)")
print(f"load average (1, 5, 15 min): {load_start} at the start, {load_end} at the end")
EOF
sed 's/^/  /' reality.log
