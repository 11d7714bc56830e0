#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined,
# the library instrumented too) and runs each one for a while.
#
#   scripts/fuzz.sh [SECONDS] [-jobs N] [-targets "config_compose tool_config ..."] [-no-build]
#   scripts/fuzz.sh -merge [-targets ...] [-no-build]
#
# The targets: the library's (config_compose, crop_update, calibrate) and
# the tool's parsers and checks (tool_y4m, tool_pairs, tool_config,
# tool_rig_model), all by default, and the lens file's reader (tool_lens).
# SECONDS is the time per target (default 30). With -jobs N, N fuzzing
# processes run in parallel per target (each for SECONDS), sharing the
# corpus. The build goes to $ZELVO_FUZZ_BUILD (default build/fuzz); the
# corpus that fuzzing grows lives in <build>/corpus/<target> (the seeds in
# fuzz/corpus/<target> are read, never written); inputs that crash, leak,
# hang or fail a check land in <build>/findings/. ZELVO_FUZZ_CMAKE_ARGS adds
# arguments to the configure step.
#
# Prints one line per target (executions, coverage) and a summary line, and
# appends the figures to <build>/fuzz-history.tsv. Exits non-zero when a
# target found something or could not be built.
#
# -merge folds the grown corpus back into fuzz/corpus/<target>: the seeds
# (seed-*) and regression inputs (regression-*) stay, and the other stored
# inputs are replaced by the smallest set that libFuzzer finds to cover
# everything seeds, stored inputs and grown corpus cover together.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZELVO_FUZZ_BUILD:-$root/build/fuzz}"
seconds=30
jobs=1
targets="config_compose crop_update calibrate tool_y4m tool_pairs tool_config tool_rig_model"
targets="$targets tool_lens"
do_build=1
merge=0
while [ $# -gt 0 ]; do
  case "$1" in
    -jobs|--jobs) jobs="$2"; shift 2 ;;
    -targets|--targets) targets="$2"; shift 2 ;;
    -no-build|--no-build) do_build=0; shift ;;
    -merge|--merge) merge=1; shift ;;
    [0-9]*) seconds="$1"; shift ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# Longest input worth mutating, per target: config files of small rigs and
# streams of a few small frames, coordinates of up to 2 x 10 pairs, and
# pairs files.
max_len_of() {
  case "$1" in
    calibrate) echo 1024 ;;
    tool_pairs) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

mkdir -p "$build"
build="$(cd "$build" && pwd)"

if [ $do_build -eq 1 ]; then
  cores="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
  if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_TOOLS=ON \
        -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_EXAMPLES=OFF -DZELVO_SANITIZE=ON -DZELVO_FUZZ=ON \
        "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link" \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$root/fuzz/coverage_ignore.txt" \
        ${ZELVO_FUZZ_CMAKE_ARGS:-} >"$build/configure.log" 2>&1; then
    tail -n 40 "$build/configure.log"
    echo "fuzz: CONFIGURE FAILED"
    exit 1
  fi
  build_targets=()
  for t in $targets; do build_targets+=("${t}_fuzz"); done
  if ! cmake --build "$build" -j "$cores" --target "${build_targets[@]}" >"$build/build.log" 2>&1; then
    tail -n 60 "$build/build.log"
    echo "fuzz: BUILD FAILED"
    exit 1
  fi
fi

if [ $merge -eq 1 ]; then
  for t in $targets; do
    binary="$build/fuzz/${t}_fuzz"
    stored="$root/fuzz/corpus/$t"
    work="$build/merge/$t"
    rm -rf "$work" && mkdir -p "$work/kept" "$work/merged"
    find "$stored" -maxdepth 1 -type f \( -name 'seed-*' -o -name 'regression-*' \) -exec cp {} "$work/kept/" \;
    cp "$work/kept/"* "$work/merged/" 2>/dev/null
    if ! "$binary" -merge=1 -max_len="$(max_len_of "$t")" "$work/merged" "$stored" "$build/corpus/$t" \
         >"$work/merge.log" 2>&1; then
      tail -n 20 "$work/merge.log"
      echo "fuzz: $t: MERGE FAILED"
      exit 1
    fi
    find "$stored" -maxdepth 1 -type f ! -name 'seed-*' ! -name 'regression-*' -delete
    find "$work/merged" -maxdepth 1 -type f ! -name 'seed-*' ! -name 'regression-*' -exec cp {} "$stored/" \;
    echo "fuzz: $t: $(find "$stored" -type f | wc -l) stored inputs, $(du -sk "$stored" | cut -f1) KiB"
  done
  exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
findings_dir="$build/findings"
mkdir -p "$findings_dir"
history="$build/fuzz-history.tsv"
[ -e "$history" ] || printf 'date\ttarget\tseconds\tjobs\texecutions\tcov\tft\tcorpus\tfindings\n' >"$history"

status=0
total_execs=0
total_findings=0
for t in $targets; do
  binary="$build/fuzz/${t}_fuzz"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $t: no binary at $binary"
    status=1
    continue
  fi
  corpus="$build/corpus/$t"
  seeds="$root/fuzz/corpus/$t"
  logs="$build/logs/$t"
  mkdir -p "$corpus" "$logs"
  rm -f "$logs"/*.log
  before=$(find "$findings_dir" -maxdepth 1 -name "$t-*" -type f | wc -l)

  common=(-max_total_time="$seconds" -print_final_stats=1 -max_len="$(max_len_of "$t")" -timeout=20
          -rss_limit_mb=2560 -artifact_prefix="$findings_dir/$t-" -close_fd_mask=1)
  if [ "$jobs" -gt 1 ]; then
    # Each job writes fuzz-<n>.log in the working directory.
    (cd "$logs" && "$binary" "${common[@]}" -jobs="$jobs" -workers="$jobs" "$corpus" "$seeds" \
        >"$logs/driver.log" 2>&1)
  else
    "$binary" "${common[@]}" "$corpus" "$seeds" >"$logs/fuzz-0.log" 2>&1
  fi
  rc=$?

  # Executions summed over the jobs; coverage of the grown corpus, measured
  # afresh by one pass over it.
  execs=$(cat "$logs"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' \
            | awk '{s += $1} END {print s + 0}')
  "$binary" -runs=0 -max_len="$(max_len_of "$t")" "$corpus" "$seeds" >"$logs/coverage.log" 2>&1
  cov=$(sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1/p' "$logs/coverage.log" | tail -n 1)
  ft=$(sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\2/p' "$logs/coverage.log" | tail -n 1)
  corpus_size=$(find "$corpus" -type f | wc -l)
  after=$(find "$findings_dir" -maxdepth 1 -name "$t-*" -type f | wc -l)
  found=$((after - before))
  if [ "$found" -gt 0 ] || { [ "$rc" -ne 0 ] && [ "$jobs" -eq 1 ]; }; then
    [ "$found" -gt 0 ] || found=1
    status=1
    echo "fuzz: $t: FINDING (exit $rc); inputs in $findings_dir, log in $logs"
    grep -h -m 3 -E "ERROR|check failed|runtime error" "$logs"/*.log | head -n 6
  fi
  total_execs=$((total_execs + execs))
  total_findings=$((total_findings + found))
  printf 'fuzz: %-15s %12d executions in %ss x %d jobs, cov %s ft %s, corpus %d\n' \
    "$t" "$execs" "$seconds" "$jobs" "${cov:-?}" "${ft:-?}" "$corpus_size"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$t" "$seconds" "$jobs" \
    "$execs" "${cov:-}" "${ft:-}" "$corpus_size" "$found" >>"$history"
done

echo "fuzz: $(echo $targets | wc -w) targets, $total_execs executions, $total_findings findings"
exit $status
