#!/usr/bin/python3
"""The enhanced mode on the demo rig's right view at other exposures.

Runs `zelvo demo` in a scratch directory for its rig and camera views, then
changes the right view's exposure as a video-range camera would (Y - 16
and C - 128 scaled, rounded; nothing clips below 255) and stitches the
views in the enhanced mode, as a still (measured once, the first
measurement taken at full strength) and as video (a stream of the unchanged
views, then 60 frames of the changed ones, measured every frame with the
default time constant). Prints, per exposure, the gain found and the luma
error of the right side region against the exact stitch of the unchanged
views: its mean (bias) and mean absolute value, over the covered pixels of
the columns right of the centre frame whose source pixels do not clip.

    scripts/exposure_sweep.py [path/to/zelvo]    (default build/plain/tools/zelvo)

Needs OpenCV's and NumPy's Python modules and the zelvo module of the same
build (build/plain/python, found on its own for the default build).
"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "plain", "tools", "zelvo")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tool))), "python"))
import zelvo  # noqa: E402

EXPOSURES = (0.70, 0.85, 1.15, 1.30)


def i420(path):
    return cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2YUV_I420)


def exposed(frame, scale, height):
    """Y - 16 and C - 128 scaled, rounded, clamped to a byte."""
    f = frame.astype(np.float64)
    out = np.empty_like(f)
    out[:height] = 16 + scale * (f[:height] - 16)
    out[height:] = 128 + scale * (f[height:] - 128)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


with tempfile.TemporaryDirectory(prefix="zelvo-sweep-") as scratch:
    run = subprocess.run([tool, "demo", "-q", "-o", scratch], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"zelvo demo failed: {run.stderr.strip()}")
    left, centre, right = (i420(os.path.join(scratch, f"{n}.png")) for n in ("left", "centre", "right"))
    config = os.path.join(scratch, "rig.cfg")
    with zelvo.Rig(config) as rig:
        h = rig.header
        W, H = rig.camera_size
        w, n = rig.size
        x0 = h["fullStartX"]
        columns = np.arange(x0, x0 + w)
        unchanged = rig.compose(left, centre, right)[:n].astype(np.float64)
        # Covered pixels: a right view of 255 stitches to 255 where it
        # covers and 0 where it does not.
        white = np.full_like(right, 255)
        covered = rig.compose(left, centre, white)[:n] == 255
        for scale in EXPOSURES:
            changed = exposed(right, scale, H)
            # Pixels whose source pixels clip: a view marked there (its
            # luma pixels one wide around them) stitches to non-zero.
            y = right[:H].astype(np.float64)
            clips = (16 + scale * (y - 16) > 254.5).astype(np.uint8)
            marked = np.zeros_like(right)
            marked[:H] = cv2.dilate(clips, np.ones((3, 3), np.uint8)) * 255
            unclipped = rig.compose(left, centre, marked)[:n] == 0
            region = covered & unclipped & (columns >= 2 * W)[None, :]

            figures = []
            for video in (False, True):
                with zelvo.Rig(config) as r:
                    r.enhance = True
                    if video:
                        for _ in range(30):
                            r.measure_exposure(left, centre, right)
                        for _ in range(60):
                            r.measure_exposure(left, centre, changed)
                    else:
                        r.measure_exposure(left, centre, changed)
                    out = r.compose(left, centre, changed)[:n].astype(np.float64)
                    error = (out - unchanged)[region]
                    figures.append((r.corrections["right"]["gain"], error.mean(), np.abs(error).mean()))
            (g, bias, mae), (vg, vbias, vmae) = figures
            print(f"right view {scale:.2f}x: still gain {g:.3f}, bias {bias:+.2f}, mean abs. error {mae:.2f}; "
                  f"video gain {vg:.3f}, bias {vbias:+.2f}, mean abs. error {vmae:.2f} "
                  f"({region.sum()} pixels)")
