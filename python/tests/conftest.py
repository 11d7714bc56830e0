"""Fixtures for the module's tests: small config files written byte by byte,
calibrated rigs, random frames, and the C library called directly through
ctypes as the reference that the module must match byte for byte."""

import ctypes
import os
import pathlib
import struct

import numpy as np
import pytest

import zelvo

HEADER_FIELDS = ("mapWidth", "mapHeight", "leftBlendStart", "leftBlendEnd", "rightBlendStart", "rightBlendEnd",
                 "fullStartX", "fullEndX", "cropStartX", "cropEndX", "cropStartY", "cropEndY")
SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def header_for(width, height, **fields):
    """A consistent header for W x H cameras: blend zones of 8 columns just
    inside the centre frame, full mode 4 columns in from each edge, the
    cropped rectangle 8 in and 2 rows down."""
    w3 = 3 * width
    h = {"mapWidth": w3, "mapHeight": height,
         "leftBlendStart": width + 4, "leftBlendEnd": width + 12,
         "rightBlendStart": 2 * width - 12, "rightBlendEnd": 2 * width - 4,
         "fullStartX": 4, "fullEndX": w3 - 4,
         "cropStartX": 8, "cropEndX": w3 - 8, "cropStartY": 2, "cropEndY": height - 2}
    h.update(fields)
    return h


def write_config(path, header, table):
    """A config file: the twelve header fields, then the (H, 3W, 5) table."""
    with open(path, "wb") as file:
        file.write(struct.pack("<12H", *(header[name] for name in HEADER_FIELDS)))
        file.write(np.ascontiguousarray(table, dtype="<u2").tobytes())
    return path


def random_table(rng, width, height):
    """Entries that sample anywhere inside the side frames, with any weights
    of 0..256, one in ten outside (valid 0)."""
    table = np.empty((height, 3 * width, 5), dtype=np.uint16)
    table[..., 0] = rng.integers(0, width - 1, size=table.shape[:2])
    table[..., 1] = rng.integers(0, height - 1, size=table.shape[:2])
    table[..., 2] = rng.integers(0, 257, size=table.shape[:2])
    table[..., 3] = rng.integers(0, 257, size=table.shape[:2])
    table[..., 4] = rng.random(table.shape[:2]) < 0.9
    return table


@pytest.fixture
def rng():
    return np.random.default_rng(20261224)


@pytest.fixture
def random_config(tmp_path, rng):
    """make(width, height, **header fields) -> path of a random-table config."""
    count = [0]

    def make(width=32, height=16, **fields):
        count[0] += 1
        return str(write_config(tmp_path / f"random{count[0]}.cfg", header_for(width, height, **fields),
                                random_table(rng, width, height)))
    return make


def shift_pairs(width, height):
    """Point pairs of a rig whose side cameras look half a frame to each
    side of the centre camera, one row off vertically; the pairs lie where
    the views overlap, so that the blend zones fall inside the centre frame."""
    shift = width // 2
    rows = (height // 5, 4 * height // 5)
    left = [((x + shift, y + 1), (x, y)) for x in (3 * width // 20, 3 * width // 10) for y in rows]
    right = [((x, y), (x - shift, y - 1)) for x in (width - 3 * width // 10, width - 3 * width // 20) for y in rows]
    return left, right


@pytest.fixture(scope="session")
def calibrated(tmp_path_factory):
    """make(width, height) -> path of a config file written by zelvo.calibrate."""
    made = {}

    def make(width=160, height=96):
        if (width, height) not in made:
            path = tmp_path_factory.mktemp("calibrated") / f"rig{width}x{height}.cfg"
            left, right = shift_pairs(width, height)
            zelvo.calibrate(left, right, width, height, str(path))
            made[(width, height)] = str(path)
        return made[(width, height)]
    return make


def random_planes(rng, width, height):
    """(Y, U, V) planes of a random W x H I420 frame."""
    return (rng.integers(0, 256, size=(height, width), dtype=np.uint8),
            rng.integers(0, 256, size=(height // 2, width // 2), dtype=np.uint8),
            rng.integers(0, 256, size=(height // 2, width // 2), dtype=np.uint8))


def packed_i420(planes):
    """One (H*3//2, W) array: Y, then U, then V, as OpenCV lays I420 out."""
    y, u, v = planes
    height, width = y.shape
    frame = np.zeros((height + height // 2, width), dtype=np.uint8)
    flat = frame.reshape(-1)
    flat[:y.size] = y.reshape(-1)
    flat[y.size:y.size + u.size] = u.reshape(-1)
    flat[y.size + u.size:y.size + 2 * u.size] = v.reshape(-1)
    return frame


def split_i420(frame, width, height):
    """(Y, U, V) of a packed (h*3//2, w) array, the inverse of packed_i420."""
    flat = np.ascontiguousarray(frame).reshape(-1)
    cw, ch = width // 2, height // 2
    y = flat[:width * height].reshape(height, width)
    u = flat[width * height:width * height + cw * ch].reshape(ch, cw)
    v = flat[width * height + cw * ch:width * height + 2 * cw * ch].reshape(ch, cw)
    return y, u, v


class CombineParam(ctypes.Structure):
    _fields_ = ([("map", ctypes.c_void_p)] + [(name, ctypes.c_uint16) for name in HEADER_FIELDS]
                + [("output", ctypes.POINTER(ctypes.c_uint8)), ("showMode", ctypes.c_uint8)])


class Reference:
    """The C library called directly: load, set the mode, Zelvo_GetCombineImage
    on packed planes, read the record's output buffer."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.Zelvo_InitCombineParam.argtypes = [ctypes.POINTER(CombineParam), ctypes.c_char_p]
        self.lib.Zelvo_SetShowMode.argtypes = [ctypes.c_uint8, ctypes.POINTER(CombineParam),
                                               ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(ctypes.c_uint16)]
        self.lib.Zelvo_ReleaseRC.argtypes = [ctypes.POINTER(CombineParam)]
        self.lib.Zelvo_SetBackground.argtypes = [ctypes.POINTER(CombineParam)] + [ctypes.c_uint8] * 3
        self.lib.Zelvo_GetCombineImage.argtypes = [ctypes.c_void_p] * 9 + [ctypes.c_uint16, ctypes.c_uint16,
                                                                           ctypes.POINTER(CombineParam)]
        for name in ("Zelvo_InitCombineParam", "Zelvo_SetShowMode", "Zelvo_ReleaseRC", "Zelvo_GetCombineImage",
                     "Zelvo_SetBackground"):
            getattr(self.lib, name).restype = ctypes.c_uint8

    def compose(self, config, mode, frames, background=None):
        """(Y, U, V) of the panorama for three (Y, U, V) camera frames, with
        the uncovered pixels' (y, u, v) when `background` is given."""
        param = CombineParam()
        assert self.lib.Zelvo_InitCombineParam(ctypes.byref(param), os.fsencode(config)) == 0
        try:
            w, h = ctypes.c_uint16(), ctypes.c_uint16()
            assert self.lib.Zelvo_SetShowMode({"full": 0, "cropped": 1}[mode], ctypes.byref(param),
                                              ctypes.byref(w), ctypes.byref(h)) == 0
            w, h = w.value, h.value
            if background is not None:
                assert self.lib.Zelvo_SetBackground(ctypes.byref(param), *background) == 0
            planes = [np.ascontiguousarray(p) for frame in frames for p in frame]
            camera_h, camera_w = frames[0][0].shape
            code = self.lib.Zelvo_GetCombineImage(*[p.ctypes.data for p in planes], camera_w, camera_h,
                                                  ctypes.byref(param))
            assert code == 0
            size = 3 * w * h // 2
            buffer = np.ctypeslib.as_array(param.output, shape=(size,)).copy()
        finally:
            self.lib.Zelvo_ReleaseRC(ctypes.byref(param))
        # The record's buffer: luma, U at w*h, V at w*h*5/4.
        cw, ch = w // 2, h // 2
        y = buffer[:w * h].reshape(h, w)
        u = buffer[w * h:w * h + cw * ch].reshape(ch, cw)
        v = buffer[w * h + w * h // 4:w * h + w * h // 4 + cw * ch].reshape(ch, cw)
        return y, u, v


@pytest.fixture(scope="session")
def reference():
    return Reference(os.environ["ZELVO_LIBRARY"])


def library_result_texts():
    """The words for each result code, 0 to 9, from the library's
    Zelvo_ResultText called directly."""
    lib = ctypes.CDLL(os.environ["ZELVO_LIBRARY"])
    lib.Zelvo_ResultText.restype = ctypes.c_char_p
    lib.Zelvo_ResultText.argtypes = [ctypes.c_int]
    return {code: lib.Zelvo_ResultText(code).decode() for code in range(10)}
