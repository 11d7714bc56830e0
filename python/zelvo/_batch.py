"""Stitching recorded rigs on a Dask cluster (python3 -m zelvo.batch).

The client reads the manifest, then per recording: a probe task indexes
the camera files and checks them against the rig; chunk tasks decode,
stitch and encode runs of frames; a join task copies the chunks' packets
into the recording's file. Tasks are plain functions of this module, so a
worker anywhere runs them as long as it imports zelvo and sees the same
paths (a shared file system). The work of a recording lives in a hidden
folder beside its output until the join has renamed the finished file
into place; a failure removes it.

Enhanced recordings carry state from frame to frame (the exposure
corrections follow the frames), so their chunks start by measuring the
frames before them (`warmup`). The corrections are whole numbers that
settle on the same values from any start, as a rule; each chunk reports
its corrections where it starts and where it ends, and a chunk whose
start does not match the end of the chunk before is run again measuring
from the recording's first frame. The output is then the same as when the
recording is stitched in one go, whatever the chunking."""

from __future__ import annotations

import fractions
import json
import math
import os
import shutil
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import zelvo

from . import _media

CAMERAS = ("left", "centre", "right")
DEFAULT_CHUNK_FRAMES = 300
DEFAULT_WARMUP = 90
PROGRESS_TOPIC = "zelvo-batch-progress"
_WORK_PREFIX = ".zelvo-work-"
_WORK_MARK = ".zelvo-batch"

# Called with (recording name, frame index) before each frame a chunk
# stitches: a seam for tests that stop a worker part way through a chunk.
_frame_hook: Optional[Callable[[str, int], None]] = None


class ManifestError(ValueError):
    """A manifest that cannot be run; the message is one line."""


class RecordingError(Exception):
    """A recording that cannot be stitched; the message is one line, the reason."""


# ---- the manifest -------------------------------------------------------------------

_KEYS = {"name", "config", "cameras", "mode", "enhanced", "codec", "codec_options", "output", "warmup"}


def _plain_name(value: str) -> bool:
    return (value not in ("", ".", "..") and not value.startswith(".") and "/" not in value and "\\" not in value
            and "\0" not in value)


def _encoder_known(codec: str) -> bool:
    import av
    try:
        av.codec.Codec(codec, "w")
    except Exception:  # PyAV raises several kinds for an unknown name
        return False
    return True


def _container_refusal(output: str, codec: str) -> Optional[str]:
    """Why the output's container (from its extension) cannot hold the
    codec, or None; nothing is written."""
    import av
    try:
        container = av.open(os.path.join("/nonexistent", output), "w")
    except (ValueError, av.AVError) as error:
        return f"no container for \"{os.path.splitext(output)[1]}\" ({error})"
    try:
        container.add_stream(codec, rate=25)
    except (ValueError, av.AVError) as error:
        return str(error)
    finally:
        container.close()
    return None


def load_manifest(path: str, outdir: str) -> List[Dict[str, Any]]:
    """The manifest's recordings as jobs for the tasks: every path made
    absolute (relative ones are taken from the manifest's folder), the
    defaults filled in. Raises ManifestError with a one-line message."""
    shown = os.path.basename(path) or path
    try:
        with open(path, "rb") as file:
            text = file.read()
    except OSError as error:
        raise ManifestError(f"{shown}: {error.strerror or error}") from None
    try:
        data = json.loads(text)
    except (ValueError, UnicodeDecodeError) as error:
        raise ManifestError(f"{shown}: not JSON: {error}") from None
    if not isinstance(data, dict):
        raise ManifestError(f"{shown}: expected an object with \"recordings\", given {type(data).__name__}")
    extra = sorted(set(data) - {"recordings"})
    if extra:
        raise ManifestError(f"{shown}: unknown key \"{extra[0]}\" (expected \"recordings\")")
    recordings = data.get("recordings")
    if not isinstance(recordings, list) or not recordings:
        raise ManifestError(f"{shown}: \"recordings\" must be a non-empty list")
    base = os.path.dirname(os.path.abspath(path))
    jobs: List[Dict[str, Any]] = []
    names: Dict[str, int] = {}
    outputs: Dict[str, int] = {}
    for i, item in enumerate(recordings):
        where = f"{shown}: recordings[{i}]"

        def fail(key: str, message: str) -> None:
            raise ManifestError(f"{where}.{key}: {message}")

        if not isinstance(item, dict):
            raise ManifestError(f"{where}: expected an object, given {type(item).__name__}")
        unknown = sorted(set(item) - _KEYS)
        if unknown:
            raise ManifestError(f"{where}: unknown key \"{unknown[0]}\"")
        for key in ("config", "cameras"):
            if key not in item:
                raise ManifestError(f"{where}: \"{key}\" is missing")
        if not isinstance(item["config"], str) or not item["config"]:
            fail("config", "expected a file name")
        cameras = item["cameras"]
        if not isinstance(cameras, list) or not all(isinstance(c, str) and c for c in cameras):
            fail("cameras", "expected a list of file names")
        if len(cameras) != len(CAMERAS):
            fail("cameras", f"the rig has {len(CAMERAS)} cameras (left, centre, right), given {len(cameras)} files")
        mode = item.get("mode", "full")
        if mode not in ("full", "cropped"):
            fail("mode", f"expected \"full\" or \"cropped\", given {json.dumps(mode)}")
        enhanced = item.get("enhanced", False)
        if not isinstance(enhanced, bool):
            fail("enhanced", f"expected true or false, given {json.dumps(enhanced)}")
        codec = item.get("codec", "ffv1")
        if not isinstance(codec, str) or not _encoder_known(codec):
            fail("codec", f"no encoder {json.dumps(codec)} here (see `ffmpeg -encoders`)")
        options = item.get("codec_options", {})
        if not isinstance(options, dict) or not all(isinstance(v, (str, int, float)) and not isinstance(v, bool)
                                                    for v in options.values()):
            fail("codec_options", "expected an object of encoder options (strings or numbers)")
        warmup = item.get("warmup", DEFAULT_WARMUP)
        if not isinstance(warmup, int) or isinstance(warmup, bool) or warmup < 0:
            fail("warmup", f"expected a whole number of frames, 0 or more, given {json.dumps(warmup)}")
        output = item.get("output")
        name = item.get("name")
        if output is None:
            stem = name if isinstance(name, str) else os.path.splitext(os.path.basename(cameras[1]))[0]
            output = stem + ".mkv"
        if not isinstance(output, str) or not _plain_name(output) or not os.path.splitext(output)[1]:
            fail("output", f"expected a file name with an extension, no folder, not hidden, given {json.dumps(output)}")
        refusal = _container_refusal(output, codec)
        if refusal:
            fail("output", refusal)
        if name is None:
            name = os.path.splitext(output)[0]
        if not isinstance(name, str) or not _plain_name(name):
            fail("name", f"expected a plain name (no folder, not hidden), given {json.dumps(name)}")
        if name in names:
            fail("name", f"\"{name}\" is also recordings[{names[name]}]'s")
        if output in outputs:
            fail("output", f"\"{output}\" is also recordings[{outputs[output]}]'s")
        names[name] = outputs[output] = i
        paths = [os.path.normpath(os.path.join(base, p)) for p in [item["config"]] + cameras]
        target = os.path.normpath(os.path.join(os.path.abspath(outdir), output))
        real_target = os.path.realpath(target)
        if any(os.path.realpath(p) == real_target for p in paths):
            fail("output", f"\"{output}\" in the output folder is one of the recording's own files")
        jobs.append({"name": name, "config": paths[0], "cameras": paths[1:], "mode": mode, "enhanced": enhanced,
                      "codec": codec, "codec_options": {str(k): str(v) for k, v in options.items()},
                      "warmup": warmup, "output": target, "order": i})
    return jobs


# ---- the tasks (run on the workers) ---------------------------------------------------

_rigs: Dict[Tuple[str, str, int, int], zelvo.Rig] = {}
_rigs_lock = threading.Lock()


def _worker_rig(config: str, mode: str) -> zelvo.Rig:
    """The worker's rig for a config file, loaded once and kept (a file
    changed since is loaded anew). Composition on one rig may run on
    several threads at once."""
    info = os.stat(config)
    key = (config, mode, info.st_mtime_ns, info.st_size)
    with _rigs_lock:
        rig = _rigs.get(key)
        if rig is None:
            rig = zelvo.Rig(config, show_mode=mode)
            _rigs[key] = rig
        return rig


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        where = f": {os.path.basename(error.filename)}" if error.filename else ""
        return f"{error.strerror}{where}"
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def probe_task(job: Dict[str, Any]) -> Dict[str, Any]:
    """Indexes the camera files and checks them against the rig."""
    try:
        rig = zelvo.Rig(job["config"], show_mode=job["mode"])
        with rig:
            camera_size, size = rig.camera_size, rig.size
        indexes = [_media.index_camera(path) for path in job["cameras"]]
    except RecordingError:
        raise
    except (zelvo.Error, _media.MediaError, OSError, ValueError) as error:
        raise RecordingError(_one_line(error)) from None
    for role, index in zip(CAMERAS, indexes):
        if (index.width, index.height) != tuple(camera_size):
            raise RecordingError(f"{role} camera '{os.path.basename(index.path)}' is {index.width}x{index.height}, "
                                 f"the rig's cameras {camera_size[0]}x{camera_size[1]}")
    counts = [index.frames for index in indexes]
    if len(set(counts)) != 1:
        listed = ", ".join(f"{role} {count}" for role, count in zip(CAMERAS, counts))
        raise RecordingError(f"the cameras have different frame counts ({listed}): a file is cut short or damaged")
    rate = indexes[1].rate
    if rate is None or rate <= 0:
        raise RecordingError(f"centre camera '{os.path.basename(indexes[1].path)}' has no frame rate")
    if size[0] % 2 or size[1] % 2:
        raise RecordingError(f"the panorama is {size[0]}x{size[1]}: 4:2:0 video needs an even width and height")
    return {"frames": counts[0], "rate": (rate.numerator, rate.denominator), "size": tuple(size),
            "pts": [index.pts for index in indexes], "keys": [index.keys for index in indexes]}


def _corrections(rig: zelvo.Rig, primed: List[bool]) -> list:
    """The enhanced state that the next frame's composition depends on."""
    c = rig.corrections or {}
    sides = []
    for side, was in zip(("left", "right"), primed):
        s = c.get(side, {})
        sides.append([bool(was), s.get("gain"), s.get("offsetU"), s.get("offsetV")])
    return sides


def chunk_task(job: Dict[str, Any], chunk: int, start: int, stop: int, warm: int, pts: List[List[int]],
               keys: List[List[int]], rate: Tuple[int, int], path: str, topic: Optional[str] = None) -> Dict[str, Any]:
    """Stitches frames start..stop-1 into the chunk file `path`; an
    enhanced recording measures frames warm..start-1 first. pts[i] are
    camera i's timestamps of frames warm..stop-1, keys[i] its key frames
    up to frame warm."""
    try:
        return _chunk(job, chunk, start, stop, warm, pts, keys, rate, path, _Publisher(topic))
    except RecordingError:
        raise
    except (zelvo.Error, _media.MediaError, OSError, ValueError, TypeError) as error:
        raise RecordingError(f"frames {start}-{stop - 1}: {_one_line(error)}") from None


class _Publisher:
    """Frames done in a chunk, sent to the client as events of the
    scheduler's log (which outlive any one worker)."""

    def __init__(self, topic: Optional[str]):
        self.worker = None
        if topic is not None:
            try:
                from distributed import get_worker
                self.worker = get_worker()
            except Exception:  # not on a worker (one process): no progress to send
                pass
        self.topic = topic

    def put(self, item) -> None:
        if self.worker is not None:
            self.worker.log_event(self.topic, item)


def _chunk(job, chunk, start, stop, warm, pts, keys, rate, path, pub):
    enhanced = job["enhanced"]
    if enhanced:
        # The corrections are the chunk's own: a rig of its own, from scratch.
        rig = zelvo.Rig(job["config"], show_mode=job["mode"])
        rig.enhance = True
    else:
        rig = _worker_rig(job["config"], job["mode"])
    primed = [False, False]
    start_state = _corrections(rig, primed) if enhanced else None
    encoder = None
    streams: list = []
    try:
        encoder = _media.Encoder(path, job["codec"], job["codec_options"], fractions.Fraction(*rate),
                                 tuple(rig.size))
        streams = [_media.decode_frames(p, t, k) for p, t, k in zip(job["cameras"], pts, keys)]
        index = warm
        last_sent = time.monotonic()
        for frames in zip(*streams):
            if index >= stop:
                break
            if enhanced:
                rig.measure_exposure(*frames)
                c = rig.corrections
                primed = [was or c[side]["samples"] > 0 for was, side in zip(primed, ("left", "right"))]
                if index == start - 1:
                    start_state = _corrections(rig, primed)
            if index >= start:
                if _frame_hook is not None:
                    _frame_hook(job["name"], index)
                frame, planes = encoder.frame()
                rig.compose(*frames, out=planes)
                encoder.write(index, frame)
                now = time.monotonic()
                if now - last_sent > 0.5:
                    pub.put((job["name"], chunk, index + 1 - start))
                    last_sent = now
            index += 1
        if index != stop:
            raise _media.MediaError(f"the cameras end after frame {index - 1}")
        end_state = _corrections(rig, primed) if enhanced else None
        encoder.finish()
        encoder = None
    finally:
        for stream in streams:
            stream.close()  # the camera files, at once rather than when collected
        if encoder is not None:
            encoder.abandon()
        if enhanced:
            rig.close()
    pub.put((job["name"], chunk, stop - start))
    return {"chunk": chunk, "path": path, "frames": stop - start, "start_state": start_state, "end_state": end_state}


def join_task(job: Dict[str, Any], chunks: List[str], frames: int, workdir: str) -> Dict[str, Any]:
    """Joins the chunk files into the recording's output and removes the work folder."""
    try:
        _media.join_chunks(chunks, job["output"], frames)
    except FileExistsError:
        raise RecordingError(f"'{os.path.basename(job['output'])}' appeared meanwhile; it is kept") from None
    except (_media.MediaError, OSError, ValueError) as error:
        raise RecordingError(f"joining the chunks: {_one_line(error)}") from None
    remove_workdir(workdir)
    return {"output": job["output"], "bytes": os.path.getsize(job["output"])}


# ---- work folders ----------------------------------------------------------------------

def workdir_for(job: Dict[str, Any]) -> str:
    return os.path.join(os.path.dirname(job["output"]), _WORK_PREFIX + job["name"])


def make_workdir(path: str) -> None:
    """A fresh work folder; one left by an earlier run that stopped is
    emptied first (only if it carries our mark)."""
    remove_workdir(path)
    os.makedirs(path)
    with open(os.path.join(path, _WORK_MARK), "w"):
        pass


def remove_workdir(path: str) -> None:
    if not os.path.isdir(path) or os.path.islink(path) or not os.path.exists(os.path.join(path, _WORK_MARK)):
        return
    for _ in range(5):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        time.sleep(0.2)  # a task still finishing a file in it


def chunk_plan(frames: int, chunk_frames: int) -> List[Tuple[int, int]]:
    return [(start, min(start + chunk_frames, frames)) for start in range(0, frames, chunk_frames)]


def _chunk_args(job, probe, chunk, start, stop, warm, workdir):
    pts = [p[warm:stop] for p in probe["pts"]]
    first = [p[warm] for p in probe["pts"]]
    # The file's first key frame and the two before the chunk's first frame are all a seek uses.
    keys = [sorted({ks[0], *[k for k in ks if k <= f][-2:]}) for ks, f in zip(probe["keys"], first)]
    path = os.path.join(workdir, f"chunk-{chunk:06d}.nut")
    return (job, chunk, start, stop, warm, pts, keys, probe["rate"], path)


def stitch_recording(job: Dict[str, Any]) -> Dict[str, Any]:
    """The whole recording in this process, in order, without Dask: one
    chunk of every frame, then the join (the reference the cluster's
    output is compared with, and the benchmark's baseline)."""
    if os.path.lexists(job["output"]):
        raise RecordingError(f"'{os.path.basename(job['output'])}' exists; it is kept")
    probe = probe_task(job)
    workdir = workdir_for(job)
    make_workdir(workdir)
    try:
        result = chunk_task(*_chunk_args(job, probe, 0, 0, probe["frames"], 0, workdir))
        return join_task(job, [result["path"]], probe["frames"], workdir)
    finally:
        remove_workdir(workdir)


# ---- the client -------------------------------------------------------------------------

class _Recording:
    def __init__(self, job):
        self.job = job
        self.name = job["name"]
        self.status = "waiting"  # probing, stitching, joining, done, skipped, failed
        self.reason = ""
        self.frames = 0
        self.probe = None
        self.chunks: Dict[int, Dict[str, Any]] = {}
        self.plan: List[Tuple[int, int]] = []
        self.progress: Dict[int, int] = {}
        self.started = None
        self.finished = None
        self.futures: List[Any] = []
        self.workdir = workdir_for(job)
        self.checked = 0  # enhanced: chunks whose start state is confirmed
        self.reruns = 0  # enhanced: chunks run again from the first frame

    @property
    def done_frames(self) -> int:
        if self.status in ("done", "joining"):
            return self.frames
        return sum(self.progress.values())


class Progress:
    """Frames done, frames a second and time left, per recording and in
    all, on a terminal (redrawn in place) or as lines now and then."""

    def __init__(self, stream=None, interval: Optional[float] = None):
        self.stream = stream if stream is not None else sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.interval = interval if interval is not None else (0.5 if self.tty else 10.0)
        self.last = 0.0
        self.drawn = 0
        self.samples: List[Tuple[float, int]] = []
        self.began: Optional[Tuple[float, int]] = None

    def note(self, text: str) -> None:
        self._clear()
        print(text, file=self.stream, flush=True)

    def _clear(self):
        if self.tty and self.drawn:
            self.stream.write(f"\x1b[{self.drawn}F\x1b[J")
            self.drawn = 0

    @staticmethod
    def _clock(seconds: float) -> str:
        if not math.isfinite(seconds):
            return "--:--"
        seconds = int(seconds + 0.5)
        h, rest = divmod(seconds, 3600)
        return f"{h}:{rest // 60:02d}:{rest % 60:02d}" if h else f"{rest // 60:02d}:{rest % 60:02d}"

    def _line(self, label, done, total, fps, status=""):
        left = (total - done) / fps if fps > 0 else float("inf")
        percent = 100.0 * done / total if total else 0.0
        tail = status or f"{fps:7.1f} fps, {self._clock(left)} left"
        return f"{label:<24.24} {done:>8}/{total:<8} {percent:5.1f}%  {tail}"

    def update(self, recordings: Sequence[_Recording], force: bool = False) -> None:
        now = time.monotonic()
        if self.began is None and any(r.status == "stitching" for r in recordings):
            self.began = (now, 0)
        if not force and now - self.last < self.interval:
            return
        self.last = now
        done = sum(r.done_frames for r in recordings if r.status not in ("skipped",))
        total = sum(r.frames for r in recordings if r.status not in ("skipped", "failed"))
        if total == 0 and not force:
            return  # the files are still being indexed
        self.samples.append((now, done))
        # The rate of the last 15 seconds while running; at the end, of the whole run.
        self.samples = [s for s in self.samples if now - s[0] <= 15.0] or [(now, done)]
        since = self.began if force and self.began else self.samples[0]
        span = now - since[0]
        fps = (done - since[1]) / span if span > 0 else 0.0
        lines = []
        if self.tty:
            for r in recordings:
                if r.status in ("waiting", "probing", "skipped", "failed", "done"):
                    continue
                elapsed = now - r.started if r.started else 0.0
                rate = r.done_frames / elapsed if elapsed > 0 else 0.0
                lines.append(self._line(r.name, r.done_frames, r.frames, rate,
                                        "joining" if r.status == "joining" else ""))
        lines.append(self._line("all", done, total, fps))
        self._clear()
        for line in lines:
            print(line, file=self.stream)
        self.stream.flush()
        self.drawn = len(lines) if self.tty else 0


def _has_bokeh() -> bool:
    import importlib.util
    return importlib.util.find_spec("bokeh") is not None


def dashboard_text(client) -> str:
    # The scheduler's web server is there without Bokeh too, but without
    # the dashboard's pages.
    try:
        services = client.scheduler_info().get("services", {})
        if "dashboard" in services and client.run_on_scheduler(_has_bokeh):
            return f"dashboard: {client.dashboard_link}"
    except Exception:  # the link is only a help
        pass
    return "dashboard: none (it needs Bokeh where the scheduler runs)"


def run(jobs: Sequence[Dict[str, Any]], client, chunk_frames: int = DEFAULT_CHUNK_FRAMES,
        progress: Optional[Progress] = None) -> List[Dict[str, Any]]:
    """Stitches the recordings on the client's cluster. Returns, per
    recording in manifest order, {"name", "status" ("done", "skipped",
    "failed"), "reason", "frames", "output", "seconds", "reruns" (chunks
    of an enhanced recording run again from its first frame)}."""
    import collections

    from distributed import KilledWorker

    if chunk_frames < 1:
        raise ValueError("chunk_frames: expected 1 or more")
    recordings = [_Recording(job) for job in jobs]
    kinds: Dict[str, Tuple[str, _Recording, int]] = {}
    live: List[Any] = []
    topic = f"{PROGRESS_TOPIC}-{os.urandom(6).hex()}"
    events: "collections.deque" = collections.deque()
    try:
        client.subscribe_topic(topic, events.append)
    except Exception:  # progress within chunks is a help, not a need
        topic = None

    def submit(rec, kind, chunk, function, *args, priority=0):
        future = client.submit(function, *args, pure=False, priority=priority,
                               key=f"zelvo-{kind}-{rec.name}-{chunk}-{os.urandom(4).hex()}")
        kinds[future.key] = (kind, rec, chunk)
        rec.futures.append(future)
        live.append(future)
        return future

    def fail(rec, reason):
        rec.status, rec.reason = "failed", reason
        rec.finished = time.monotonic()
        for future in rec.futures:
            if not future.done():
                future.cancel()
        remove_workdir(rec.workdir)
        if progress:
            progress.note(f"{rec.name}: FAILED: {reason}")

    def submit_chunk(rec, chunk, warm):
        start, stop = rec.plan[chunk]
        args = _chunk_args(rec.job, rec.probe, chunk, start, stop, warm, rec.workdir)
        submit(rec, "chunk", chunk, chunk_task, *args, topic, priority=-rec.job["order"])

    def check_enhanced(rec):
        """Confirms the chunks' start states in order; the first that does
        not match runs again from the first frame. True when all match."""
        while rec.checked < len(rec.plan):
            k = rec.checked
            if k == 0 or rec.chunks[k]["start_state"] == rec.chunks[k - 1]["end_state"]:
                rec.checked += 1
                continue
            rec.chunks.pop(k)
            rec.progress[k] = 0
            rec.reruns += 1
            submit_chunk(rec, k, 0)
            return False
        return True

    for rec in recordings:
        if os.path.lexists(rec.job["output"]):
            rec.status, rec.reason = "skipped", f"'{os.path.basename(rec.job['output'])}' exists"
            if progress:
                progress.note(f"{rec.name}: skipped, {rec.reason}")
            continue
        try:
            make_workdir(rec.workdir)
        except OSError as error:
            fail(rec, _one_line(error))
            continue
        rec.status = "probing"
        submit(rec, "probe", 0, probe_task, rec.job, priority=1000)

    try:
        while live:
            time.sleep(0.05)
            while events:
                _, (name, chunk, frames) = events.popleft()
                for rec in recordings:
                    if rec.name == name and rec.status == "stitching" and chunk not in rec.chunks:
                        rec.progress[chunk] = frames
            for future in [f for f in live if f.done()]:
                live.remove(future)
                kind, rec, chunk = kinds.pop(future.key)
                if rec.status == "failed" or future.status == "cancelled":
                    continue
                if future.status == "error":
                    error = future.exception()
                    if isinstance(error, KilledWorker):
                        reason = f"frames of chunk {chunk}: the worker died each time it ran them"
                    else:
                        reason = _one_line(error)
                    fail(rec, reason)
                    continue
                result = future.result()
                if kind == "probe":
                    rec.probe = result
                    rec.frames = result["frames"]
                    rec.plan = chunk_plan(rec.frames, chunk_frames)
                    rec.status, rec.started = "stitching", time.monotonic()
                    for k, (start, _) in enumerate(rec.plan):
                        submit_chunk(rec, k, max(0, start - rec.job["warmup"]) if rec.job["enhanced"] else start)
                elif kind == "chunk":
                    rec.chunks[chunk] = result
                    rec.progress[chunk] = result["frames"]
                    if len(rec.chunks) == len(rec.plan) and (not rec.job["enhanced"] or check_enhanced(rec)):
                        rec.status = "joining"
                        paths = [rec.chunks[k]["path"] for k in range(len(rec.plan))]
                        submit(rec, "join", 0, join_task, rec.job, paths, rec.frames, rec.workdir, priority=500)
                elif kind == "join":
                    rec.status, rec.finished = "done", time.monotonic()
                    if progress:
                        seconds = rec.finished - rec.started
                        progress.note(f"{rec.name}: done, {rec.frames} frames in {seconds:.1f} s "
                                      f"({rec.frames / seconds if seconds > 0 else 0:.1f} fps) -> {result['output']}")
            if progress:
                progress.update(recordings)
    except BaseException:
        for rec in recordings:
            if rec.status not in ("done", "skipped", "failed"):
                fail(rec, "stopped")
        raise
    finally:
        if topic is not None:
            try:
                client.unsubscribe_topic(topic)
            except Exception:  # only a subscription
                pass
    if progress:
        progress.update(recordings, force=True)
    report = []
    for rec in recordings:
        seconds = (rec.finished - rec.started) if rec.started and rec.finished else 0.0
        report.append({"name": rec.name, "status": rec.status, "reason": rec.reason, "frames": rec.frames,
                       "output": rec.job["output"], "seconds": seconds, "reruns": rec.reruns})
    return report


def local_cluster(workers: int):
    """The embedded cluster: `workers` processes of one thread each. Dask
    starts its workers with a fixed malloc trim threshold, which also
    fixes glibc's mmap threshold at 128 KiB: every panorama and frame
    buffer would then be a fresh mapping, its pages faulted in anew
    (some 12 % of a frame's time with 1280x720 cameras). Buffers up to
    32 MiB come from the heap again."""
    import logging

    import dask
    from distributed import LocalCluster

    dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 32 << 20})
    dashboard = ":0" if _has_bokeh() else None
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=dashboard,
                        silence_logs=logging.ERROR)


# ---- the command -----------------------------------------------------------------------

USAGE = "python3 -m zelvo.batch MANIFEST [--scheduler ADDRESS | --workers N] [--chunk-frames K] -o OUTDIR"


def main(argv: Optional[Sequence[str]] = None) -> int:
    import argparse

    parser = argparse.ArgumentParser(prog="python3 -m zelvo.batch", usage=USAGE,
                                     description="Stitch recorded rigs listed in a manifest on a Dask cluster "
                                                 "(a local one unless --scheduler is given).")
    parser.add_argument("manifest", help="JSON manifest of recordings (docs/USER_GUIDE.md, \"Archives on a cluster\")")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR", help="folder for the stitched files")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one a core)")
    parser.add_argument("--chunk-frames", type=int, default=DEFAULT_CHUNK_FRAMES, metavar="K",
                        help=f"frames a task stitches (default {DEFAULT_CHUNK_FRAMES})")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress view")
    args = parser.parse_args(argv)
    prog = "zelvo.batch"
    if args.workers is not None and args.workers < 1:
        parser.error("--workers: expected 1 or more")
    if args.chunk_frames < 1:
        parser.error("--chunk-frames: expected 1 or more")
    if os.path.lexists(args.output) and not os.path.isdir(args.output):
        print(f"{prog}: {args.output}: not a folder", file=sys.stderr)
        return 2
    try:
        jobs = load_manifest(args.manifest, args.output)
    except ManifestError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 2
    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as error:
        print(f"{prog}: {args.output}: {error.strerror or error}", file=sys.stderr)
        return 2

    try:
        from distributed import Client
    except ImportError:
        print(f"{prog}: needs Dask distributed (Debian's python3-distributed)", file=sys.stderr)
        return 2
    progress = None if args.quiet else Progress()
    cluster = None
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout="20s")
            except (OSError, TimeoutError, ValueError) as error:
                print(f"{prog}: no scheduler at {args.scheduler}: {_one_line(error)}", file=sys.stderr)
                return 2
        else:
            cluster = local_cluster(args.workers or os.cpu_count() or 1)
            client = Client(cluster)
        with client:
            if progress:
                count = len(client.scheduler_info().get("workers", {}))
                progress.note(f"{prog}: {count} workers at {client.scheduler.address}; {dashboard_text(client)}")
            report = run(jobs, client, chunk_frames=args.chunk_frames, progress=progress)
    except KeyboardInterrupt:
        print(f"{prog}: stopped; finished recordings are kept, the others left as they were", file=sys.stderr)
        return 130
    finally:
        if cluster is not None:
            cluster.close()
    failed = 0
    for entry in report:
        if entry["status"] == "failed":
            failed += 1
            print(f"{entry['name']}: FAILED: {entry['reason']}")
        elif entry["status"] == "skipped":
            print(f"{entry['name']}: skipped: {entry['reason']}")
        else:
            print(f"{entry['name']}: done: {entry['frames']} frames -> {entry['output']}")
    return 1 if failed else 0
