#!/usr/bin/env bash
# Runs every libFuzzer target for a while. Usage: scripts/fuzz.sh [seconds per target, default 300]
# The test command runs the same targets for a few seconds each; this is the longer run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
scripts/build.sh fuzz >/dev/null
status=0
for f in build/fuzz/fuzzers/*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "src/fuzz-seeds/$name" ] && seeds=("src/fuzz-seeds/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" 2>"build/fuzz/$name.log"; then
    echo "fuzz: $name FAILED, see build/fuzz/$name.log" >&2
    status=1
  fi
done
exit $status
