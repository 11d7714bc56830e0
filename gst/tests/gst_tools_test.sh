#!/usr/bin/env bash
# The plugin through the GStreamer command-line tools:
#   gst-inspect-1.0 finds zelvostitch and shows its pads and properties;
#   gst-launch-1.0 runs three videotestsrc cameras through it into a file,
#   in both show modes and both output formats, and writes exactly the
#   frames' bytes; with a camera that ends early, the panorama is as long
#   as ended-camera and the pad's repeat-after-eos (set by the pad's name)
#   say; a pipeline that cannot start exits non-zero with the element's
#   message.
# Usage: gst_tools_test.sh PLUGIN_DIR TEST_PROGRAM WORK_DIR
set -u
plugin_dir="$1" test_program="$2" work="$3"
mkdir -p "$work"
export GST_PLUGIN_PATH="$plugin_dir"
export GST_REGISTRY="$work/registry-tools.bin"
status=0
fail() { echo "FAILED: $*"; status=1; }

inspect="$(gst-inspect-1.0 zelvostitch 2>&1)" || { echo "FAILED: gst-inspect-1.0 zelvostitch: $inspect"; exit 1; }
for want in "sink_%u" "On request" "config-location" "show-mode" "threads" "enhance" "(1): cropped" "NV12" "GstVideoAggregator" \
            "time-constant" "frame-interval" "background" "(1): black" "ended-camera" "repeat-after-eos"; do
  grep -qF -- "$want" <<<"$inspect" || fail "gst-inspect-1.0 zelvostitch shows no '$want'"
done
gst-inspect-1.0 zelvo 2>&1 | grep -q zelvostitch || fail "gst-inspect-1.0 zelvo does not list zelvostitch"

rig="$work/$$-tools-rig.cfg"
"$test_program" make-rig "$rig" || { echo "FAILED: cannot make the rig"; exit 1; }
trap 'rm -f "$rig" "$work/$$-"*' EXIT

frames=7
for mode in full cropped; do
  for format in I420 NV12; do
    out="$work/$$-$mode-$format.yuv"
    log="$(timeout 120 gst-launch-1.0 -q zelvostitch name=z config-location="$rig" show-mode=$mode threads=2 \
             ! "video/x-raw,format=$format" ! filesink location="$out" \
           videotestsrc num-buffers=$frames pattern=ball ! z.sink_0 \
           videotestsrc num-buffers=$frames pattern=smpte ! video/x-raw,format=NV12 ! z.sink_1 \
           videotestsrc num-buffers=$frames pattern=snow ! z.sink_2 2>&1)" \
      || { fail "gst-launch-1.0 show-mode=$mode $format: $log"; continue; }
    read -r w h frame_bytes < <("$test_program" window "$rig" "$([ $mode = full ] && echo 0 || echo 1)" $format)
    want=$(( frames * frame_bytes ))
    got=$(stat -c %s "$out")
    [ "$got" -eq "$want" ] || fail "show-mode=$mode $format: $got bytes, expected $want ($frames frames of ${w}x${h})"
  done
done

# The left camera ends after 5 frames, the others after 12.
read -r _ _ frame_bytes < <("$test_program" window "$rig" 0 I420)
for ending in ":5" "ended-camera=black:12" "sink_0::repeat-after-eos=true:12" "ended-camera=end sink_0::repeat-after-eos=true:12"; do
  props="${ending%:*}" want_frames="${ending##*:}" out="$work/$$-ended.yuv"
  # shellcheck disable=SC2086
  log="$(timeout 120 gst-launch-1.0 -q zelvostitch name=z config-location="$rig" $props ! filesink location="$out" \
           videotestsrc num-buffers=5 ! z.sink_0 videotestsrc num-buffers=12 ! z.sink_1 \
           videotestsrc num-buffers=12 ! z.sink_2 2>&1)" || { fail "gst-launch-1.0 $props: $log"; continue; }
  got=$(( $(stat -c %s "$out") / frame_bytes ))
  [ "$got" -eq "$want_frames" ] || fail "'$props': $got frames, expected $want_frames"
done

# Errors: gst-launch-1.0 fails and prints the element's words. An error
# posted from a streaming thread before gst-launch-1.0 (1.22) has entered
# its main loop is printed, but the loop's quit is lost and the program
# waits for ever; `timeout` ends such a run, which still counts as failed
# with the message printed.
expect_error() {  # what expected-text gst-launch-arguments...
  local what="$1" text="$2"; shift 2
  local log
  if log="$(timeout 20 gst-launch-1.0 "$@" 2>&1)"; then
    fail "$what: gst-launch-1.0 succeeded"
  elif ! grep -qF -- "$text" <<<"$log"; then
    fail "$what: the output does not say '$text':"$'\n'"$log"
  fi
}
sources=(videotestsrc num-buffers=5 ! z.sink_0 videotestsrc num-buffers=5 ! z.sink_1 videotestsrc num-buffers=5 ! z.sink_2)
expect_error "missing config" "a file cannot be opened" \
  zelvostitch name=z config-location="$work/no-such-rig.cfg" ! fakesink "${sources[@]}"
expect_error "two inputs" "not linked: sink_1 (centre)" \
  zelvostitch name=z config-location="$rig" ! fakesink \
  videotestsrc num-buffers=5 ! z.sink_0 videotestsrc num-buffers=5 ! z.sink_2
expect_error "wrong size" "sink_2 (right camera) gets 640x480 frames" \
  zelvostitch name=z config-location="$rig" ! fakesink \
  videotestsrc num-buffers=5 ! z.sink_0 videotestsrc num-buffers=5 ! z.sink_1 \
  videotestsrc num-buffers=5 ! video/x-raw,width=640,height=480 ! z.sink_2

[ $status -eq 0 ] && echo "gst tools: inspect, launch (2 modes x 2 formats, ended cameras), errors ok"
exit $status
