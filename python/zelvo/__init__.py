"""zelvo: three side-by-side camera frames into one panoramic frame.

    import zelvo
    with zelvo.Rig("rig.cfg", show_mode="cropped") as rig:
        panorama = rig.compose(left, centre, right)   # I420 uint8 arrays

Rig       a loaded config file; compose() makes one panorama per frame set;
          enhance and measure_exposure() the opt-in enhanced mode;
          reload() switches a live rig to a recalibration
calibrate fit the side cameras from point pairs and write a config file
update_crop, info, version
Error     raised for every non-zero result code; one subclass per code
"""

from __future__ import annotations

import os
from typing import Sequence, Union

import numpy as _np

from ._errors import (ArgumentError, CoverageError, Error, FileError, LoadError, NoBufferError, OutOfMemoryError,
                      SingularError, UpdateReadError, UpdateWriteError)
from ._zelvo import Rig, result_text, update_crop, version
from ._zelvo import _calibrate
from ._info import info

__all__ = ["Rig", "calibrate", "update_crop", "info", "version", "result_text", "Error", "NoBufferError",
           "FileError", "OutOfMemoryError", "SingularError", "CoverageError", "ArgumentError", "LoadError",
           "UpdateReadError", "UpdateWriteError"]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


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


def calibrate(left_pairs: Sequence, right_pairs: Sequence, width: int, height: int, path: _Path) -> None:
    """Calibrate a rig from marked point pairs and write a new config file (Zelvo_MarkPoint).

    left_pairs:  3 to 10 pairs ((x, y) in the left image, (x, y) in the centre image)
    right_pairs: 3 to 10 pairs ((x, y) in the centre image, (x, y) in the right image)
    Each is an integer array of shape (n, 2, 2) or a list of such pairs; every
    point is in the pixel grid of its own W x H image (width, height).

    Raises zelvo.ArgumentError for a pair count outside 3..10 or a width whose
    panorama does not fit 16 bits, zelvo.SingularError when a side's pairs are
    degenerate, zelvo.CoverageError when the side images do not reach the
    centre image's edges, zelvo.FileError when the file cannot be written (an
    existing file is then left as it was), ValueError/TypeError for pairs of
    the wrong shape or type.
    """
    _calibrate(_pairs("left_pairs", left_pairs), _pairs("right_pairs", right_pairs), int(width), int(height), path)
