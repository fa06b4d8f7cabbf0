#!/usr/bin/env bash
# Runs every test: the release build's suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short bounded run of every fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

passed=0
failed=0
# Builds one flavour, printing only its last line, or the end of the log when it fails.
build_quietly() {
  local log
  log=$(mktemp)
  if scripts/build.sh "$1" >"$log" 2>&1; then
    tail -n 1 "$log"
    rm -f "$log"
    return 0
  fi
  echo "$1 build FAILED:"
  grep -E -A8 'error|FAILED' "$log" | head -n 80 || tail -n 40 "$log"
  rm -f "$log"
  return 1
}
run_suite() {  # run_suite <flavour>
  local dir=build/$1 log
  echo "== $1 build"
  if ! build_quietly "$1"; then
    failed=$((failed + 1))
    return
  fi
  log=$(mktemp)
  echo "== $1 tests"
  if (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600) | tee "$log"; then :; fi
  local total fails
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log")
  fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log")
  if [ -z "$total" ]; then total=1; fails=1; fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  rm -f "$log"
}

run_suite release
run_suite asan

echo "== fuzz smoke"
if ! build_quietly fuzz; then failed=$((failed + 1)); fi
# Each fuzzer runs for a short bounded time, two at a time (one per core).
smoke_one() {  # smoke_one <fuzzer>: prints "ok" or the failure's log tail
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  [ -d "src/fuzz-seeds/$name" ] && seeds=("src/fuzz-seeds/$name")
  corpus=$(mktemp -d)
  if "$f" -max_total_time=10 -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
      >"build/fuzz/$name.smoke.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "build/fuzz/$name.smoke.log"
  fi
  rm -rf "$corpus"
}
export -f smoke_one
fuzzers=()
for f in build/fuzz/fuzzers/*; do [ -x "$f" ] && fuzzers+=("$f"); done
if ((${#fuzzers[@]})); then
  log=$(mktemp)
  printf '%s\0' "${fuzzers[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'smoke_one "$0"' | tee "$log"
  passed=$((passed + $(grep -c '^fuzz .*: ok$' "$log" || true)))
  failed=$((failed + $(grep -c '^fuzz .*: FAILED$' "$log" || true)))
  rm -f "$log"
fi

echo
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
