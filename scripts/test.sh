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

# A compiler cache, where the caller has not chosen one: a run on a machine that built the same
# sources before (CI after a working session, a developer's second run) compiles only what
# changed. Paths are hashed relative to the checkout, so clones in other folders share it.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # Hashes from the compiler's dependency list instead of running the preprocessor first: a
  # build that finds nothing in the cache costs about a tenth more than one without it.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi

source "$root/scripts/wine-env.sh"
cleanup() {
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Seconds since `since`, for the timing lines that show where a run's time goes.
elapsed() { echo "$(($(date +%s) - $1)) s"; }

mkdir -p "$root/build/logs"
build_log() { echo "$root/build/logs/build-$1.log"; }
# Configures and builds a preset, its output in its log; `nice` as the first argument when it
# runs beside tests, which then keep the processor whenever they want it.
build_preset() {
  local priority=()
  if [[ "$1" == nice ]]; then priority=(nice -n 19); shift; fi
  { "${priority[@]}" cmake --preset "$1" && "${priority[@]}" cmake --build --preset "$1" -j "$jobs"; } \
    >"$(build_log "$1")" 2>&1
}

# The Linux tests mostly wait (on processes, sockets, the session's pauses), so the next preset
# is built while the current one's tests run (measured: the tests took 6% and 27% longer, the
# builds beside them were done when they ended). Each build's result is read when its tests are
# due.
declare -A build_started build_status
build_started[${presets[0]}]=$(date +%s)
echo "=== ${presets[0]}: configure and build"
build_preset "${presets[0]}"
build_status[${presets[0]}]=$?

for ((index = 0; index < ${#presets[@]}; index++)); do
  preset=${presets[index]}
  next=${presets[index + 1]:-}
  if [[ -n "$next" ]]; then
    build_started[$next]=$(date +%s)
    build_preset nice "$next" &
    next_build=$!
  fi

  if ((build_status[$preset] != 0)); then
    tail -n 60 "$(build_log "$preset")"
    problems+=("$preset: build failed (see $(build_log "$preset"))")
    failed=$((failed + 1))
  else
    echo "--- $preset: built in $(elapsed "${build_started[$preset]}")"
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
    else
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
    fi
  fi

  if [[ -n "$next" ]]; then
    echo "=== $next: configure and build (begun beside the tests above)"
    wait "$next_build"
    build_status[$next]=$?
  fi
done

# The main job's road under Wine, end to end (counts as one test). Its driver is a Linux program
# of the debug build, which the script builds on its own: not beside the Windows tests, which
# wait on Wine's start-ups and lost more time to a build beside them than the build took alone.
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
