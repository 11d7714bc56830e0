"""compose() on several Python threads at once: the GIL is released while
the library works, so composes on different threads run at the same time,
four threads finish a batch of frames sooner than one thread does, and every
frame is still the one-thread frame. The calls that change a rig get their
turn between composes; what a call reads and writes lives until it returns;
a fork leaves the child a rig it can use."""

import os
import signal
import sys
import threading
import time
import warnings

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


def test_planes_in_lists_stay_alive_while_composing(calibrated, rng):
    # Frames and `out` given as lists, whose items another thread replaces
    # all the while: each call reads and writes the planes it was given,
    # which must live until it returns (AddressSanitizer tells otherwise).
    with zelvo.Rig(calibrated(320, 180)) as rig:
        width, height = rig.camera_size
        w, h = rig.size
        frames = [list(random_planes(rng, width, height)) for _ in range(3)]
        expected = rig.compose(*[tuple(f) for f in frames])
        out = [np.empty((h, w), np.uint8), np.empty((h // 2, w // 2), np.uint8),
               np.empty((h // 2, w // 2), np.uint8)]
        stop = threading.Event()

        def replace():
            while not stop.is_set():
                out[:] = [np.empty_like(p) for p in out]
                for frame in frames:
                    frame[:] = [p.copy() for p in frame]

        replacer = threading.Thread(target=replace)
        replacer.start()
        try:
            for k in range(150):
                rig.compose(*frames, out=out, threads=1 + k % 2)
                if k == 50:
                    rig.enhance = True
                if k > 50:
                    rig.measure_exposure(*frames)
        finally:
            stop.set()
            replacer.join()
        rig.enhance = False
        got = rig.compose(*frames, out=out)
        np.testing.assert_array_equal(np.concatenate([p.reshape(-1) for p in got]), expected.reshape(-1))


# The calls that change a rig, each waiting for the composes that run.
WRITERS = [
    ("measure_exposure", lambda rig, frames, path: rig.measure_exposure(*frames)),
    ("enhance", lambda rig, frames, path: setattr(rig, "enhance", False)),
    ("show_mode", lambda rig, frames, path: setattr(rig, "show_mode", "cropped")),
    ("time_constant", lambda rig, frames, path: setattr(rig, "time_constant", 1.0)),
    ("reload", lambda rig, frames, path: rig.reload(path)),
    ("close", lambda rig, frames, path: rig.close()),
]


def test_writers_get_in_between_back_to_back_composes(calibrated, rng):
    # Three threads compose without a pause; every call that changes the rig
    # still gets its turn after the composes running when it came (a lock
    # that lets new composes in first would keep it waiting while they go
    # on). The bound only keeps a failing run from waiting for ever.
    path = calibrated(320, 180)
    rig = zelvo.Rig(path)
    rig.enhance = True
    width, height = rig.camera_size
    frames = [packed_i420(random_planes(rng, width, height)) for _ in range(3)]
    stop = threading.Event()
    composed = [0] * 3
    errors = []

    def compose(index):
        while not stop.is_set():
            try:
                rig.compose(*frames, threads=1 + index % 2)
                composed[index] += 1
            except ValueError as error:
                if "closed" not in str(error):
                    errors.append(error)
                return

    composers = [threading.Thread(target=compose, args=(i,)) for i in range(3)]
    for t in composers:
        t.start()
    try:
        for name, call in WRITERS:
            before = list(composed)
            while any(a - b < 2 for a, b in zip(composed, before)):  # every composer at work
                time.sleep(0.001)
            writer = threading.Thread(target=call, args=(rig, frames, path))
            writer.start()
            writer.join(timeout=60)
            assert not writer.is_alive(), f"{name} still waits while the composes go on"
    finally:
        stop.set()
        for t in composers:
            t.join()
    assert errors == []
    assert rig.closed


def fork_while_composing(rig, frames, parent_kwargs, child_kwargs, did_not, hangs):
    """Forks three times while another thread composes back to back with
    parent_kwargs; each child composes with every one of child_kwargs and
    closes. Returns the rig's panorama of the frames."""
    expected = rig.compose(*frames)
    stop = threading.Event()
    started = threading.Event()

    def compose():
        while not stop.is_set():
            rig.compose(*frames, **parent_kwargs)
            started.set()

    composer = threading.Thread(target=compose)
    composer.start()
    try:
        started.wait()
        for _ in range(3):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:  # the child: compose, close, and say how it went
                status = 1
                try:
                    same = all(np.array_equal(rig.compose(*frames, **kwargs), expected) for kwargs in child_kwargs)
                    rig.close()
                    status = 0 if same and rig.closed else 2
                finally:
                    os._exit(status)
            status = wait_or_kill(pid, 60)
            assert status == 0, did_not if status != "hangs" else hangs
    finally:
        stop.set()
        composer.join()
    return expected


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_fork_while_another_thread_composes(calibrated, rng):
    # The child has only the forking thread: the compose running on the
    # other one at the fork must not leave the child's rig locked.
    rig = zelvo.Rig(calibrated(320, 180))
    width, height = rig.camera_size
    frames = [packed_i420(random_planes(rng, width, height)) for _ in range(3)]
    fork_while_composing(rig, frames, {}, [{}], "the child's rig did not compose and close",
                         "the child's close() hangs")
    rig.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_fork_while_another_thread_composes_in_bands(calibrated, rng):
    # The rig's band threads stay in the parent: the child's banded
    # composes must not wait for them, nor its close() join them.
    rig = zelvo.Rig(calibrated(320, 180))
    width, height = rig.camera_size
    frames = [packed_i420(random_planes(rng, width, height)) for _ in range(3)]
    expected = fork_while_composing(rig, frames, {"threads": 3}, [{"threads": t} for t in (2, 4, 1)],
                                    "the child's rig did not compose in bands and close",
                                    "the child's banded compose or close() hangs")
    assert np.array_equal(rig.compose(*frames, threads=4), expected)
    rig.close()


def wait_or_kill(pid, seconds):
    """The child's exit status, or "hangs" (and the child killed) when it
    has not ended after that long."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hangs"
