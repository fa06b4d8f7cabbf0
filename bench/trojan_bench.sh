#!/usr/bin/env bash
# Benchmark: our engine (`veln-client up`) against the trojan package's own client, both in
# front of the same local Trojan server (the system's trojan, run as a server) and the same
# loopback origin (bench/origin.py). Everything listens on 127.0.0.1 and is stopped at the end.
#
# For each of the two proxies: a 1 GiB download (time, throughput, the proxy's CPU time), 200
# small requests one after another on fresh connections (median time to first byte), and the
# proxy's peak memory (VmHWM). Then the ratios ours / peer. For ours only: the memory of an idle
# proxied connection (500 held open, RSS delta / 500), and a load run of 2,000 concurrent
# connections to an echo server with every byte checked, after which the proxy's descriptor
# count must be back to its baseline.
#
# Usage: bench/trojan_bench.sh   (a few minutes; not part of scripts/test.sh)
# Smaller runs for a quick look: BENCH_DOWNLOAD_MIB, BENCH_REQUESTS, BENCH_IDLE, BENCH_LOAD,
# BENCH_LOAD_BYTES override 1024, 200, 500, 2000 and 65536.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
requests=${BENCH_REQUESTS:-200}
idle_conns=${BENCH_IDLE:-500}
load_conns=${BENCH_LOAD:-2000}
load_bytes=${BENCH_LOAD_BYTES:-65536}

scripts/setup.sh
echo "bench: building veln-client and the test control plane" >&2
build_log=$(mktemp)
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELN_WERROR=ON &&
  cmake --build build/release -j "$(nproc)" --target veln-client veln-test-control-plane; } \
  >"$build_log" 2>&1; then
  echo "bench: the build failed:" >&2
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
client=$root/build/release/src/main/veln-client
control_plane=$root/build/release/src/tools/control_plane/veln-test-control-plane

# Every proxied connection costs each proxy two descriptors; 2,000 of them need more than the
# usual 1024. Raised here, so every process started below inherits it.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"
if [ "$hard" -lt $((load_conns * 2 + 256)) ]; then
  echo "bench: the descriptor limit ($hard) is too low for $load_conns connections" >&2
  exit 1
fi

log_prefix=bench
# shellcheck source=scripts/lib/local_network.sh
source "$root/scripts/lib/local_network.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/veln-bench-XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# status_kib PID FIELD: a memory figure of /proc/PID/status, in KiB.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# cpu_ticks PID: user + system CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

cd "$work"
make_ca "veln bench root"

python3 "$root/bench/origin.py" >origin.log 2>&1 &
pids+=($!)
wait_for origin.log '"echo"' "the origin"
http_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["http"])' origin.log)
echo_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["echo"])' origin.log)

node_port=$(free_port)
password=$(openssl rand -hex 16)
tcp='"tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}'
cat >server.json <<EOF
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $node_port,
 "remote_addr": "127.0.0.1", "remote_port": $http_port, "password": ["$password"],
 "log_level": 3,
 "ssl": {"cert": "$work/leaf.pem", "key": "$work/leaf.key", "key_password": "",
         "alpn": ["http/1.1"], "session_ticket": false, "reuse_session": true},
 $tcp}
EOF
/usr/bin/trojan -c server.json >server.log 2>&1 &
pids+=($!)
wait_port "$node_port" "the Trojan server"

# Ours: the control plane serves a bundle naming the node, then `up`.
seed=$(openssl rand -hex 32)
secret=$(openssl rand -hex 16)
python3 - "$seed" "$secret" "$node_port" "$password" >script.json <<'EOF'
import json, sys
seed, secret, port, password = sys.argv[1:]
node = {"id": "bench", "transport": "trojan", "addr": "127.0.0.1", "port": int(port),
        "sni": "localhost", "password": password, "tls_cert": open("ca.pem").read()}
print(json.dumps({"keys": {"signing": seed}, "identity": {"id": "bench", "secret": secret},
                  "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
                             "exp_from_now": 86400,
                             "bundle": {"v": 1, "identity_id": "bench", "nodes": [node]}}]}))
EOF
"$control_plane" serve --script script.json --cert leaf.pem --key leaf.key \
  --port-file control_plane.port >control_plane.log 2>&1 &
pids+=($!)
wait_for control_plane.port '^[0-9]+$' "the control plane"
ours_port=$(free_port)
control_url=https://127.0.0.1:$(cat control_plane.port)
pubkey=$("$control_plane" pubkey "$seed")
(
  for name in $(compgen -e); do
    case $name in VELN_* | SSL_CERT_*) unset "$name" ;; esac
  done
  export VELN_CONTROL_URL="$control_url" VELN_IDENTITY_ID=bench \
    VELN_IDENTITY_SECRET="$secret" VELN_SIGNING_PUBKEY="$pubkey" \
    VELN_STATE_DIR="$work/state" VELN_SOCKS_PORT="$ours_port" SSL_CERT_FILE="$work/ca.pem"
  exec "$client" up
) >up.log 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
wait_for up.log '^SOCKS5: ' "veln-client up" 60

# The peer: the trojan package's own client, with the same TLS choices as ours.
peer_port=$(free_port)
cat >client.json <<EOF
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $peer_port,
 "remote_addr": "127.0.0.1", "remote_port": $node_port, "password": ["$password"],
 "log_level": 3,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$work/ca.pem", "sni": "localhost",
         "alpn": ["h2", "http/1.1"], "reuse_session": true, "session_ticket": false,
         "curves": ""},
 $tcp}
EOF
/usr/bin/trojan -c client.json >peer.log 2>&1 &
peer_pid=$!
pids+=("$peer_pid")
wait_port "$peer_port" "the trojan client"

# measure NAME PORT PID: the download, the small requests and the peak memory of one proxy,
# written to NAME.json.
measure() {
  local name=$1 port=$2 pid=$3 cpu0 cpu1 dl ttfb
  echo "bench: $name: ${download_mib} MiB download" >&2
  cpu0=$(cpu_ticks "$pid")
  dl=$(curl -sS --max-time 900 --socks5-hostname "127.0.0.1:$port" -o /dev/null \
    -w '%{size_download} %{time_total}' \
    "http://127.0.0.1:$http_port/big?n=$((download_mib << 20))" || echo "0 0")
  cpu1=$(cpu_ticks "$pid")
  echo "bench: $name: $requests small requests" >&2
  ttfb=$(python3 "$root/bench/client.py" ttfb --proxy "127.0.0.1:$port" \
    --target "127.0.0.1:$http_port" --count "$requests")
  python3 - "$dl" "$((cpu1 - cpu0))" "$(getconf CLK_TCK)" "$ttfb" "$(status_kib "$pid" VmHWM)" \
    >"$name.json" <<'EOF'
import json, sys
size, seconds = (float(x) for x in sys.argv[1].split())
print(json.dumps({"bytes": size, "seconds": seconds,
                  "cpu_seconds": int(sys.argv[2]) / int(sys.argv[3]),
                  "ttfb": json.loads(sys.argv[4]), "hwm_kib": int(sys.argv[5])}))
EOF
}
measure ours "$ours_port" "$ours_pid"
measure peer "$peer_port" "$peer_pid"

echo "bench: ours: $idle_conns idle connections" >&2
python3 "$root/bench/client.py" idle --proxy "127.0.0.1:$ours_port" --target "127.0.0.1:$echo_port" \
  --count "$idle_conns" --pid "$ours_pid" >idle.json
echo "bench: ours: $load_conns concurrent connections" >&2
python3 "$root/bench/client.py" load --proxy "127.0.0.1:$ours_port" --target "127.0.0.1:$echo_port" \
  --count "$load_conns" --bytes "$load_bytes" --pid "$ours_pid" >load.json
kill -0 "$ours_pid" 2>/dev/null || { echo "bench: veln-client up died:" >&2; cat up.log >&2; }

python3 - "$download_mib" "$requests" <<'EOF'
import json, sys
mib, requests = sys.argv[1], sys.argv[2]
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
    ("peak memory (VmHWM)", ours["hwm_kib"] / 1024, peer["hwm_kib"] / 1024, "{:.1f} MiB"),
]
print()
print(f"{'':38}{'ours':>14}{'peer':>14}{'ours/peer':>11}")
for label, a, b, fmt in rows:
    print(f"{label:38}{fmt.format(a):>14}{fmt.format(b):>14}{ratio(a, b):>11}")
full = lambda r: r["bytes"] == int(mib) * (1 << 20)
if not (full(ours) and full(peer)):
    print(f"  (incomplete download: ours {int(ours['bytes'])} bytes, peer {int(peer['bytes'])})")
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
