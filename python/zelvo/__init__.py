"""zelvo: side-by-side camera frames into one panoramic frame.

    import zelvo
    with zelvo.Rig("rig.cfg", show_mode="cropped") as rig:
        panorama = rig.compose(left, centre, right)   # I420 uint8 arrays

A rig of 2 to 8 cameras described by lens models and rotations is written
as a rig file by create_rig(); Rig loads it too, and compose() then takes
one frame per camera (rig.cameras).

Rig        a loaded config file; compose() makes one panorama per frame set;
           enhance and measure_exposure() the opt-in enhanced mode;
           reload() switches a live rig to a recalibration
create_rig write a rig file from a rig model (a dict)
calibrate  fit the side cameras from point pairs and write a config file
find_pairs the point pairs of three overlapping frames, found automatically
calibrate_rig a wide rig's model from one overlapping frame per camera
calibrate_lens  a camera's lens from pictures of a checkerboard, as `zelvo lens`
update_crop, info, version
Error      raised for every non-zero result code; one subclass per code
"""

import json as _json
import os as _os
import typing as _typing

import numpy as _np

from ._errors import (ArgumentError, CoverageError, Error, FileError, LoadError, NoBufferError, OutOfMemoryError,
                      SingularError, UpdateReadError, UpdateWriteError)
from ._zelvo import Rig, create_rig, result_text, update_crop, version
from ._zelvo import _calibrate, _find_pairs
from ._zelvo import _calibrate_lens
from ._info import info
from ._zelvo import _calibrate_rig

__all__ = ["Rig", "create_rig", "calibrate", "find_pairs", "update_crop", "info", "version", "result_text", "Error",
           "NoBufferError", "FileError", "OutOfMemoryError", "SingularError", "CoverageError", "ArgumentError", "LoadError",
           "UpdateReadError", "UpdateWriteError"]
__all__ += ["calibrate_lens"]

__all__ += ["calibrate_rig"]

_Path = _typing.Union[str, bytes, _os.PathLike]


def _pairs(name: str, pairs) -> _np.ndarray:
    try:
        array = _np.asarray(pairs)
    except ValueError as error:
        raise ValueError(f"{name}: expected n pairs of two (x, y) points: {error}") from None
    if array.ndim != 3 or array.shape[1:] != (2, 2):
        raise ValueError(f"{name}: expected shape (n, 2, 2) (n pairs of two (x, y) points), given {array.shape}")
    if array.size and not _np.issubdtype(array.dtype, _np.integer):
        raise TypeError(f"{name}: expected integer pixel positions, given {array.dtype}")
    info32 = _np.iinfo(_np.int32)
    if array.size and (array.min() < info32.min or array.max() > info32.max):
        raise ValueError(f"{name}: a position does not fit 32 bits")
    return _np.ascontiguousarray(array, dtype=_np.int32)


def calibrate(left_pairs: _typing.Sequence, right_pairs: _typing.Sequence, width: int, height: int, path: _Path,
              *, library_crop: bool = False) -> None:
    """Calibrate a rig from marked point pairs and write a new config file, as `zelvo calibrate` does.

    left_pairs:  3 to 10 pairs ((x, y) in the left image, (x, y) in the centre image)
    right_pairs: 3 to 10 pairs ((x, y) in the centre image, (x, y) in the right image)
    Each is an integer array of shape (n, 2, 2) or a list of such pairs; every
    point is in the pixel grid of its own W x H image (width, height).
    find_pairs() finds them in three frames.

    The library (Zelvo_MarkPoint) fits the sides and writes the table; its
    cropped rectangle, tested at its corners only, can leave black wedges
    along its edges, so it is replaced by the largest rectangle without
    uncovered pixels (the one `zelvo crop --fit` finds), as the tool does.
    library_crop=True keeps the library's rectangle: then the file is
    exactly the one Zelvo_MarkPoint writes.

    Raises zelvo.ArgumentError for a pair count outside 3..10, a point outside
    its image or a width whose panorama does not fit 16 bits (the message
    says which), zelvo.SingularError when a side's pairs are degenerate,
    zelvo.CoverageError when the side images do not reach the centre image's
    edges, zelvo.FileError when the file cannot be written (an existing file
    is then left as it was), ValueError/TypeError for pairs of the wrong
    shape or type.
    """
    _calibrate(_pairs("left_pairs", left_pairs), _pairs("right_pairs", right_pairs), int(width), int(height), path,
               bool(library_crop))


def find_pairs(left, centre, right, *, detector: str = "sift", max_pairs: int = 10,
               ransac_threshold: float = 2.0) -> _typing.Tuple[_np.ndarray, _np.ndarray]:
    """The point pairs of three overlapping frames, as `zelvo calibrate --auto` finds them.

    left, centre, right: stills of one moment from the three cameras, of one
    size, each an (H, W) grey or (H, W, 3) BGR uint8 array (as OpenCV reads
    them; of an I420 frame give its luma, frame[:H]).

    Features (detector "sift" or "orb") are matched with a ratio test and a
    cross-check, outliers removed by a RANSAC homography (ransac_threshold
    pixels); up to max_pairs (4 to 10) inliers a side are kept, spread as
    widely as possible, each on the whole pixels that the homography joins
    most exactly. Returns (left_pairs, right_pairs), int32 arrays of shape
    (n, 2, 2) as calibrate() takes them:

        left_pairs, right_pairs = zelvo.find_pairs(left, centre, right)
        zelvo.calibrate(left_pairs, right_pairs, width, height, "rig.cfg")

    Raises ValueError when the frames give too few matches (the message says
    how to mark pairs by hand instead), differ in size, or an option is out
    of range; TypeError for frames that are not uint8.
    """
    return _find_pairs(left, centre, right, str(detector), int(max_pairs), float(ransac_threshold))


def calibrate_rig(frames, *, lenses=None, projection: str = "cylindrical", blend: int = 32, max_error: float = 1.0,
                  lens_model: str = "pinhole", detector: str = "sift", force: bool = False) -> dict:
    """A wide rig's model from one overlapping frame per camera, as `zelvo calibrate --rig` fits it.

    frames: 2 to 8 stills of one moment, left to right, each an (H, W) grey
    or (H, W, 3) BGR uint8 array or the path of a still (PNG, JPEG) or a
    video (Y4M named .y4m, MP4, MOV, MKV, AVI, ...), of which the first
    frame is used. lenses: None (every camera shares a
    fitted focal length and k1 of lens_model), one lens for all, or a list
    with one entry a camera (None where fitted); a lens is a lens file's
    path or its dict (keys width, height, lens, fx, fy, cx, cy, distortion).

    Returns {"model": the rig model as a dict of its JSON form (for
    zelvo.create_rig or `zelvo rig`), "pairs": per pair of neighbours its
    cameras, matches, kept, rms, worst and leave_one_out errors in pixels
    and spread, "ring": whether the last pair closes 360 degrees, "focal"
    and "k1": the shared lens fitted (0 when every camera had a lens),
    "problems": what the checks found}. Raises ValueError when a check fails
    (a pair above max_error pixels rms, too few or badly spread matches, a
    model the library cannot compose) unless force, and always when no
    model can be fitted (frames that do not overlap).
    """
    import json as _json
    frames = list(frames)

    def text(lens):
        if lens is None:
            return None
        if isinstance(lens, dict):
            return _json.dumps(lens)
        with open(lens, "rb") as file:
            return file.read().decode("utf-8", "replace")

    if lenses is None or isinstance(lenses, (dict, str, bytes, _os.PathLike)):
        texts = [text(lenses)] * len(frames)
    else:
        texts = [text(lens) for lens in lenses]
    model, pairs, ring, focal, k1, problems = _calibrate_rig(frames, texts, str(projection), int(blend),
                                                              float(max_error), str(lens_model), str(detector))
    if problems and not force:
        raise ValueError("calibrate_rig: " + "; ".join(problems) + "; force=True returns the model all the same")
    return {"model": _json.loads(model), "pairs": pairs, "ring": ring, "focal": focal, "k1": k1,
            "problems": list(problems)}


def calibrate_lens(images, board, *, square: float = 1.0, fisheye: bool = False, every: int = 1,
                   max_error: float = 1.0, force: bool = False) -> _typing.Dict[str, _typing.Any]:
    """A camera's lens from pictures of a checkerboard, as `zelvo lens` fits it.

    images: paths of PNG or JPEG stills and videos (Y4M, MP4, MOV, MKV,
            AVI, ... as FFmpeg reads them; of a video, frames
            1, 1 + every, 1 + 2 every, ... are looked at), or (H, W) grey or
            (H, W, 3) BGR uint8 arrays, all of one size; a single path is
            taken as a list of one (a video)
    board:  the inner corners, "9x6" or (9, 6): where four squares meet
    square: the side of a square in millimetres (recorded only)
    fisheye: fit the equidistant fisheye model (k1 .. k4) instead of the
            pinhole one (k1, k2, p1, p2, k3)

    Returns the lens file's JSON form as a dict (docs/LENS_FILE.md): width,
    height, lens ("pinhole" or "fisheye"), fx, fy, cx, cy, distortion (5
    numbers, as a rig model's camera takes them; (0, 0) is the centre of the
    top-left pixel), and the fit's figures: rms (pixels, over every corner),
    images (each picture used, with its own rms), image_count,
    without_board (the pictures in which the board was not found; an array
    is named "images[i]") and board. json.dump of it writes the file
    `zelvo lens` would.

    Raises ValueError when no picture shows the board, when the board was
    found in fewer than 5 pictures or the rms is above max_error pixels
    (unless force=True), for a picture that cannot be read or is of
    another size, and for options out of range; TypeError for arrays that
    are not uint8.
    """
    if isinstance(images, (str, bytes, _os.PathLike)):
        images = [images]
    if not isinstance(board, str):
        try:
            columns, rows = board
        except (TypeError, ValueError):
            raise ValueError(f"board: expected \"COLUMNSxROWS\" or (columns, rows), given {board!r}") from None
        board = f"{int(columns)}x{int(rows)}"
    return _json.loads(_calibrate_lens(list(images), board, float(square), bool(fisheye), int(every),
                                       float(max_error), bool(force)))
