#!/usr/bin/env bash
# Benchmark: the engine's TUN path against its SOCKS5 path, through the same Trojan node to the
# same origin. Two network namespaces made for the run (and removed at the end): "a" runs
# veln-engine with a TUN inbound (auto_route, auto_detect_interface) and a mixed inbound on
# 127.0.0.1, and curl; "b", behind a veth pair, runs the system's trojan as the node and Debian's
# nginx as the origin (a sparse file sent with sendfile, far faster than the paths measured).
# Only the namespaces' own test addresses are used; nothing touches the host's routes.
#
# Rows: a download of BENCH_DOWNLOAD_MIB (1024) MiB through the TUN and through the SOCKS5 port
# (time, throughput, the engine's CPU time), then the ratio TUN / SOCKS5 (target: at least 0.75).
# Then a UDP stream both ways: BENCH_UDP_COUNT (20000) sequence-numbered datagrams of
# BENCH_UDP_SIZE (1200) bytes at BENCH_UDP_RATE (5000) per second, below the link's rate,
# from "a" to a sink on the origin's address in "b", through the TUN and through the SOCKS5 port's
# UDP ASSOCIATE, both over the node; datagrams sent and received (loss) and the rate received.
#
# Usage: bench/tun_bench.sh   (root; about a minute; not part of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
udp_count=${BENCH_UDP_COUNT:-20000}
udp_size=${BENCH_UDP_SIZE:-1200}
udp_rate=${BENCH_UDP_RATE:-5000}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: needs root (network namespaces, /dev/net/tun)" >&2
  exit 1
fi
scripts/setup.sh
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_build veln-engine
engine=$bench_build_dir/src/tools/engine/veln-engine

ns_a=veln-bench-$$-a
ns_b=veln-bench-$$-b
origin=10.232.0.2
node=10.232.0.3
cleanup() {
  bench_cleanup
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
}
bench_setup "veln tun bench root"
trap cleanup EXIT
echo "bench: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add vba netns "$ns_a" type veth peer name vbb netns "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" addr add 10.231.0.1/24 dev vba
ip -n "$ns_b" addr add 10.231.0.2/24 dev vbb
ip -n "$ns_a" link set vba up
ip -n "$ns_b" link set vbb up
ip -n "$ns_b" addr add "$origin/32" dev lo
ip -n "$ns_b" addr add "$node/32" dev lo
ip -n "$ns_a" route add default via 10.231.0.2

mkdir -p nginx/www nginx/tmp
truncate -s "$((download_mib << 20))" nginx/www/big
# Read once before the runs: the first read of the sparse file fills the page cache with zeroed
# pages (nginx's time, on the CPUs the paths share), which only the first path measured would pay.
cat nginx/www/big >/dev/null
cat >nginx/nginx.conf <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 0;
  server { listen $origin:80; root $work/nginx/www; location / { } }
}
EOF
ip netns exec "$ns_b" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >nginx.log 2>&1 &
pids+=($!)
password=$(openssl rand -hex 16)
cat >server.json <<EOF
{"run_type": "server", "local_addr": "$node", "local_port": 443,
 "remote_addr": "127.0.0.1", "remote_port": 80, "password": ["$password"], "log_level": 3,
 "ssl": {"cert": "$work/leaf.pem", "key": "$work/leaf.key", "alpn": ["http/1.1"]}, $tcp}
EOF
ip netns exec "$ns_b" /usr/bin/trojan -c server.json >server.log 2>&1 &
pids+=($!)

socks_port=1080
python3 - "$node" "$password" "$socks_port" >engine.json <<'EOF'
import json, sys
node, password, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
print(json.dumps({
    "log": {"level": "warn"},
    "inbounds": [
        {"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": port},
        {"type": "tun", "tag": "tun-in", "interface_name": "veln-tun",
         "address": ["172.18.0.1/30"], "auto_route": True, "strict_route": True,
         "stack": "gvisor"}],
    "outbounds": [{"type": "trojan", "tag": "node-0", "server": node, "server_port": 443,
                   "password": password,
                   "tls": {"enabled": True, "server_name": "localhost",
                           "certificate": [open("ca.pem").read()]}}],
    "route": {"final": "node-0", "auto_detect_interface": True}}))
EOF
listening() { ip netns exec "$ns_b" ss -Hltn | grep -q "$1"; }
for _ in $(seq 100); do
  listening "$node:443" && listening "$origin:80" && break
  sleep 0.1
done
ip netns exec "$ns_a" "$engine" run engine.json >engine.log 2>&1 &
engine_pid=$!
pids+=("$engine_pid")
wait_for engine.log 'veln-engine: running' "veln-engine"

# measure NAME CURL_ARGS...: the download through one path, written to NAME.json.
measure() {
  local name=$1 cpu0 cpu1 dl
  shift
  echo "bench: $name: ${download_mib} MiB download" >&2
  cpu0=$(cpu_ticks "$engine_pid")
  dl=$(ip netns exec "$ns_a" curl -sS --max-time 900 -o /dev/null \
    -w '%{size_download} %{time_total}' "$@" "http://$origin/big") || dl="0 0"
  [[ $dl =~ ^[0-9]+\ [0-9.]+$ ]] || dl="0 0"
  cpu1=$(cpu_ticks "$engine_pid")
  python3 - "$dl" "$((cpu1 - cpu0))" "$(getconf CLK_TCK)" >"$name.json" <<'EOF'
import json, sys
size, seconds = (float(x) for x in sys.argv[1].split())
print(json.dumps({"bytes": size, "seconds": seconds,
                  "cpu_seconds": int(sys.argv[2]) / int(sys.argv[3])}))
EOF
}
measure tun
measure socks --socks5 "127.0.0.1:$socks_port"

cat >udp_stream.py <<'EOF'
# A bounded UDP stream for the TUN bench: `sink` counts sequence-numbered datagrams, `send` sends
# them at a fixed rate, straight to the sink or through a SOCKS5 proxy's UDP ASSOCIATE.
import json, socket, struct, sys, time

def sink(addr, port, count, ready_file):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE (root)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    s.bind((addr, port))
    open(ready_file, "w").write("ready\n")
    seen, total, first, last = set(), 0, 0.0, 0.0
    s.settimeout(30.0)  # until the first datagram
    for _ in range(2 * count):
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        last = time.monotonic()
        if not seen:
            first = last
            s.settimeout(2.0)  # the stream has ended after this long without a datagram
        if len(data) >= 8:
            seen.add(struct.unpack("!Q", data[:8])[0])
            total += len(data)
        if len(seen) == count:
            break
    print(json.dumps({"received": len(seen), "bytes": total, "seconds": last - first}))

def send(via, proxy_port, addr, port, count, size, rate):
    target = (addr, port)
    prefix, control = b"", None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if via == "socks":
        control = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
        control.sendall(b"\x05\x01\x00")
        assert control.recv(2) == b"\x05\x00", "socks5: no method accepted"
        control.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
        reply = control.recv(10)
        assert len(reply) == 10 and reply[1] == 0, f"socks5: udp associate refused: {reply!r}"
        relay_ip = socket.inet_ntoa(reply[4:8])
        if relay_ip == "0.0.0.0":
            relay_ip = "127.0.0.1"
        relay = (relay_ip, struct.unpack("!H", reply[8:10])[0])
        prefix = b"\x00\x00\x00\x01" + socket.inet_aton(addr) + struct.pack("!H", port)
        target = relay
    pad = bytes(max(0, size - 8))
    start = time.monotonic()
    sent = 0
    for i in range(count):
        due = start + i / rate
        ahead = due - time.monotonic()
        if ahead > 0.0005:
            time.sleep(ahead)
        try:
            s.sendto(prefix + struct.pack("!Q", i) + pad, target)
            sent += 1
        except OSError:
            pass
    seconds = time.monotonic() - start
    time.sleep(2.5)  # the association lives as long as its control connection
    if control:
        control.close()
    print(json.dumps({"sent": sent, "seconds": seconds}))

if sys.argv[1] == "sink":
    sink(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
else:
    send(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]),
         int(sys.argv[7]), float(sys.argv[8]))
EOF
# measure_udp NAME PORT VIA: the UDP stream to a sink on the origin's address and PORT, sent
# straight (through the TUN) or through the SOCKS5 port; the counts written to NAME-udp.json.
measure_udp() {
  local name=$1 port=$2 via=$3 sink_pid sent
  echo "bench: $name: UDP stream of $udp_count datagrams" >&2
  ip netns exec "$ns_b" python3 udp_stream.py sink "$origin" "$port" "$udp_count" \
    "$name-sink.ready" >"$name-sink.json" 2>"$name-sink.log" &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_for "$name-sink.ready" ready "the UDP sink"
  sent=$(ip netns exec "$ns_a" python3 udp_stream.py send "$via" "$socks_port" "$origin" "$port" \
    "$udp_count" "$udp_size" "$udp_rate" 2>"$name-send.log") || sent='{"sent": 0, "seconds": 0}'
  wait "$sink_pid" || true
  python3 - "$sent" "$name-sink.json" >"$name-udp.json" <<'EOF'
import json, sys
sent = json.loads(sys.argv[1])
try:
    sink = json.load(open(sys.argv[2]))
except ValueError:
    sink = {"received": 0, "bytes": 0, "seconds": 0}
print(json.dumps({**sent, **sink}))
EOF
}
measure_udp tun 9000 direct
measure_udp socks 9001 socks

python3 - "$download_mib" "$(cut -d' ' -f1-3 /proc/loadavg)" "$udp_count" "$udp_size" \
  "$udp_rate" <<'EOF'
import json, sys
mib, loadavg = sys.argv[1], sys.argv[2]
udp_count, udp_size, udp_rate = sys.argv[3], sys.argv[4], sys.argv[5]
tun, socks = json.load(open("tun.json")), json.load(open("socks.json"))
utun, usocks = json.load(open("tun-udp.json")), json.load(open("socks-udp.json"))
rate = lambda r: r["bytes"] / r["seconds"] / (1 << 20) if r["seconds"] else 0.0
ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"
print()
print(f"{'':38}{'TUN':>14}{'SOCKS5':>14}{'TUN/SOCKS5':>12}")
for label, a, b, fmt in [
        (f"{mib} MiB download: time", tun["seconds"], socks["seconds"], "{:.2f} s"),
        (f"{mib} MiB download: throughput", rate(tun), rate(socks), "{:.1f} MiB/s"),
        (f"{mib} MiB download: engine CPU", tun["cpu_seconds"], socks["cpu_seconds"], "{:.2f} s")]:
    print(f"{label:38}{fmt.format(a):>14}{fmt.format(b):>14}{ratio(a, b):>12}")
print(f"UDP stream: {udp_count} datagrams of {udp_size} bytes at {udp_rate}/s")
urate = lambda r: r["bytes"] / r["seconds"] / (1 << 20) if r["seconds"] else 0.0
loss = lambda r: 100.0 * (r["sent"] - r["received"]) / r["sent"] if r["sent"] else 100.0
for label, a, b, fmt, show_ratio in [
        ("  datagrams sent", utun["sent"], usocks["sent"], "{}", False),
        ("  datagrams received", utun["received"], usocks["received"], "{}", False),
        ("  loss", loss(utun), loss(usocks), "{:.2f} %", False),
        ("  throughput received", urate(utun), urate(usocks), "{:.1f} MiB/s", True)]:
    print(f"{label:38}{fmt.format(a):>14}{fmt.format(b):>14}{ratio(a, b) if show_ratio else '':>12}")
print(f"{'load average at the end':38}{loadavg:>14}")
full = lambda r: r["bytes"] == int(mib) * (1 << 20)
if not (full(tun) and full(socks)):
    print(f"  (incomplete download: TUN {int(tun['bytes'])} bytes, SOCKS5 {int(socks['bytes'])})")
    sys.exit(1)
ok = rate(tun) >= 0.75 * rate(socks)
print(f"  TUN path {'within' if ok else 'NOT within'} 25% of the SOCKS5 path's throughput")
EOF
