#!/usr/bin/env bash
# How fast `zelvo stitch` runs into a pipe, against writing to /dev/null:
# 1920x1080 cameras, Y4M streams, full mode, the inputs in the page cache.
# Every case runs REPS times, the cases taking turns, and the median wall
# time gives the frames per second (the config's loading included).
#
#   scripts/stitch_pipe_bench.sh [ZELVO ...]
#
# Every ZELVO is a binary of the tool (default: build/plain/tools/zelvo),
# so that builds can be compared in one run. Environment: FRAMES (200),
# REPS (5), THREADS ("1 4"), SLOW_MS (3: what the slow reader sleeps on
# each frame), WORK (a scratch directory; removed at the end). Needs about
# 2 GB there for FRAMES=200.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then set -- "$root/build/plain/tools/zelvo"; fi
frames="${FRAMES:-200}"
reps="${REPS:-5}"
threads="${THREADS:-1 4}"
slow_ms="${SLOW_MS:-3}"
python=/usr/bin/python3
work="${WORK:-$(mktemp -d)}"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
w=1920
h=1080

# A rig of two translations: each side camera shares a quarter of the
# centre camera's width, 4 rows off.
cat >"$work/pairs.py" <<'PY'
import json, sys
w, h, shift = 1920, 1080, 1440
xs, ys = [40, 440, 60, 420, 240], [60, 80, 1000, 980, 540]
left = [{"left": [x + shift, y - 4], "centre": [x, y]} for x, y in zip(xs, ys)]
right = [{"centre": [w - 1 - x, y], "right": [w - 1 - x - shift, y + 4]} for x, y in zip(xs, ys)]
json.dump({"width": w, "height": h, "left": left, "right": right}, open(sys.argv[1], "w"))
PY
"$python" "$work/pairs.py" "$work/pairs.json"
"$1" calibrate "$work/pairs.json" -o "$work/rig.cfg" -q

# Random frames: composition costs the same whatever the pixels are.
for camera in left centre right; do
  { printf 'YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n' $w $h
    for ((i = 0; i < frames; i++)); do printf 'FRAME\n'; head -c $((w * h * 3 / 2)) /dev/urandom; done
  } >"$work/$camera.y4m"
done
out_w=$("$1" info "$work/rig.cfg" --json |
        "$python" -c 'import json, sys; d = json.load(sys.stdin)["header"]; print(d["fullEndX"] - d["fullStartX"])')
out_frame=$((out_w * h * 3 / 2 + 6))

# A reader that spends SLOW_MS on each frame, as an encoder would, and
# reads whatever is there in between.
cat >"$work/slow_reader.py" <<'PY'
import os, sys, time
frame, pause = int(sys.argv[1]), float(sys.argv[2]) / 1000
got = 0
while True:
    data = os.read(0, 1 << 20)
    if not data:
        break
    got += len(data)
    while got >= frame:
        got -= frame
        time.sleep(pause)
PY
# Runs a command with its standard output widened to 1 MiB, when it is a
# pipe, as the tool widens its own: the consumers alone are fed whole
# frames by dd through such a pipe.
cat >"$work/widened.py" <<'PY'
import fcntl, os, sys
try:
    fcntl.fcntl(1, 1031, 1 << 20)   # F_SETPIPE_SZ
except OSError:
    pass
os.execvp(sys.argv[1], sys.argv[1:])
PY

run_case() {  # binary threads case; binary "alone": the consumer fed by dd
  local zelvo="$1" t="$2" case="$3"
  local feed=("$zelvo" stitch "$work/rig.cfg" "$work/left.y4m" "$work/centre.y4m" "$work/right.y4m"
              --threads "$t" -q -o -)
  [ "$zelvo" = alone ] &&
    feed=("$python" "$work/widened.py" dd if=/dev/zero bs="$out_frame" count="$frames" status=none)
  case "$case" in
    devnull) "${feed[@]:0:${#feed[@]}-1}" /dev/null ;;
    cat) "${feed[@]}" | cat >/dev/null ;;
    slow) "${feed[@]}" | "$python" "$work/slow_reader.py" "$out_frame" "$slow_ms" ;;
  esac
}

declare -A times
cat "$work"/*.y4m >/dev/null   # into the page cache
for ((r = 0; r < reps; r++)); do
  for zelvo in alone "$@"; do
    for t in $threads; do
      for c in devnull cat slow; do
        [ "$zelvo" = alone ] && [ "$c" = devnull ] && continue
        start=$(date +%s.%N)
        run_case "$zelvo" "$t" "$c"
        end=$(date +%s.%N)
        times["$zelvo|$t|$c"]+="$(echo "$end - $start" | bc) "
      done
      [ "$zelvo" = alone ] && break
    done
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
fps() { echo "$frames / $(echo "${times["$1"]}" | median)" | bc -l; }
ratio() { echo "$(echo "${times["$1"]}" | median) / $(echo "${times["$2"]}" | median)" | bc -l; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$frames frames of 3 x ${w}x${h} cameras to a ${out_w}x${h} panorama (full mode), median of $reps runs;"
echo "slow reader: ${slow_ms} ms a frame"
echo
echo "| tool | threads | -o /dev/null | -o - \| cat | -o - \| slow reader | \| cat / /dev/null (time) | \| slow reader / /dev/null (time) |"
echo "|---|---|---|---|---|---|---|"
first_t="${threads%% *}"
printf '| the consumer alone (dd \| ...) | | | %.1f | %.1f | | |\n' "$(fps "alone|$first_t|cat")" "$(fps "alone|$first_t|slow")"
for zelvo in "$@"; do
  for t in $threads; do
    printf '| %s | %s | %.1f | %.1f | %.1f | %.2f | %.2f |\n' "$zelvo" "$t" \
      "$(fps "$zelvo|$t|devnull")" "$(fps "$zelvo|$t|cat")" "$(fps "$zelvo|$t|slow")" \
      "$(ratio "$zelvo|$t|cat" "$zelvo|$t|devnull")" "$(ratio "$zelvo|$t|slow" "$zelvo|$t|devnull")"
  done
done
