#!/usr/bin/python3
"""Stitch three camera recordings into one panoramic video with zelvo.

    stitch_videos.py rig.cfg left.mp4 centre.mp4 right.mp4 panorama.mp4
                     [--mode full|cropped] [--threads N] [--frames N] [--fourcc XXXX] [--enhance]

The three videos are read with OpenCV, each frame converted to I420
(COLOR_BGR2YUV_I420 gives the (H*3//2, W) array that Rig.compose takes),
composed, converted back to BGR and written with OpenCV's VideoWriter at
the centre video's frame rate. With --enhance the rig composes in the
library's enhanced mode, the side cameras' exposure measured on every frame
and smoothed over the video's time (frame_interval, 1 / its frame rate). A
progress line on standard error shows the frames done and the frames per
second. The videos must have the camera
size the config file was calibrated for; the panorama stops with the
shortest video.

examples/make_sample_videos.py writes a config file and three matching
videos to try it on.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import cv2
import numpy as np

import zelvo

FOURCC_BY_SUFFIX = {".avi": "MJPG", ".mp4": "mp4v", ".mkv": "mp4v", ".mov": "mp4v"}


def open_inputs(paths, camera_size):
    captures = []
    for name, path in zip(("left", "centre", "right"), paths):
        capture = cv2.VideoCapture(str(path))
        if not capture.isOpened():
            raise SystemExit(f"stitch_videos: cannot read the {name} video {path}")
        size = (int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT)))
        if size != camera_size:
            raise SystemExit(f"stitch_videos: the {name} video {path} is {size[0]}x{size[1]}, "
                             f"the rig's cameras are {camera_size[0]}x{camera_size[1]}")
        captures.append(capture)
    return captures


def to_bgr(panorama, width, height):
    """BGR of a composed (h*3//2, w) I420 frame. OpenCV converts I420 of an
    even size only, so an odd last column or row of the panorama (a cropped
    rectangle may be odd) is left out."""
    if width % 2 == 0 and height % 2 == 0:
        return cv2.cvtColor(panorama, cv2.COLOR_YUV2BGR_I420)
    flat = panorama.reshape(-1)
    cw, ch = width // 2, height // 2
    y = flat[:width * height].reshape(height, width)[:2 * ch, :2 * cw]
    u = flat[width * height:width * height + cw * ch]
    v = flat[width * height + cw * ch:width * height + 2 * cw * ch]
    even = np.concatenate([y.reshape(-1), u, v]).reshape(3 * ch, 2 * cw)
    return cv2.cvtColor(even, cv2.COLOR_YUV2BGR_I420)


def progress(done, total, started, final=False):
    elapsed = max(time.perf_counter() - started, 1e-9)
    rate = done / elapsed
    if total:
        line = f"  {done}/{total} frames {100 * done // total:3d}%  {rate:7.1f} fps"
    else:
        line = f"  {done} frames  {rate:7.1f} fps"
    if sys.stderr.isatty():
        print("\r" + line, end="\n" if final else "", file=sys.stderr, flush=True)
    elif final:
        print(line.strip(), file=sys.stderr)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stitch three camera videos into one panoramic video.")
    parser.add_argument("config", help="the rig's config file (from zelvo calibrate or zelvo.calibrate)")
    parser.add_argument("left")
    parser.add_argument("centre")
    parser.add_argument("right")
    parser.add_argument("output", help="the panoramic video to write")
    parser.add_argument("--mode", choices=("full", "cropped", "crop"), default="full")
    parser.add_argument("--threads", type=int, default=1, help="compose each frame in this many bands at once")
    parser.add_argument("--frames", type=int, default=0, help="stop after this many frames (0: all)")
    parser.add_argument("--fourcc", help="the output codec (default: MJPG for .avi, mp4v otherwise)")
    parser.add_argument("--enhance", action="store_true",
                        help="the enhanced mode: exposure and colour of the side cameras matched to the centre")
    args = parser.parse_args(argv)
    if args.threads < 1:
        parser.error(f"--threads: expected 1 or more, given {args.threads}")

    if args.mode == "crop":  # the tool's spelling
        args.mode = "cropped"
    output = pathlib.Path(args.output)
    if any(output.resolve() == pathlib.Path(p).resolve() for p in (args.config, args.left, args.centre, args.right)):
        raise SystemExit(f"stitch_videos: the output {output} is one of the inputs")
    if output.is_symlink() or (output.exists() and not output.is_file()):
        raise SystemExit(f"stitch_videos: {output} is not a regular file; not replacing it")

    try:
        rig = zelvo.Rig(args.config, show_mode=args.mode)
    except zelvo.Error as error:
        raise SystemExit(f"stitch_videos: {error}")
    with rig:
        captures = open_inputs((args.left, args.centre, args.right), rig.camera_size)
        width, height = rig.size
        counts = [int(c.get(cv2.CAP_PROP_FRAME_COUNT)) for c in captures]
        total = min(counts) if min(counts) > 0 else 0
        if args.frames > 0:
            total = min(total, args.frames) if total else args.frames
        fps = captures[1].get(cv2.CAP_PROP_FPS) or 25.0
        if args.enhance:
            try:
                # Every frame is measured: the corrections follow the video's time.
                rig.frame_interval = min(max(1 / fps, 1e-6), 60.0)
                rig.enhance = True
            except zelvo.Error as error:
                raise SystemExit(f"stitch_videos: {error}")
        fourcc = args.fourcc or FOURCC_BY_SUFFIX.get(output.suffix.lower(), "mp4v")
        # Written next to the output under another name and renamed when
        # complete: a failure or an interrupt leaves no half-written video
        # and an older file at the output as it was.
        handle, name = tempfile.mkstemp(prefix=f".{output.stem}.", suffix=output.suffix, dir=output.parent)
        os.close(handle)
        partial = pathlib.Path(name)
        writer = cv2.VideoWriter(str(partial), cv2.VideoWriter_fourcc(*fourcc), fps,
                                 (width - width % 2, height - height % 2))
        try:
            if not writer.isOpened():
                raise SystemExit(f"stitch_videos: cannot write {output} with codec {fourcc}")
            panorama = np.empty((height * 3 // 2, width), np.uint8)
            done = 0
            started = time.perf_counter()
            shortest = None
            while args.frames <= 0 or done < args.frames:
                frames = []
                for name, capture in zip(("left", "centre", "right"), captures):
                    ok, bgr = capture.read()
                    if not ok:
                        shortest = shortest or name
                        break
                    frames.append(cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420))
                if len(frames) < 3:
                    break
                try:
                    if args.enhance:
                        rig.measure_exposure(*frames)
                    rig.compose(*frames, out=panorama, threads=args.threads)
                except zelvo.Error as error:
                    raise SystemExit(f"stitch_videos: {error} (zelvo info {args.config} shows which condition "
                                     f"fails)")
                writer.write(to_bgr(panorama, width, height))
                done += 1
                if done % 8 == 0:
                    progress(done, total, started)
            writer.release()
            umask = os.umask(0)
            os.umask(umask)
            partial.chmod(0o666 & ~umask)  # as an ordinary new file; mkstemp made it private
            partial.replace(output)
        finally:
            writer.release()
            partial.unlink(missing_ok=True)
            for capture in captures:
                capture.release()
    progress(done, total or done, started, final=True)
    if shortest and len(set(counts)) > 1:
        print(f"stitch_videos: the {shortest} video is the shortest; the panorama stops after {done} frames",
              file=sys.stderr)
    print(f"{output}: {done} frames of {width}x{height} ({args.mode} mode{', enhanced' if args.enhance else ''}) at {fps:g} fps")
    return 0


if __name__ == "__main__":
    sys.exit(main())
