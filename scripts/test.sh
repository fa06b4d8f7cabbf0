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
for f in build/fuzz/fuzzers/*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  seeds=()
  [ -d "src/fuzz-seeds/$name" ] && seeds=("src/fuzz-seeds/$name")
  corpus=$(mktemp -d)
  if "$f" -max_total_time=10 -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
      >"build/fuzz/$name.smoke.log" 2>&1; then
    echo "fuzz $name: ok"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "build/fuzz/$name.smoke.log"
    failed=$((failed + 1))
  fi
  rm -rf "$corpus"
done

echo
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
