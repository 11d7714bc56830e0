"""Camera files in, stitched files out, through PyAV (FFmpeg's libraries).

Frames are found by presentation time: a camera file's index is the
sorted list of its packets' timestamps, so frame i is the one whose
timestamp is the i-th, whatever the container, the decode order or where
the key frames fall. A chunk seeks to the last key frame at or before its
first frame and decodes forward, and every frame it keeps is checked
against the index: a frame lost or doubled on the way is an error, never a
silent shift of the whole chunk.

Encoded chunks are kept as NUT files (exact time base, any codec) and
joined by copying their packets into the final container, so a chunk is
encoded once. Everything is written to a temporary name beside the target
and renamed into place once complete."""

from __future__ import annotations

import fractions
import os
import secrets
from typing import Iterator, List, Optional, Sequence, Tuple

import av
import numpy as np

# The reasons for errors go to the report; FFmpeg's own log would repeat
# them on every worker's terminal.
av.logging.set_level(av.logging.FATAL)

# Decoders stop at damage they detect (a checksum, a broken bitstream)
# rather than conceal it: a damaged recording is reported, not stitched
# from guessed pictures.
_DECODER_OPTIONS = {"err_detect": "crccheck+explode"}


class MediaError(Exception):
    """A camera file that cannot be read as the recording needs it; the
    message is one line, naming the file."""


def _name(path: str) -> str:
    return os.path.basename(path) or path


def _reason(error: BaseException) -> str:
    # FFmpeg's errors carry a number and the path besides their words.
    words = getattr(error, "strerror", None)
    if isinstance(words, str) and words:
        return words
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _open_input(path: str):
    try:
        container = av.open(path, "r")
    except (av.AVError, OSError) as error:  # OSError: missing, unreadable
        raise MediaError(f"camera '{_name(path)}': {_reason(error)}") from None
    if not container.streams.video:
        container.close()
        raise MediaError(f"camera '{_name(path)}': no video stream")
    stream = container.streams.video[0]
    stream.codec_context.thread_count = 1
    stream.codec_context.options = dict(_DECODER_OPTIONS)
    return container, stream


class CameraIndex:
    """What a chunk needs of one camera file: the frames' timestamps in
    presentation order and the key frames' timestamps."""

    def __init__(self, path: str, pts: List[int], keys: List[int], width: int, height: int,
                 rate: Optional[fractions.Fraction]):
        self.path, self.pts, self.keys = path, pts, keys
        self.width, self.height, self.rate = width, height, rate

    @property
    def frames(self) -> int:
        return len(self.pts)


def index_camera(path: str) -> CameraIndex:
    """Reads every packet's header (no decoding) of the file's first video stream."""
    container, stream = _open_input(path)
    try:
        pts: List[int] = []
        keys: List[int] = []
        try:
            for packet in container.demux(stream):
                if packet.size == 0:
                    continue
                if packet.pts is None:
                    raise MediaError(f"camera '{_name(path)}': a frame without a timestamp "
                                     "(remux the file into a container that keeps them)")
                pts.append(packet.pts)
                if packet.is_keyframe:
                    keys.append(packet.pts)
        except av.AVError as error:
            raise MediaError(f"camera '{_name(path)}': {_reason(error)}") from None
        pts.sort()
        keys.sort()
        if any(a == b for a, b in zip(pts, pts[1:])):
            raise MediaError(f"camera '{_name(path)}': two frames share a timestamp")
        if not pts:
            raise MediaError(f"camera '{_name(path)}': no frames")
        if not keys or keys[0] > pts[0]:
            raise MediaError(f"camera '{_name(path)}': the first frame cannot be decoded on its own (no key frame)")
        context = stream.codec_context
        rate = stream.average_rate or stream.guessed_rate
        return CameraIndex(path, pts, keys, int(context.width), int(context.height),
                           fractions.Fraction(rate) if rate else None)
    finally:
        container.close()


def _planes(frame) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(Y, U, V) views of an I420 frame's planes (no copy); other pixel
    formats are converted first."""
    if frame.format.name != "yuv420p":
        frame = frame.reformat(format="yuv420p")
    w, h = frame.width, frame.height
    views = []
    for plane, (pw, ph) in zip(frame.planes, ((w, h), (w // 2, h // 2), (w // 2, h // 2))):
        rows = np.frombuffer(plane, np.uint8).reshape(-1, plane.line_size)
        views.append(rows[:ph, :pw])
    return views[0], views[1], views[2]


def decode_frames(path: str, pts: Sequence[int], keys: Sequence[int]) -> Iterator[Tuple[np.ndarray, ...]]:
    """Yields the (Y, U, V) planes of the frames whose timestamps are `pts`
    (consecutive frames of the index), in order. `keys` are the file's key
    frame timestamps at or before pts[0] (at least one)."""
    if not pts:
        return
    first, last = pts[0], pts[-1]
    starts = [k for k in keys if k <= first] or [keys[0]]
    # Seek to the nearest key frame; should the demuxer land past the
    # first frame, try the key frame before, then the file's start.
    attempts: List[Optional[int]] = [starts[-1]]
    if len(starts) > 1:
        attempts.append(starts[-2])
    attempts.append(None)
    for attempt, key in enumerate(attempts):
        container, stream = _open_input(path)
        try:
            if key is not None and key > keys[0]:
                container.seek(key, stream=stream, backward=True, any_frame=False)
            at = 0
            try:
                for frame in container.decode(stream):
                    if frame.pts is None:
                        raise MediaError(f"camera '{_name(path)}': a decoded frame without a timestamp")
                    if frame.pts < first:
                        continue
                    if at == 0 and frame.pts != first:
                        break  # landed past the first frame: the next attempt starts earlier
                    if frame.pts != pts[at]:
                        raise MediaError(f"camera '{_name(path)}': frame at {pts[at]} missing (found {frame.pts}); "
                                         "the file is damaged")
                    yield _planes(frame)
                    at += 1
                    if frame.pts == last:
                        return
            except av.AVError as error:
                raise MediaError(f"camera '{_name(path)}': {_reason(error)}") from None
            if at > 0:
                raise MediaError(f"camera '{_name(path)}': ends after frame at {pts[at - 1]}, before {last}; "
                                 "the file is damaged")
        finally:
            container.close()
    raise MediaError(f"camera '{_name(path)}': the frame at {first} cannot be decoded; the file is damaged")


def temporary_beside(path: str) -> str:
    """A new name in the target's folder that no other writer picks,
    keeping the extension (it chooses the container)."""
    folder, base = os.path.split(path)
    stem, ext = os.path.splitext(base)
    return os.path.join(folder, f".{stem}.part-{os.getpid()}-{secrets.token_hex(4)}{ext}")


def publish(temporary: str, path: str) -> None:
    """Moves a complete file to its name; an existing file there is kept
    and the new one dropped (FileExistsError)."""
    try:
        os.link(temporary, path)
    except FileExistsError:
        os.unlink(temporary)
        raise
    except OSError:
        # No hard links on this file system: rename, still never over a file.
        if os.path.lexists(path):
            os.unlink(temporary)
            raise FileExistsError(path) from None
        os.rename(temporary, path)
        return
    os.unlink(temporary)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Encoder:
    """Panoramas in, packets out: one encoder per chunk, writing a NUT
    file that the join copies packets from. FFV1 (lossless) by default;
    FFV1 gets every frame as a key frame, so that its packets do not
    depend on where a chunk starts."""

    def __init__(self, path: str, codec: str, options: dict, rate: fractions.Fraction, size: Tuple[int, int]):
        self.path = path
        self.temporary = temporary_beside(path)
        self.container = av.open(self.temporary, "w", format="nut", options={"fflags": "+bitexact"})
        try:
            self.stream = add_stream(self.container, codec, options, rate, size)
        except BaseException:
            self.container.close()
            _remove(self.temporary)
            raise
        self.width, self.height = size

    def frame(self):
        """A new frame for the encoder and (Y, U, V) views of its planes to
        compose into, saving a copy of every panorama."""
        frame = av.VideoFrame(self.width, self.height, "yuv420p")
        return frame, _planes(frame)

    def write(self, index: int, frame) -> None:
        """Encodes a frame of frame(), or a packed I420 array."""
        if isinstance(frame, np.ndarray):
            frame = av.VideoFrame.from_ndarray(frame, format="yuv420p")
        frame.pts = index
        for packet in self.stream.encode(frame):
            self.container.mux(packet)

    def finish(self) -> None:
        try:
            for packet in self.stream.encode(None):
                self.container.mux(packet)
            self.container.close()
        except BaseException:
            self.abandon()
            raise
        os.replace(self.temporary, self.path)  # a chunk of our own work folder

    def abandon(self) -> None:
        try:
            self.container.close()
        except Exception:  # the file is dropped either way
            pass
        _remove(self.temporary)


def add_stream(container, codec: str, options: dict, rate: fractions.Fraction, size: Tuple[int, int]):
    stream = container.add_stream(codec, rate=rate)
    stream.width, stream.height = size
    stream.pix_fmt = "yuv420p"
    context = stream.codec_context
    context.thread_count = 1
    context.bitexact = True
    context.time_base = 1 / fractions.Fraction(rate)
    if codec == "ffv1" and "g" not in options:
        context.gop_size = 1
    context.options = {str(k): str(v) for k, v in options.items()}
    return stream


def join_chunks(chunks: Sequence[str], path: str, frames: int) -> None:
    """Copies the chunks' packets, in order, into one file at `path`
    (container from its extension), through a temporary name. Raises
    MediaError when the packets do not add up to `frames` frames and
    FileExistsError when `path` appeared meanwhile."""
    temporary = temporary_beside(path)
    output = None
    try:
        output = av.open(temporary, "w", options={"fflags": "+bitexact"})
        stream = None
        count = 0
        for chunk in chunks:
            source = av.open(chunk, "r")
            try:
                video = source.streams.video[0]
                if stream is None:
                    stream = output.add_stream(template=video)
                for packet in source.demux(video):
                    if packet.size == 0:
                        continue
                    packet.stream = stream
                    output.mux(packet)
                    count += 1
            finally:
                source.close()
        output.close()
        output = None
        if count != frames:
            raise MediaError(f"the chunks hold {count} frames, the recording {frames}")
        publish(temporary, path)
    except BaseException:
        if output is not None:
            try:
                output.close()
            except Exception:  # dropped below either way
                pass
        _remove(temporary)
        raise
