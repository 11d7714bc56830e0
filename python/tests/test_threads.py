"""compose() on several Python threads at once: the GIL is released while
the library works, so composes on different threads run at the same time,
four threads finish a batch of frames sooner than one thread does, and every
frame is still the one-thread frame."""

import os
import sys
import threading
import time

import numpy as np
import pytest

import zelvo
from conftest import packed_i420, random_planes

THREADS = 4
# Frames large enough that the library's work outweighs the calls' overhead;
# smaller in the sanitizer build, where every byte access is checked.
TIMED_SIZE = (320, 180) if os.environ.get("ZELVO_UNDER_ASAN") == "1" else (1280, 720)


def batch(rig, frames, count, results=None):
    out = None
    for i in range(count):
        out = rig.compose(*frames[i % len(frames)], out=out)
        if results is not None:
            results.append(out.copy())


def on_threads(target, args_per_thread):
    threads = [threading.Thread(target=target, args=args) for args in args_per_thread]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def test_threads_compose_the_same_frames(calibrated, rng):
    with zelvo.Rig(calibrated(160, 96)) as rig:
        width, height = rig.camera_size
        sets = [[packed_i420(random_planes(rng, width, height)) for _ in range(3)] for _ in range(THREADS)]
        expected = [rig.compose(*s) for s in sets]
        results = [[] for _ in range(THREADS)]
        # One rig shared by all threads, each with its own frames, some banded.
        def work(index):
            for k in range(20):
                results[index].append(rig.compose(*sets[index], threads=1 + (k % 3)))
        on_threads(work, [(i,) for i in range(THREADS)])
        for index in range(THREADS):
            assert len(results[index]) == 20
            for got in results[index]:
                np.testing.assert_array_equal(got, expected[index])


def test_composes_on_two_threads_overlap(calibrated, rng):
    # With a switch interval far longer than the test, a thread that holds
    # the GIL keeps it until it blocks: were the GIL held inside compose(),
    # each thread's calls would lie wholly between the other's.
    with zelvo.Rig(calibrated(640, 360)) as rig:
        width, height = rig.camera_size
        frames = [packed_i420(random_planes(rng, width, height)) for _ in range(3)]
        spans = [[], []]

        def work(index):
            out = None
            for _ in range(20):
                begin = time.perf_counter()
                out = rig.compose(*frames, out=out)
                spans[index].append((begin, time.perf_counter()))

        interval = sys.getswitchinterval()
        sys.setswitchinterval(60.0)
        try:
            on_threads(work, [(0,), (1,)])
        finally:
            sys.setswitchinterval(interval)
        assert len(spans[0]) == len(spans[1]) == 20
        overlaps = sum(1 for a in spans[0] for b in spans[1] if max(a[0], b[0]) < min(a[1], b[1]))
        assert overlaps > 0


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: threads cannot run at the same time")
def test_threads_compose_faster_than_one(calibrated, rng):
    with zelvo.Rig(calibrated(*TIMED_SIZE)) as rig:
        width, height = rig.camera_size
        frames = [[packed_i420(random_planes(rng, width, height)) for _ in range(3)] for _ in range(2)]
        per_thread = 12
        batch(rig, frames, 2)  # warm the caches and the page tables
        serial = []
        parallel = []
        # The best of five of each, alternating, against a machine shared
        # with other work: the ratio is compared within one run.
        for _ in range(5):
            serial.append(on_threads(batch, [(rig, frames, THREADS * per_thread)]))
            parallel.append(on_threads(batch, [(rig, frames, per_thread)] * THREADS))
        ratio = min(parallel) / min(serial)
        print(f"one thread {min(serial):.3f} s, {THREADS} threads {min(parallel):.3f} s, ratio {ratio:.2f}")
        # With the GIL held the threads would take as long as one thread.
        assert ratio < 0.9


def test_close_waits_for_running_composes(calibrated, rng):
    rig = zelvo.Rig(calibrated(1280, 720))
    width, height = rig.camera_size
    frames = [packed_i420(random_planes(rng, width, height)) for _ in range(3)]
    errors = []

    def work():
        try:
            for _ in range(30):
                rig.compose(*frames)
        except ValueError as error:  # closed under it: refused, never a crash
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.01)
    rig.close()
    for t in threads:
        t.join()
    assert rig.closed
    assert all("closed" in str(e) for e in errors)
