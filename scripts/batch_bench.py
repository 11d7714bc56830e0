#!/usr/bin/python3
"""How fast zelvo.batch stitches recordings: one process without Dask,
then local clusters of 1, 2 and 4 workers (one thread each), on the same
manifest; and what one frame costs in each stage (decoding the three
cameras, composing, encoding) in one process.

    PYTHONPATH=build/plain/python /usr/bin/python3 scripts/batch_bench.py

Environment: RECORDINGS (4), FRAMES (240 a recording), SIZE (1280x720,
each camera), WORKERS ("1 2 4"), REPS (3; the median is taken), CHUNK
(60 frames), CODEC (ffv1) and CODEC_OPTIONS (JSON, {}), WORK (a scratch
folder; removed at the end).
The cameras are H.264 (a key frame every 30 frames, B-frames), made
first; the clusters (zelvo.batch's own local cluster) are started before the
clock starts."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import av
import numpy as np

import zelvo
from zelvo import _batch, _media, batch


def shift_pairs(width, height):
    shift = width // 2
    rows = (height // 5, 4 * height // 5)
    left = [((x + shift, y + 1), (x, y)) for x in (3 * width // 20, 3 * width // 10) for y in rows]
    right = [((x, y), (x - shift, y - 1)) for x in (width - 3 * width // 10, width - 3 * width // 20) for y in rows]
    return left, right


def make_recording(folder, name, width, height, frames, seed):
    rng = np.random.default_rng(seed)
    config = os.path.join(folder, f"{name}.cfg")
    zelvo.calibrate(*shift_pairs(width, height), width, height, config)
    cols = 2 * width + 64
    y, x = np.mgrid[0:height + 2, 0:cols]
    base = (60 + 110 * (x / cols) + 35 * np.sin(x / 6.0) * np.cos(y / 5.0)).astype(np.float32)
    cameras = []
    outputs = []
    for role in ("left", "centre", "right"):
        path = os.path.join(folder, f"{name}-{role}.mp4")
        container = av.open(path, "w")
        stream = container.add_stream("libx264", rate=30)
        stream.width, stream.height, stream.pix_fmt = width, height, "yuv420p"
        stream.codec_context.options = {"g": "30", "bf": "2", "preset": "veryfast", "crf": "20"}
        outputs.append((container, stream))
        cameras.append(os.path.basename(path))
    chroma = np.full((height // 2, width // 2), 128, np.uint8).reshape(-1)
    for k in range(frames):
        noise = rng.normal(0, 3, size=base.shape).astype(np.float32)
        luma = np.clip(base + noise, 0, 255).astype(np.uint8)
        for i, (container, stream) in enumerate(outputs):
            column = i * (width // 2) + (k % 64)
            view = np.ascontiguousarray(luma[i:i + height, column:column + width])
            frame = np.concatenate([view.reshape(-1), chroma, chroma]).reshape(height * 3 // 2, width)
            video = av.VideoFrame.from_ndarray(frame, format="yuv420p")
            video.pts = k
            for packet in stream.encode(video):
                container.mux(packet)
    for container, stream in outputs:
        for packet in stream.encode(None):
            container.mux(packet)
        container.close()
    return {"name": name, "config": os.path.basename(config), "cameras": cameras,
            "codec": os.environ.get("CODEC", "ffv1"), "codec_options": json.loads(os.environ.get("CODEC_OPTIONS", "{}"))}


def stages(job, frames):
    """Seconds a frame spends decoding the three cameras, composing, encoding (one process)."""
    probe = _batch.probe_task(job)
    t0 = time.perf_counter()
    sets = [list(zip(*f)) for f in zip(*[_media.decode_frames(p, t[:frames], k)
                                         for p, t, k in zip(job["cameras"], probe["pts"], probe["keys"])])]
    t1 = time.perf_counter()
    rig = zelvo.Rig(job["config"])
    panoramas = [rig.compose(*[(y, u, v) for y, u, v in zip(*s)]) for s in sets]
    t2 = time.perf_counter()
    path = os.path.join(os.path.dirname(job["output"]), "stage.nut")
    encoder = _media.Encoder(path, job["codec"], job["codec_options"], __import__("fractions").Fraction(*probe["rate"]),
                             tuple(rig.size))
    for i, p in enumerate(panoramas):
        encoder.write(i, p)
    encoder.finish()
    t3 = time.perf_counter()
    os.unlink(path)
    n = len(panoramas)
    return (t1 - t0) / n, (t2 - t1) / n, (t3 - t2) / n


def main():
    from distributed import Client

    count = int(os.environ.get("RECORDINGS", "4"))
    frames = int(os.environ.get("FRAMES", "240"))
    width, height = (int(v) for v in os.environ.get("SIZE", "1280x720").split("x"))
    workers = [int(w) for w in os.environ.get("WORKERS", "1 2 4").split()]
    reps = int(os.environ.get("REPS", "3"))
    chunk = int(os.environ.get("CHUNK", "60"))
    work = os.environ.get("WORK") or tempfile.mkdtemp(prefix="zelvo-batch-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        entries = [make_recording(work, f"rec{i}", width, height, frames, i) for i in range(count)]
        manifest = os.path.join(work, "manifest.json")
        with open(manifest, "w") as file:
            json.dump({"recordings": entries}, file)
        total = count * frames
        print(f"{count} recordings of {frames} frames, cameras {width}x{height} (H.264), output "
              f"{entries[0]['codec']} {entries[0]['codec_options'] or ''}, chunks of {chunk} frames, {os.cpu_count()} cores, median of {reps}")

        def timed(label, function):
            times = []
            for _ in range(reps):
                out = tempfile.mkdtemp(dir=work)
                start = time.perf_counter()
                function(out)
                times.append(time.perf_counter() - start)
                shutil.rmtree(out)
            seconds = statistics.median(times)
            print(f"| {label} | {seconds:.2f} | {total / seconds:.1f} |", flush=True)
            return total / seconds

        job = batch.load_manifest(manifest, work)[0]
        d, c, e = stages(dict(job, output=os.path.join(work, "x.mkv")), min(frames, 120))
        print(f"one frame in one process: decode 3 cameras {1000 * d:.2f} ms, compose {1000 * c:.2f} ms, "
              f"encode {1000 * e:.2f} ms")
        print("| run | seconds | frames/s |\n|---|---|---|")

        def one_process(out):
            for s in batch.load_manifest(manifest, out):
                batch.stitch_recording(s)
        base = timed("one process, no Dask", one_process)
        results = {}
        for n in workers:
            with _batch.local_cluster(n) as cluster, Client(cluster) as client:
                def on_cluster(out):
                    report = batch.run(batch.load_manifest(manifest, out), client, chunk_frames=chunk)
                    assert all(r["status"] == "done" for r in report), report
                results[n] = timed(f"{n} worker{'s' if n > 1 else ''}", on_cluster)
        for n in workers:
            print(f"{n} workers: {results[n] / results[workers[0]]:.2f}x {workers[0]} worker, "
                  f"{results[n] / base:.2f}x one process")
    finally:
        if not os.environ.get("WORK"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
