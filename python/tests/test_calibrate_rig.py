"""zelvo.calibrate_rig: a wide rig from one frame per camera through the
tool's fit. Frames are pinhole views of a textured cylinder around the rig,
rendered here in NumPy with known rotations."""

import math

import numpy as np
import pytest

import zelvo

WIDTH, HEIGHT = 320, 240
FOCAL = (WIDTH / 2) / math.tan(math.radians(30))   # 60 degrees across


def _texture(seed, shape=(400, 2400)):
    # Blobs at a few scales: random noise smoothed in the frequency domain.
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(shape)
    fy = np.fft.fftfreq(shape[0])[:, None]
    fx = np.fft.fftfreq(shape[1])[None, :]
    smooth = np.real(np.fft.ifft2(np.fft.fft2(noise) * (np.exp(-(fx ** 2 + fy ** 2) * 3000) + 0.3 * np.exp(-(fx ** 2 + fy ** 2) * 150))))
    smooth = (smooth - smooth.min()) / (smooth.max() - smooth.min())
    return (smooth * 255).astype(np.float64)


def _render(texture, yaw_degrees):
    """The grey view of a camera turned yaw degrees right, its lens an ideal pinhole."""
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    x = (xs - (WIDTH - 1) / 2) / FOCAL
    y = (ys - (HEIGHT - 1) / 2) / FOCAL
    yaw = math.radians(yaw_degrees)
    # Camera ray (x, y, 1) in rig coordinates: turned about the vertical axis.
    dx = math.cos(yaw) * x + math.sin(yaw)
    dz = -math.sin(yaw) * x + math.cos(yaw)
    lon = np.arctan2(dx, dz)
    h = y / np.hypot(dx, dz)
    th, tw = texture.shape
    u = (lon / (2 * math.pi) + 0.5) * tw
    v = np.clip((h + 1) / 2 * th, 0, th - 2)
    u0 = np.floor(u).astype(int) % tw
    v0 = np.floor(v).astype(int)
    fu, fv = u - np.floor(u), v - v0
    u1 = (u0 + 1) % tw
    t = texture
    value = ((1 - fv) * ((1 - fu) * t[v0, u0] + fu * t[v0, u1]) + fv * ((1 - fu) * t[v0 + 1, u0] + fu * t[v0 + 1, u1]))
    return np.clip(np.rint(value), 0, 255).astype(np.uint8)


LENS = {"width": WIDTH, "height": HEIGHT, "lens": "pinhole", "fx": FOCAL, "fy": FOCAL,
        "cx": (WIDTH - 1) / 2, "cy": (HEIGHT - 1) / 2, "distortion": [0, 0, 0, 0, 0]}


def _yaw(camera):
    r = camera["rotation"]
    return math.degrees(math.atan2(r[6], r[8]))


@pytest.mark.parametrize("lenses", [LENS, None], ids=["lens-file", "fitted-lens"])
def test_three_cameras_give_their_rotations_and_figures(lenses):
    texture = _texture(5)
    yaws = [-35, 0, 35]
    frames = [_render(texture, yaw) for yaw in yaws]
    result = zelvo.calibrate_rig(frames, lenses=lenses, projection="cylindrical")
    model = result["model"]
    assert model["projection"] == "cylindrical"
    assert [c["width"] for c in model["cameras"]] == [WIDTH] * 3
    for camera, yaw in zip(model["cameras"], yaws):
        assert abs(_yaw(camera) - yaw) < 0.1
    assert [p["cameras"] for p in result["pairs"]] == [(0, 1), (1, 2)]
    for pair in result["pairs"]:
        assert pair["kept"] >= 20 and pair["rms"] <= 1.0 and pair["leave_one_out"] <= 1.0
    assert result["problems"] == []
    if lenses is None:
        assert abs(result["focal"] - FOCAL) < 0.01 * FOCAL
    # The model's centre camera sets the scale: one radian is its focal length.
    assert model["scale"] == pytest.approx(model["cameras"][1]["fx"])


def test_frames_given_by_their_files(tmp_path):
    # A still's path, and a clip (lossless FFV1 in Matroska) whose first
    # frame is the camera's, give the model of the arrays.
    cv2 = pytest.importorskip("cv2")
    texture = _texture(5)
    frames = [_render(texture, yaw) for yaw in (-35, 0, 35)]
    still = tmp_path / "camera0.png"
    cv2.imwrite(str(still), frames[0])
    clip = tmp_path / "camera1.mkv"
    writer = cv2.VideoWriter(str(clip), cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"FFV1"), 10, (WIDTH, HEIGHT))
    if not writer.isOpened():
        pytest.skip("FFmpeg writes no FFV1 here")
    for frame in (frames[1], frames[2]):
        writer.write(cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR))
    writer.release()
    expected = zelvo.calibrate_rig(frames, lenses=LENS)
    assert zelvo.calibrate_rig([still, str(clip), frames[2]], lenses=LENS) == expected
    with pytest.raises(ValueError, match="missing.mkv"):
        zelvo.calibrate_rig([still, tmp_path / "missing.mkv"], lenses=LENS)


def test_frames_that_share_nothing_are_refused():
    frames = [_render(_texture(seed), 0) for seed in (1, 2)]
    with pytest.raises(ValueError, match="overlap"):
        zelvo.calibrate_rig(frames, lenses=LENS)


def test_bad_arguments_are_refused():
    frames = [_render(_texture(5), yaw) for yaw in (-35, 0)]
    with pytest.raises(ValueError, match="projection"):
        zelvo.calibrate_rig(frames, projection="conical")
    with pytest.raises(ValueError, match="lenses"):
        zelvo.calibrate_rig(frames, lenses=[LENS])
    with pytest.raises(ValueError, match="frames"):
        zelvo.calibrate_rig(frames[:1])
