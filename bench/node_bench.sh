#!/usr/bin/env bash
# Benchmark: the node transports, one proxy after another, against the same loopback origins:
# Debian's nginx for the download (sendfile, far faster than the proxies, so the download measures
# them; its own direct rate is printed for scale) and bench/origin.py for the small requests, the
# idle connections and the echoed streams. The proxies, in the order they run, each with its node:
#   peer      the trojan package's own client, to the system's trojan run as a server;
#   trojan    our engine (`veln-client up`) to that same server;
#   vless     our engine to a REALITY + VLESS node (veln-test-reality-server), flow "";
#   vision    the same with flow "xtls-rprx-vision";
#   v2ray     the system's v2ray as a SOCKS client, VLESS over WebSocket over TLS, to v2ray run as
#             that server;
#   ws        our engine ("vless-ws") to that same server;
#   grpc      our engine ("vless-grpc") to the gRPC tunnel test server (python3-grpcio);
#   anytls    our engine ("anytls") to the AnyTLS test node (veln-test-node-server);
#   ss-local  shadowsocks-libev's own client to its ss-server (a classic AEAD method);
#   ss        our engine's shadowsocks outbound to that same ss-server;
#   stls      our engine ("ss-shadowtls") to the ShadowTLS v3 + Shadowsocks 2022 test node.
# Ours get a bundle freshly signed and served by the test control plane, naming the one node,
# except ss: a bundle names no plain Shadowsocks node, so there the engine runs in process from a
# configuration document with the same outbound (bench/engine_proxy). Only the proxy being
# measured and its node run at a time. For each proxy: a download of BENCH_DOWNLOAD_MIB MiB
# (time, throughput, the proxy's CPU time; hashed and compared with what the origin sent),
# BENCH_REQUESTS small requests one after another on fresh connections (median time to first byte),
# the proxy's peak memory during those (VmHWM, reset before them), and its memory per idle proxied
# connection (BENCH_IDLE connections to the echo server left open; VmRSS delta / N). For grpc and
# anytls, whose connections are shared by their streams, also BENCH_STREAMS concurrent streams
# through the proxy to the echo server, each sending BENCH_STREAM_BYTES pseudo-random bytes and
# checking that exactly those come back (and, over gRPC, that a half-close comes back as the end;
# AnyTLS carries no half-close, so its streams close once checked). Then each of ours against the
# peer client of its node.
# Everything listens on 127.0.0.1 and is stopped at the end.
#
# The download is plain HTTP, so vision stays inside the outer TLS (it goes direct only for TLS
# 1.3 carried end to end). The REALITY, AnyTLS and ShadowTLS nodes are the test servers on the
# engine's own server side, and the gRPC node is Python: their figures bound ours from below.
#
# Usage: bench/node_bench.sh   (some twenty minutes; not part of scripts/test.sh)
# Defaults: BENCH_DOWNLOAD_MIB=1024 BENCH_REQUESTS=200 BENCH_IDLE=200 BENCH_STREAMS=200
# BENCH_STREAM_BYTES=65536 BENCH_SS_METHOD=aes-128-gcm. BENCH_ONLY picks transports, e.g.
# BENCH_ONLY=ws,grpc (names: trojan vless vision ws grpc anytls ss stls; trojan, ws and ss bring
# their peer client along). The build tree: see bench/lib.sh; BENCH_ENGINE_PROXY names a
# prebuilt engine_proxy for ss, as BENCH_CLIENT does veln-client (copies kept from before a
# change, for a before/after table).
set -euo pipefail
cd "$(dirname "$0")/.."
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
requests=${BENCH_REQUESTS:-200}
idle_count=${BENCH_IDLE:-200}
streams=${BENCH_STREAMS:-200}
stream_bytes=${BENCH_STREAM_BYTES:-65536}
ss_method=${BENCH_SS_METHOD:-aes-128-gcm}
all_transports=(trojan vless vision ws grpc anytls ss stls)
only=${BENCH_ONLY:-$(
  IFS=,
  echo "${all_transports[*]}"
)}
for t in ${only//,/ }; do
  [[ " ${all_transports[*]} " == *" $t "* ]] ||
    { echo "bench: unknown transport in BENCH_ONLY: $t (${all_transports[*]})" >&2; exit 2; }
done
selected() { [[ ",$only," == *",$1,"* ]]; }

scripts/setup.sh
# shellcheck source=bench/lib.sh
source "$PWD/bench/lib.sh"
bench_build veln-client veln-test-control-plane veln-test-reality-server veln-test-node-server \
  engine_proxy
reality_server=$testing_dir/veln-test-reality-server
node_server=$testing_dir/veln-test-node-server
engine_proxy=${BENCH_ENGINE_PROXY:-$bench_build_dir/bench/engine_proxy}

bench_setup "veln bench root"
start_origin
start_nginx_origin "$download_mib"
measure_direct
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
user_id=$(python3 -c 'import uuid; print(uuid.uuid4())')
measured=()
: >nodes.log

# measure_all NAME PORT PID [STREAMS [LOAD_OPTION]]: `measure`, then the idle connections and,
# when STREAMS is given, that many concurrent checked streams (client.py load, with LOAD_OPTION);
# NAME.idle.json and NAME.load.json.
measure_all() {
  local name=$1 port=$2 pid=$3 load_option=()
  [[ -n ${5:-} ]] && load_option=("$5")
  measure "$name" "$port" "$pid"
  echo "bench: $name: $idle_count idle connections" >&2
  python3 "$root/bench/client.py" idle --proxy "127.0.0.1:$port" --target "127.0.0.1:$echo_port" \
    --count "$idle_count" --pid "$pid" >"$name.idle.json"
  if [[ -n ${4:-} ]]; then
    echo "bench: $name: $4 concurrent streams of $stream_bytes bytes" >&2
    python3 "$root/bench/client.py" load --proxy "127.0.0.1:$port" \
      --target "127.0.0.1:$echo_port" --count "$4" --bytes "$stream_bytes" --pid "$pid" \
      "${load_option[@]}" >"$name.load.json"
  fi
  measured+=("$name")
}

# ours NAME NODE_JSON [STREAMS [LOAD_OPTION]]: `veln-client up` with a bundle naming NODE_JSON,
# measured, then stopped.
ours() {
  local mark=${#pids[@]}
  start_up "$1" "$2"
  measure_all "$1" "$up_port" "$up_pid" "${3:-}" "${4:-}"
  kill -0 "$up_pid" 2>/dev/null || { echo "bench: $1: veln-client up died:" >&2; cat "$1/up.log" >&2; }
  stop_since "$mark"
}

# stop_node MARK LOG: stops what was started since MARK and keeps the node's last words.
stop_node() {
  stop_since "$1"
  [[ -s $2 ]] && sed "s|^|  $2: |" "$2" | tail -n 5 >>nodes.log
  return 0
}

# secret_file NAME VALUE: VALUE in the file NAME, readable by us only.
secret_file() { (umask 077 && printf '%s\n' "$2" >"$1"); }

# json ARGS...: a JSON object from key=value (a string) and key:=value (an integer) pairs.
json() {
  python3 - "$@" <<'EOF'
import json, sys
out = {}
for kv in sys.argv[1:]:
    k, _, v = kv.partition("=")
    if k.endswith(":"):
        out[k[:-1]] = int(v)
    else:
        out[k] = v
print(json.dumps(out))
EOF
}

# Trojan and REALITY: the REALITY node hides behind the Trojan server (a TLS site for localhost).
if selected trojan || selected vless || selected vision; then
  trojan_mark=${#pids[@]}
  start_trojan_node
  if selected trojan; then
    start_trojan_peer
    measure_all peer "$peer_port" "$peer_pid"
    stop_since $((${#pids[@]} - 1))
    ours trojan "$(trojan_node_json)"
  fi
  if selected vless || selected vision; then
    short_id=$(openssl rand -hex 4)
    reality_mark=${#pids[@]}
    "$reality_server" --sni localhost --short-id "$short_id" --user-id "$user_id" \
      --target-port "$node_port" >reality.out 2>reality.log &
    pids+=($!)
    wait_for reality.out '^short_id=' "the REALITY node"
    reality_port=$(sed -n 's/^port=//p' reality.out)
    reality_pubkey=$(sed -n 's/^pubkey=//p' reality.out)
    for flow in vless vision; do
      selected $flow || continue
      ours $flow "$(json id=bench transport=vless-reality addr=127.0.0.1 port:="$reality_port" \
        uuid="$user_id" sni=localhost pubkey="$reality_pubkey" short_id="$short_id" \
        flow="$([[ $flow == vision ]] && echo xtls-rprx-vision)" fingerprint=chrome)"
    done
    # The node prints what it served as it stops.
    stop_node "$reality_mark" reality.log
  fi
  stop_node "$trojan_mark" server.log
fi

# VLESS over WebSocket over TLS: v2ray as the node, and v2ray as the peer client.
if selected ws; then
  ws_mark=${#pids[@]}
  ws_port=$(free_port)
  cat >v2ray-server.json <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $ws_port, "protocol": "vless",
   "settings": {"clients": [{"id": "$user_id"}], "decryption": "none"},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/tunnel"}, "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$work/leaf.pem",
                                       "keyFile": "$work/leaf.key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  /usr/bin/v2ray -config v2ray-server.json >v2ray-server.log 2>&1 &
  pids+=($!)
  wait_port "$ws_port" "the v2ray node"
  v2ray_port=$(free_port)
  # The peer verifies the node against the bench's CA only, as ours does through SSL_CERT_FILE.
  cat >v2ray-client.json <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $v2ray_port, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $ws_port,
                           "users": [{"id": "$user_id", "encryption": "none"}]}]},
   "streamSettings": {"network": "ws", "security": "tls",
     "wsSettings": {"path": "/tunnel", "headers": {"Host": "localhost"}},
     "tlsSettings": {"serverName": "localhost", "disableSystemRoot": true,
       "certificates": [{"usage": "verify", "certificateFile": "$work/ca.pem"}]}}}]}
EOF
  chmod 600 v2ray-server.json v2ray-client.json
  /usr/bin/v2ray -config v2ray-client.json >v2ray-client.log 2>&1 &
  v2ray_pid=$!
  pids+=("$v2ray_pid")
  wait_port "$v2ray_port" "the v2ray client"
  measure_all v2ray "$v2ray_port" "$v2ray_pid"
  stop_since $((${#pids[@]} - 1))
  ours ws "$(json id=bench transport=vless-ws addr=127.0.0.1 port:="$ws_port" uuid="$user_id" \
    sni=localhost path=/tunnel fingerprint=chrome)"
  stop_node "$ws_mark" v2ray-server.log
fi

# VLESS over gRPC: the gRPC tunnel test server. Its TLS takes only P-256 key shares up front,
# which firefox's hello carries.
if selected grpc; then
  grpc_mark=${#pids[@]}
  grpc_port=$(free_port)
  /usr/bin/python3 "$root/src/testing/grpc_tunnel_server.py" --cert leaf.pem --key leaf.key \
    --service veln.Tunnel --mode vless --user "$user_id" --port "$grpc_port" >grpc.log 2>&1 &
  pids+=($!)
  wait_port "$grpc_port" "the gRPC tunnel server"
  ours grpc "$(json id=bench transport=vless-grpc addr=127.0.0.1 port:="$grpc_port" \
    uuid="$user_id" sni=localhost path=veln.Tunnel fingerprint=firefox)" "$streams"
  stop_node "$grpc_mark" grpc.log
fi

if selected anytls; then
  anytls_mark=${#pids[@]}
  anytls_password=$(openssl rand -hex 16)
  secret_file anytls.password "$anytls_password"
  "$node_server" --transport anytls --cert leaf.pem --key leaf.key \
    --password-file anytls.password >anytls.out 2>anytls.log &
  pids+=($!)
  wait_for anytls.out '^port=' "the AnyTLS node"
  ours anytls "$(json id=bench transport=anytls addr=127.0.0.1 \
    port:="$(sed -n 's/^port=//p' anytls.out)" sni=localhost password="$anytls_password" \
    tls_cert="$(cat ca.pem)" fingerprint=chrome)" "$streams" --no-half-close
  stop_node "$anytls_mark" anytls.log
fi

# Shadowsocks on its own: shadowsocks-libev's server, its client as the peer, and our engine's
# outbound run from a document (the configuration files hold the password; mode 0600).
if selected ss; then
  ss_mark=${#pids[@]}
  ss_port=$(free_port)
  ss_password=$(openssl rand -hex 16)
  local_port=$(free_port)
  (
    umask 077
    cat >ss-server.json <<EOF
{"server": "127.0.0.1", "server_port": $ss_port, "password": "$ss_password",
 "method": "$ss_method", "timeout": 60, "mode": "tcp_only", "no_delay": true}
EOF
    cat >ss-local.json <<EOF
{"server": "127.0.0.1", "server_port": $ss_port, "password": "$ss_password",
 "method": "$ss_method", "timeout": 60, "mode": "tcp_only", "no_delay": true,
 "local_address": "127.0.0.1", "local_port": $local_port}
EOF
    cat >ss-engine.json <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
 "outbounds": [{"type": "shadowsocks", "tag": "node", "server": "127.0.0.1",
                "server_port": $ss_port, "method": "$ss_method", "password": "$ss_password"}]}
EOF
  )
  /usr/bin/ss-server -c ss-server.json >ss-server.log 2>&1 &
  pids+=($!)
  wait_port "$ss_port" "ss-server"
  /usr/bin/ss-local -c ss-local.json >ss-local.log 2>&1 &
  ss_local_pid=$!
  pids+=("$ss_local_pid")
  wait_port "$local_port" "ss-local"
  measure_all ss-local "$local_port" "$ss_local_pid"
  stop_since $((${#pids[@]} - 1))
  "$engine_proxy" ss-engine.json >ss-engine.out 2>ss-engine.log &
  engine_pid=$!
  pids+=("$engine_pid")
  wait_for ss-engine.out '^SOCKS5: ' "the engine"
  measure_all ss "$(sed -n 's/^SOCKS5: .*://p' ss-engine.out)" "$engine_pid"
  kill -0 "$engine_pid" 2>/dev/null || { echo "bench: ss: the engine died:" >&2; cat ss-engine.log >&2; }
  stop_node "$ss_mark" ss-server.log
fi

if selected stls; then
  stls_mark=${#pids[@]}
  stls_password=$(openssl rand -hex 16)
  ss2022_key=$(openssl rand -base64 32)
  secret_file stls.password "$stls_password"
  secret_file ss2022.key "$ss2022_key"
  "$node_server" --transport ss-shadowtls --cert leaf.pem --key leaf.key \
    --password-file stls.password --ss-method 2022-blake3-aes-256-gcm \
    --ss-key-file ss2022.key >stls.out 2>stls.log &
  pids+=($!)
  wait_for stls.out '^port=' "the ShadowTLS node"
  ours stls "$(json id=bench transport=ss-shadowtls addr=127.0.0.1 \
    port:="$(sed -n 's/^port=//p' stls.out)" sni=localhost ss_method=2022-blake3-aes-256-gcm \
    ss_password="$ss2022_key" stls_password="$stls_password" fingerprint=chrome)"
  stop_node "$stls_mark" stls.log
fi

python3 - "$download_mib" "$requests" "$idle_count" "$load_start" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "${measured[@]}" <<'EOF'
import json, os, sys
mib, requests, idle_count, load_start, load_end = sys.argv[1:6]
names = sys.argv[6:]
peers = {"trojan": "peer", "vless": "peer", "vision": "peer", "ws": "v2ray", "ss": "ss-local"}


def load(path):
    return json.load(open(path)) if os.path.exists(path) else None


r = {n: load(f"{n}.json") for n in names}
idle = {n: load(f"{n}.idle.json") or {} for n in names}
streams = {n: load(f"{n}.load.json") for n in names}


def rate(x):
    return x["bytes"] / x["seconds"] / (1 << 20) if x["seconds"] else 0.0


def cpu_per_gib(x):
    return x["cpu_seconds"] / (x["bytes"] / (1 << 30)) if x["bytes"] else 0.0


def fmt(v, f):
    return f.format(v) if v is not None else "-"


cols = [("MiB/s", 9), ("CPU s", 8), ("CPU s/GiB", 10), ("TTFB ms", 9), ("p90 ms", 8),
        ("VmHWM MiB", 10), ("idle KiB/conn", 14), ("streams ok", 13)]
print()
print(f"download {mib} MiB; {requests} requests on fresh connections (time to first byte);"
      f" {idle_count} idle connections")
print(f"{'proxy':10}" + "".join(f"{c:>{w}}" for c, w in cols))
for n in names:
    x, s = r[n], streams[n]
    cells = [fmt(rate(x), "{:.1f}"), fmt(x["cpu_seconds"], "{:.2f}"),
             fmt(cpu_per_gib(x), "{:.2f}"), fmt(x["ttfb"]["median_ms"], "{:.2f}"),
             fmt(x["ttfb"]["p90_ms"], "{:.2f}"), fmt(x["hwm_kib"] / 1024, "{:.1f}"),
             fmt(idle[n].get("kib_per_conn"), "{:.1f}"),
             f"{s['ok']}/{s['ok'] + s['failed']} {s['seconds']:.1f}s" if s else "-"]
    print(f"{n:10}" + "".join(f"{c:>{w}}" for c, (_, w) in zip(cells, cols)))

pairs = [(n, peers[n]) for n in names if peers.get(n) in names]
if pairs:
    print()
    print("against the peer client of the same node (targets: throughput >= 1.5x, first byte no"
          " worse, i.e. TTFB ratio <= 1.00)")
    print(f"{'':18}{'throughput':>12}{'TTFB':>8}{'CPU/GiB':>9}{'VmHWM':>8}{'idle/conn':>11}")

    def ratio(a, b):
        return f"{a / b:.2f}" if a and b else "-"

    for n, p in pairs:
        a, b = r[n], r[p]
        print(f"{n + '/' + p:18}{ratio(rate(a), rate(b)):>12}"
              f"{ratio(a['ttfb']['median_ms'], b['ttfb']['median_ms']):>8}"
              f"{ratio(cpu_per_gib(a), cpu_per_gib(b)):>9}{ratio(a['hwm_kib'], b['hwm_kib']):>8}"
              f"{ratio(idle[n].get('kib_per_conn'), idle[p].get('kib_per_conn')):>11}")
print()
for n in names:
    x = r[n]
    if x["bytes"] != int(mib) * (1 << 20):
        print(f"  ({n}: incomplete download, {int(x['bytes'])} bytes)")
    elif not x["intact"]:
        print(f"  ({n}: the download arrived corrupted: its SHA-256 differs from the origin's)")
    if x["ttfb"]["ok"] != int(requests):
        print(f"  ({n}: only {x['ttfb']['ok']} of {requests} small requests succeeded)")
    if idle[n].get("opened", 0) != int(idle_count):
        print(f"  ({n}: only {idle[n].get('opened', 0)} of {idle_count} idle connections opened)")
    s = streams[n]
    if s and s["failed"]:
        print(f"  ({n}: {s['failed']} of {s['ok'] + s['failed']} streams failed the byte check)")
    if s and s["fds_after"] > s["fds_before"]:
        print(f"  ({n}: {s['fds_after'] - s['fds_before']} more descriptors open in the proxy"
              f" 30 s after its streams closed than before them)")
print(f"  (downloads hashed with SHA-256 against the origin's; streams echo-checked byte for byte;"
      f" memory target under 64 KiB per idle connection)")
direct = json.load(open("direct.json"))
if direct["seconds"]:
    print(f"  (origin direct, nginx without a proxy: "
          f"{direct['bytes'] / direct['seconds'] / (1 << 20):.1f} MiB/s, for scale)")
print(f"load average (1, 5, 15 min): {load_start} at the start, {load_end} at the end")
EOF
[[ -s nodes.log ]] && cat nodes.log
exit 0
