#!/usr/bin/env bash
# Builds the benchmarks and runs all of them once, with repetitions, then
# prints the tables of docs/PERFORMANCE.md (medians and the ratios taken
# within this run).
#
#   scripts/bench.sh [BUILD_DIR] [extra Google Benchmark options...]
#
# BUILD_DIR defaults to build/bench, built as the library ships
# (RelWithDebInfo: -O2, no host-specific flags). The raw results go to
# BUILD_DIR/bench.json; scripts/bench_table.py turns them into the tables.
# The benchmarks need Google Benchmark (libbenchmark-dev) and, for the
# comparison with OpenCV, libopencv-dev (scripts/packages/bench.txt).
# On a shared machine, compare the ratios rather than the absolute times,
# and run it when nothing else keeps the cores busy.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
shift || true
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_BENCH=ON -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 ||
  { tail -n 30 "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target zelvo_bench >"$build.build.log" 2>&1 ||
  { tail -n 30 "$build.build.log"; exit 1; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores"
# Repetitions in random order, so that a change in the machine's load
# falls on every benchmark alike rather than on the ones running then.
"$build/bench/zelvo_bench" --benchmark_repetitions=7 --benchmark_min_time=0.5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@"
if command -v python3 >/dev/null 2>&1; then
  python3 "$root/scripts/bench_table.py" "$build/bench.json"
else
  echo "python3 not found: the tables are not printed (raw results in $build/bench.json)"
fi
