"""examples/stitch_videos.py on the sample rig that
examples/make_sample_videos.py writes: every frame of the written video is
the panorama of the three decoded input frames (up to the video codec's
loss), and failures leave nothing behind."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zelvo
from conftest import SOURCE_ROOT

import cv2

EXAMPLES = SOURCE_ROOT / "examples"
FRAMES = 12


def run(script, *args):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    directory = tmp_path_factory.mktemp("samples")
    # A brighter left camera, so that the enhanced mode has something to mend.
    made = run("make_sample_videos.py", directory, "--size", "112x64", "--frames", FRAMES, "--left-exposure", 1.3)
    assert made.returncode == 0, made.stderr
    return directory


def decoded(path):
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def psnr(a, b):
    error = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if error == 0 else 10 * np.log10(255.0 ** 2 / error)


@pytest.mark.parametrize("mode, threads, enhance", [("full", 1, False), ("cropped", 3, False), ("full", 2, True)])
def test_stitched_video_is_the_panorama_of_the_inputs(samples, tmp_path, mode, threads, enhance):
    output = tmp_path / "panorama.avi"
    done = run("stitch_videos.py", samples / "rig.cfg", samples / "left.avi", samples / "centre.avi",
               samples / "right.avi", output, "--mode", mode, "--threads", threads, *(["--enhance"] * enhance))
    assert done.returncode == 0, done.stderr
    assert f"{FRAMES} frames" in done.stdout and "fps" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["panorama.avi"]

    inputs = [decoded(samples / f"{name}.avi") for name in ("left", "centre", "right")]
    written = decoded(output)
    assert len(written) == FRAMES
    with zelvo.Rig(samples / "rig.cfg", show_mode=mode) as rig, \
            zelvo.Rig(samples / "rig.cfg", show_mode=mode) as exact:
        rig.frame_interval = 1 / cv2.VideoCapture(str(samples / "centre.avi")).get(cv2.CAP_PROP_FPS)
        rig.enhance = enhance
        width, height = rig.size
        for index, frame in enumerate(written):
            assert frame.shape == (height, width, 3)
            planes = [cv2.cvtColor(camera[index], cv2.COLOR_BGR2YUV_I420) for camera in inputs]
            if enhance:
                rig.measure_exposure(*planes)
            expected = cv2.cvtColor(rig.compose(*planes), cv2.COLOR_YUV2BGR_I420)
            # Motion JPEG costs a little; a wrong camera, plane or row is far below this.
            assert psnr(frame, expected) > 30, f"frame {index}"
            if enhance:  # and so is the exact composition of the mismatched cameras
                assert psnr(frame, cv2.cvtColor(exact.compose(*planes), cv2.COLOR_YUV2BGR_I420)) < 28


def test_stitching_refuses_without_leaving_files(samples, tmp_path):
    inputs = [samples / f"{name}.avi" for name in ("left", "centre", "right")]
    before = {p.name: p.read_bytes() for p in samples.iterdir()}
    cases = [
        ("output is an input", [samples / "rig.cfg", *inputs, inputs[1]], "one of the inputs"),
        ("output is the config", [samples / "rig.cfg", *inputs, samples / "rig.cfg"], "one of the inputs"),
        ("damaged config", [inputs[0], *inputs, tmp_path / "out.avi"], "config"),
        ("missing video", [samples / "rig.cfg", inputs[0], inputs[1], samples / "nothing.avi",
                                     tmp_path / "out.avi"], "cannot read the right video"),
        ("no threads", [samples / "rig.cfg", *inputs, tmp_path / "out.avi", "--threads", "0"], "--threads"),
    ]
    for name, args, words in cases:
        done = run("stitch_videos.py", *args)
        assert done.returncode != 0, name
        assert words in done.stderr, (name, done.stderr)
        assert "Traceback" not in done.stderr, name
    assert list(tmp_path.iterdir()) == []
    assert {p.name: p.read_bytes() for p in samples.iterdir()} == before


def test_samples_too_small_for_the_blend_zones(tmp_path):
    done = run("make_sample_videos.py", tmp_path, "--size", "96x48", "--frames", 2)
    assert done.returncode != 0 and "choose a larger --size" in done.stderr
    assert "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []
