#!/usr/bin/env bash
# Instructions per output pixel of each aarch64 kernel set, counted under
# qemu's user-mode emulation (no ARM machine needed).
#
#   scripts/arm_instructions.sh [WIDTH HEIGHT]    (default 1920 1080)
#
# Cross-builds bench/instructions_main.cpp (the benchmark rig, composed
# with one named kernel set) in build/aarch64-bench and runs it under
# qemu-aarch64-static with the translation-block log: every translated
# block's guest instructions (-d in_asm) and every execution of a block
# (-d exec, with chaining off so that none is skipped). The count of a run
# is the sum over executions of the block's length; one frame's count is
# half the difference between runs of three frames and of one, which
# leaves out the rig's set-up. These are guest instructions as qemu
# executes them, not cycles: they say nothing of a core's width, its
# latencies or its memory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
width="${1:-1920}"
height="${2:-1080}"
build="${ZELVO_ARM_BENCH_BUILD:-$root/build/aarch64-bench}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static awk; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found (run scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_GST=OFF \
  -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_EXAMPLES=OFF -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_INSTRUCTIONS=ON >"$build.configure.log" 2>&1 ||
  { tail -n 30 "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target zelvo_instructions >"$build.build.log" 2>&1 ||
  { tail -n 30 "$build.build.log"; exit 1; }
program="$build/zelvo_instructions"

# Guest instructions executed by one run: block lengths from the in_asm
# listings (keyed by the block's guest address), summed over the exec lines.
count() {
  qemu-aarch64-static -L /usr/aarch64-linux-gnu -d in_asm,exec,nochain -D /dev/stderr "$program" "$@" 2>&1 >/dev/null |
    awk '
      function key(s) { sub(/^0x/, "", s); sub(/:$/, "", s); sub(/^0+/, "", s); return s }
      /^IN:/ { listing = 1; first = ""; n = 0; next }
      listing && /^0x[0-9a-f]+:/ { if (first == "") first = key($1); n++; next }
      listing { if (first != "") length_of[first] = n; listing = 0 }
      /^Trace / { split($4, f, "/"); total += length_of[key(f[2])] }
      END { printf "%.0f\n", total }'
}

pixels="$(qemu-aarch64-static -L /usr/aarch64-linux-gnu "$program" plain 0 "$width" "$height" | sed -n 's/.*, \([0-9]*\) pixels/\1/p')"
echo "aarch64 instructions per output pixel, ${width}x${height} cameras, full window of $pixels pixels (qemu count)"
printf '%-10s %-8s %18s %12s\n' set table "instructions/frame" "per pixel"
for form in ready entries; do
  for set in plain portable neon; do
    extra=()
    [ "$form" = entries ] && extra=(entries)
    one="$(count "$set" 1 "$width" "$height" "${extra[@]}")"
    three="$(count "$set" 3 "$width" "$height" "${extra[@]}")"
    frame=$(((three - one) / 2))
    printf '%-10s %-8s %18d %12s\n' "$set" "$form" "$frame" "$(awk -v f="$frame" -v p="$pixels" 'BEGIN { printf "%.2f", f / p }')"
  done
done
