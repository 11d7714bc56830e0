"""zelvo.info() describes a config file as `zelvo info --json` does, damaged
files included; update_crop() changes only the rectangle."""

import json
import os
import pathlib
import struct
import subprocess

import pytest

import zelvo
from conftest import header_for, random_table, write_config

TOOL = os.environ.get("ZELVO_TOOL")


def damaged(tmp_path, rng, name):
    """A config file spoiled in one way, by name."""
    header = header_for(32, 16)
    table = random_table(rng, 32, 16)
    path = tmp_path / f"{name}.cfg"
    if name == "heavy weight":
        table[3, 5, 4], table[3, 5, 2] = 1, 300
    elif name == "entry outside":
        table[7, 90, 4], table[7, 90, 0] = 1, 31
    elif name == "odd crop":
        header.update(cropStartX=9, cropEndX=87, cropStartY=3, cropEndY=15)
    elif name == "crossed zones":
        header.update(leftBlendStart=60, rightBlendEnd=40, cropEndY=40)
    elif name == "width not 3W":
        header.update(mapWidth=95)
        table = table.reshape(-1, 5)[:95 * 16]
    write_config(path, header, table)
    data = path.read_bytes()
    if name == "short table":
        path.write_bytes(data[:24 + 10 * (96 * 5 + 17) + 3])
    elif name == "trailing bytes":
        path.write_bytes(data + b"tail")
    elif name == "header only":
        path.write_bytes(data[:24])
    return path


CASES = ["good", "heavy weight", "entry outside", "odd crop", "crossed zones", "width not 3W", "short table",
         "trailing bytes", "header only"]


@pytest.mark.parametrize("name", CASES)
def test_info_matches_the_tool(tmp_path, rng, name):
    path = damaged(tmp_path, rng, name)
    got = zelvo.info(str(path))
    assert got["ok"] == (name in ("good", "trailing bytes")), [c["id"] for c in got["conditions"] if not c["holds"]]
    assert got["broken"] == sum(not c["holds"] for c in got["conditions"])
    if not TOOL:
        pytest.skip("the zelvo tool is not built")
    run = subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True)
    assert run.returncode == (0 if got["ok"] else 1), run.stderr
    assert got == json.loads(run.stdout)


def test_info_of_a_calibrated_rig(calibrated):
    path = calibrated(160, 96)
    got = zelvo.info(pathlib.Path(path))
    assert got["ok"] and got["library"] == {"code": 0, "text": "success"}
    assert got["camera"] == {"width": 160, "height": 96}
    with zelvo.Rig(path) as rig:
        assert got["header"] == rig.header
        assert (got["modes"]["full"]["width"], got["modes"]["full"]["height"]) == rig.size
    if TOOL:
        run = subprocess.run([TOOL, "info", "--json", path], capture_output=True, text=True, check=True)
        assert got == json.loads(run.stdout)


def test_info_refuses_what_is_not_a_config(tmp_path):
    tiny = tmp_path / "tiny.cfg"
    tiny.write_bytes(b"\x01" * 23)
    # A FIFO without a writer: the reader that the tool shares would wait.
    fifo = tmp_path / "fifo.cfg"
    os.mkfifo(fifo)
    for path, cls, words in [(tmp_path / "none.cfg", zelvo.FileError, "none.cfg"),
                             (tmp_path, zelvo.FileError, "directory"),
                             (fifo, zelvo.FileError, "not a regular file"),
                             (tiny, zelvo.LoadError, "23 bytes long")]:
        with pytest.raises(cls, match=words):
            zelvo.info(path)


def test_update_crop_changes_only_the_rectangle(calibrated, tmp_path):
    path = tmp_path / "rig.cfg"
    path.write_bytes(pathlib.Path(calibrated(160, 96)).read_bytes())
    before = path.read_bytes()
    header = zelvo.info(path)["header"]
    x0, x1 = header["fullStartX"] + 8, header["fullEndX"] - 8
    zelvo.update_crop(path, x0, x1, 10, 80)
    after = path.read_bytes()
    assert after[:16] == before[:16] and after[24:] == before[24:]
    with zelvo.Rig(path, show_mode="cropped") as rig:
        assert rig.size == (x1 - x0, 70)
        assert (rig.header["cropStartY"], rig.header["cropEndY"]) == (10, 80)


def rig_file(path, mutate=None):
    """A two-camera rig file written byte by byte: two pinhole cameras of
    64 x 48 turned 0.4 radians either way, a cylindrical output of 160 x 48;
    header, cameras and the CRC-32 of every byte before it. mutate may
    change the bytes before the CRC is worked out."""
    import math
    import zlib
    cameras = b""
    for yaw in (-0.4, 0.4):
        c, s = math.cos(yaw), math.sin(yaw)
        cameras += struct.pack("<HHI4d5d9d", 64, 48, 0, 50.0, 50.0, 31.5, 23.5, *([0.0] * 5),
                               c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c)
    length = 56 + len(cameras) + 4
    data = bytearray(struct.pack("<8sIIIIHHHH3d", b"ZELVORIG", 1, length, 2, 1, 160, 48, 8, 0, 50.0, 79.5, 23.5))
    data += cameras
    if mutate:
        mutate(data)
    data += struct.pack("<I", zlib.crc32(bytes(data)))
    path.write_bytes(bytes(data))
    return path


RIG_CASES = {
    "good": (None, None, set()),
    "version 2": (lambda b: b.__setitem__(8, 2), None, {"rig-version", "library"}),
    "cut short": (None, lambda b: b[:300], {"rig-length", "rig-crc", "library"}),
    "byte changed": (None, lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:], {"rig-crc", "library"}),
    "magic alone": (None, lambda b: b[:8], {"rig-header", "library"}),
}


@pytest.mark.parametrize("name", sorted(RIG_CASES))
def test_info_of_rig_files_matches_the_tool(tmp_path, name):
    mutate, cut, broken = RIG_CASES[name]
    path = rig_file(tmp_path / "rig.cfg", mutate)
    if cut:
        path.write_bytes(cut(path.read_bytes()))
    got = zelvo.info(path)
    assert got["kind"] == "rig"
    assert {c["id"] for c in got["conditions"] if not c["holds"]} == broken
    assert got["ok"] == (not broken)
    if name == "good":
        model = got["model"]
        assert model["projection"] == "cylindrical" and model["output"] == {"width": 160, "height": 48}
        assert [c["width"] for c in model["cameras"]] == [64, 64] and model["blend"] == 8
        assert got["modes"]["full"]["width"] == 160 and got["crc"]["matches"]
    else:
        assert got["modes"] is None
    if not TOOL:
        pytest.skip("the zelvo tool is not built")
    run = subprocess.run([TOOL, "info", "--json", str(path)], capture_output=True, text=True)
    assert run.returncode == (0 if got["ok"] else 1), run.stderr
    tool = json.loads(run.stdout)
    assert {**got, "file": tool["file"]} == tool
