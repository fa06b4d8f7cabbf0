#!/usr/bin/env bash
# Configures and builds one flavour of the tree: release (default), asan or fuzz.
# Usage: scripts/build.sh [release|asan|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc)
# One compiler cache for every checkout: paths below the tree are hashed relative to it, so a
# fresh clone elsewhere (CI) reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
case "$flavour" in
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELN_WERROR=ON >/dev/null ;;
  asan)
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELN_WERROR=ON \
      -DVELN_SANITIZE=address,undefined >/dev/null ;;
  fuzz)
    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELN_WERROR=ON \
      -DCMAKE_CXX_COMPILER=clang++-14 -DVELN_FUZZ=ON -DVELN_BUILD_TESTS=OFF >/dev/null ;;
  *) echo "build: unknown flavour $flavour (release|asan|fuzz)" >&2; exit 2 ;;
esac
cmake --build "build/$flavour" -j "$jobs"
