"""Every result code becomes its own zelvo.Error subclass with the code and
the library's words; the library's failures reach Python as those."""

import os
import pathlib
import threading

import numpy as np
import pytest

import zelvo
from conftest import header_for, library_result_texts, random_table, shift_pairs, write_config

ERROR_CLASSES = [
    (1, "NoBufferError", ()),
    (2, "FileError", (OSError,)),
    (3, "OutOfMemoryError", (MemoryError,)),
    (4, "SingularError", ()),
    (5, "CoverageError", ()),
    (6, "ArgumentError", (ValueError,)),
    (7, "LoadError", ()),
    (8, "UpdateReadError", ()),
    (9, "UpdateWriteError", ()),
]


@pytest.mark.parametrize("code, name, also", ERROR_CLASSES)
def test_each_code_has_its_class(code, name, also):
    texts = library_result_texts()
    cls = getattr(zelvo, name)
    assert issubclass(cls, zelvo.Error) and cls.code == code
    for base in also:
        assert issubclass(cls, base)
    with pytest.raises(cls) as raised:
        zelvo._zelvo._raise_result(code)
    assert raised.value.code == code
    assert raised.value.text == texts[code] == zelvo.result_text(code)
    assert f"(code {code})" in str(raised.value) and texts[code] in str(raised.value)


def test_an_unknown_code_is_a_plain_error():
    with pytest.raises(zelvo.Error) as raised:
        zelvo._zelvo._raise_result(200)
    assert type(raised.value) is zelvo.Error and raised.value.code == 200
    assert raised.value.text == "unknown result code"


def left_collinear(width, height):
    left, right = shift_pairs(width, height)
    return [((10 + i, 10), (i, 10)) for i in range(4)], right


def test_library_failures_raise_their_class(tmp_path, rng):
    good = write_config(tmp_path / "good.cfg", header_for(32, 16), random_table(rng, 32, 16))
    data = good.read_bytes()
    short = tmp_path / "short.cfg"
    short.write_bytes(data[:1000])
    left, right = shift_pairs(160, 96)
    # (what, call, class, words in the message)
    cases = [
        ("missing config", lambda: zelvo.Rig(tmp_path / "none.cfg"), zelvo.FileError, "none.cfg"),
        ("a directory", lambda: zelvo.Rig(tmp_path), zelvo.FileError, "cannot load"),
        ("short table", lambda: zelvo.Rig(short), zelvo.LoadError, "short.cfg"),
        ("empty rectangle", lambda: zelvo.update_crop(good, 40, 40, 2, 8), zelvo.ArgumentError, "update_crop"),
        ("rectangle below", lambda: zelvo.update_crop(good, 8, 80, 2, 17), zelvo.ArgumentError, "update_crop"),
        ("update a missing file", lambda: zelvo.update_crop(tmp_path / "none.cfg", 8, 80, 2, 8), zelvo.FileError,
         "none.cfg"),
        ("update a short file", lambda: zelvo.update_crop(short, 8, 80, 2, 8), zelvo.UpdateReadError, "short.cfg"),
        ("two pairs", lambda: zelvo.calibrate(left[:2], right, 160, 96, tmp_path / "a.cfg"), zelvo.ArgumentError,
         "calibrate"),
        ("eleven pairs", lambda: zelvo.calibrate(left * 3, right, 160, 96, tmp_path / "a.cfg"),
         zelvo.ArgumentError, "calibrate"),
        ("collinear pairs", lambda: zelvo.calibrate(*left_collinear(160, 96), 160, 96, tmp_path / "a.cfg"),
         zelvo.SingularError, "calibrate"),
        ("sides that do not reach", lambda: zelvo.calibrate(
            [((x, y), (x, y)) for (_, (x, y)) in left], right, 160, 96, tmp_path / "a.cfg"), zelvo.CoverageError,
         "calibrate"),
        ("no directory", lambda: zelvo.calibrate(left, right, 160, 96, tmp_path / "x" / "y" / "a.cfg"),
         zelvo.FileError, "a.cfg"),
    ]
    for what, call, cls, words in cases:
        with pytest.raises(cls) as raised:
            call()
        assert raised.value.code == cls.code, what
        assert words in str(raised.value), what
    assert good.read_bytes() == data, "a refused update leaves the file as it was"
    assert not (tmp_path / "a.cfg").exists()


def test_calibrate_keeps_an_existing_file_on_failure(tmp_path):
    target = tmp_path / "rig.cfg"
    target.write_bytes(b"previous contents")
    with pytest.raises(zelvo.SingularError):
        zelvo.calibrate(*left_collinear(160, 96), 160, 96, target)
    assert target.read_bytes() == b"previous contents"


@pytest.mark.parametrize("pairs, exception, words", [
    (np.zeros((4, 2)), ValueError, ["left_pairs", "(n, 2, 2)", "(4, 2)"]),
    (np.zeros((4, 2, 3), int), ValueError, ["left_pairs", "(n, 2, 2)", "(4, 2, 3)"]),
    (np.zeros((4, 2, 2), float), TypeError, ["left_pairs", "integer", "float64"]),
    (np.full((4, 2, 2), 2 ** 40), ValueError, ["left_pairs", "32 bits"]),
    ([((1, 2), (3,))] * 4, ValueError, ["left_pairs"]),
])
def test_wrong_pairs(tmp_path, pairs, exception, words):
    _, right = shift_pairs(160, 96)
    with pytest.raises(exception) as raised:
        zelvo.calibrate(pairs, right, 160, 96, tmp_path / "a.cfg")
    for word in words:
        assert word in str(raised.value)


@pytest.mark.parametrize("bounds, words", [
    ((-1, 80, 2, 8), "x0: expected 0 .. 65535, given -1"),
    ((8, 70000, 2, 8), "x1: expected 0 .. 65535, given 70000"),
])
def test_crop_bounds_outside_16_bits(tmp_path, rng, bounds, words):
    good = write_config(tmp_path / "good.cfg", header_for(32, 16), random_table(rng, 32, 16))
    with pytest.raises(ValueError, match=words):
        zelvo.update_crop(good, *bounds)


def test_paths_that_are_not_utf8(tmp_path, rng):
    # A file name is bytes; one that is not UTF-8 is shown with \xNN escapes.
    directory = os.fsencode(tmp_path)
    missing = directory + b"/caf\xe9.cfg"
    (tmp_path / "file").write_bytes(b"")  # no directory can be made under it
    left, right = shift_pairs(160, 96)
    cases = [
        ("load", lambda: zelvo.Rig(missing)),
        ("load a str path", lambda: zelvo.Rig(os.fsdecode(missing))),
        ("update_crop", lambda: zelvo.update_crop(missing, 8, 80, 2, 8)),
        ("calibrate", lambda: zelvo.calibrate(left, right, 160, 96, directory + b"/file/\xff.cfg")),
        ("info", lambda: zelvo.info(missing)),
    ]
    for what, call in cases:
        with pytest.raises(zelvo.FileError) as raised:
            call()
        assert "\\xe9" in str(raised.value) or "\\xff" in str(raised.value) or "\udce9" in str(raised.value), what
    good = write_config(tmp_path / "good.cfg", header_for(32, 16), random_table(rng, 32, 16))
    odd = directory + b"/\xffrig.cfg"
    os.rename(good, odd)
    with zelvo.Rig(odd) as rig:
        assert "\\xffrig.cfg" in repr(rig) and rig.path == os.fsdecode(odd)
        with pytest.raises(zelvo.FileError, match=r"\\xe9"):
            rig.reload(missing)
    assert "\\xffrig.cfg" in repr(rig)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs")
def test_what_is_not_a_regular_file_is_not_opened(tmp_path, rng):
    # Opening a FIFO to read waits for a writer: it is refused first. Should
    # a call open it all the same, the writer comes after a while, and the
    # call fails with another class instead of waiting for ever.
    fifo = tmp_path / "rig.cfg"
    os.mkfifo(fifo)
    good = write_config(tmp_path / "good.cfg", header_for(32, 16), random_table(rng, 32, 16))
    done = threading.Event()

    def unblock():
        while not done.wait(20):
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader waits
                pass

    writer = threading.Thread(target=unblock)
    writer.start()
    try:
        rig = zelvo.Rig(good)
        for what, call in [("Rig", lambda: zelvo.Rig(fifo)), ("info", lambda: zelvo.info(fifo)),
                           ("reload", lambda: rig.reload(fifo)), ("Rig of /dev/zero", lambda: zelvo.Rig("/dev/zero"))]:
            with pytest.raises(zelvo.FileError, match="not a regular file"):
                call()
        assert rig.path == str(good)
        rig.close()
    finally:
        done.set()
        writer.join()
