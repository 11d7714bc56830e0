#!/usr/bin/python3
"""Write a rig to try stitch_videos.py on: a config file and three short
camera videos of one moving scene.

    make_sample_videos.py DIR [--size WxH] [--frames N] [--fps F] [--left-exposure E]

writes DIR/rig.cfg, DIR/left.avi, DIR/centre.avi and DIR/right.avi (Motion
JPEG, which every OpenCV build writes). The side cameras look half a frame
to the left and right of the centre camera and one row off it
vertically; zelvo.calibrate fits the rig from four point
pairs per side that follow from that, as marking them by hand would give.
--left-exposure makes the left camera brighter (above 1) or darker, for
trying stitch_videos.py --enhance.
"""

import argparse
import pathlib
import sys

import cv2
import numpy as np

import zelvo


def rig_pairs(width, height):
    """Point pairs of the sample rig: left image point (x + W/2, y + 1) is
    centre point (x, y); centre point (x, y) is right image point
    (x - W/2, y - 1)."""
    shift = width // 2
    rows = (height // 5, 4 * height // 5)
    left = [((x + shift, y + 1), (x, y)) for x in (3 * width // 20, 3 * width // 10) for y in rows]
    right = [((x, y), (x - shift, y - 1)) for x in (width - 3 * width // 10, width - 3 * width // 20) for y in rows]
    return left, right


def scene(width, height, t):
    """Frame t of a scene two frames wide and two rows higher than a camera:
    a colour gradient with a grid and a disc moving from left to right."""
    rows, cols = height + 2, 2 * width
    y, x = np.mgrid[0:rows, 0:cols]
    image = np.empty((rows, cols, 3), np.uint8)
    image[..., 0] = (255 * x // cols).astype(np.uint8)
    image[..., 1] = (255 * y // rows).astype(np.uint8)
    image[..., 2] = (128 + 64 * np.sin(x / 9.0 + y / 13.0)).astype(np.uint8)
    image[(x % 32 == 0) | (y % 32 == 0)] = 255
    centre = (int((cols - 1) * t), rows // 2)
    cv2.circle(image, centre, max(height // 6, 2), (0, 0, 255), -1)
    return image


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a sample rig: rig.cfg and three camera videos.")
    parser.add_argument("directory")
    parser.add_argument("--size", default="320x180", help="camera size WxH, both even (default 320x180)")
    parser.add_argument("--frames", type=int, default=48)
    parser.add_argument("--fps", type=float, default=24.0)
    parser.add_argument("--left-exposure", type=float, default=1.0,
                        help="the left camera's pixel values scaled by this (default 1: as the centre camera)")
    args = parser.parse_args(argv)
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        parser.error(f"--size: expected WxH, given {args.size}")
    if width < 20 or height < 10 or width % 2 or height % 2:
        parser.error(f"--size: expected an even width of 20 or more and an even height of 10 or more, "
                     f"given {args.size}")
    if width > 21844 or height > 65535:
        parser.error(f"--size: the panorama (3 x {width} columns) must fit 16 bits, given {args.size}")
    if not 0.25 <= args.left_exposure <= 4:
        parser.error(f"--left-exposure: expected 0.25 .. 4, given {args.left_exposure}")
    if args.frames < 1:
        parser.error(f"--frames: expected 1 or more, given {args.frames}")

    directory = pathlib.Path(args.directory)
    directory.mkdir(parents=True, exist_ok=True)
    config = directory / "rig.cfg"
    zelvo.calibrate(*rig_pairs(width, height), width, height, config)
    # The blend zones are 48 columns wide; a small camera may not hold them.
    with zelvo.Rig(config) as rig:
        black = np.zeros((height * 3 // 2, width), np.uint8)
        try:
            rig.compose(black, black, black)
        except zelvo.Error as error:
            config.unlink()
            raise SystemExit(f"make_sample_videos: a {width}x{height} rig does not compose ({error}); "
                             f"choose a larger --size")

    # The cameras' windows into the scene, from the pairs above.
    shift = width // 2
    views = {"left": (0, 0), "centre": (1, shift), "right": (2, 2 * shift)}
    writers = {}
    for name in views:
        writer = cv2.VideoWriter(str(directory / f"{name}.avi"), cv2.VideoWriter_fourcc(*"MJPG"), args.fps,
                                 (width, height))
        if not writer.isOpened():
            raise SystemExit(f"make_sample_videos: cannot write {directory / (name + '.avi')}")
        writers[name] = writer
    for frame in range(args.frames):
        image = scene(width, height, frame / max(args.frames - 1, 1))
        for name, (row, column) in views.items():
            view = image[row:row + height, column:column + width]
            if name == "left" and args.left_exposure != 1.0:
                view = np.clip(view * args.left_exposure, 0, 255).astype(np.uint8)
            writers[name].write(np.ascontiguousarray(view))
    for writer in writers.values():
        writer.release()
    print(f"{directory}: rig.cfg and left.avi, centre.avi, right.avi ({args.frames} frames of {width}x{height})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
