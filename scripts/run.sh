#!/usr/bin/env bash
# The main job: a whole veln network on this machine, and `veln-client up` in front of it.
#
# Sets up and builds, then starts, all on 127.0.0.1 and all throwaway (keys, certificates and
# state live in a temporary directory that is removed at the end):
#   - a web origin: a small page and a 16 MiB file;
#   - a Trojan node (the system's trojan server) with a certificate from a fresh CA;
#   - the test control plane, serving a bundle freshly signed with a fresh Ed25519 key that names
#     that node, with the CA's root as the node's pinned certificate;
#   - two veln sites and the network's resolver (the system's knotd), which publishes where they
#     are and the key each must present: demo.veln, an HTTPS origin on port 443 of 127.0.0.2 whose
#     key is that pin, and fake.veln on 127.0.0.3, published with the same pin but served with
#     another key, so that a refusal can be seen too;
# and finally `veln-client up` with the settings that point at them, with VELN_INTERNET on. It
# prints how to browse through the tunnel first. Ctrl-C stops `up`, and with it everything this
# script started. When port 443 of 127.0.0.2 or .3 cannot be had, the veln sites are left out.
#
# Settings taken from the environment: VELN_SOCKS_LISTEN and VELN_SOCKS_PORT (the local proxy,
# default 127.0.0.1:1080). Every other VELN_ setting is the demo's own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the two programs the demo runs; scripts/build.sh release builds the same tree whole.
echo "run: building veln-client and the test control plane (the first build takes a while)"
build_log=$(mktemp)
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELN_WERROR=ON &&
  cmake --build build/release -j "$(nproc)" --target veln-client veln-test-control-plane; } \
  >"$build_log" 2>&1; then
  echo "run: the build failed:" >&2
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
client=$PWD/build/release/src/main/veln-client
control_plane=$PWD/build/release/src/tools/control_plane/veln-test-control-plane

listen=${VELN_SOCKS_LISTEN:-127.0.0.1}
socks_port=${VELN_SOCKS_PORT:-1080}
log_prefix=run
# shellcheck source=scripts/lib/local_network.sh
source "$PWD/scripts/lib/local_network.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/veln-demo-XXXXXX")
pids=()   # the servers, in start order
up_pid=

cleanup() {
  local i
  trap - INT TERM
  [ -n "$up_pid" ] && stop_pid "$up_pid"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT
# Before `up` runs, a signal ends the script (and the EXIT trap cleans up); while it runs, the
# signal is handed to it below.
trap 'exit 130' INT
trap 'exit 143' TERM

# A throwaway CA, and one leaf for 127.0.0.1 and localhost that the node and the control plane
# share.
cd "$work"
make_ca "veln demo root"
# The client trusts the demo CA (for the control plane) besides the system's roots (for the
# tunnel check's public probe, when this machine is online).
cat /etc/ssl/certs/ca-certificates.crt ca.pem >trust.pem 2>/dev/null || cp ca.pem trust.pem

# The web origin.
mkdir www
cat >www/index.html <<'EOF'
<!doctype html>
<title>veln demo origin</title>
<h1>It works</h1>
<p>This page came through the veln tunnel: veln-client, the Trojan node, then this origin.</p>
<p><a href="file.bin">file.bin</a> (16 MiB of random bytes)</p>
EOF
head -c $((16 << 20)) /dev/urandom >www/file.bin
python3 -u -m http.server 0 --bind 127.0.0.1 --directory www >origin.log 2>&1 &
pids+=($!)
wait_for origin.log 'port [0-9]+' "the web origin"
origin_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' origin.log | head -n 1)

# The Trojan node; connections it does not recognise get the origin's page.
node_port=$(free_port)
node_password=$(openssl rand -hex 16)
cat >node.json <<EOF
{
  "run_type": "server",
  "local_addr": "127.0.0.1",
  "local_port": $node_port,
  "remote_addr": "127.0.0.1",
  "remote_port": $origin_port,
  "password": ["$node_password"],
  "log_level": 2,
  "ssl": {"cert": "$work/leaf.pem", "key": "$work/leaf.key", "key_password": "",
          "alpn": ["http/1.1"], "session_ticket": false, "reuse_session": true},
  "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}
}
EOF
chmod 600 node.json
/usr/bin/trojan -c node.json >node.log 2>&1 &
pids+=($!)
wait_port "$node_port" "the Trojan node"

# The veln sites: two HTTPS origins on port 443 of their own loopback addresses, with leaves from
# the demo CA, which a browser does not trust: what veln checks is the origin's key.
site_leaf() {  # NAME FILE: a leaf for NAME as FILE.pem and FILE.key
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$2.key" -out "$2.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:$1" "extendedKeyUsage=serverAuth" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" >"$2.ext"
  openssl x509 -req -in "$2.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$2.ext" -out "$2.pem" 2>/dev/null
  chmod 600 "$2.key"
}
spki_sha256() {  # FILE.pem: the lower-case hex SHA-256 of its public key
  openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -hex | sed 's/.*= //'
}
veln_sites=yes
for ip in 127.0.0.2 127.0.0.3; do
  if ! python3 -c 'import socket, sys; socket.create_server((sys.argv[1], 443)).close()' "$ip" \
    2>/dev/null; then
    echo "run: port 443 of $ip is not free (or needs root): the veln sites are left out" >&2
    veln_sites=
  fi
done
if [ -n "$veln_sites" ]; then
  mkdir site
  cat >site/index.html <<'PAGE'
<!doctype html>
<title>demo.veln</title>
<h1>demo.veln</h1>
<p>This page came through the veln tunnel, and its key was checked against the one the network
publishes for demo.veln before a byte reached it.</p>
PAGE
  site_leaf demo.veln demo
  site_leaf fake.veln fake
  demo_pin=$(spki_sha256 demo.pem)
  for site in demo:127.0.0.2 fake:127.0.0.3; do
    name=${site%%:*}
    python3 -u - "${site#*:}" "$name" >"$name.log" 2>&1 <<'SERVER' &
import functools, http.server, ssl, sys
ip, name = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="site")
server = http.server.ThreadingHTTPServer((ip, 443), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(name + ".pem", name + ".key")
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", name, "on", ip, flush=True)
server.serve_forever()
SERVER
    pids+=($!)
    wait_for "$name.log" '^serving' "the $name.veln origin"
  done
  # The resolver: A and TLSA records of the zone "veln.", on a free loopback port.
  resolver_port=$(free_port)
  mkdir knot
  cat >knot/veln.zone <<ZONE
\$ORIGIN veln.
\$TTL 300
@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60
@ IN NS ns.veln.
ns IN A 127.0.0.1
demo IN A 127.0.0.2
_443._tcp.demo IN TLSA 3 1 1 $demo_pin
fake IN A 127.0.0.3
_443._tcp.fake IN TLSA 3 1 1 $demo_pin
ZONE
  cat >knot/knot.conf <<CONF
server:
    rundir: "$work/knot"
    listen: 127.0.0.1@$resolver_port
database:
    storage: "$work/knot"
log:
  - target: stderr
    any: warning
template:
  - id: default
    storage: "$work/knot"
    file: "%s.zone"
    journal-content: none
zone:
  - domain: veln
CONF
  /usr/sbin/knotd -c knot/knot.conf >knot.log 2>&1 &
  pids+=($!)
  wait_port "$resolver_port" "the resolver"
fi

# The control plane, with a fresh signing key and identity.
seed=$(openssl rand -hex 32)
identity=demo-$(openssl rand -hex 4)
secret=$(openssl rand -hex 16)
python3 - "$seed" "$identity" "$secret" "$node_port" "$node_password" >script.json <<'EOF'
import json, sys
seed, identity, secret, port, password = sys.argv[1:]
node = {"id": "local-trojan", "transport": "trojan", "addr": "127.0.0.1", "port": int(port),
        "sni": "localhost", "password": password, "tls_cert": open("ca.pem").read()}
print(json.dumps({
    "keys": {"signing": seed},
    "identity": {"id": identity, "secret": secret},
    "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
               "exp_from_now": 7 * 86400,
               "bundle": {"v": 1, "identity_id": identity, "nodes": [node]}}],
}, indent=2))
EOF
chmod 600 script.json
"$control_plane" serve --script script.json --cert leaf.pem --key leaf.key \
  --port-file control_plane.port --log requests.jsonl >control_plane.log 2>&1 &
pids+=($!)
wait_for control_plane.port '^[0-9]+$' "the control plane"
control_url=https://127.0.0.1:$(cat control_plane.port)
pubkey=$("$control_plane" pubkey "$seed")

proxy=$listen
[[ $proxy == *:* ]] && proxy="[$proxy]"
cat <<EOF
veln demo network on 127.0.0.1 (everything below stops with Ctrl-C):
  web origin      http://127.0.0.1:$origin_port/   (a page and file.bin, 16 MiB)
  Trojan node     127.0.0.1:$node_port   (sni localhost, certificate of a throwaway CA)
  control plane   $control_url   (signs the bundle that names the node)
EOF
if [ -n "$veln_sites" ]; then
  cat <<EOF
  resolver        127.0.0.1:$resolver_port   (knotd: where demo.veln and fake.veln are, and their key)
  demo.veln       127.0.0.2:443   (HTTPS, key $demo_pin)
  fake.veln       127.0.0.3:443   (published with demo's key, served with another)
EOF
fi
cat <<EOF

Once the SOCKS5 line below appears, browse through the tunnel from another terminal:
  curl --socks5-hostname $proxy:$socks_port http://127.0.0.1:$origin_port/
  curl --socks5-hostname $proxy:$socks_port -o /dev/null -w '%{size_download} bytes in %{time_total}s\n' http://127.0.0.1:$origin_port/file.bin
or point a browser's SOCKS5 (or HTTP) proxy at $proxy:$socks_port and open http://127.0.0.1:$origin_port/.
EOF
if [ -n "$veln_sites" ]; then
  demo_pin_b64=$(openssl x509 -in "$work/demo.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  cat <<EOF
The veln names are checked against their published key before a byte reaches them:
  curl --socks5-hostname $proxy:$socks_port http://demo.veln/
  curl --socks5-hostname $proxy:$socks_port -k --pinnedpubkey sha256//$demo_pin_b64 https://demo.veln/
  curl --socks5-hostname $proxy:$socks_port http://fake.veln/    (the page that says why not)
In a browser, let the SOCKS5 proxy resolve names ("proxy DNS" in its settings) and open
http://demo.veln/; https://demo.veln/ warns about its certificate until trusted mode is set up
(veln-client trust-install), and the key to accept is the one up prints as verified.
EOF
fi
cat <<EOF
The tunnel check asks a public web site: offline, it reports that nothing gets through, and the
tunnel stays up all the same.

EOF

# `up` runs in the background so that this script stays free to take signals: Ctrl-C or a
# termination request is handed to it as SIGTERM, which it treats like an interrupt.
(
  # Only the demo's settings: none of the caller's VELN_ or trust-root variables.
  for name in $(compgen -e); do
    case $name in VELN_* | SSL_CERT_*) unset "$name" ;; esac
  done
  export VELN_CONTROL_URL="$control_url" VELN_IDENTITY_ID="$identity" \
    VELN_IDENTITY_SECRET="$secret" VELN_SIGNING_PUBKEY="$pubkey" VELN_STATE_DIR="$work/state" \
    VELN_SOCKS_LISTEN="$listen" VELN_SOCKS_PORT="$socks_port" SSL_CERT_FILE="$work/trust.pem"
  if [ -n "$veln_sites" ]; then
    export VELN_INTERNET=1 VELN_RESOLVER_ADDR="127.0.0.1:$resolver_port"
  fi
  exec "$client" up
) &
up_pid=$!
trap 'kill -TERM "$up_pid" 2>/dev/null || true' INT TERM
status=0
wait "$up_pid" || status=$?
# A signal interrupts the wait; wait again for `up` itself to finish stopping.
while kill -0 "$up_pid" 2>/dev/null; do
  status=0
  wait "$up_pid" || status=$?
done
up_pid=
exit "$status"
