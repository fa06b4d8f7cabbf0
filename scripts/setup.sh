#!/usr/bin/env bash
# Installs every package that building and testing veln-client needs, from Debian's archive.
# Non-interactive and idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev libboost1.81-dev libcurl4-openssl-dev libnghttp2-dev rapidjson-dev libc-ares-dev
  libgtest-dev libgmock-dev
  # tools the tests drive: an independent signer, TLS material, an HTTP client, and a Trojan
  # server as the node of the end-to-end tests, the demo network and the benchmark
  openssl curl python3 python3-cryptography trojan
  # the Public Suffix List built into the program
  publicsuffix
  # the NSS tool the trust stores of Chromium and Firefox are changed with
  libnss3-tools
  # a VLESS server as a peer of the engine's own TLS client, and a real browser whose
  # ClientHello the "chrome" fingerprint is compared with
  v2ray chromium
  # a second real browser, for its ClientHello and the browser end-to-end tests
  firefox-esr
  # an authoritative DNS server as the network's resolver in the alt-TLS and TUN tests, and a
  # DNS client to query through the TUN
  knot bind9-dnsutils
  # a Shadowsocks server (ss-server, classic AEAD methods) as the peer of the engine's own
  # shadowsocks outbound, and its client (ss-local) for the node benchmark
  shadowsocks-libev
  # a general gRPC server library: the test peer of the gRPC tunnel transport
  python3-grpcio
  # a fast static origin (sendfile) for the proxy benchmark's downloads
  nginx-light
  # the network namespaces, veth pairs, routes and rules of the TUN tests and benchmark, and
  # ping to show that ICMP stays inside the TUN
  iproute2 iputils-ping
)
# Node.js runs a local Ethereum node and the Solidity compiler for the alt-TLS chain tests; a
# Node.js installed from elsewhere is used as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the alt-TLS chain tests, at fixed versions, in a cache directory outside
# the tree (the tests look there, or in VELN_TEST_NPM_DIR). Install scripts are not run: the
# packages' optional native parts have pure JavaScript fallbacks.
npm_dir=${VELN_TEST_NPM_DIR:-/opt/veln-test-npm}
npm_packages=(ganache@7.9.2 solc@0.8.39)
npm_version() {
  node -p "require('$npm_dir/node_modules/$1/package.json').version" 2>/dev/null || true
}
if [ "$(npm_version ganache)" != 7.9.2 ] || [ "$(npm_version solc)" != 0.8.39 ]; then
  echo "setup: installing ${npm_packages[*]} into $npm_dir"
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --ignore-scripts --loglevel=error \
    "${npm_packages[@]}" >/dev/null
fi
