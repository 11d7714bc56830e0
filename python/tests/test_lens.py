"""zelvo.calibrate_lens() gives the lens `zelvo lens` writes for the same
pictures, from paths or arrays, and refuses the fits the tool refuses."""

import json
import os
import subprocess

import cv2
import numpy as np
import pytest

import zelvo
from conftest import SOURCE_ROOT

BOARDS = SOURCE_ROOT / "tools" / "tests" / "data" / "checkerboard"
PICTURES = [str(BOARDS / f"left{i:02d}.jpg") for i in range(1, 15) if i != 10]


def test_same_lens_as_the_tool_from_paths_and_arrays(tmp_path):
    lens = zelvo.calibrate_lens(PICTURES, "9x6", square=25)
    assert lens["lens"] == "pinhole" and (lens["width"], lens["height"]) == (640, 480)
    assert lens["image_count"] == 13 and [p["name"] for p in lens["images"]] == PICTURES
    assert lens["rms"] < 0.5 and len(lens["distortion"]) == 5
    if "ZELVO_TOOL" in os.environ:
        out = tmp_path / "lens.json"
        run = subprocess.run([os.environ["ZELVO_TOOL"], "lens", *PICTURES, "--board", "9x6", "--square", "25",
                              "-o", str(out)], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert json.loads(out.read_text()) == lens

    # Arrays, grey and colour, and the board as a pair: the same corners, the same numbers.
    arrays = [cv2.imread(p, cv2.IMREAD_GRAYSCALE if i % 2 else cv2.IMREAD_COLOR) for i, p in enumerate(PICTURES)]
    from_arrays = zelvo.calibrate_lens(arrays, (9, 6), square=25)
    assert from_arrays["images"][3]["name"] == "images[3]"
    for key in ("fx", "fy", "cx", "cy", "distortion", "rms"):
        assert from_arrays[key] == pytest.approx(lens[key], rel=1e-9, abs=1e-12), key

    fisheye = zelvo.calibrate_lens(PICTURES, "9x6", fisheye=True)
    assert fisheye["lens"] == "fisheye" and fisheye["distortion"][4] == 0 and fisheye["rms"] < 0.5


def test_refusals():
    blank = np.full((480, 640), 128, np.uint8)
    with pytest.raises(ValueError, match="found in 4 pictures; a lens needs at least 5"):
        zelvo.calibrate_lens(PICTURES[:4], "9x6")
    assert zelvo.calibrate_lens(PICTURES[:4], "9x6", force=True)["image_count"] == 4
    with pytest.raises(ValueError, match=r"above 0.1 px \(max_error\)"):
        zelvo.calibrate_lens(PICTURES, "9x6", max_error=0.1)
    with pytest.raises(ValueError, match="no board of 9 x 6 inner corners found in any of the 2 pictures"):
        zelvo.calibrate_lens([blank, blank], "9x6", force=True)
    lens = zelvo.calibrate_lens([*PICTURES[:5], blank], "9x6")
    assert lens["without_board"] == ["images[5]"] and lens["image_count"] == 5
    with pytest.raises(ValueError, match="the pictures before it 640 x 480"):
        zelvo.calibrate_lens([*PICTURES[:5], blank[:240, :320]], "9x6")
    with pytest.raises(ValueError, match="board"):
        zelvo.calibrate_lens(PICTURES, "9")
    with pytest.raises(ValueError, match="every"):
        zelvo.calibrate_lens(PICTURES, "9x6", every=0)
    with pytest.raises(TypeError, match="uint8"):
        zelvo.calibrate_lens([blank.astype(np.float32)], "9x6")
    with pytest.raises(ValueError, match="cannot read"):
        zelvo.calibrate_lens([str(BOARDS / "missing.jpg")], "9x6")


def test_a_video_every_nth_frame(tmp_path):
    # Frames 1, 3, 5, ... show the board, 2, 4, 6, ... are grey.
    clip = tmp_path / "clip.y4m"
    grey = cv2.cvtColor(np.full((480, 640, 3), 128, np.uint8), cv2.COLOR_BGR2YUV_I420)
    with open(clip, "wb") as out:
        out.write(b"YUV4MPEG2 W640 H480 F25:1 Ip C420jpeg\n")
        for path in PICTURES[:6]:
            for frame in (cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2YUV_I420), grey):
                out.write(b"FRAME\n" + frame.tobytes())
    lens = zelvo.calibrate_lens(clip, "9x6", every=2)
    assert [p["name"] for p in lens["images"]] == [f"{clip} frame {n}" for n in (1, 3, 5, 7, 9, 11)]
    assert lens["without_board"] == []
    assert zelvo.calibrate_lens([clip], "9x6")["without_board"] == [f"{clip} frame {n}" for n in (2, 4, 6, 8, 10, 12)]


def test_a_camera_clip_every_nth_frame(tmp_path):
    # The pictures as an AVI (MJPG at its highest quality): the lens of the stills, within what JPEG changes.
    clip = tmp_path / "clip.avi"
    writer = cv2.VideoWriter(str(clip), cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*"MJPG"), 10, (640, 480))
    assert writer.isOpened()
    writer.set(cv2.VIDEOWRITER_PROP_QUALITY, 100)
    for path in PICTURES:
        writer.write(cv2.imread(path))
    writer.release()
    stills = zelvo.calibrate_lens(PICTURES, "9x6")
    lens = zelvo.calibrate_lens(clip, "9x6")
    assert [p["name"] for p in lens["images"]] == [f"{clip} frame {n}" for n in range(1, 14)]
    for key in ("fx", "fy", "cx", "cy"):
        assert lens[key] == pytest.approx(stills[key], abs=0.3)
    for picture, still in zip(lens["images"], stills["images"]):
        assert picture["rms"] == pytest.approx(still["rms"], abs=0.01)
    assert [p["name"] for p in zelvo.calibrate_lens([clip], "9x6", every=4, force=True)["images"]] == \
        [f"{clip} frame {n}" for n in (1, 5, 9, 13)]
    cut = tmp_path / "cut.avi"
    cut.write_bytes(clip.read_bytes()[:clip.stat().st_size // 2])
    with pytest.raises(ValueError, match="cut.avi: frame .* cannot be read"):
        zelvo.calibrate_lens([cut], "9x6")
