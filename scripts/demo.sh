#!/usr/bin/env bash
# Installs what is needed, builds zelvo and runs the demo: three camera
# views rendered from a built-in photograph are calibrated, stitched and
# compared with the ground truth; pictures go to ./zelvo-demo/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# JOBS limits the parallel build (and test) jobs; every core by default.
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
case "$jobs" in
  '' | *[!0-9]* | 0) echo "$(basename "$0"): JOBS must be a positive whole number, not '$jobs'" >&2; exit 2 ;;
esac
export JOBS="$jobs"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$jobs" >/dev/null
echo "--- example host (C)"
"$root/build/release/examples/zelvo_example_host"
if [ -x "$root/build/release/tools/zelvo" ]; then
  echo "--- zelvo demo"
  "$root/build/release/tools/zelvo" demo "$@"
fi
python="$(sed -n 's/^ZELVO_PYTHON_INTERPRETER:[A-Z]*=//p' "$root/build/release/CMakeCache.txt")"
if [ -n "$python" ] && [ -n "$(find "$root/build/release/python/zelvo" -name '_zelvo*.so' 2>/dev/null)" ]; then
  echo "--- Python example: a sample rig's three videos stitched (./zelvo-demo/python/)"
  export PYTHONPATH="$root/build/release/python${PYTHONPATH:+:$PYTHONPATH}"
  samples="zelvo-demo/python"
  "$python" "$root/examples/make_sample_videos.py" "$samples"
  "$python" "$root/examples/stitch_videos.py" "$samples/rig.cfg" "$samples/left.avi" "$samples/centre.avi" \
    "$samples/right.avi" "$samples/panorama.avi"
fi
