"""rig.enhance and rig.measure_exposure() against the C library called
directly: off (the default, and again after being on) gives the exact
bytes; on gives the bytes and the corrections of Zelvo_SetEnhancedMode,
Zelvo_MeasureExposure and Zelvo_GetCombineImage for the same frames, for
every frame layout and band count; the time settings are the library's and
give the tool's bytes for the same stream; bad arguments raise."""

import ctypes
import os
import pathlib
import subprocess
import threading

import numpy as np
import pytest

import zelvo
from conftest import CombineParam, packed_i420, split_i420

ENHANCE_ALL = 7


class ZelvoImage(ctypes.Structure):
    _fields_ = [("format", ctypes.c_uint32), ("planes", ctypes.c_void_p * 3), ("strides", ctypes.c_int32 * 3)]


class Settings(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("timeConstantUs", ctypes.c_uint32), ("intervalUs", ctypes.c_uint32)]


class Side(ctypes.Structure):
    _fields_ = [("gain", ctypes.c_float), ("offsetU", ctypes.c_float), ("offsetV", ctypes.c_float),
                ("samples", ctypes.c_uint32)]


class Corrections(ctypes.Structure):
    _fields_ = [("left", Side), ("right", Side), ("flags", ctypes.c_uint32), ("measurements", ctypes.c_uint32)]


class EnhancedReference:
    """One record of the C library in the enhanced mode, driven through ctypes."""

    def __init__(self, config, time_constant_us=0, interval_us=0):
        self.lib = lib = ctypes.CDLL(os.environ["ZELVO_LIBRARY"])
        for name in ("Zelvo_InitCombineParam", "Zelvo_SetShowMode", "Zelvo_SetEnhancedMode", "Zelvo_MeasureExposure",
                     "Zelvo_GetCorrections", "Zelvo_GetCombineImage", "Zelvo_ReleaseRC"):
            getattr(lib, name).restype = ctypes.c_uint8
        lib.Zelvo_GetCombineImage.argtypes = [ctypes.c_void_p] * 9 + [ctypes.c_uint16, ctypes.c_uint16,
                                                                      ctypes.POINTER(CombineParam)]
        lib.Zelvo_MeasureExposure.argtypes = [ctypes.POINTER(ZelvoImage)] * 3 + [
            ctypes.c_uint16, ctypes.c_uint16, ctypes.POINTER(CombineParam)]
        self.param = CombineParam()
        assert lib.Zelvo_InitCombineParam(ctypes.byref(self.param), os.fsencode(config)) == 0
        w, h = ctypes.c_uint16(), ctypes.c_uint16()
        assert lib.Zelvo_SetShowMode(0, ctypes.byref(self.param), ctypes.byref(w), ctypes.byref(h)) == 0
        self.size = (w.value, h.value)
        settings = Settings(ENHANCE_ALL, time_constant_us, interval_us)
        assert lib.Zelvo_SetEnhancedMode(ctypes.byref(self.param), ctypes.byref(settings)) == 0

    def close(self):
        self.lib.Zelvo_ReleaseRC(ctypes.byref(self.param))

    def measure(self, frames):
        planes = [[np.ascontiguousarray(p) for p in frame] for frame in frames]
        height, width = planes[0][0].shape
        images = [ZelvoImage(0, (ctypes.c_void_p * 3)(*[p.ctypes.data for p in f]),
                             (ctypes.c_int32 * 3)(width, width // 2, width // 2)) for f in planes]
        assert self.lib.Zelvo_MeasureExposure(*[ctypes.byref(i) for i in images], width, height,
                                              ctypes.byref(self.param)) == 0

    def corrections(self):
        c = Corrections()
        assert self.lib.Zelvo_GetCorrections(ctypes.byref(self.param), ctypes.byref(c)) == 0
        side = lambda s: {"gain": s.gain, "offsetU": s.offsetU, "offsetV": s.offsetV, "samples": s.samples}
        return {"left": side(c.left), "right": side(c.right), "measurements": c.measurements}

    def compose(self, frames):
        planes = [np.ascontiguousarray(p) for frame in frames for p in frame]
        height, width = frames[0][0].shape
        assert self.lib.Zelvo_GetCombineImage(*[p.ctypes.data for p in planes], width, height,
                                              ctypes.byref(self.param)) == 0
        w, h = self.size
        buffer = np.ctypeslib.as_array(self.param.output, shape=(w * h * 3 // 2,)).copy()
        return buffer.reshape(h * 3 // 2, w)

    def holds(self, rig, frame_sets):
        """Measures and composes each frame set on the rig and here: the
        panoramas and then the corrections must be the same."""
        for frames in frame_sets:
            rig.measure_exposure(*frames)
            self.measure(frames)
            np.testing.assert_array_equal(rig.compose(*frames), self.compose(frames))
        assert rig.corrections == self.corrections()


def rig_frames(rng, width, height, left_exposure=1.25, right_offset=12):
    """Three views of one smooth scene through the calibrated rig (the side
    cameras half a frame to each side and a row off), the left one
    brighter, the right one tinted: (Y, U, V) planes each."""
    shift = width // 2
    rows, cols = height + 2, 2 * width
    y, x = np.mgrid[0:rows, 0:cols]
    luma = 60 + 120 * (x / cols) + 30 * np.sin(x / 7.0) * np.cos(y / 5.0) + rng.normal(0, 2, size=(rows, cols))
    windows = {"left": (0, 0), "centre": (1, shift), "right": (2, 2 * shift)}
    frames = []
    for name, (row, column) in windows.items():
        view = luma[row:row + height, column:column + width]
        u = np.full((height // 2, width // 2), 120.0) + 10 * np.sin(np.arange(width // 2) / 9.0)
        v = np.full((height // 2, width // 2), 135.0)
        if name == "left":
            view = view * left_exposure
        if name == "right":
            u = u + right_offset
            v = v - right_offset
        frames.append(tuple(np.clip(np.rint(p), 0, 255).astype(np.uint8) for p in (view, u, v)))
    return frames


@pytest.fixture
def rig_and_frames(calibrated, rng):
    path = calibrated(160, 96)
    return path, [rig_frames(rng, 160, 96, left_exposure=1.1 + 0.05 * k) for k in range(4)]


def test_off_gives_the_exact_bytes(rig_and_frames, reference):
    path, frame_sets = rig_and_frames
    with zelvo.Rig(path) as rig:
        assert rig.enhance is False and rig.corrections is None
        exact = [split_i420(rig.compose(*[packed_i420(f) for f in frames]), *rig.size) for frames in frame_sets]
        for got, frames in zip(exact, frame_sets):
            for plane, expected in zip(got, reference.compose(path, "full", frames)):
                np.testing.assert_array_equal(plane, expected)
        # On, measured, off again: the exact bytes, the corrections kept.
        rig.enhance = True
        for frames in frame_sets:
            rig.measure_exposure(*[packed_i420(f) for f in frames])
        enhanced = rig.compose(*[packed_i420(f) for f in frame_sets[0]])
        rig.enhance = False
        assert rig.corrections["measurements"] == len(frame_sets)
        again = rig.compose(*[packed_i420(f) for f in frame_sets[0]])
        np.testing.assert_array_equal(again, packed_i420(exact[0]))
        assert not np.array_equal(enhanced, again)


@pytest.mark.parametrize("layout, threads", [("packed", 1), ("planes", 3), ("nv12", 2)])
def test_on_gives_the_library_bytes_and_corrections(rig_and_frames, layout, threads):
    path, frame_sets = rig_and_frames
    library = EnhancedReference(path)
    try:
        with zelvo.Rig(path) as rig:
            rig.enhance = True
            assert rig.enhance and "enhanced" in repr(rig)
            for frames in frame_sets:
                if layout == "packed":
                    given = [packed_i420(f) for f in frames]
                    kwargs = {}
                elif layout == "planes":
                    given = [tuple(p[::-1].copy()[::-1] for p in f) for f in frames]  # flipped views
                    kwargs = {}
                else:
                    given = [(f[0], np.stack([f[1], f[2]], axis=-1)) for f in frames]
                    kwargs = {"format": "nv12", "out_format": "i420"}
                rig.measure_exposure(*given, format=kwargs.get("format", "i420"))
                library.measure(frames)
                assert rig.corrections == library.corrections()
                got = rig.compose(*given, threads=threads, **kwargs)
                np.testing.assert_array_equal(got, library.compose(frames))
            # The brighter left camera is turned down, the tinted right one back.
            corrections = rig.corrections
            assert corrections["left"]["gain"] < 0.97 and corrections["left"]["samples"] > 0
            assert corrections["right"]["offsetU"] < -4 and corrections["right"]["offsetV"] > 4
    finally:
        library.close()


def test_measuring_while_other_threads_compose(rig_and_frames):
    # One thread measures while three compose: nothing fails, and the
    # corrections afterwards are those of the measurements alone, in order.
    path, frame_sets = rig_and_frames
    library = EnhancedReference(path)
    try:
        with zelvo.Rig(path) as rig:
            rig.enhance = True
            packed = [[packed_i420(f) for f in frames] for frames in frame_sets]
            errors = []

            def compose():
                try:
                    for k in range(40):
                        rig.compose(*packed[k % len(packed)], threads=1 + k % 2)
                except Exception as error:  # reported below
                    errors.append(error)

            def measure():
                try:
                    for k in range(40):
                        rig.measure_exposure(*packed[k % len(packed)])
                except Exception as error:
                    errors.append(error)

            threads = [threading.Thread(target=compose) for _ in range(3)] + [threading.Thread(target=measure)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert errors == []
            for k in range(40):
                library.measure(frame_sets[k % len(frame_sets)])
            assert rig.corrections == library.corrections()
            np.testing.assert_array_equal(rig.compose(*packed[0]), library.compose(frame_sets[0]))
    finally:
        library.close()


def test_bad_arguments_raise(rig_and_frames, random_config):
    path, frame_sets = rig_and_frames
    frames = [packed_i420(f) for f in frame_sets[0]]
    rig = zelvo.Rig(path)
    with pytest.raises(zelvo.ArgumentError, match="enhance = True"):
        rig.measure_exposure(*frames)  # no enhanced state yet
    rig.enhance = True
    cases = [
        (lambda: rig.measure_exposure(frames[0][:-2], frames[1], frames[2]), ValueError,
         r"left: expected shape \(144, 160\), given \(142, 160\)"),
        (lambda: rig.measure_exposure(frames[0], frames[1].astype(np.int16), frames[2]), TypeError,
         "centre: expected uint8 pixels, given int16"),
        (lambda: rig.measure_exposure(frames[0], frames[1], "right"), TypeError, "right: expected a numpy.ndarray"),
        (lambda: rig.measure_exposure(*frames, format="rgb"), ValueError, "format: expected"),
        (lambda: rig.measure_exposure(frames[0], frames[1], (frames[2],)), ValueError, "expected 3 planes"),
        (lambda: setattr(rig, "enhance", "yes"), TypeError, ""),
    ]
    for call, exception, words in cases:
        with pytest.raises(exception, match=words):
            call()
    assert rig.corrections["measurements"] == 0  # nothing measured by the refused calls
    rig.close()
    for call in (lambda: rig.measure_exposure(*frames), lambda: setattr(rig, "enhance", True),
                 lambda: rig.corrections):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert rig.enhance is False
    # A rig whose blend zones leave the centre frame has no enhanced mode.
    with zelvo.Rig(random_config(32, 16, leftBlendStart=20)) as odd:
        with pytest.raises(zelvo.ArgumentError, match="enhance"):
            odd.enhance = True
        assert odd.enhance is False and odd.corrections is None


# (Rig arguments, the library's time constant and interval in microseconds)
TIMES = [
    ({}, 250000, 33333),
    ({"frame_interval": 0.1}, 250000, 100000),
    ({"time_constant": 2, "frame_interval": 1001 / 30000}, 2000000, 33367),
    ({"time_constant": 0.05, "frame_interval": 0.04}, 50000, 40000),
]


@pytest.mark.parametrize("kwargs, time_constant_us, interval_us", TIMES)
def test_time_settings_are_the_librarys(calibrated, rng, kwargs, time_constant_us, interval_us):
    path = calibrated(160, 96)
    frame_sets = [rig_frames(rng, 160, 96, left_exposure=1.3 - 0.02 * k) for k in range(6)]
    library = EnhancedReference(path, time_constant_us, interval_us)
    try:
        with zelvo.Rig(path, **kwargs) as rig:
            assert rig.time_constant == time_constant_us / 1e6 and rig.frame_interval == interval_us / 1e6
            rig.enhance = True
            library.holds(rig, frame_sets)
    finally:
        library.close()


def test_time_settings_change_on_the_way(rig_and_frames):
    # Set while enhanced: the next measurement smooths with them, the
    # corrections so far kept.
    path, frame_sets = rig_and_frames
    library = EnhancedReference(path, 250000, 33333)
    try:
        with zelvo.Rig(path) as rig:
            rig.enhance = True
            for k, frames in enumerate(frame_sets):
                if k == 2:
                    rig.time_constant, rig.frame_interval = 1.5, 0.2
                    assert library.lib.Zelvo_SetEnhancedMode(ctypes.byref(library.param), ctypes.byref(
                        Settings(ENHANCE_ALL, 1500000, 200000))) == 0
                rig.measure_exposure(*frames)
                library.measure(frames)
                assert rig.corrections == library.corrections()
            assert rig.time_constant == 1.5 and rig.frame_interval == 0.2
    finally:
        library.close()


@pytest.mark.parametrize("kwargs, words", [
    ({"time_constant": 0}, "time_constant: expected 0.001 to 60.0 seconds, given 0.0"),
    ({"time_constant": 61}, "time_constant: expected 0.001 to 60.0 seconds, given 61.0"),
    ({"time_constant": float("nan")}, "time_constant: expected"),
    ({"frame_interval": 0}, "frame_interval: expected 1e-06 to 60.0 seconds, given 0.0"),
    ({"frame_interval": -0.1}, "frame_interval: expected"),
])
def test_time_settings_out_of_range(calibrated, kwargs, words):
    path = calibrated(160, 96)
    with pytest.raises(ValueError, match=words):
        zelvo.Rig(path, **kwargs)
    with zelvo.Rig(path) as rig:
        name, value = next(iter(kwargs.items()))
        with pytest.raises(ValueError, match=words):
            setattr(rig, name, value)
        assert (rig.time_constant, rig.frame_interval) == (0.25, 33333 / 1e6)


def write_y4m(path, frames, rate):
    """A Y4M stream of packed I420 frames at `rate` ("10:1")."""
    height, width = frames[0].shape[0] * 2 // 3, frames[0].shape[1]
    with open(path, "wb") as file:
        file.write(f"YUV4MPEG2 W{width} H{height} F{rate} Ip A1:1 C420jpeg\n".encode())
        for frame in frames:
            file.write(b"FRAME\n" + frame.tobytes())


def read_y4m(path, width, height):
    data = pathlib.Path(path).read_bytes()
    header, rest = data.split(b"\n", 1)
    size = width * height * 3 // 2
    frames = []
    while rest:
        assert rest.startswith(b"FRAME\n")
        frames.append(np.frombuffer(rest[6:6 + size], np.uint8).reshape(height * 3 // 2, width))
        rest = rest[6 + size:]
    return header.decode(), frames


@pytest.mark.skipif(not os.environ.get("ZELVO_TOOL"), reason="the tool is not built")
@pytest.mark.parametrize("options, kwargs", [([], {}), (["--time-constant", "0.6"], {"time_constant": 0.6})])
def test_the_tools_bytes_for_a_10_fps_stream(tmp_path, calibrated, rng, options, kwargs):
    # `zelvo stitch --enhance` smooths at the stream's frame interval; a rig
    # given that interval (and the same time constant) composes the same
    # frames, and one left at 30 frames a second does not.
    path = calibrated(160, 96)
    count = 12
    frame_sets = [rig_frames(rng, 160, 96, left_exposure=1.35 - 0.03 * k, right_offset=12 - k) for k in range(count)]
    streams = [tmp_path / f"{name}.y4m" for name in ("left", "centre", "right")]
    for camera, stream in enumerate(streams):
        write_y4m(stream, [packed_i420(frames[camera]) for frames in frame_sets], "10:1")
    output = tmp_path / "panorama.y4m"
    subprocess.run([os.environ["ZELVO_TOOL"], "stitch", path, *map(str, streams), "-o", str(output), "--enhance",
                    "-q", *options], check=True)
    with zelvo.Rig(path) as rig:
        header, tool_frames = read_y4m(output, *rig.size)
    assert " F10:1" in header and len(tool_frames) == count

    def composed(**settings):
        with zelvo.Rig(path, **settings) as rig:
            rig.enhance = True
            frames = []
            for cameras in frame_sets:
                packed = [packed_i420(f) for f in cameras]
                rig.measure_exposure(*packed)
                frames.append(rig.compose(*packed))
            return frames

    for k, (got, expected) in enumerate(zip(composed(frame_interval=0.1, **kwargs), tool_frames)):
        np.testing.assert_array_equal(got, expected, err_msg=f"frame {k}")
    # The first measurement is taken as it is; after it the interval counts.
    at_30 = composed(**kwargs)
    assert np.array_equal(at_30[0], tool_frames[0])
    assert all(not np.array_equal(a, b) for a, b in zip(at_30[1:], tool_frames[1:]))


def test_background_in_the_enhanced_mode(random_config, rng):
    # A random table leaves side pixels uncovered, inside the centre frame
    # (filled from it) and outside (the background).
    path = random_config(32, 16)
    frame_sets = [rig_frames(rng, 32, 16) for _ in range(2)]
    library = EnhancedReference(path)
    try:
        assert library.lib.Zelvo_SetBackground(ctypes.byref(library.param), 16, 128, 128) == 0
        with zelvo.Rig(path, background="black") as rig:
            rig.enhance = True
            for frames in frame_sets:
                rig.measure_exposure(*frames)
                library.measure(frames)
                np.testing.assert_array_equal(rig.compose(*frames, threads=2), library.compose(frames))
    finally:
        library.close()
