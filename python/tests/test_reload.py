"""Rig.reload(): another config file for the same cameras, switched to
between two composes while other threads compose; a file that does not do
leaves the rig as it was; the rig's settings carry over."""

import threading
import time

import numpy as np
import pytest

import zelvo
from conftest import header_for, packed_i420, random_planes, random_table, split_i420, write_config
from test_enhance import EnhancedReference, rig_frames


def test_reload_while_composing(tmp_path, rng, reference):
    # Two tables for the same header: every frame a composing thread gets is
    # the whole frame of one of them, never a mixture or a failure.
    configs = [str(write_config(tmp_path / f"rig{k}.cfg", header_for(64, 32), random_table(rng, 64, 32)))
               for k in range(2)]
    frames = [random_planes(rng, 64, 32) for _ in range(3)]
    packed = [packed_i420(f) for f in frames]
    expected = [packed_i420(reference.compose(c, "full", frames)) for c in configs]
    assert not np.array_equal(*expected)
    with zelvo.Rig(configs[0]) as rig:
        stop = threading.Event()
        seen = [[0, 0] for _ in range(3)]
        errors = []

        def compose(index):
            out = np.empty_like(expected[0])
            try:
                while not stop.is_set():
                    got = rig.compose(*packed, out=out if index else None, threads=1 + index)
                    which = [k for k in range(2) if np.array_equal(got, expected[k])]
                    if len(which) != 1:
                        errors.append("a frame of neither table")
                        return
                    seen[index][which[0]] += 1
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=compose, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        def composed():
            return sum(s[0] + s[1] for s in seen)

        try:
            for k in range(60):
                rig.reload(configs[(k + 1) % 2])
                assert rig.path == configs[(k + 1) % 2]
                # Let the composing threads in between two reloads: the lock
                # lets a waiting writer go first, so on a loaded machine the
                # reloads could otherwise all pass before any compose.
                before = composed()
                deadline = time.monotonic() + 10
                while composed() == before and not errors and time.monotonic() < deadline:
                    time.sleep(0.001)
        finally:
            stop.set()
            for t in threads:
                t.join()
        assert errors == []
        assert sum(s[0] for s in seen) > 0 and sum(s[1] for s in seen) > 0
        np.testing.assert_array_equal(rig.compose(*packed), expected[0])


def test_a_file_that_does_not_do_leaves_the_rig_as_it_was(tmp_path, rng, reference):
    good = str(write_config(tmp_path / "good.cfg", header_for(32, 16), random_table(rng, 32, 16)))
    short = tmp_path / "short.cfg"
    short.write_bytes(open(good, "rb").read()[:1000])
    other_cameras = write_config(tmp_path / "wide.cfg", header_for(40, 16), random_table(rng, 40, 16))
    bad_window = write_config(tmp_path / "window.cfg", header_for(32, 16, cropEndY=40), random_table(rng, 32, 16))
    bad_zones = write_config(tmp_path / "zones.cfg", header_for(32, 16, leftBlendStart=20), random_table(rng, 32, 16))
    frames = [random_planes(rng, 32, 16) for _ in range(3)]
    cases = [
        ("missing", tmp_path / "none.cfg", zelvo.FileError, "none.cfg"),
        ("damaged", short, zelvo.LoadError, "short.cfg"),
        ("other cameras", other_cameras, zelvo.ArgumentError, "cameras of 40 x 16, the rig's are 32 x 16"),
        ("cropped window outside the table", bad_window, zelvo.ArgumentError, "window"),
        ("no enhanced mode for its zones", bad_zones, zelvo.ArgumentError, "zones.cfg"),
    ]
    with zelvo.Rig(good, show_mode="cropped") as rig:
        rig.enhance = True
        rig.enhance = False  # the enhanced state, which the new file must take too
        expected = rig.compose(*frames)
        for what, path, cls, words in cases:
            with pytest.raises(cls, match=words):
                rig.reload(path)
            assert rig.path == good and rig.show_mode == "cropped", what
            np.testing.assert_array_equal(rig.compose(*frames), expected, err_msg=what)
    with pytest.raises(ValueError, match="closed"):
        rig.reload(good)


def test_settings_carry_over(tmp_path, calibrated, rng):
    # Show mode and time settings kept; the enhanced mode stays on, its
    # corrections measured afresh for the new table.
    first = calibrated(160, 96)
    header = header_for(160, 96)
    second = str(write_config(tmp_path / "second.cfg", header, random_table(rng, 160, 96)))
    frame_sets = [rig_frames(rng, 160, 96, left_exposure=1.2 + 0.04 * k) for k in range(4)]
    library = EnhancedReference(second, 1200000, 50000)
    try:
        with zelvo.Rig(first, time_constant=1.2, frame_interval=0.05) as rig:
            rig.enhance = True
            rig.show_mode = "cropped"
            rig.show_mode = "full"
            for frames in frame_sets[:2]:
                rig.measure_exposure(*frames)
            rig.reload(second)
            assert (rig.show_mode, rig.enhance, rig.time_constant, rig.frame_interval) == ("full", True, 1.2, 0.05)
            assert rig.size == (header["fullEndX"] - header["fullStartX"], 96)
            assert rig.corrections["measurements"] == 0
            library.holds(rig, frame_sets)
    finally:
        library.close()


def test_cropped_mode_carries_over(tmp_path, rng, reference):
    configs = [str(write_config(tmp_path / f"rig{k}.cfg", header_for(32, 16, cropStartX=8 + 4 * k),
                                random_table(rng, 32, 16))) for k in range(2)]
    frames = [random_planes(rng, 32, 16) for _ in range(3)]
    with zelvo.Rig(configs[0], show_mode="cropped") as rig:
        rig.reload(configs[1])
        w, h = rig.size
        assert rig.show_mode == "cropped" and (w, h) == (96 - 8 - 12, 12)
        got = split_i420(rig.compose(*[packed_i420(f) for f in frames]), w, h)
        for plane, expected in zip(got, reference.compose(configs[1], "cropped", frames)):
            np.testing.assert_array_equal(plane, expected)
