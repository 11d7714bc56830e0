"""zelvo.calibrate() writes the file Zelvo_MarkPoint writes for the same
pairs, whether they come as lists or as (n, 2, 2) arrays of any integer
type, also when several Python threads calibrate at once."""

import ctypes
import os
import threading

import numpy as np
import pytest

import zelvo
from conftest import shift_pairs


class MarkedPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


def library_calibrate(pairs_left, pairs_right, width, height, path):
    """Zelvo_MarkPoint called directly on the same pairs."""
    lib = ctypes.CDLL(os.environ["ZELVO_LIBRARY"])
    lib.Zelvo_MarkPoint.restype = ctypes.c_uint8

    def points(pairs, which):
        return (MarkedPoint * len(pairs))(*[MarkedPoint(*pair[which]) for pair in pairs])

    code = lib.Zelvo_MarkPoint(points(pairs_left, 0), points(pairs_left, 1), len(pairs_left),
                               points(pairs_right, 0), points(pairs_right, 1), len(pairs_right),
                               width, height, os.fsencode(path))
    assert code == 0


@pytest.mark.parametrize("kind", ["lists", "int32", "int64", "uint16", "strided int64"])
def test_pairs_as_lists_or_arrays_write_the_library_file(tmp_path, kind):
    left, right = shift_pairs(160, 96)
    library_calibrate(left, right, 160, 96, tmp_path / "expected.cfg")
    if kind == "lists":
        given = left, right
    elif kind == "strided int64":
        # Every other pair of an array twice as long: a view, not contiguous.
        given = [np.repeat(np.asarray(p, np.int64), 2, axis=0)[::2] for p in (left, right)]
    else:
        given = [np.asarray(p, kind) for p in (left, right)]
    zelvo.calibrate(*given, 160, 96, tmp_path / "got.cfg")
    assert (tmp_path / "got.cfg").read_bytes() == (tmp_path / "expected.cfg").read_bytes()


def test_calibrations_on_several_threads(tmp_path):
    sizes = [(160, 96), (96, 64), (128, 80), (64, 48)]
    for width, height in sizes:
        library_calibrate(*shift_pairs(width, height), width, height, tmp_path / f"expected{width}.cfg")
    errors = []

    def work(width, height):
        try:
            for k in range(10):
                zelvo.calibrate(*shift_pairs(width, height), width, height, tmp_path / f"got{width}-{k}.cfg")
        except Exception as error:  # reported below, with the thread's size
            errors.append((width, error))

    threads = [threading.Thread(target=work, args=size) for size in sizes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for width, _ in sizes:
        expected = (tmp_path / f"expected{width}.cfg").read_bytes()
        for k in range(10):
            assert (tmp_path / f"got{width}-{k}.cfg").read_bytes() == expected
