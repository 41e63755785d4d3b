#!/usr/bin/env bash
# Builds every preset and runs every test: the Linux builds natively (ASan+UBSan, TSan), the
# Windows build under Wine, then the main job's road under Wine. Installs what is missing first.
# Ends with "N passed, N failed". The plain debug build runs the same tests as the ASan+UBSan
# one, so it is not repeated here; the main job builds what it needs of it.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL=$jobs
export CORVANE_EXPECTED_GATEWAY=$("$root/scripts/host-default-gateway")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

presets=(${CORVANE_PRESETS:-linux-asan linux-tsan windows})
passed=0
failed=0
problems=()

source "$root/scripts/wine-env.sh"
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

# Seconds since `since`, for the timing lines that show where a run's time goes.
elapsed() { echo "$(($(date +%s) - $1)) s"; }

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  mkdir -p "$root/build/logs"
  log="$root/build/logs/build-$preset.log"
  started=$(date +%s)
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    problems+=("$preset: build failed (see $log)")
    failed=$((failed + 1))
    continue
  fi
  echo "--- $preset: built in $(elapsed "$started")"

  if [[ "$preset" == windows ]]; then
    "$root/scripts/wine-prefix.sh"
    wineserver -p >/dev/null 2>&1 || true  # one server for all test processes
    wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true  # start Wine's services detached
  fi

  echo "=== $preset: tests"
  started=$(date +%s)
  junit="$root/build/$preset/ctest-results.xml"
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$junit" |
    grep -vE '^ +Start |Test +#[0-9]+: .* Passed'
  if [[ ! -f "$junit" ]]; then
    problems+=("$preset: ctest produced no results")
    failed=$((failed + 1))
    continue
  fi
  # <testsuite ... tests="N" failures="F" disabled="D" skipped="S" ...>
  suite=$(tr '\n\t' '  ' <"$junit" | grep -m1 -o '<testsuite [^>]*>')
  attr() { sed -n "s/.* $1=\"\\([0-9]*\\)\".*/\\1/p" <<<"$suite"; }
  total=$(attr tests); fails=$(attr failures); skipped=$(attr skipped); disabled=$(attr disabled)
  total=${total:-0}; fails=${fails:-0}; skipped=${skipped:-0}; disabled=${disabled:-0}
  ok=$((total - fails - skipped - disabled))
  echo "--- $preset: $ok passed, $fails failed, $skipped skipped, in $(elapsed "$started")"
  passed=$((passed + ok))
  failed=$((failed + fails))
  ((fails == 0)) || problems+=("$preset: $fails failed")
done

# The main job's road under Wine, end to end (counts as one test). Its driver is a Linux program
# of the debug build, which the script builds on its own.
if [[ " ${presets[*]} " == *" windows "* ]]; then
  echo "=== main job under Wine (scripts/run-windows.sh)"
  log="$root/build/logs/main-job-windows.log"
  started=$(date +%s)
  if (unset WINEPREFIX CORVANE_WINEPREFIX; "$root/scripts/run-windows.sh") >"$log" 2>&1; then
    grep -A40 '^summary' "$log" || true
    echo "--- main job under Wine: passed in $(elapsed "$started")"
    passed=$((passed + 1))
  else
    tail -n 40 "$log"
    problems+=("main job under Wine failed (see $log)")
    failed=$((failed + 1))
  fi
fi

for problem in "${problems[@]}"; do echo "!!! $problem"; done
echo "$passed passed, $failed failed"
((failed == 0))
