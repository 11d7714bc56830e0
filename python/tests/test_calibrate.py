"""zelvo.calibrate() writes the file Zelvo_MarkPoint writes for the same
pairs (with library_crop=True), whether they come as lists or as (n, 2, 2)
arrays of any integer type, also when several Python threads calibrate at
once; by default the file `zelvo calibrate` writes, its cropped rectangle
fitted; zelvo.find_pairs() finds the pairs `zelvo calibrate --auto` finds."""

import ctypes
import json
import os
import subprocess
import threading

import numpy as np
import pytest

import zelvo
from conftest import shift_pairs


class MarkedPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


def library_calibrate(pairs_left, pairs_right, width, height, path):
    """Zelvo_MarkPoint called directly on the same pairs."""
    lib = ctypes.CDLL(os.environ["ZELVO_LIBRARY"])
    lib.Zelvo_MarkPoint.restype = ctypes.c_uint8

    def points(pairs, which):
        return (MarkedPoint * len(pairs))(*[MarkedPoint(*pair[which]) for pair in pairs])

    code = lib.Zelvo_MarkPoint(points(pairs_left, 0), points(pairs_left, 1), len(pairs_left),
                               points(pairs_right, 0), points(pairs_right, 1), len(pairs_right),
                               width, height, os.fsencode(path))
    assert code == 0


@pytest.mark.parametrize("kind", ["lists", "int32", "int64", "uint16", "strided int64"])
def test_pairs_as_lists_or_arrays_write_the_library_file(tmp_path, kind):
    left, right = shift_pairs(160, 96)
    library_calibrate(left, right, 160, 96, tmp_path / "expected.cfg")
    if kind == "lists":
        given = left, right
    elif kind == "strided int64":
        # Every other pair of an array twice as long: a view, not contiguous.
        given = [np.repeat(np.asarray(p, np.int64), 2, axis=0)[::2] for p in (left, right)]
    else:
        given = [np.asarray(p, kind) for p in (left, right)]
    zelvo.calibrate(*given, 160, 96, tmp_path / "got.cfg", library_crop=True)
    assert (tmp_path / "got.cfg").read_bytes() == (tmp_path / "expected.cfg").read_bytes()


def test_calibrations_on_several_threads(tmp_path):
    sizes = [(160, 96), (96, 64), (128, 80), (64, 48)]
    for width, height in sizes:
        library_calibrate(*shift_pairs(width, height), width, height, tmp_path / f"expected{width}.cfg")
    errors = []

    def work(width, height):
        try:
            for k in range(10):
                zelvo.calibrate(*shift_pairs(width, height), width, height, tmp_path / f"got{width}-{k}.cfg",
                                library_crop=True)
        except Exception as error:  # reported below, with the thread's size
            errors.append((width, error))

    threads = [threading.Thread(target=work, args=size) for size in sizes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for width, _ in sizes:
        expected = (tmp_path / f"expected{width}.cfg").read_bytes()
        for k in range(10):
            assert (tmp_path / f"got{width}-{k}.cfg").read_bytes() == expected


TOOL = os.environ.get("ZELVO_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="the zelvo tool is not built")


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The three views, pairs file and config of `zelvo demo`."""
    directory = tmp_path_factory.mktemp("demo")
    subprocess.run([TOOL, "demo", "-q", "--output-dir", str(directory)], check=True)
    return directory


def pairs_of(document):
    left = [(p["left"], p["centre"]) for p in document["left"]]
    right = [(p["centre"], p["right"]) for p in document["right"]]
    return left, right


@needs_tool
def test_the_default_file_is_the_tools_with_the_fitted_rectangle(demo, tmp_path):
    document = json.loads((demo / "pairs.json").read_text())
    left, right = pairs_of(document)
    width, height = document["width"], document["height"]
    zelvo.calibrate(left, right, width, height, tmp_path / "python.cfg")
    subprocess.run([TOOL, "calibrate", str(demo / "pairs.json"), "-o", str(tmp_path / "tool.cfg"), "-q"], check=True)
    assert (tmp_path / "python.cfg").read_bytes() == (tmp_path / "tool.cfg").read_bytes()
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")], "a temporary file was left"

    # The library's rectangle leaves uncovered (Y 0) pixels along its edges;
    # the fitted one has none.
    zelvo.calibrate(left, right, width, height, tmp_path / "library.cfg", library_crop=True)
    frame = np.full((height * 3 // 2, width), 200, np.uint8)
    darkest = {}
    for name in ("python", "library"):
        with zelvo.Rig(tmp_path / f"{name}.cfg", show_mode="cropped") as rig:
            out_width, out_height = rig.size
            darkest[name] = int(rig.compose(frame, frame, frame)[:out_height].min())
    assert darkest == {"python": 200, "library": 0}


@needs_tool
@pytest.mark.parametrize("options, arguments", [
    ({}, []),
    ({"max_pairs": 6}, ["--max-pairs", "6"]),
    # ORB's pairs miss the upper third of the left overlap: the tool's checks
    # refuse them, and --force writes the config all the same.
    ({"detector": "orb"}, ["--detector", "orb", "--force"]),
    ({"ransac_threshold": 1.0, "grey": True}, ["--ransac-threshold", "1"]),
])
def test_find_pairs_finds_the_pairs_of_calibrate_auto(demo, tmp_path, options, arguments):
    import cv2

    names = [str(demo / f"{view}.png") for view in ("left", "centre", "right")]
    frames = [cv2.imread(name, cv2.IMREAD_COLOR) for name in names]
    options = dict(options)
    if options.pop("grey", False):
        frames = [cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY) for frame in frames]
    left, right = zelvo.find_pairs(*frames, **options)
    run = subprocess.run([TOOL, "calibrate", "--auto", *names, "-o", str(tmp_path / "auto.cfg"), "--write-pairs",
                          str(tmp_path / "auto.json"), "-q", *arguments], capture_output=True, text=True)
    assert run.returncode == (1 if "--force" in arguments else 0), run.stderr
    expected = pairs_of(json.loads((tmp_path / "auto.json").read_text()))
    assert left.dtype == right.dtype == np.int32
    assert left.tolist() == [list(map(list, pair)) for pair in expected[0]]
    assert right.tolist() == [list(map(list, pair)) for pair in expected[1]]
    height, width = frames[1].shape[:2]
    zelvo.calibrate(left, right, width, height, tmp_path / "python.cfg")
    assert (tmp_path / "python.cfg").read_bytes() == (tmp_path / "auto.cfg").read_bytes()


def test_find_pairs_refuses_what_it_cannot_search(rng):
    flat = np.full((96, 160, 3), 90, np.uint8)
    noisy = rng.integers(0, 256, (96, 160, 3), dtype=np.uint8)
    cases = [
        ((flat, flat, flat), {}, ValueError, ["too few features", "zelvo.calibrate", "Marking pairs by hand"]),
        ((noisy, noisy[:, :150], noisy), {}, ValueError, ["differ in size", "150 x 96"]),
        ((noisy.astype(np.float32), noisy, noisy), {}, TypeError, ["left", "uint8", "float32"]),
        ((noisy[..., 0:2], noisy, noisy), {}, ValueError, ["left", "(H, W, 3)"]),
        ((noisy, noisy, noisy), {"max_pairs": 3}, ValueError, ["max_pairs", "4 .. 10"]),
        ((noisy, noisy, noisy), {"ransac_threshold": float("nan")}, ValueError, ["ransac_threshold"]),
        ((noisy, noisy, noisy), {"detector": "fast"}, ValueError, ["detector", "fast"]),
    ]
    for frames, options, exception, words in cases:
        with pytest.raises(exception) as raised:
            zelvo.find_pairs(*frames, **options)
        for word in words:
            assert word in str(raised.value), (word, str(raised.value))
