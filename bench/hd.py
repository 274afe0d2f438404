"""hd against numpy: the projection, the BSC majority and the FHRR bundle.

Each workload runs through vuv_evu_dirozu.hd and through a numpy version of the same
computation, interleaved in one process; the table shows medians and ratios (ours / numpy,
below 1 means faster). numpy gets its inputs already as arrays; hd gets them in its API's
form (a list of bytes objects), so conversion is inside our time.
"""
import pathlib
import statistics
import sys
import time

import numpy as np

from vuv_evu_dirozu import hd

ROOT = pathlib.Path(__file__).resolve().parent.parent
MATRIX = np.fromfile(ROOT / "src" / "hd" / "data" / "projection.f32", dtype="<f4").reshape(384, 10000)
TWO_PI = 6.283185307179586


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def compare(name, ours, peer, rounds, repeats):
    ours(), peer()  # warm up (loads the matrix, fills caches)
    ours_t, peer_t = [], []
    for _ in range(rounds):
        ours_t.append(median_time(ours, repeats))
        peer_t.append(median_time(peer, repeats))
    o, p = statistics.median(ours_t), statistics.median(peer_t)
    print(f"{name:<28} {o * 1e3:10.3f} {p * 1e3:10.3f} {o / p:8.3f}")
    return o / p


def numpy_majority(arr):
    counts = np.unpackbits(arr, axis=1).sum(axis=0, dtype=np.int32)
    return np.packbits(2 * counts >= arr.shape[0]).tobytes()


def numpy_fhrr_bundle(arr):
    theta = (arr.astype(np.float64) * 2.0 ** -8) * TWO_PI
    c = np.fmod(np.arctan2(np.sin(theta).sum(axis=0), np.cos(theta).sum(axis=0)), TWO_PI)
    c = np.where(c < 0, c + TWO_PI, c)
    return (np.trunc(c / TWO_PI * 256).astype(np.int64) & 0xFF).astype(np.uint8).tobytes()


def main():
    rng = np.random.default_rng(0)
    print(f"{'workload':<28} {'ours ms':>10} {'numpy ms':>10} {'ratio':>8}")
    ratios = {}

    embs = rng.standard_normal((64, 384)).astype(np.float32)
    state = {"k": 0}

    def next_emb():
        state["k"] = (state["k"] + 1) % len(embs)
        return embs[state["k"]]

    ratios["project"] = compare("project (384 -> 10000 bits)", lambda: hd.project(next_emb()),
                                lambda: np.packbits(next_emb() @ MATRIX >= 0).tobytes(), rounds=5, repeats=20)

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
