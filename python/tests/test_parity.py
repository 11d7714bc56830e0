"""The module says what the tool says: the pair-count rule in its words,
both spellings of the cropped mode, and no stray names in the package."""

import os
import subprocess

import numpy as np
import pytest

import zelvo
from conftest import shift_pairs


def test_pair_counts_and_points_are_refused_in_the_tools_words(tmp_path):
    left, right = shift_pairs(160, 96)
    cases = [
        ((left[:2], right), "the left side has 2 pairs; calibration needs 3 to 10 per side"),
        ((left, right * 3), "the right side has 12 pairs; calibration needs 3 to 10 per side"),
        (([((200, 10), (5, 5))] + left[1:], right), "left pair 0: the left point (200, 10) lies outside the "
                                                   "160 x 96 image"),
    ]
    for pairs, words in cases:
        with pytest.raises(zelvo.ArgumentError) as raised:
            zelvo.calibrate(*pairs, 160, 96, tmp_path / "a.cfg")
        message = str(raised.value)
        assert words in message and "a.cfg" in message and "(code 6)" in message, message
        assert "argument out of range" not in message, message
    assert os.listdir(tmp_path) == []


def test_both_spellings_of_the_cropped_mode(calibrated, tmp_path):
    path = calibrated(160, 96)
    frame = np.full((96 * 3 // 2, 160), 120, np.uint8)
    outputs = []
    for spelling in ("cropped", "crop"):
        with zelvo.Rig(path, show_mode=spelling) as rig:
            assert rig.show_mode == "cropped"
            outputs.append(rig.compose(frame, frame, frame).tobytes())
        with zelvo.Rig(path) as rig:
            rig.show_mode = spelling
            assert rig.show_mode == "cropped"
    assert outputs[0] == outputs[1]
    tool = os.environ.get("ZELVO_TOOL")
    if tool:
        for spelling in ("cropped", "crop"):
            run = subprocess.run([tool, "stitch", "--help"], capture_output=True, text=True, check=True)
            assert "cropped" in run.stdout
            frames = tmp_path / "frame.i420"
            frames.write_bytes(frame.tobytes())
            run = subprocess.run([tool, "stitch", path, str(frames), str(frames), str(frames), "-o",
                                  str(tmp_path / f"{spelling}.i420"), "--size", "160x96", "--mode", spelling, "-q"],
                                 capture_output=True, text=True)
            assert run.returncode == 0, run.stderr
            assert (tmp_path / f"{spelling}.i420").read_bytes() == outputs[0]


def test_the_package_shows_only_its_own_names():
    public = {name for name in dir(zelvo) if not name.startswith("_")}
    assert public == set(zelvo.__all__), public ^ set(zelvo.__all__)
