"""zelvo.batch on a local Dask cluster of three worker processes: a
manifest of three recordings (two camera sizes, H.264 with B-frames and
FFV1 inputs, one cropped, one enhanced), cut into chunks that do not fall
on key frames, gives the same files as stitching each recording in one
process, and the frames of those files are the rig's panoramas of the
cameras' frames in order; a worker killed part way through a chunk
changes nothing; a damaged recording is reported while the others
complete; nothing partial is left behind."""

import io
import json
import os
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

import zelvo
from conftest import shift_pairs

try:
    import av
    import distributed
    from zelvo import batch
    MISSING = None
except ImportError as error:
    MISSING = f"{error.name} is not installed (scripts/packages/batch.txt)"

pytestmark = [
    pytest.mark.skipif(os.environ.get("ZELVO_UNDER_ASAN") == "1",
                       reason="zelvo.batch drives Dask and FFmpeg, not the module's memory handling, which the other "
                              "tests check under the sanitizer; its worker processes would each carry the preloaded "
                              "runtime"),
    pytest.mark.skipif(MISSING is not None, reason=str(MISSING)),
]

CHUNK = 7  # frames; the H.264 cameras have a key frame every 8


def scene_frames(width, height, count, seed):
    """`count` frame sets of three views of a moving scene through a rig
    calibrated with shift_pairs, the left camera's exposure drifting, the
    right one tinted: packed I420 arrays."""
    rng = np.random.default_rng(seed)
    shift = width // 2
    rows, cols = height + 2, 2 * width + 16
    y, x = np.mgrid[0:rows, 0:cols]
    noise = rng.normal(0, 3, size=(count, rows, cols))
    sets = []
    for k in range(count):
        luma = 60 + 110 * (x / cols) + 35 * np.sin((x + 2 * k) / 6.0) * np.cos(y / 5.0) + noise[k]
        views = []
        for name, (row, column) in {"left": (0, 0), "centre": (1, shift), "right": (2, 2 * shift)}.items():
            view = luma[row:row + height, column + (k % 5):column + (k % 5) + width]
            u = np.full((height // 2, width // 2), 120.0) + 10 * np.sin((np.arange(width // 2) + k) / 9.0)
            v = np.full((height // 2, width // 2), 135.0)
            if name == "left":
                view = view * (1.1 + 0.15 * np.sin(k / 4.0))
            if name == "right":
                u, v = u + 10, v - 10
            planes = [np.clip(np.rint(p), 0, 255).astype(np.uint8) for p in (view, u, v)]
            views.append(np.concatenate([planes[0].reshape(-1), planes[1].reshape(-1), planes[2].reshape(-1)])
                         .reshape(height * 3 // 2, width))
        sets.append(views)
    return sets


def write_video(path, frames, codec, options=None):
    height, width = frames[0].shape[0] * 2 // 3, frames[0].shape[1]
    with av.open(str(path), "w") as container:
        stream = container.add_stream(codec, rate=25)
        stream.width, stream.height, stream.pix_fmt = width, height, "yuv420p"
        stream.codec_context.options = options or {}
        for index, frame in enumerate(frames):
            video = av.VideoFrame.from_ndarray(frame, format="yuv420p")
            video.pts = index
            for packet in stream.encode(video):
                container.mux(packet)
        for packet in stream.encode(None):
            container.mux(packet)


def decoded(path):
    """Every frame of a file, in order, as packed I420 arrays."""
    with av.open(str(path)) as container:
        return [frame.to_ndarray(format="yuv420p") for frame in container.decode(video=0)]


H264 = {"g": "8", "bf": "2", "preset": "ultrafast"}
# name: (camera size, frames, codec and options, container, manifest options)
RECORDINGS = {
    "wide": ((160, 96), 31, ("libx264", H264), "mp4", {}),
    "cropped": ((128, 64), 24, ("ffv1", {}), "mkv", {"mode": "cropped"}),
    "enhanced": ((160, 96), 29, ("libx264", H264), "mkv", {"enhanced": True, "warmup": 10}),
}


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """The recordings' camera files and rigs, a manifest writer, and the
    panoramas each recording must give (the camera files decoded in order
    and composed one frame set after the other)."""
    root = tmp_path_factory.mktemp("recordings")
    entries, expected = {}, {}
    for name, ((w, h), count, (codec, options), ext, extra) in RECORDINGS.items():
        config = root / f"{name}.cfg"
        zelvo.calibrate(*shift_pairs(w, h), w, h, str(config))
        sets = scene_frames(w, h, count, seed=len(name))
        cameras = []
        for i, role in enumerate(("left", "centre", "right")):
            path = root / f"{name}-{role}.{ext}"
            write_video(path, [s[i] for s in sets], codec, options)
            cameras.append(path.name)
        entries[name] = {"name": name, "config": config.name, "cameras": cameras, **extra}
        streams = [decoded(root / c) for c in cameras]
        assert all(len(s) == count for s in streams)
        with zelvo.Rig(str(config), show_mode=extra.get("mode", "full")) as rig:
            if extra.get("enhanced"):
                rig.enhance = True
            panoramas = []
            for frames in zip(*streams):
                if extra.get("enhanced"):
                    rig.measure_exposure(*frames)
                panoramas.append(rig.compose(*frames))
        expected[name] = panoramas

    def manifest(*recordings, file="manifest.json"):
        path = root / file
        path.write_text(json.dumps({"recordings": list(recordings)}))
        return str(path)

    return root, entries, expected, manifest


@pytest.fixture(scope="module")
def references(material, tmp_path_factory):
    """Each recording stitched in this process, without Dask."""
    root, entries, _, manifest = material
    outdir = tmp_path_factory.mktemp("one-process")
    files = {}
    for job in batch.load_manifest(manifest(*entries.values()), str(outdir)):
        batch.stitch_recording(job)
        files[job["name"]] = open(job["output"], "rb").read()
    assert sorted(os.listdir(outdir)) == sorted(f"{n}.mkv" for n in entries)
    return files


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=50)
    with cluster, distributed.Client(cluster) as client:
        yield client


def by_name(report):
    return {entry["name"]: entry for entry in report}


def test_cluster_gives_the_one_process_files(material, references, client, tmp_path):
    root, entries, expected, manifest = material
    jobs = batch.load_manifest(manifest(*entries.values()), str(tmp_path))
    view = io.StringIO()
    report = by_name(batch.run(jobs, client, chunk_frames=CHUNK, progress=batch.Progress(view, interval=0)))
    assert {n: e["status"] for n, e in report.items()} == {n: "done" for n in entries}, report
    assert sorted(os.listdir(tmp_path)) == sorted(f"{n}.mkv" for n in entries)  # no work left behind
    for name in entries:
        data = (tmp_path / f"{name}.mkv").read_bytes()
        assert data == references[name], name
        frames = decoded(tmp_path / f"{name}.mkv")
        assert len(frames) == len(expected[name])
        for index, (got, want) in enumerate(zip(frames, expected[name])):
            np.testing.assert_array_equal(got, want, err_msg=f"{name} frame {index}")
    total = sum(len(p) for p in expected.values())
    assert f"{total}/{total}" in view.getvalue()

    # A rerun leaves the finished files alone.
    stamps = {n: os.stat(tmp_path / f"{n}.mkv").st_mtime_ns for n in entries}
    again = by_name(batch.run(jobs, client, chunk_frames=CHUNK))
    assert {n: e["status"] for n, e in again.items()} == {n: "skipped" for n in entries}
    assert stamps == {n: os.stat(tmp_path / f"{n}.mkv").st_mtime_ns for n in entries}


def _kill_self_at(frame):
    """Run on one worker: that worker dies part way through its next chunk."""
    from zelvo import _batch

    def hook(name, index, seen=[0]):
        seen[0] += 1
        if seen[0] == frame:
            os.kill(os.getpid(), signal.SIGKILL)
    _batch._frame_hook = hook


def test_a_worker_killed_during_a_chunk_changes_nothing(material, references, client, tmp_path):
    root, entries, _, manifest = material
    # The enhanced recording without warm-up: every chunk but the first
    # starts unconfirmed and runs again from the first frame.
    recordings = [dict(entries[n], **({"warmup": 0} if n == "enhanced" else {})) for n in entries]
    jobs = batch.load_manifest(manifest(*recordings, file="nowarmup.json"), str(tmp_path))
    victim = sorted(client.scheduler_info()["workers"])[0]
    client.run(_kill_self_at, 3, workers=[victim])
    try:
        report = by_name(batch.run(jobs, client, chunk_frames=CHUNK))
        assert {n: e["status"] for n, e in report.items()} == {n: "done" for n in entries}, report
        assert victim not in client.scheduler_info()["workers"]  # it died, and the job went on
        assert report["enhanced"]["reruns"] == len(range(0, 29, CHUNK)) - 1
        for name in entries:
            assert (tmp_path / f"{name}.mkv").read_bytes() == references[name], name
        assert sorted(os.listdir(tmp_path)) == sorted(f"{n}.mkv" for n in entries)
    finally:
        client.wait_for_workers(3, timeout=60)


def _truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) * 2 // 3])


def _garbage(path):
    path.write_bytes(bytes(range(256)) * 64)


def test_damaged_recordings_are_reported_and_the_others_complete(material, references, client, tmp_path):
    root, entries, _, manifest = material
    damaged = root / "damaged"
    damaged.mkdir(exist_ok=True)
    # name: (what is done to the right camera's file, words the reason holds)
    cases = {"cut": (_truncate, "frame counts"), "garbage": (_garbage, "right"),
             "missing": (os.unlink, "right")}
    recordings = [entries["cropped"]]
    for name, (damage, _) in cases.items():
        cameras = []
        for camera in entries["cropped"]["cameras"]:
            copy = damaged / f"{name}-{camera}"
            copy.write_bytes((root / camera).read_bytes())
            cameras.append(f"damaged/{copy.name}")
        damage(root / cameras[2])
        recordings.append(dict(entries["cropped"], name=name, cameras=cameras))
    jobs = batch.load_manifest(manifest(*recordings, file="damaged.json"), str(tmp_path))
    report = by_name(batch.run(jobs, client, chunk_frames=CHUNK))
    assert report["cropped"]["status"] == "done"
    assert (tmp_path / "cropped.mkv").read_bytes() == references["cropped"]
    for name, (_, words) in cases.items():
        assert report[name]["status"] == "failed", report[name]
        reason = report[name]["reason"]
        assert words in reason and "\n" not in reason, reason
    assert os.listdir(tmp_path) == ["cropped.mkv"]


def _manifest_text(tmp_path, text):
    path = tmp_path / "m.json"
    path.write_text(text)
    return str(path)


BAD_MANIFESTS = [
    ("{", "not JSON"),
    ("[]", "expected an object"),
    ('{"recordings": []}', "non-empty list"),
    ('{"recordings": [{"cameras": ["a", "b", "c"]}]}', '"config" is missing'),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b"]}]}', "given 2 files"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "mode": "wide"}]}', "recordings[0].mode"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "codec": "nope"}]}', "no encoder"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "output": "../x.mkv"}]}', "output"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "output": "b"}]}', "extension"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "output": "b.mp4"}]}', "'ffv1' codec"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "output": "b.zzz"}]}', "no container"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"]}, '
     '{"config": "s.cfg", "cameras": ["d", "b", "e"]}]}', "also recordings[0]"),
    ('{"recordings": [{"config": "r.cfg", "cameras": ["a", "b", "c"], "colour": 1}]}', 'unknown key "colour"'),
]


@pytest.mark.parametrize("text, words", BAD_MANIFESTS)
def test_bad_manifests_give_one_line(tmp_path, text, words):
    with pytest.raises(batch.ManifestError) as error:
        batch.load_manifest(_manifest_text(tmp_path, text), str(tmp_path / "out"))
    assert words in str(error.value) and "\n" not in str(error.value)


def test_an_output_over_an_input_is_refused(tmp_path):
    text = '{"recordings": [{"config": "r.cfg", "cameras": ["a.mkv", "b.mkv", "c.mkv"], "output": "b.mkv"}]}'
    with pytest.raises(batch.ManifestError, match="own files"):
        batch.load_manifest(_manifest_text(tmp_path, text), str(tmp_path))


def _command(args, **kwargs):
    return subprocess.run([sys.executable, "-m", "zelvo.batch", *args], capture_output=True, text=True,
                          timeout=240, **kwargs)


def test_the_command(material, references, tmp_path):
    root, entries, _, manifest = material
    bad = _command([_manifest_text(tmp_path, "{"), "-o", str(tmp_path / "out")])
    assert bad.returncode == 2 and len(bad.stderr.splitlines()) == 1 and "not JSON" in bad.stderr
    assert not (tmp_path / "out").exists()

    broken = dict(entries["cropped"], name="broken", cameras=entries["cropped"]["cameras"][:2] + ["nothing.mkv"])
    path = manifest(entries["cropped"], broken, file="command.json")
    out = tmp_path / "stitched"
    run = _command([path, "--workers", "2", "--chunk-frames", "5", "-o", str(out)])
    assert run.returncode == 1, run.stderr
    assert "cropped: done: 24 frames" in run.stdout
    assert "broken: FAILED: camera 'nothing.mkv'" in run.stdout
    assert "dashboard:" in run.stderr and "all" in run.stderr
    assert (out / "cropped.mkv").read_bytes() == references["cropped"]
    assert os.listdir(out) == ["cropped.mkv"]

    again = _command([path, "--workers", "1", "-q", "-o", str(out)])
    assert again.returncode == 1 and "cropped: skipped" in again.stdout


def _no_room(limit):
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead of killing
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_files


def test_a_full_disk_leaves_nothing_partial(material, tmp_path):
    root, entries, _, manifest = material
    path = manifest(entries["wide"], file="full.json")
    out = tmp_path / "full"
    # Room for the chunks but not for the joined file.
    run = _command([path, "--workers", "1", "--chunk-frames", "8", "-q", "-o", str(out)],
                   preexec_fn=_no_room(60_000))
    assert run.returncode == 1, run.stdout + run.stderr
    assert "wide: FAILED:" in run.stdout and "File too large" in run.stdout
    assert os.listdir(out) == []
