#!/usr/bin/env bash
# Installs every package that building and testing veln-client needs, from Debian's archive.
# Non-interactive and idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev libboost1.81-dev libcurl4-openssl-dev libnghttp2-dev rapidjson-dev
  libgtest-dev libgmock-dev
  # tools the tests drive: an independent signer, TLS material, an HTTP client, and a Trojan
  # server as the node of the end-to-end tests, the demo network and the benchmark
  openssl curl python3 python3-cryptography trojan
  # a VLESS server as a peer of the engine's own TLS client, and a real browser whose
  # ClientHello the "chrome" fingerprint is compared with
  v2ray chromium
  # a general gRPC server library: the test peer of the gRPC tunnel transport
  python3-grpcio
)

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
