# shellcheck shell=bash disable=SC2034,SC2154
# Helpers shared by the proxy benchmarks (trojan_bench.sh, node_bench.sh): the build, a work
# directory with a throwaway CA, the loopback origin, the Trojan node, `veln-client up` in front
# of a freshly signed bundle, the trojan package's own client, and one measurement of a proxy.
# Sourced, not run, with the repository's root as the current directory; everything it starts is
# recorded in `pids` and stopped by the EXIT trap that bench_setup sets.
#
# BENCH_BUILD_DIR (build/release) and BENCH_BUILD_TYPE (RelWithDebInfo) choose the build tree;
# BENCH_CLIENT names a prebuilt veln-client to measure instead of the tree's (a copy kept from
# before a change, for a before/after table).
# The caller sets download_mib and requests for `measure`; the functions set globals as they say.

root=$PWD
log_prefix=bench
# shellcheck source=scripts/lib/local_network.sh
source "$root/scripts/lib/local_network.sh"

bench_build_dir=$root/${BENCH_BUILD_DIR:-build/release}
tcp='"tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}'

# bench_build TARGET...: configures the build tree and builds the targets; on failure shows the
# end of the log and fails.
bench_build() {
  local build_log targets=()
  for t in "$@"; do
    [[ -n ${BENCH_CLIENT:-} && $t == veln-client ]] || targets+=("$t")
  done
  set -- "${targets[@]}"
  echo "bench: building $*" >&2
  build_log=$(mktemp)
  if ! { cmake -S "$root" -B "$bench_build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-RelWithDebInfo}" -DVELN_WERROR=ON \
    -DVELN_BUILD_BENCH=ON &&
    cmake --build "$bench_build_dir" -j "$(nproc)" --target "$@"; } >"$build_log" 2>&1; then
    echo "bench: the build failed:" >&2
    tail -n 40 "$build_log" >&2
    rm -f "$build_log"
    return 1
  fi
  rm -f "$build_log"
  client=${BENCH_CLIENT:-$bench_build_dir/src/main/veln-client}
  control_plane=$bench_build_dir/src/tools/control_plane/veln-test-control-plane
  testing_dir=$bench_build_dir/src/testing
}

# bench_setup NAME: a fresh work directory (the current directory from here on) with a CA named
# NAME and its leaf for localhost and 127.0.0.1, and the traps that stop everything in `pids`, last
# started first, and remove the directory.
bench_setup() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/veln-bench-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  cd "$work" || return 1
  make_ca "$1"
}
bench_cleanup() {
  stop_since 0
  rm -rf "$work"
}

# stop_since N: stops what was started since `pids` held N entries, last started first.
stop_since() {
  local i
  for ((i = ${#pids[@]} - 1; i >= $1; i--)); do
    stop_pid "${pids[i]}"
    unset "pids[i]"
  done
}

# status_kib PID FIELD: a memory figure of /proc/PID/status, in KiB.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# cpu_ticks PID: user + system CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# start_origin: bench/origin.py; sets http_port and echo_port.
start_origin() {
  python3 "$root/bench/origin.py" >origin.log 2>&1 &
  pids+=($!)
  wait_for origin.log '"echo"' "the origin"
  http_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["http"])' origin.log)
  echo_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["echo"])' origin.log)
}

# start_nginx_origin MIB: Debian's nginx as the download's origin, serving /big (MIB MiB of
# bench/origin.py's repeating block, so big_sha256 holds) and /small (origin.py's 512 bytes) with
# sendfile, so the download measures the proxies rather than a Python server. A throwaway instance
# with its own config, pid file, logs and temp directories under the work directory, one process
# (no privileges to drop, nothing outside the work directory touched), on a free loopback port;
# stopped by the trap. Sets http_port (the downloads' origin from here on).
start_nginx_origin() {
  local mib=$1 dir=$work/nginx
  mkdir -p "$dir/www" "$dir/tmp"
  python3 - "$mib" "$dir/www" "$root/bench" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[3])
import origin
left, www = int(sys.argv[1]) << 20, sys.argv[2]
with open(os.path.join(www, "small"), "wb") as f:
    f.write(origin.SMALL)
with open(os.path.join(www, "big"), "wb") as f:
    while left > 0:
        f.write(origin.BLOCK[:min(left, len(origin.BLOCK))])
        left -= min(left, len(origin.BLOCK))
EOF
  http_port=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$http_port;
    root $dir/www;
    location / { }
  }
}
EOF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 &
  pids+=($!)
  wait_port "$http_port" "nginx"
}

# measure_direct: the origin's own rate for the download, without a proxy, for scale; written to
# direct.json.
measure_direct() {
  local dl
  echo "bench: origin direct: ${download_mib} MiB download" >&2
  dl=$(curl -sS --max-time 900 -o /dev/null -w '%{size_download} %{time_total}' \
    "http://127.0.0.1:$http_port/big?n=$((download_mib << 20))") || dl="0 0"
  [[ $dl =~ ^[0-9]+\ [0-9.]+$ ]] || dl="0 0"
  python3 - "$dl" >direct.json <<'EOF'
import json, sys
size, seconds = (float(x) for x in sys.argv[1].split())
print(json.dumps({"bytes": size, "seconds": seconds}))
EOF
}

# start_trojan_node: the system's trojan as a server with the leaf, handing what it does not
# recognise to the origin; sets node_port and password.
start_trojan_node() {
  node_port=$(free_port)
  password=$(openssl rand -hex 16)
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
}

# trojan_node_json: the bundle's entry for the Trojan node, pinned to the CA.
trojan_node_json() {
  python3 - "$node_port" "$password" <<'EOF'
import json, sys
port, password = sys.argv[1:]
print(json.dumps({"id": "bench", "transport": "trojan", "addr": "127.0.0.1", "port": int(port),
                  "sni": "localhost", "password": password, "tls_cert": open("ca.pem").read()}))
EOF
}

# start_up NAME NODE_JSON: the test control plane serving a freshly signed bundle whose only node
# is NODE_JSON, then `veln-client up` against it (files in the directory NAME); sets up_port and
# up_pid once up prints its SOCKS5 line.
start_up() {
  local name=$1 node=$2 seed secret pubkey control_url
  mkdir "$work/$name"
  seed=$(openssl rand -hex 32)
  secret=$(openssl rand -hex 16)
  python3 - "$seed" "$secret" "$node" >"$name/script.json" <<'EOF'
import json, sys
seed, secret, node = sys.argv[1:]
print(json.dumps({"keys": {"signing": seed}, "identity": {"id": "bench", "secret": secret},
                  "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
                             "exp_from_now": 86400,
                             "bundle": {"v": 1, "identity_id": "bench",
                                        "nodes": [json.loads(node)]}}]}))
EOF
  "$control_plane" serve --script "$name/script.json" --cert leaf.pem --key leaf.key \
    --port-file "$name/control_plane.port" >"$name/control_plane.log" 2>&1 &
  pids+=($!)
  wait_for "$name/control_plane.port" '^[0-9]+$' "the control plane"
  up_port=$(free_port)
  control_url=https://127.0.0.1:$(cat "$name/control_plane.port")
  pubkey=$("$control_plane" pubkey "$seed")
  (
    for var in $(compgen -e); do
      case $var in VELN_* | SSL_CERT_*) unset "$var" ;; esac
    done
    export VELN_CONTROL_URL="$control_url" \
      VELN_IDENTITY_ID=bench VELN_IDENTITY_SECRET="$secret" VELN_SIGNING_PUBKEY="$pubkey" \
      VELN_STATE_DIR="$work/$name/state" VELN_SOCKS_PORT="$up_port" SSL_CERT_FILE="$work/ca.pem"
    exec "$client" up
  ) >"$name/up.log" 2>&1 &
  up_pid=$!
  pids+=("$up_pid")
  wait_for "$name/up.log" '^SOCKS5: ' "veln-client up" 60
}

# start_trojan_peer: the trojan package's own client in front of the Trojan node, with the same
# TLS choices as ours; sets peer_port and peer_pid.
start_trojan_peer() {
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
}

# measure NAME PORT PID: the download of $download_mib MiB, $requests small requests one after
# another and the peak memory of the proxy PID listening on PORT, written to NAME.json.
measure() {
  local name=$1 port=$2 pid=$3 cpu0 cpu1 dl ttfb rss0
  echo "bench: $name: ${download_mib} MiB download" >&2
  # The peak is the run's own: what start-up touched (the client fetching its bundle, say) is
  # shown as the resident size before the run. Writing 5 to clear_refs resets VmHWM to VmRSS.
  rss0=$(status_kib "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  cpu0=$(cpu_ticks "$pid")
  # The body is hashed as it arrives and compared with what the origin sent, so a download that
  # lost, reordered or corrupted bytes is reported, not just timed.
  local sum want
  sum=$({ curl -sS --max-time 900 --socks5-hostname "127.0.0.1:$port" -o - \
    -w '%{stderr}\n%{size_download} %{time_total}\n' \
    "http://127.0.0.1:$http_port/big?n=$((download_mib << 20))" 2>"$name.curl" |
    sha256sum; } | cut -d' ' -f1) || true
  dl=$(tail -n 1 "$name.curl")
  [[ $dl =~ ^[0-9]+\ [0-9.]+$ ]] || dl="0 0"
  cpu1=$(cpu_ticks "$pid")
  want=$(big_sha256 "$((download_mib << 20))")
  echo "bench: $name: $requests small requests" >&2
  ttfb=$(python3 "$root/bench/client.py" ttfb --proxy "127.0.0.1:$port" \
    --target "127.0.0.1:$http_port" --count "$requests")
  python3 - "$dl" "$((cpu1 - cpu0))" "$(getconf CLK_TCK)" "$ttfb" "$(status_kib "$pid" VmHWM)" \
    "$([[ $sum == "$want" ]] && echo true || echo false)" "$rss0" "$(status_kib "$pid" RssAnon)" \
    >"$name.json" <<'EOF'
import json, sys
size, seconds = (float(x) for x in sys.argv[1].split())
print(json.dumps({"bytes": size, "seconds": seconds,
                  "cpu_seconds": int(sys.argv[2]) / int(sys.argv[3]),
                  "ttfb": json.loads(sys.argv[4]), "hwm_kib": int(sys.argv[5]),
                  "intact": sys.argv[6] == "true", "rss_start_kib": int(sys.argv[7]),
                  "anon_kib": int(sys.argv[8])}))
EOF
}

# big_sha256 N: the SHA-256 of the origin's /big?n=N body (bench/origin.py's repeating block).
big_sha256() {
  python3 - "$1" "$root/bench" <<'EOF'
import hashlib, sys
sys.path.insert(0, sys.argv[2])
import origin
left, block, h = int(sys.argv[1]), origin.BLOCK, hashlib.sha256()
while left > 0:
    h.update(block[:min(left, len(block))])
    left -= min(left, len(block))
print(h.hexdigest())
EOF
}
