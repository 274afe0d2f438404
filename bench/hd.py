"""hd against numpy: the projection (one call in a loop, one call after an idle pause, and a
batch of 1,000), the BSC majority and the FHRR bundle.

Each workload runs through vuv_evu_dirozu.hd and through a numpy version of the same
computation, interleaved in one process; the table shows medians and ratios (ours / numpy,
below 1 means faster). numpy gets its inputs already as arrays; hd gets them in its API's
form (a list of bytes objects), so conversion is inside our time.

project reads the whole matrix per call, on one thread: its 16-bit copy (7.68 MB) where
the CPU has AVX-512 VNNI, else the 15.36 MB of float32. The bench prints the float32
matrix's bytes per second that makes against plain one- and two-thread read loops over
it (so above the read loops means less than the whole float32 matrix was read), and the
machine's load average at the start and the end, so a noisy run can be told from a slow
kernel.

numpy's BLAS threads keep spinning on the other core for a while (about a tenth of a
second) after each call, and take that core from whatever runs next in the process. So
each round of one side starts after a pause of SETTLE seconds and one untimed call: each
side is timed in steady use, not in the wake of the other. The project line is also
measured without the pause ("back to back"), to show what the neighbour costs.
"""
import concurrent.futures
import os
import pathlib
import statistics
import sys
import time

import numpy as np

from vuv_evu_dirozu import hd

ROOT = pathlib.Path(__file__).resolve().parent.parent
MATRIX = np.fromfile(ROOT / "src" / "hd" / "data" / "projection.f32", dtype="<f4").reshape(384, 10000)
TWO_PI = 6.283185307179586
SETTLE = 0.25


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def settled(fn, repeats, settle):
    if settle:
        time.sleep(settle)  # the other side's idle threads stop spinning
        fn()
    return median_time(fn, repeats)


def compare(name, ours, peer, rounds, repeats, times=None, settle=SETTLE):
    ours(), peer()  # warm up (loads the matrix, fills caches)
    ours_t, peer_t = [], []
    for r in range(rounds):
        # Each side goes first in every other round.
        for fn, out in ((ours, ours_t), (peer, peer_t))[::1 if r % 2 == 0 else -1]:
            out.append(settled(fn, repeats, settle))
    o, p = statistics.median(ours_t), statistics.median(peer_t)
    print(f"{name:<28} {o * 1e3:10.3f} {p * 1e3:10.3f} {o / p:8.3f}")
    if times is not None:
        times[name] = o
    return o / p


def idle_single(ours, peer, embs, calls=15, pause=0.2):
    """Median of `calls` single calls, each after `pause` seconds of sleep: both sides'
    worker threads have gone to sleep by then, so each call pays for waking them."""
    times = {"ours": [], "numpy": []}
    for k in range(calls):
        for name, fn in (("ours", ours), ("numpy", peer))[::1 if k % 2 == 0 else -1]:
            time.sleep(pause)
            t = time.perf_counter()
            fn(embs[k % len(embs)])
            times[name].append(time.perf_counter() - t)
    o, p = statistics.median(times["ours"]), statistics.median(times["numpy"])
    print(f"{'project after 0.2 s idle':<28} {o * 1e3:10.3f} {p * 1e3:10.3f} {o / p:8.3f}")
    return o / p


def numpy_majority(arr):
    counts = np.unpackbits(arr, axis=1).sum(axis=0, dtype=np.int32)
    return np.packbits(2 * counts >= arr.shape[0]).tobytes()


def numpy_fhrr_bundle(arr):
    theta = (arr.astype(np.float64) * 2.0 ** -8) * TWO_PI
    c = np.fmod(np.arctan2(np.sin(theta).sum(axis=0), np.cos(theta).sum(axis=0)), TWO_PI)
    c = np.where(c < 0, c + TWO_PI, c)
    return (np.trunc(c / TWO_PI * 256).astype(np.int64) & 0xFF).astype(np.uint8).tobytes()


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def read_loops(words):
    """Median seconds of a plain read of `words` by one thread and by two."""
    halves = np.array_split(words, 2)
    # Threads started once: starting two per read would cost more than reading 15 MB.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        def read_two():
            for f in [pool.submit(np.bitwise_or.reduce, h) for h in halves]:
                f.result()

        read_two()
        return (median_time(lambda: np.bitwise_or.reduce(words), 21), median_time(read_two, 21))


def main():
    rng = np.random.default_rng(0)
    print(f"load average at start: {load_average()}")
    print(f"{'workload':<28} {'ours ms':>10} {'numpy ms':>10} {'ratio':>8}")
    ratios = {}
    times = {}

    embs = rng.standard_normal((64, 384)).astype(np.float32)
    state = {"k": 0}

    def next_emb():
        state["k"] = (state["k"] + 1) % len(embs)
        return embs[state["k"]]

    ratios["project"] = compare("project (384 -> 10000 bits)", lambda: hd.project(next_emb()),
                                lambda: np.packbits(next_emb() @ MATRIX >= 0).tobytes(), rounds=5, repeats=20,
                                times=times)
    compare("project, back to back", lambda: hd.project(next_emb()),
            lambda: np.packbits(next_emb() @ MATRIX >= 0).tobytes(), rounds=5, repeats=20, settle=0)

    ratios["project idle"] = idle_single(hd.project, lambda e: np.packbits(e @ MATRIX >= 0).tobytes(), embs)

    batch = rng.standard_normal((1000, 384)).astype(np.float32)
    batch /= np.linalg.norm(batch, axis=1, keepdims=True)

    def numpy_batch():
        return [row.tobytes() for row in np.packbits((batch @ MATRIX) >= 0, axis=1)]

    # numpy's BLAS may fuse and reorder the sums, so a sign near zero may differ from the
    # row-order float32 sums; the batch must equal our single calls exactly, and numpy
    # nearly everywhere.
    ours_batch = hd.project_batch(batch)
    assert ours_batch == [hd.project(e) for e in batch]
    differ = np.unpackbits(np.frombuffer(b"".join(ours_batch), np.uint8)
                           ^ np.frombuffer(b"".join(numpy_batch()), np.uint8)).mean()
    assert differ < 1e-4, differ
    ratios["project_batch 1000"] = compare("project_batch 1000", lambda: hd.project_batch(batch), numpy_batch,
                                           rounds=5, repeats=3)

    for n in (1000, 10000):
        arr = rng.integers(0, 256, (n, 1250), dtype=np.uint8)
        items = [row.tobytes() for row in arr]
        assert hd.bsc_bundle(items, 10000) == numpy_majority(arr)
        ratios[f"bsc_bundle {n}"] = compare(f"bsc_bundle {n} x 10000 bits", lambda: hd.bsc_bundle(items, 10000),
                                            lambda: numpy_majority(arr), rounds=3, repeats=3 if n > 1000 else 5)

    arr = rng.integers(0, 256, (100, 10000), dtype=np.uint8)
    items = [row.tobytes() for row in arr]
    ratios["fhrr_bundle 100"] = compare("fhrr_bundle 100 x 10000", lambda: hd.fhrr_bundle(items),
                                        lambda: numpy_fhrr_bundle(arr), rounds=3, repeats=5)

    worst = max(ratios.values())
    print(f"worst ratio {worst:.3f}")

    scanned = MATRIX.nbytes
    read1, read2 = read_loops(MATRIX.view(np.uint64).reshape(-1))
    ours_p = times["project (384 -> 10000 bits)"]
    print()
    print(f"memory bandwidth: project against the {scanned / 1e6:.2f} MB float32 matrix per call")
    print(f"  project            {scanned / ours_p / 1e9:6.2f} GB/s")
    print(f"  read loop 1 thread {scanned / read1 / 1e9:6.2f} GB/s  (project / read = {read1 / ours_p:.2f})")
    print(f"  read loop 2 threads{scanned / read2 / 1e9:6.2f} GB/s  (project / read = {read2 / ours_p:.2f})")
    print(f"load average at end: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
