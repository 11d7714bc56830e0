#!/usr/bin/env bash
# The plain build's tests again with composition limited to the plain
# reference kernels, so that every path that picks kernels at run time is
# also checked against the reference (the kernel tests compare each set).
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
dir="$root/build/plain"
if [ ! -d "$dir" ]; then
  echo "plain-kernels: no plain build at $dir"
  exit 1
fi
log="$dir.plain-kernels.log"
if ZELVO_CPU_MASK=plain ctest --test-dir "$dir" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --timeout 900 -E '^fuzz_' >"$log" 2>&1; then
  echo "plain-kernels: $(grep -E 'tests passed' "$log")"
else
  grep -E "Failed|\*\*\*|Timeout" "$log" | head -n 40
  echo "plain-kernels: FAILED"
  exit 1
fi
