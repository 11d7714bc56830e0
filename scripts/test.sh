#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs the
# tests twice (plain, and under AddressSanitizer + UndefinedBehaviorSanitizer),
# then every extra suite in scripts/test.d/ (each prints its own summary).
# Exits non-zero on any failure.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# JOBS limits the parallel build (and test) jobs; every core by default.
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
case "$jobs" in
  '' | *[!0-9]* | 0) echo "$(basename "$0"): JOBS must be a positive whole number, not '$jobs'" >&2; exit 2 ;;
esac
export JOBS="$jobs"
status=0

"$root/scripts/setup.sh" || exit 1

run_suite() {  # name build-dir cmake-args...
  local name="$1" dir="$2"; shift 2
  echo "=== $name: configure and build ($dir)"
  # REQUIRE_ALL: a part left out for want of a package would pass unseen.
  if ! cmake -S "$root" -B "$dir" -DZELVO_BUILD_TESTS=ON -DZELVO_REQUIRE_ALL=ON "$@" >"$dir.log" 2>&1 \
     || ! cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1; then
    tail -n 60 "$dir.log"
    echo "=== $name: BUILD FAILED"
    status=1
    return
  fi
  echo "=== $name: tests"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 >"$dir.ctest.log" 2>&1; then
    grep -E "Failed|\*\*\*|Not Run|Timeout" "$dir.ctest.log" | head -n 80
    status=1
  fi
  # ctest's closing lines: the summary and whatever it lists after it.
  sed -n '/tests passed\|tests failed/,$p' "$dir.ctest.log" | grep -v '^$' | sed "s/^/[$name] /"
}

mkdir -p "$root/build"
run_suite plain "$root/build/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZELVO_EXTRA_CMAKE_ARGS:-}
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite sanitizers "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON -DZELVO_BUILD_BENCH=OFF

for extra in "$root"/scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "=== $(basename "$extra")"
  if ! bash "$extra" "$root"; then
    echo "=== $(basename "$extra"): FAILED"
    status=1
  fi
done

if [ $status -eq 0 ]; then echo "ALL TEST SUITES PASSED"; else echo "SOME TEST SUITES FAILED"; fi
exit $status
