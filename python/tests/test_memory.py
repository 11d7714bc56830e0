"""The process's memory does not grow over a few thousand calls: composes
with and without `out`, refused calls, rigs loaded and dropped (also in the
enhanced mode), info()."""

import os

import numpy as np
import pytest

import zelvo
from conftest import packed_i420, random_planes


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(os.environ.get("ZELVO_UNDER_ASAN") == "1",
                    reason="AddressSanitizer's quarantine keeps freed memory on purpose")
def test_no_growth_over_thousands_of_calls(random_config, rng):
    # 96 x 48 cameras: a leaked output is 20 kB, a leaked table 138 kB, so a
    # leak per call would show as tens of megabytes.
    path = random_config(96, 48)
    frames = [packed_i420(random_planes(rng, 96, 48)) for _ in range(3)]
    planes = [random_planes(rng, 96, 48) for _ in range(3)]

    def round_of_calls(rig):
        for _ in range(10):
            rig.compose(*frames)
            rig.compose(*planes, threads=3)
            rig.show_mode = "cropped"
            rig.compose(*frames, out=np.empty((rig.size[1] * 3 // 2, rig.size[0]), np.uint8))
            rig.show_mode = "full"
            try:
                rig.compose(frames[0][:-2], frames[1], frames[2])
            except ValueError:
                pass
        with zelvo.Rig(path) as other:
            other.compose(*frames)
        with zelvo.Rig(path) as other:  # the enhanced mode's state freed by close
            other.enhance = True
            other.measure_exposure(*frames)
            other.compose(*frames)
        dropped = zelvo.Rig(path)  # and by the rig going away
        dropped.enhance = True
        del dropped
        zelvo.Rig(path)
        try:
            zelvo.Rig(path + ".missing")
        except zelvo.FileError:
            pass
        zelvo.info(path)

    with zelvo.Rig(path) as rig:
        for _ in range(30):
            round_of_calls(rig)
        before = resident_bytes()
        for _ in range(300):  # 3000 composes of each kind, 300 rigs of each kind
            round_of_calls(rig)
        growth = resident_bytes() - before
    assert growth < 8 * 1024 * 1024, f"resident memory grew by {growth / 1e6:.1f} MB"
