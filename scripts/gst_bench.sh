#!/usr/bin/env bash
# Frames per second of 1920x1080 GStreamer pipelines: three videotestsrc
# cameras through zelvostitch (one thread, all cores; exact and enhanced)
# to fakesink, beside
# the standard compositor element placing the same three inputs side by
# side, and the three sources alone. Prints one table row per pipeline
# (the median of RUNS runs of FRAMES frames each) and the commands.
#
#   scripts/gst_bench.sh [BUILD_DIR] [FRAMES] [RUNS]
#
# BUILD_DIR defaults to build/gst-bench, built as the library ships
# (RelWithDebInfo). The rig is the element tests' rig at 1920x1080 (a
# 62 MB config file in BUILD_DIR). The sources use patterns that cost
# videotestsrc little (checkers-8, gradient, colors), so that the
# aggregators rather than the sources set the pace.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/gst-bench}"
frames="${2:-300}"
runs="${3:-5}"
jobs="$(nproc 2>/dev/null || echo 2)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_BENCH=OFF \
  -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 ||
  { tail -n 30 "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target gstzelvo zelvostitch_test >"$build.build.log" 2>&1 ||
  { tail -n 30 "$build.build.log"; exit 1; }

export GST_PLUGIN_PATH="$build/gst"
export GST_REGISTRY="$build/gst-bench-registry.bin"
rig="$build/rig-1920x1080.cfg"
[ -f "$rig" ] || "$build/gst/tests/zelvostitch_test" make-rig "$rig" 1920 1080

caps="video/x-raw,format=I420,width=1920,height=1080,framerate=30/1"
sources() {  # the element to feed, or nothing for three fakesinks
  local i pattern patterns=(checkers-8 gradient colors)
  for i in 0 1 2; do
    pattern="${patterns[$i]}"
    if [ -n "$1" ]; then
      printf 'videotestsrc num-buffers=%s pattern=%s ! %s ! %s.sink_%s ' "$frames" "$pattern" "$caps" "$1" "$i"
    else
      printf 'videotestsrc num-buffers=%s pattern=%s ! %s ! fakesink ' "$frames" "$pattern" "$caps"
    fi
  done
}

pipelines=(
  "sources alone|$(sources '')"
  "compositor, side by side, max-threads=1|compositor name=c max-threads=1 sink_1::xpos=1920 sink_2::xpos=3840 ! fakesink $(sources c)"
  "compositor, side by side, max-threads=0 (all cores)|compositor name=c max-threads=0 sink_1::xpos=1920 sink_2::xpos=3840 ! fakesink $(sources c)"
  "zelvostitch full, threads=1|zelvostitch name=z config-location=$rig show-mode=full threads=1 ! fakesink $(sources z)"
  "zelvostitch full, threads=0 (all cores)|zelvostitch name=z config-location=$rig show-mode=full threads=0 ! fakesink $(sources z)"
  "zelvostitch full, enhance=true, threads=1|zelvostitch name=z config-location=$rig show-mode=full threads=1 enhance=true ! fakesink $(sources z)"
  "zelvostitch full, enhance=true, threads=0 (all cores)|zelvostitch name=z config-location=$rig show-mode=full threads=0 enhance=true ! fakesink $(sources z)"
  "zelvostitch cropped, threads=1|zelvostitch name=z config-location=$rig show-mode=cropped threads=1 ! fakesink $(sources z)"
  "zelvostitch cropped, threads=0 (all cores)|zelvostitch name=z config-location=$rig show-mode=cropped threads=0 ! fakesink $(sources z)"
)

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') (family $(grep -m1 'cpu family' /proc/cpuinfo | sed 's/.*: //') model $(grep -m1 '^model[[:space:]]' /proc/cpuinfo | sed 's/.*: //')), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GStreamer $(gst-launch-1.0 --version | sed -n 's/.*version //p' | head -n 1); $frames frames per run, median of $runs runs"
echo
echo "| pipeline | fps |"
echo "|---|---|"
for entry in "${pipelines[@]}"; do
  name="${entry%%|*}" launch="${entry#*|}"
  rates=()
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    gst-launch-1.0 -q $launch >/dev/null
    end=$(date +%s.%N)
    rates+=("$(echo "$frames / ($end - $start)" | bc -l)")
  done
  median="$(printf '%s\n' "${rates[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p")"
  printf '| %s | %.0f |\n' "$name" "$median"
done
# The library alone on the same rig, for what the pipelines add to it.
for mode in 0 1; do
  rates=()
  for _ in $(seq "$runs"); do
    rates+=("$("$build/gst/tests/zelvostitch_test" compose-rate "$rig" "$mode" "$frames")")
  done
  median="$(printf '%s\n' "${rates[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p")"
  printf '| library alone, %s, one thread (Zelvo_ComposeImage, packed I420, no pipeline) | %.0f |\n' \
    "$([ "$mode" = 0 ] && echo full || echo cropped)" "$median"
done
echo
echo "Commands (GST_PLUGIN_PATH=$GST_PLUGIN_PATH):"
for entry in "${pipelines[@]}"; do
  echo "  gst-launch-1.0 ${entry#*|}"
done
