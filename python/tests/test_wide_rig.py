"""Rig files from Python: create_rig() writes the library's own file for a
dict model, and a Rig loaded from one composes one frame per camera with
the bytes of Zelvo_ComposeRig called directly, banded or not, whatever the
frames' layout."""

import ctypes
import json
import math
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import zelvo
from conftest import CombineParam, packed_i420, random_planes, split_i420


class Camera(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint16), ("height", ctypes.c_uint16), ("lens", ctypes.c_uint32),
                ("fx", ctypes.c_double), ("fy", ctypes.c_double), ("cx", ctypes.c_double), ("cy", ctypes.c_double),
                ("distortion", ctypes.c_double * 5), ("rotation", ctypes.c_double * 9)]


class Model(ctypes.Structure):
    _fields_ = [("cameraCount", ctypes.c_uint32), ("cameras", ctypes.POINTER(Camera)),
                ("projection", ctypes.c_uint32), ("outputWidth", ctypes.c_uint16), ("outputHeight", ctypes.c_uint16),
                ("scale", ctypes.c_double), ("centreX", ctypes.c_double), ("centreY", ctypes.c_double),
                ("blendWidth", ctypes.c_uint16)]


class Image(ctypes.Structure):
    _fields_ = [("format", ctypes.c_uint32), ("planes", ctypes.c_void_p * 3), ("strides", ctypes.c_int32 * 3)]


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(os.environ["ZELVO_LIBRARY"])
    lib.Zelvo_CreateRig.argtypes = [ctypes.POINTER(Model), ctypes.c_char_p]
    lib.Zelvo_InitCombineParam.argtypes = [ctypes.POINTER(CombineParam), ctypes.c_char_p]
    lib.Zelvo_SetShowMode.argtypes = [ctypes.c_uint8, ctypes.POINTER(CombineParam), ctypes.POINTER(ctypes.c_uint16),
                                      ctypes.POINTER(ctypes.c_uint16)]
    lib.Zelvo_ReleaseRC.argtypes = [ctypes.POINTER(CombineParam)]
    lib.Zelvo_ComposeRig.argtypes = [ctypes.POINTER(Image), ctypes.c_uint32, ctypes.POINTER(Image), ctypes.c_uint16,
                                     ctypes.c_uint16, ctypes.POINTER(CombineParam)]
    for name in ("Zelvo_CreateRig", "Zelvo_InitCombineParam", "Zelvo_SetShowMode", "Zelvo_ReleaseRC",
                 "Zelvo_ComposeRig"):
        getattr(lib, name).restype = ctypes.c_uint8
    return lib


def yaw(angle):
    """Row-major R of a camera turned `angle` radians to the right."""
    c, s = math.cos(angle), math.sin(angle)
    return [c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c]


def pinhole(width, height, angle, f=50.0, k1=0.0):
    return {"width": width, "height": height, "lens": "pinhole", "fx": f, "fy": f, "cx": (width - 1) / 2,
            "cy": (height - 1) / 2, "distortion": [k1, 0.0, 0.0, 0.0, 0.0], "rotation": yaw(angle)}


def cylinder(cameras, width, height, scale=50.0, blend=8, centre=None):
    return {"projection": "cylindrical", "output": {"width": width, "height": height}, "scale": scale,
            "centre": list(centre or ((width - 1) / 2, (height - 1) / 2)), "blend": blend, "cameras": cameras}


def pinned_model():
    """The rig of the library's own pinned-bytes test."""
    cameras = [pinhole(64, 48, (i - 1) * 0.8, k1=-0.2) for i in range(3)]
    cameras[1]["distortion"][2:4] = [0.001, -0.002]
    return cylinder(cameras, 224, 48)


def mixed_model():
    """Three cameras of two sizes, one a fisheye, on a sphere."""
    fisheye = {"width": 48, "height": 40, "lens": "fisheye", "fx": 30.0, "fy": 31.0, "cx": 23.5, "cy": 19.5,
               "distortion": [0.02, -0.01, 0.0, 0.0, 0.0], "rotation": np.array(yaw(0.0)).reshape(3, 3)}
    model = cylinder([pinhole(64, 48, -0.9, k1=-0.1), fisheye, pinhole(64, 48, 0.9, k1=-0.1)], 208, 56, blend=6)
    model["projection"] = "spherical"
    return model


def two_camera_model():
    return cylinder([pinhole(32, 24, -0.3, f=30.0), pinhole(32, 24, 0.3, f=30.0)], 64, 24, scale=30.0, blend=4)


def struct_of(model):
    """The same model written field by field into the library's structs."""
    cams = (Camera * len(model["cameras"]))()
    for c, d in zip(cams, model["cameras"]):
        c.width, c.height = d["width"], d["height"]
        c.lens = {"pinhole": 0, "fisheye": 1}[d.get("lens", "pinhole")]
        c.fx, c.fy, c.cx, c.cy = d["fx"], d["fy"], d["cx"], d["cy"]
        c.distortion[:] = [float(k) for k in d.get("distortion", [0.0] * 5)]
        c.rotation[:] = [float(r) for r in np.asarray(d["rotation"], dtype=float).reshape(-1)]
    m = Model(len(cams), cams, {"planar": 0, "cylindrical": 1, "spherical": 2}[model["projection"]],
              model["output"]["width"], model["output"]["height"], model["scale"], model["centre"][0],
              model["centre"][1], model["blend"])
    return m, cams


def library_rig(lib, model, path):
    m, cams = struct_of(model)
    assert lib.Zelvo_CreateRig(ctypes.byref(m), os.fsencode(path)) == 0
    return pathlib.Path(path).read_bytes()


def library_compose(lib, path, mode, frames):
    """(Y, U, V) of Zelvo_ComposeRig on packed I420 (Y, U, V) frames."""
    param = CombineParam()
    assert lib.Zelvo_InitCombineParam(ctypes.byref(param), os.fsencode(str(path))) == 0
    try:
        w, h = ctypes.c_uint16(), ctypes.c_uint16()
        assert lib.Zelvo_SetShowMode({"full": 0, "cropped": 1}[mode], ctypes.byref(param), ctypes.byref(w),
                                     ctypes.byref(h)) == 0
        w, h = w.value, h.value
        planes = [[np.ascontiguousarray(p) for p in f] for f in frames]
        images = (Image * len(frames))()
        for image, f in zip(images, planes):
            image.format = 0
            image.planes[:] = [p.ctypes.data for p in f]
            image.strides[:] = [p.shape[1] for p in f]
        out = [np.zeros((h, w), np.uint8), np.zeros((h // 2, w // 2), np.uint8), np.zeros((h // 2, w // 2), np.uint8)]
        o = Image(0, (ctypes.c_void_p * 3)(*[p.ctypes.data for p in out]),
                  (ctypes.c_int32 * 3)(w, w // 2, w // 2))
        assert lib.Zelvo_ComposeRig(images, len(frames), ctypes.byref(o), 0, 65535, ctypes.byref(param)) == 0
        return out
    finally:
        lib.Zelvo_ReleaseRC(ctypes.byref(param))


def fnv1a64(data):
    h = 1469598103934665603
    for b in bytes(data):
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def nv12(planes):
    """(Y, UV) of (Y, U, V), the UV pairs in a padded plane."""
    y, u, v = planes
    uv = np.zeros((u.shape[0], 2 * u.shape[1] + 6), np.uint8)
    uv[:, 0:2 * u.shape[1]:2], uv[:, 1:2 * u.shape[1]:2] = u, v
    return y, uv[:, :2 * u.shape[1]]


@pytest.mark.parametrize("make", [pinned_model, mixed_model, two_camera_model])
def test_create_rig_writes_the_library_file(tmp_path, lib, make):
    model = make()
    zelvo.create_rig(model, tmp_path / "module.rig")
    written = (tmp_path / "module.rig").read_bytes()
    assert written[:8] == b"ZELVORIG"
    assert written == library_rig(lib, model, tmp_path / "library.rig")
    with zelvo.Rig(tmp_path / "module.rig") as rig:
        assert rig.cameras == [(c["width"], c["height"]) for c in model["cameras"]]
        given = rig.model
        assert rig.header["mapWidth"] == model["output"]["width"] and rig.size[1] == model["output"]["height"]
    # The model comes back in the same form: written again, the same file.
    zelvo.create_rig(given, str(tmp_path / "again.rig"))
    assert (tmp_path / "again.rig").read_bytes() == written
    assert given["cameras"][0]["lens"] == model["cameras"][0]["lens"] and given["blend"] == model["blend"]


def test_pinned_rig_gives_the_library_pinned_bytes(tmp_path):
    zelvo.create_rig(pinned_model(), tmp_path / "pinned.rig")
    state, data = 12345, bytearray()
    for _ in range(3 * 64 * 72):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        data.append(state >> 24)
    frames = np.frombuffer(bytes(data), np.uint8).reshape(3, 72, 64)
    with zelvo.Rig(tmp_path / "pinned.rig") as rig:
        assert rig.size == (224, 48) and rig.camera_size == (64, 48)
        whole = rig.compose(*frames)
        assert fnv1a64(whole.tobytes()) == 0x2720f8c942f06950
        # In bands, from NV12 planes, into a given NV12 out: the same values.
        out = (np.zeros((48, 224), np.uint8), np.zeros((24, 224), np.uint8))
        planes = [nv12(split_i420(f, 64, 48)) for f in frames]
        rig.compose(*planes, out=out, threads=3, format="nv12")
        y, u, v = split_i420(whole, 224, 48)
        np.testing.assert_array_equal(out[0], y)
        np.testing.assert_array_equal(out[1][:, 0::2], u)
        np.testing.assert_array_equal(out[1][:, 1::2], v)
        rig.show_mode = "cropped"
        assert rig.size == (140, 44)


@pytest.mark.parametrize("mode", ["full", "cropped"])
@pytest.mark.parametrize("make", [mixed_model, two_camera_model])
def test_compose_gives_the_library_bytes(tmp_path, lib, rng, make, mode):
    model = make()
    zelvo.create_rig(model, tmp_path / "rig.rig")
    frames = [random_planes(rng, c["width"], c["height"]) for c in model["cameras"]]
    want = library_compose(lib, tmp_path / "rig.rig", mode, frames)
    with zelvo.Rig(tmp_path / "rig.rig", show_mode=mode) as rig:
        w, h = rig.size
        assert rig.camera_size == (None if make is mixed_model else (32, 24))
        for threads in (1, 4):
            got = split_i420(rig.compose(*[packed_i420(f) for f in frames], threads=threads), w, h)
            for g, e in zip(got, want):
                np.testing.assert_array_equal(g, e)
        # Padded bottom-up views: rows a negative stride apart.
        views = [tuple(np.pad(np.flipud(p), ((0, 0), (0, 3)))[::-1, :p.shape[1]] for p in f) for f in frames]
        got = split_i420(rig.compose(*views), w, h)
        for g, e in zip(got, want):
            np.testing.assert_array_equal(g, e)


def test_three_camera_frames_by_name(calibrated, rng):
    with zelvo.Rig(calibrated()) as rig:
        assert rig.cameras == [(160, 96)] * 3 and rig.model is None and rig.camera_size == (160, 96)
        frames = [packed_i420(random_planes(rng, 160, 96)) for _ in range(3)]
        want = rig.compose(*frames)
        np.testing.assert_array_equal(rig.compose(left=frames[0], centre=frames[1], right=frames[2]), want)
        np.testing.assert_array_equal(rig.compose(frames[0], frames[1], right=frames[2], threads=2), want)
        for args, kwargs, words in [((frames[0], frames[1]), {"left": frames[0]}, "multiple values for argument 'left'"),
                                    ((), {"centre": frames[1]}, "no frame before argument 'centre'"),
                                    (frames[:2], {}, "expected 3 frames (left, centre, right), given 2"),
                                    (frames * 2, {}, "given 6")]:
            with pytest.raises(TypeError, match=re.escape(words)):
                rig.compose(*args, **kwargs)


def test_wrong_frames_say_which_camera(tmp_path, rng):
    zelvo.create_rig(mixed_model(), tmp_path / "rig.rig")
    with zelvo.Rig(tmp_path / "rig.rig") as rig:
        frames = [packed_i420(random_planes(rng, w, h)) for w, h in rig.cameras]
        with pytest.raises(TypeError, match="expected 3 frames \\(one per camera of the rig file"):
            rig.compose(*frames[:2])
        with pytest.raises(ValueError, match=r"cameras\[1\]: expected shape \(60, 48\), given \(72, 64\)"):
            rig.compose(frames[0], frames[0], frames[2])
        w, h = rig.size
        out = np.zeros((h * 3 // 2, w), np.uint8)
        inside = (out[:48, :64], out[48:72, :32], out[48:72, 32:64])
        with pytest.raises(zelvo.ArgumentError, match=r"out overlaps cameras\[2\]"):
            rig.compose(frames[0], frames[1], inside, out=out)


BAD_MODELS = [
    ("missing key", lambda m: m.pop("projection"), ValueError, 'model: missing key "projection"'),
    ("missing camera key", lambda m: m["cameras"][1].pop("fx"), ValueError, 'model.cameras[1]: missing key "fx"'),
    ("unknown key", lambda m: m.update(center=[0, 0]), ValueError, "model: unknown key 'center'"),
    ("unknown camera key", lambda m: m["cameras"][1].update(k1=0.1), ValueError, "model.cameras[1]: unknown key 'k1'"),
    ("number as text", lambda m: m["cameras"][0].update(fx="50"), TypeError, "model.cameras[0].fx: expected a number"),
    ("bool size", lambda m: m["output"].update(width=True), TypeError, "model.output.width: expected a whole number"),
    ("size too big", lambda m: m["cameras"][2].update(height=70000), ValueError, "model.cameras[2].height: expected 0"),
    ("short rotation", lambda m: m["cameras"][0].update(rotation=[1, 0, 0]), ValueError,
     "model.cameras[0].rotation: expected 9 numbers"),
    ("ragged rotation", lambda m: m["cameras"][0].update(rotation=[[1, 0, 0], [0, 1], [0, 0, 1]]), ValueError,
     "model.cameras[0].rotation[1]: expected 3 numbers, given 2"),
    ("lens", lambda m: m["cameras"][0].update(lens="fish"), ValueError, 'expected "pinhole", "fisheye", given "fish"'),
    ("projection", lambda m: m.update(projection="conic"), ValueError, "model.projection: expected"),
    ("cameras not a list", lambda m: m.update(cameras="abc"), TypeError, "model.cameras: expected a list"),
    ("one camera", lambda m: m.update(cameras=m["cameras"][:1]), zelvo.ArgumentError, "create_rig"),
    ("odd frame width", lambda m: m["cameras"][1].update(width=63), zelvo.ArgumentError, "create_rig"),
    ("not a rotation", lambda m: m["cameras"][1].update(rotation=[1, 0, 0, 0, 1, 0, 0, 0, -1]), zelvo.ArgumentError,
     "create_rig"),
    ("camera looking back", lambda m: m["cameras"][1].update(rotation=[-1, 0, 0, 0, 1, 0, 0, 0, -1]),
     zelvo.CoverageError, "create_rig"),
]


@pytest.mark.parametrize("change, exception, words", [c[1:] for c in BAD_MODELS], ids=[c[0] for c in BAD_MODELS])
def test_bad_models_leave_the_file_alone(tmp_path, change, exception, words):
    target = tmp_path / "kept.rig"
    target.write_bytes(b"keep me")
    model = pinned_model()
    change(model)
    with pytest.raises(exception) as raised:
        zelvo.create_rig(model, target)
    assert words in str(raised.value)
    assert target.read_bytes() == b"keep me" and os.listdir(tmp_path) == ["kept.rig"]


def test_background_is_refused_on_a_rig_file(tmp_path, rng):
    zelvo.create_rig(two_camera_model(), tmp_path / "rig.rig")
    with pytest.raises(zelvo.ArgumentError, match="uncovered pixels are always video black"):
        zelvo.Rig(tmp_path / "rig.rig", background="black")
    frames = [packed_i420(random_planes(rng, 32, 24)) for _ in range(2)]
    with zelvo.Rig(tmp_path / "rig.rig", background="exact") as rig:
        want = rig.compose(*frames)
        with pytest.raises(zelvo.ArgumentError, match="video black"):
            rig.background = (16, 128, 128)
        rig.background = "exact"
        assert rig.background == "exact" and rig.corrections is None
        np.testing.assert_array_equal(rig.compose(*frames), want)
        assert "rig file of 2 cameras, full 64x24" in repr(rig)


def test_enhance_on_a_rig_file_matches_its_exposure(tmp_path, lib, rng):
    """The library's own exposure matching, measured and composed through
    ctypes on the same frames, gives the same bytes."""
    model = mixed_model()
    zelvo.create_rig(model, tmp_path / "rig.rig")
    gains = (0.8, 1.0, 1.25)
    frames = []
    for c, g in zip(model["cameras"], gains):
        y, u, v = random_planes(rng, c["width"], c["height"])
        y = (16 + (y.astype(float) * 0.8 + 20 - 16) / g).clip(0, 255).astype(np.uint8)
        frames.append((y, u // 4 + 96, v // 4 + 96))
    lib.Zelvo_SetEnhancedMode.argtypes = [ctypes.POINTER(CombineParam), ctypes.c_uint32 * 3]
    lib.Zelvo_MeasureRigExposure.argtypes = [ctypes.POINTER(Image), ctypes.c_uint32, ctypes.POINTER(CombineParam)]
    for name in ("Zelvo_SetEnhancedMode", "Zelvo_MeasureRigExposure"):
        getattr(lib, name).restype = ctypes.c_uint8
    param = CombineParam()
    assert lib.Zelvo_InitCombineParam(ctypes.byref(param), os.fsencode(str(tmp_path / "rig.rig"))) == 0
    try:
        assert lib.Zelvo_SetEnhancedMode(ctypes.byref(param), (ctypes.c_uint32 * 3)(1, 250000, 100000)) == 0
        planes = [[np.ascontiguousarray(p) for p in f] for f in frames]
        images = (Image * 3)()
        for image, f in zip(images, planes):
            image.planes[:] = [p.ctypes.data for p in f]
            image.strides[:] = [p.shape[1] for p in f]
        assert lib.Zelvo_MeasureRigExposure(images, 3, ctypes.byref(param)) == 0
        w, h = param.mapWidth, param.mapHeight
        want = [np.zeros((h, w), np.uint8), np.zeros((h // 2, w // 2), np.uint8), np.zeros((h // 2, w // 2), np.uint8)]
        o = Image(0, (ctypes.c_void_p * 3)(*[p.ctypes.data for p in want]), (ctypes.c_int32 * 3)(w, w // 2, w // 2))
        assert lib.Zelvo_ComposeRig(images, 3, ctypes.byref(o), 0, 65535, ctypes.byref(param)) == 0
    finally:
        lib.Zelvo_ReleaseRC(ctypes.byref(param))
    with zelvo.Rig(tmp_path / "rig.rig", frame_interval=0.1) as rig:
        exact = rig.compose(*frames)
        with pytest.raises(zelvo.ArgumentError, match="no enhanced state"):
            rig.measure_exposure(*frames)
        rig.enhance = True
        with pytest.raises(TypeError, match="expected 3 frames"):
            rig.measure_exposure(*frames[:2])
        rig.measure_exposure(*[nv12(f) for f in frames], format="nv12")
        corrections = rig.corrections["cameras"]
        # The middle camera keeps gain 1; the darker one is lifted, the brighter lowered.
        assert corrections[0]["gain"] < 0.95 and corrections[2]["gain"] > 1.1
        assert corrections[1]["gain"] == 1.0 and all(c["samples"] > 0 for c in corrections)
        got = split_i420(rig.compose(*frames, threads=3), w, h)
        for g, e in zip(got, want):
            np.testing.assert_array_equal(g, e)
        assert not np.array_equal(got[0], split_i420(exact, w, h)[0])
        rig.enhance = False
        np.testing.assert_array_equal(rig.compose(*frames), exact)


def test_reload_keeps_the_cameras(tmp_path, rng, calibrated):
    first, second, other = tmp_path / "first.rig", tmp_path / "second.rig", tmp_path / "other.rig"
    zelvo.create_rig(two_camera_model(), first)
    model = two_camera_model()
    model["blend"] = 12
    model["cameras"][1]["rotation"] = yaw(0.35)
    zelvo.create_rig(model, second)
    model["cameras"].append(pinhole(32, 24, 0.9, f=30.0))
    zelvo.create_rig(model, other)
    frames = [packed_i420(random_planes(rng, 32, 24)) for _ in range(3)]
    with zelvo.Rig(second) as fresh:
        want = fresh.compose(*frames[:2])
    with zelvo.Rig(first) as rig:
        before = rig.compose(*frames[:2])
        for path, words in [(other, "is for 3 cameras of 32 x 24 (a rig file), the rig's are 2 cameras of 32 x 24"),
                            (calibrated(), "(a three-camera config file)")]:
            with pytest.raises(zelvo.ArgumentError, match=re.escape(words)):
                rig.reload(path)
            np.testing.assert_array_equal(rig.compose(*frames[:2]), before)
        rig.reload(second)
        assert rig.model["blend"] == 12 and rig.path == str(second)
        got = rig.compose(*frames[:2], threads=2)
        np.testing.assert_array_equal(got, want)
        assert not np.array_equal(got, before)


# The example of docs/RIG_MODEL.md, most of whose keys are left out.
DOC_EXAMPLE = """{
  "projection": "cylindrical",
  "output": {"width": 3520, "height": 1080},
  "cameras": [
    {"width": 1920, "height": 1080, "lens": "pinhole", "fx": 1100, "distortion": [-0.12, 0.03, 0, 0, 0],
     "rotation": [0.6427876, 0, 0.7660444, 0, 1, 0, -0.7660444, 0, 0.6427876]},
    {"width": 1920, "height": 1080, "fx": 1100, "distortion": [-0.12, 0.03, 0, 0, 0]},
    {"width": 1920, "height": 1080, "fx": 1100, "fy": 1101, "cx": 960, "cy": 540,
     "rotation": [0.6427876, 0, -0.7660444, 0, 1, 0, 0.7660444, 0, 0.6427876]}
  ]
}"""


def test_keys_left_out_mean_what_they_mean_in_the_json_form(tmp_path):
    model = json.loads(DOC_EXAMPLE)
    path = tmp_path / "doc.rig"
    zelvo.create_rig(model, str(path))
    with zelvo.Rig(str(path)) as rig:
        got = rig.model
    assert (got["scale"], got["centre"], got["blend"]) == (1100, [1759.5, 539.5], 32)
    middle = got["cameras"][1]
    assert (middle["lens"], middle["fy"], middle["cx"], middle["cy"]) == ("pinhole", 1100, 959.5, 539.5)
    assert middle["rotation"] == [1, 0, 0, 0, 1, 0, 0, 0, 1]
    assert got["cameras"][2]["distortion"] == [0, 0, 0, 0, 0]
    assert (got["cameras"][2]["fy"], got["cameras"][2]["cx"]) == (1101, 960)
    tool = os.environ.get("ZELVO_TOOL")
    if tool:
        source = tmp_path / "doc.json"
        source.write_text(DOC_EXAMPLE)
        subprocess.run([tool, "rig", str(source), "-o", str(tmp_path / "tool.rig")], check=True, capture_output=True)
        assert (tmp_path / "tool.rig").read_bytes() == path.read_bytes()
