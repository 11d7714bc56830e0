"""rig.compose() against the C library called directly: every input layout
(packed, strided and flipped planes, NV12) and every band count gives the
bytes of Zelvo_GetCombineImage on packed planes; views are read and written
in place, never copied."""

import tracemalloc

import numpy as np
import pytest

import zelvo
from conftest import packed_i420, random_planes, split_i420


def nv12(planes):
    y, u, v = planes
    return y, np.stack([u, v], axis=-1).reshape(u.shape[0], 2 * u.shape[1])


def packed_nv12(planes, pad=0, rng=None):
    """(H*3//2, W) NV12 in a view of an array `pad` bytes wider per row."""
    y, uv = nv12(planes)
    height, width = y.shape
    base = np.full((height + height // 2, width + pad), 77, dtype=np.uint8)
    view = base[:, pad // 2:pad // 2 + width]
    view[:height] = y
    view[height:] = uv
    return view


def strided(plane, rng, pad=5, offset=3):
    """The plane as a view into a larger random array (rows `pad` bytes apart
    more than its width, starting `offset` columns in)."""
    rows, cols = plane.shape
    big = rng.integers(0, 256, size=(rows + 2, cols + pad + offset), dtype=np.uint8)
    view = big[1:1 + rows, offset:offset + cols]
    view[...] = plane
    return view


def flipped(plane):
    """A view with a negative row stride whose rows read as `plane`."""
    return np.ascontiguousarray(plane[::-1])[::-1]


@pytest.fixture(params=["random-32x16", "random-48x24-odd-crop", "calibrated-160x96"])
def config(request, random_config, calibrated):
    if request.param == "random-32x16":
        return random_config(32, 16)
    if request.param == "random-48x24-odd-crop":
        # A rectangle a crop update may store: odd columns and rows.
        return random_config(48, 24, cropStartX=9, cropEndX=131, cropStartY=3, cropEndY=20)
    return calibrated(160, 96)


@pytest.fixture(params=["full", "cropped"])
def mode(request):
    return request.param


def camera_frames(rng, rig):
    width, height = rig.camera_size
    return [random_planes(rng, width, height) for _ in range(3)]


def assert_planes_equal(got, expected):
    for name, g, e in zip("YUV", got, expected):
        assert g.shape == e.shape, name
        np.testing.assert_array_equal(g, e, err_msg=f"plane {name}")


def test_packed_frames_match_the_library(config, mode, rng, reference):
    with zelvo.Rig(config, show_mode=mode) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        out = rig.compose(*(packed_i420(f) for f in frames))
        assert out.shape == (h * 3 // 2, w) and out.dtype == np.uint8
        assert_planes_equal(split_i420(out, w, h), reference.compose(config, mode, frames))


def test_strided_and_flipped_planes_match_the_library(config, mode, rng, reference):
    with zelvo.Rig(config, show_mode=mode) as rig:
        frames = camera_frames(rng, rig)
        views = [tuple(strided(p, rng) for p in frames[0]),
                 tuple(flipped(p) for p in frames[1]),
                 (strided(frames[2][0], rng, pad=64), flipped(frames[2][1]), frames[2][2])]
        assert not views[0][0].flags.c_contiguous and views[1][0].strides[0] < 0
        expected = reference.compose(config, mode, frames)
        w, h = rig.size
        # Output planes may be strided too; the bytes past each row stay.
        out_base = [np.full((rows + 1, cols + 7), 0xA5, dtype=np.uint8)
                    for rows, cols in ((h, w), (h // 2, w // 2), (h // 2, w // 2))]
        out = tuple(b[:-1, 3:3 + cols] for b, (cols) in zip(out_base, (w, w // 2, w // 2)))
        assert rig.compose(*views, out=out) is out
        assert_planes_equal(out, expected)
        for b, cols in zip(out_base, (w, w // 2, w // 2)):
            assert (b[:, :3] == 0xA5).all() and (b[:, 3 + cols:] == 0xA5).all() and (b[-1] == 0xA5).all()


def test_nv12_matches_the_library(config, mode, rng, reference):
    with zelvo.Rig(config, show_mode=mode) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        y, u, v = reference.compose(config, mode, frames)
        expected_uv = nv12((y, u, v))[1]
        inputs = [packed_nv12(frames[0], pad=10), nv12(frames[1]),
                  (frames[2][0], np.stack([frames[2][1], frames[2][2]], axis=-1))]
        out = rig.compose(*inputs, format="nv12")
        assert out.shape == (h * 3 // 2, w)
        np.testing.assert_array_equal(out[:h], y)
        np.testing.assert_array_equal(out[h:h + h // 2, :expected_uv.shape[1]], expected_uv)
        # NV12 in, I420 out, and the other way round.
        assert_planes_equal(split_i420(rig.compose(*inputs, format="nv12", out_format="i420"), w, h), (y, u, v))
        out = rig.compose(*(packed_i420(f) for f in frames), out_format="nv12")
        np.testing.assert_array_equal(out[:h], y)
        np.testing.assert_array_equal(out[h:h + h // 2, :expected_uv.shape[1]], expected_uv)


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 8, 200])
def test_bands_match_the_library(config, mode, threads, rng, reference):
    with zelvo.Rig(config, show_mode=mode) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        out = rig.compose(*(packed_i420(f) for f in frames), threads=threads)
        assert_planes_equal(split_i420(out, w, h), reference.compose(config, mode, frames))


def test_out_is_filled_in_place(random_config, rng, reference):
    config = random_config(32, 16)
    with zelvo.Rig(config) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        out = np.zeros((h * 3 // 2, w), dtype=np.uint8)
        assert rig.compose(*(packed_i420(f) for f in frames), out=out) is out
        assert_planes_equal(split_i420(out, w, h), reference.compose(config, "full", frames))


def test_views_are_read_and_written_where_they_are(calibrated, rng):
    # NumPy reports its array memory to tracemalloc: a copy of any camera
    # frame or of the output would show as a peak of at least one plane.
    with zelvo.Rig(calibrated(640, 360)) as rig:
        width, height = rig.camera_size
        frames = [tuple(strided(p, rng, pad=32) for p in random_planes(rng, width, height)) for _ in range(3)]
        frames[1] = tuple(p[::-1] for p in frames[1])
        w, h = rig.size
        out = (np.empty((h, w + 16), np.uint8)[:, 8:8 + w], np.empty((h // 2, w // 2), np.uint8)[::-1],
               np.empty((h // 2, w // 2), np.uint8))
        rig.compose(*frames, out=out, threads=2)
        tracemalloc.start()
        try:
            before, _ = tracemalloc.get_traced_memory()
            for threads in (1, 3):
                rig.compose(*frames, out=out, threads=threads)
                rig.compose(*frames, out=out, format="i420")
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak - before < (width // 2) * (height // 2) // 4, f"{peak - before} bytes allocated"


def test_switching_mode_changes_the_output(random_config, rng, reference):
    config = random_config(32, 16)
    with zelvo.Rig(config) as rig:
        frames = camera_frames(rng, rig)
        packed = [packed_i420(f) for f in frames]
        for mode in ("cropped", "full", "cropped"):
            rig.show_mode = mode
            w, h = rig.size
            assert_planes_equal(split_i420(rig.compose(*packed), w, h), reference.compose(config, mode, frames))


def read_only(array):
    array.flags.writeable = False
    return array


# Wrong arguments: (name, make the arguments from good packed frames and the
# rig's output size, exception, words the message must hold).
W, H = 32, 16
SHAPE = (H * 3 // 2, W)
BAD_ARGUMENTS = [
    ("float frame", lambda f, o: ((f[0].astype(np.float32), f[1], f[2]), {}), TypeError, ["left", "uint8", "float32"]),
    ("list frame", lambda f, o: ((f[0].tolist(), f[1], f[2]), {}), ValueError, ["left", "3 planes", "given 24"]),
    ("not an array", lambda f, o: ((f[0], "frame", f[2]), {}), TypeError, ["centre", "ndarray", "str"]),
    ("too narrow", lambda f, o: ((f[0], f[1], f[2][:, :-2]), {}), ValueError, ["right", "(24, 32)", "(24, 30)"]),
    ("too short", lambda f, o: ((f[0][:-1], f[1], f[2]), {}), ValueError, ["left", "(24, 32)", "(23, 32)"]),
    ("three dimensions", lambda f, o: ((f[0][None], f[1], f[2]), {}), ValueError, ["(24, 32)", "(1, 24, 32)"]),
    ("padded I420", lambda f, o: ((np.pad(f[0], ((0, 0), (0, 4)))[:, :W], f[1], f[2]), {}), ValueError,
     ["left", "exactly 32 bytes", "row stride 36", "(Y, U, V)"]),
    ("column stride", lambda f, o: ((np.repeat(f[0], 2, axis=1)[:, ::2], f[1], f[2]), {}), ValueError,
     ["left", "column stride 1", "(64, 2)"]),
    ("two planes for I420", lambda f, o: (((f[0][:H], f[0][H:]), f[1], f[2]), {}), ValueError,
     ["left", "3 planes", "given 2"]),
    ("small U plane", lambda f, o: (((f[0][:H], f[0][H:H + 7, :16], f[0][H:H + 8, :16]), f[1], f[2]), {}),
     ValueError, ["left[1] (U)", "(8, 16)", "(7, 16)"]),
    ("NV12 UV pairs", lambda f, o: ((f[0], f[1], (f[2][:H], np.zeros((8, 16, 3), np.uint8))), {"format": "nv12"}),
     ValueError, ["right[1] (UV)", "(8, 32) or (8, 16, 2)", "(8, 16, 3)"]),
    ("out of the wrong size", lambda f, o: (f, {"out": np.zeros((o[0], o[1] + 1), np.uint8)}), ValueError,
     ["out", "expected shape", "given"]),
    ("read-only out", lambda f, o: (f, {"out": read_only(np.zeros(o, np.uint8))}), ValueError, ["out", "read-only"]),
    ("int16 out", lambda f, o: (f, {"out": np.zeros(o, np.int16)}), TypeError, ["out", "uint8", "int16"]),
    ("format", lambda f, o: (f, {"format": "yuy2"}), ValueError, ["format", "i420", "yuy2"]),
    ("out_format", lambda f, o: (f, {"out_format": "rgb"}), ValueError, ["out_format", "rgb"]),
    ("threads", lambda f, o: (f, {"threads": 0}), ValueError, ["threads", "given 0"]),
]


@pytest.mark.parametrize("make, exception, words", [case[1:] for case in BAD_ARGUMENTS],
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_wrong_arguments_say_what_was_expected(random_config, rng, make, exception, words):
    with zelvo.Rig(random_config(W, H)) as rig:
        frames = [packed_i420(f) for f in camera_frames(rng, rig)]
        w, h = rig.size
        args, kwargs = make(frames, (h * 3 // 2, w))
        with pytest.raises(exception) as raised:
            rig.compose(*args, **kwargs)
        for word in words:
            assert word in str(raised.value)


def test_output_shape_in_messages(random_config, rng):
    with zelvo.Rig(random_config(W, H)) as rig:
        frames = [packed_i420(f) for f in camera_frames(rng, rig)]
        w, h = rig.size
        with pytest.raises(ValueError) as raised:
            rig.compose(*frames, out=np.zeros((h * 3 // 2, w + 1), np.uint8))
        assert f"expected shape ({h * 3 // 2}, {w})" in str(raised.value)
        assert f"given ({h * 3 // 2}, {w + 1})" in str(raised.value)


# An output sharing memory with a camera frame: (name, make (frames, out)
# from the (Y, U, V) camera planes, some put in `big`, and the output size;
# the words of the refusal, or None when the views share no byte and the
# call composes).
OVERLAPS = [
    ("out is left's Y", lambda big, f, w, h: (
        [(big[0:H, 0:W], f[0][1], f[0][2]), f[1], f[2]],
        (big[0:h, 0:w], np.empty((h // 2, w // 2), np.uint8), np.empty((h // 2, w // 2), np.uint8))),
     "out overlaps left"),
    ("out's Y rows cross centre's Y", lambda big, f, w, h: (
        [f[0], (big[0:H, 0:W], f[1][1], f[1][2]), f[2]],
        (big[H - 1:H - 1 + h, 0:w], np.empty((h // 2, w // 2), np.uint8),
         np.empty((h // 2, w // 2), np.uint8))),
     "out overlaps centre"),
    ("flipped out's U on right's V", lambda big, f, w, h: (
        [f[0], f[1], (f[2][0], f[2][1], big[0:H // 2, 0:W // 2])],
        (np.empty((h, w), np.uint8), big[H // 2 - 1::-1, 0:w // 2], np.empty((h // 2, w // 2), np.uint8))),
     "out overlaps right"),
    ("packed NV12 out on left's UV", lambda big, f, w, h: (
        [(big[0:H, 0:W], big[H:H + H // 2, 0:W]), nv12(f[1]), nv12(f[2])],
        big[H // 2:H // 2 + h * 3 // 2, 0:w]),
     "out overlaps left"),
    ("out's U is its V", lambda big, f, w, h: (
        [f[0], f[1], f[2]], (np.empty((h, w), np.uint8),) + (np.empty((h // 2, w // 2), np.uint8),) * 2),
     "the planes of out overlap"),
    # Views of one buffer that share no byte compose as always.
    ("out beside left in the same rows", lambda big, f, w, h: (
        [(big[0:H, 0:W], f[0][1], f[0][2]), f[1], f[2]],
        (big[0:h, W:W + w], np.empty((h // 2, w // 2), np.uint8), np.empty((h // 2, w // 2), np.uint8))),
     None),
    ("out's rows between left's", lambda big, f, w, h: (
        [(big[0:2 * H:2, 0:W], f[0][1], f[0][2]), f[1], f[2]],
        (big[1:2 * h:2, 0:w], np.empty((h // 2, w // 2), np.uint8), np.empty((h // 2, w // 2), np.uint8))),
     None),
]


@pytest.mark.parametrize("make, words", [case[1:] for case in OVERLAPS], ids=[case[0] for case in OVERLAPS])
def test_out_sharing_memory_with_a_frame_is_refused(random_config, rng, reference, make, words):
    config = random_config(W, H)
    with zelvo.Rig(config) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        big = rng.integers(0, 256, size=(4 * h, 2 * w + 2 * W), dtype=np.uint8)
        given, out = make(big, frames, w, h)
        # What the frames hold before the call, as format="i420" planes.
        is_nv12 = len(given[0]) == 2
        for k, frame in enumerate(given):
            if is_nv12:
                uv = frame[1].reshape(H // 2, W // 2, 2)
                frames[k] = (frame[0].copy(), uv[..., 0].copy(), uv[..., 1].copy())
            else:
                frames[k] = tuple(p.copy() for p in frame)
        kwargs = {"format": "nv12"} if is_nv12 else {}
        if words is None:
            rig.compose(*given, out=out, **kwargs)
            assert_planes_equal(out, reference.compose(config, "full", frames))
            return
        before = big.copy()
        with pytest.raises(zelvo.ArgumentError, match=words):
            rig.compose(*given, out=out, **kwargs)
        np.testing.assert_array_equal(big, before)  # nothing written


# (background as given, the bytes the library is asked for)
BACKGROUNDS = [("exact", None), ("black", (16, 128, 128)), ((30, 90, 200), (30, 90, 200)), ([0, 128, 128], None)]


@pytest.mark.parametrize("background, yuv", BACKGROUNDS, ids=[str(b[0]) for b in BACKGROUNDS])
def test_background_is_the_librarys(random_config, mode, rng, reference, background, yuv):
    config = random_config(32, 16)
    frames = None
    with zelvo.Rig(config, show_mode=mode, background=background) as rig:
        frames = camera_frames(rng, rig)
        w, h = rig.size
        assert rig.background == (tuple(background) if isinstance(background, list) else background)
        for threads in (1, 3):
            out = rig.compose(*(packed_i420(f) for f in frames), threads=threads)
            assert_planes_equal(split_i420(out, w, h), reference.compose(config, mode, frames, yuv))
        # Set on the way, and back to the exact bytes.
        rig.background = "black"
        got = rig.compose(*(tuple(flipped(p) for p in f) for f in frames))
        assert_planes_equal(split_i420(got, w, h), reference.compose(config, mode, frames, (16, 128, 128)))
        rig.background = "exact"
        got = rig.compose(*(packed_i420(f) for f in frames), out_format="nv12")
        assert rig.background == "exact"
        np.testing.assert_array_equal(got[:h], reference.compose(config, mode, frames)[0])
    # A table with uncovered pixels, so that the choice shows.
    assert not np.array_equal(reference.compose(config, mode, frames)[0],
                              reference.compose(config, mode, frames, (16, 128, 128))[0])


def test_background_survives_a_reload(random_config, rng, reference):
    first, second = random_config(32, 16), random_config(32, 16)
    with zelvo.Rig(first, background=(40, 100, 150)) as rig:
        frames = camera_frames(rng, rig)
        rig.reload(second)
        assert rig.background == (40, 100, 150)
        assert_planes_equal(split_i420(rig.compose(*(packed_i420(f) for f in frames)), *rig.size),
                            reference.compose(second, "full", frames, (40, 100, 150)))


@pytest.mark.parametrize("value, exception", [("grey", ValueError), ((1, 2), ValueError), ((0, 0, 256), ValueError),
                                              ((0, -1, 0), ValueError), ((0, 1.5, 0), TypeError), (16, TypeError)])
def test_wrong_backgrounds(random_config, value, exception):
    config = random_config(32, 16)
    with pytest.raises(exception, match='background: expected "exact", "black" or a'):
        zelvo.Rig(config, background=value)
    with zelvo.Rig(config, background="black") as rig:
        with pytest.raises(exception, match="background: expected"):
            rig.background = value
        assert rig.background == "black"
