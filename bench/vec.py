"""ExactIndex against its peers: 100,000 vectors of dimension 384, k = 10.

Peers (requirements-bench.txt): hnswlib's brute-force index (BFIndex, cosine), faiss
IndexFlatIP on normalised vectors, and numpy (X @ q + argpartition on normalised X).
Workloads run interleaved in one process; the table shows medians and ratios ours/peer
(below 1 means ExactIndex is faster). Also: a batch of queries in one call (ours against
faiss's and hnswlib's batch search), one query limited by filter= to a random set of
labels (against numpy scoring those rows), add_items of all vectors, save + load, the
bytes scanned per second of a query against plain one- and two-thread memory-read loops,
and peak memory of each index measured in a fresh subprocess.

save + load runs in a memory-backed directory (/dev/shm where there is one), where a
flush to stable storage costs nothing: ours flushes file and directory on every save, the
peers never do, so this compares the work both sides do. The flush itself is timed apart,
as os.fsync of a file of the same size on the disk that holds the temporary directory.
The machine's load average is printed at the start and the end: on a shared machine a
ratio measured under load says more about the neighbours than about the kernels.

Queries run in rounds: in each round every library answers a block of queries, the order
of the libraries rotating from round to round. numpy's BLAS threads and faiss's OpenMP
threads keep spinning on the other core for a while after a call (up to about a tenth of
a second) and take that core from whatever runs next, so each block starts after a pause
of --settle seconds and one untimed query: every library is timed in steady use, not in
the wake of another. --settle 0 shows the libraries back to back.

    python bench/vec.py [--n 100000] [--dim 384] [--queries 100] [--repeats 5] [--io-repeats 9]
                        [--settle 0.25] [--filter-fractions 0.01 0.1] [--no-memory]
"""

import argparse
import concurrent.futures
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vuv_evu_dirozu.vec as vec

try:
    import hnswlib
except ImportError:  # pragma: no cover - the peer is optional
    hnswlib = None
try:
    import faiss
except ImportError:  # pragma: no cover
    faiss = None

K = 10


def data(n, dim, seed=7):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim), dtype=np.float32)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


# ---- builders (each returns the built index) -----------------------------------------

def build_ours(X, labels):
    ix = vec.ExactIndex(X.shape[1], X.shape[0])
    ix.add_items(X, labels)
    return ix


def build_hnswlib(X, labels):
    bf = hnswlib.BFIndex(space="cosine", dim=X.shape[1])
    bf.init_index(max_elements=X.shape[0])
    bf.add_items(X, labels)
    return bf


def build_faiss(X, labels):
    x = X.copy()  # normalize_L2 works in place; the caller's vectors stay as given
    faiss.normalize_L2(x)
    ix = faiss.IndexIDMap(faiss.IndexFlatIP(X.shape[1]))
    ix.add_with_ids(x, labels)
    return ix


BUILDERS = {"ours": build_ours, "hnswlib": build_hnswlib, "faiss": build_faiss}


def peers_available():
    out = ["ours"]
    if hnswlib is not None:
        out.append("hnswlib")
    if faiss is not None:
        out.append("faiss")
    return out


# ---- memory: one fresh process per index ---------------------------------------------

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    # Linux: writing 5 to clear_refs resets the peak resident set size (VmHWM).
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory_child(name, n, dim):
    X = data(n, dim)
    labels = np.arange(n, dtype=np.int64)
    before = status_kib("VmRSS")
    exact_peak = reset_peak()
    ix = BUILDERS[name](X, labels)
    after = status_kib("VmRSS")
    peak = status_kib("VmHWM") if exact_peak else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del ix
    print(f"{after - before} {max(peak - before, 0)} {peak}")


def measure_memory(name, n, dim):
    out = subprocess.run([sys.executable, __file__, "--memory-child", name, "--n", str(n), "--dim", str(dim)],
                         capture_output=True, text=True, check=True)
    held, build_peak, peak = (int(v) for v in out.stdout.split())
    return held / 1024, build_peak / 1024, peak / 1024


# ---- main -----------------------------------------------------------------------------

def median_ms(xs):
    return statistics.median(xs) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--io-repeats", type=int, default=9,
                    help="save + load rounds (each library once per round, order rotating)")
    ap.add_argument("--settle", type=float, default=0.25)
    ap.add_argument("--block", type=int, default=10, help="queries per library per round")
    ap.add_argument("--filter-fractions", type=float, nargs="*", default=[0.01, 0.1],
                    help="filtered queries: the fraction of labels allowed")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    ap.add_argument("--memory-child")
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.n, args.dim)
        return

    n, dim = args.n, args.dim
    names = peers_available()
    print(f"load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"ExactIndex bench: {n} x {dim} float32, k={K}, cpus={os.cpu_count()}, cpu flags: {cpu_flags()}")
    print(f"queries in blocks of {args.block} per library, {args.settle} s pause before each block")
    print(f"peers: {', '.join(names[1:]) or 'none installed'}"
          + (f"; faiss omp threads={faiss.omp_get_max_threads()}" if faiss else ""))
    X = data(n, dim)
    labels = np.arange(n, dtype=np.int64)

    # add_items, interleaved
    add_times = {name: [] for name in names}
    built = {}
    for r in range(args.repeats):
        for name in names[r % len(names):] + names[:r % len(names)]:
            built.pop(name, None)
            t0 = time.perf_counter()
            built[name] = BUILDERS[name](X, labels)
            add_times[name].append(time.perf_counter() - t0)

    # single queries, interleaved
    Xn = X / np.linalg.norm(X, axis=1, keepdims=True)
    queries = data(args.queries, dim, seed=11)

    def q_ours(q):
        return built["ours"].knn_query(q, K)[0][0]

    def q_hnswlib(q):
        return built["hnswlib"].knn_query(q, K)[0][0]

    def q_faiss(q):
        qn = (q / np.linalg.norm(q))[None, :]
        return built["faiss"].search(qn, K)[1][0]

    def q_numpy(q):
        s = Xn @ (q / np.linalg.norm(q))
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top], kind="stable")]

    query_fns = {"ours": q_ours, "hnswlib": q_hnswlib, "faiss": q_faiss, "numpy": q_numpy}
    qnames = names + ["numpy"]
    q_times = {name: [] for name in qnames}
    agree = {name: 0 for name in qnames}
    for q in queries[:3]:  # warm-up
        for name in qnames:
            query_fns[name](q)
    answers = {name: [] for name in qnames}
    blocks = [queries[i:i + args.block] for i in range(0, len(queries), args.block)]
    for r, block in enumerate(blocks):
        for name in qnames[r % len(qnames):] + qnames[:r % len(qnames)]:
            if args.settle:
                time.sleep(args.settle)  # the previous library's idle threads stop spinning
                query_fns[name](block[0])
            for q in block:
                t0 = time.perf_counter()
                got = query_fns[name](q)
                q_times[name].append(time.perf_counter() - t0)
                answers[name].append([int(v) for v in got])
    for name in qnames:
        agree[name] = sum(a == b for a, b in zip(answers[name], answers["ours"]))

    # a batch of queries in one call, interleaved the same way
    batch_fns = {"ours": lambda Q: built["ours"].knn_query(Q, K)[0]}
    if "hnswlib" in built:
        batch_fns["hnswlib"] = lambda Q: built["hnswlib"].knn_query(Q, K)[0]
    if "faiss" in built:
        batch_fns["faiss"] = lambda Q: built["faiss"].search(Q / np.linalg.norm(Q, axis=1, keepdims=True), K)[1]
    batch_times = {name: [] for name in batch_fns}
    batch_agree = {name: sum(a.tolist() == b.tolist() for a, b in zip(fn(queries), batch_fns["ours"](queries)))
                   for name, fn in batch_fns.items()}
    bnames = list(batch_fns)
    for r in range(args.repeats):
        for name in bnames[r % len(bnames):] + bnames[:r % len(bnames)]:
            if args.settle:
                time.sleep(args.settle)
            batch_times[name].append(timed(lambda: batch_fns[name](queries)))

    # one query limited to a set of allowed labels (labels are row numbers here, so numpy
    # scores the allowed rows directly)
    filter_rows = []
    frng = np.random.default_rng(13)
    for frac in args.filter_fractions:
        allowed = np.sort(frng.choice(n, size=max(K, int(n * frac)), replace=False)).astype(np.int64)

        def f_ours(q, allowed=allowed):
            return built["ours"].knn_query(q, K, filter=allowed)[0][0]

        def f_numpy(q, allowed=allowed):
            s = Xn[allowed] @ (q / np.linalg.norm(q))
            top = np.argpartition(-s, K)[:K]
            return allowed[top[np.argsort(-s[top], kind="stable")]]

        ffns = {"ours": f_ours, "numpy": f_numpy}
        ftimes = {name: [] for name in ffns}
        fagree = sum(f_ours(q).tolist() == f_numpy(q).tolist() for q in queries[:20])
        for r, block in enumerate(blocks):
            for name in list(ffns)[r % 2:] + list(ffns)[:r % 2]:
                if args.settle:
                    time.sleep(args.settle)
                    ffns[name](block[0])
                for q in block:
                    ftimes[name].append(timed(lambda: ffns[name](q)))
        filter_rows.append((frac, len(allowed), ftimes, fagree))

    # save + load, interleaved, where flushing is free; then the flush alone on disk
    io_times = {name: [] for name in names}
    io_split = {name: ([], []) for name in names}  # save, load
    mem_dir = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=mem_dir) as d:
        for r in range(args.io_repeats):
            for name in names[r % len(names):] + names[:r % len(names)]:
                path = os.path.join(d, f"{name}.idx")
                save_s, load_s = save_load(name, built[name], path, n, dim)
                io_times[name].append(save_s + load_s)
                io_split[name][0].append(save_s)
                io_split[name][1].append(load_s)
    flush_times = []
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "flush.bin")
        payload = Xn.tobytes()
        for _ in range(3):
            with open(path, "wb") as f:
                f.write(payload)
                f.flush()
                flush_times.append(timed(lambda: os.fsync(f.fileno())))
        del payload

    print()
    print(f"{'workload':14s} {'peer':8s} {'ours ms':>9s} {'peer ms':>9s} {'ratio':>7s}")
    for title, times, peers in (("add_items", add_times, names[1:]),
                                ("knn_query", q_times, qnames[1:]),
                                ("save+load", io_times, names[1:])):
        ours = median_ms(times["ours"])
        if not peers:
            print(f"{title:14s} {'-':8s} {ours:9.2f}")
        for peer in peers:
            p = median_ms(times[peer])
            print(f"{title:14s} {peer:8s} {ours:9.2f} {p:9.2f} {ours / p:7.2f}")
    bq = len(queries)
    ours_b = median_ms(batch_times["ours"])
    for peer in bnames[1:]:
        p = median_ms(batch_times[peer])
        print(f"{'batch ' + str(bq) + ' q':14s} {peer:8s} {ours_b:9.2f} {p:9.2f} {ours_b / p:7.2f}")
    if len(bnames) == 1:
        print(f"{'batch ' + str(bq) + ' q':14s} {'-':8s} {ours_b:9.2f}")
    for frac, size, ftimes, _ in filter_rows:
        o, p = median_ms(ftimes["ours"]), median_ms(ftimes["numpy"])
        print(f"{'filter ' + format(frac, '.0%'):14s} {'numpy':8s} {o:9.2f} {p:9.2f} {o / p:7.2f}")
    print(f"batch: {bq} queries in one call, ours against each peer's batch search; rows identical to "
          "ours: " + ", ".join(f"{k}={v}/{bq}" for k, v in batch_agree.items() if k != "ours")
          + f"; one query of ours alone takes {median_ms(q_times['ours']):.2f} ms")
    for frac, size, _, fagree in filter_rows:
        print(f"filter {frac:.1%}: {size} allowed labels at random; numpy scores those rows "
              f"(Xn[allowed] @ q); answers identical on {fagree}/20 queries")
    print(f"save+load over {args.io_repeats} rounds, median (range) ms:")
    for name in names:
        print(f"  {name:8s} save {spread_ms(io_split[name][0])}  load {spread_ms(io_split[name][1])}"
              f"  both {spread_ms(io_times[name])}")
    print(f"save+load ran in {mem_dir or tempfile.gettempdir()} (flush excluded); flushing "
          f"{scanned_mb(n, dim):.1f} MB to stable storage on {tempfile.gettempdir()} takes "
          f"{median_ms(flush_times):.1f} ms more per save (ours flushes on every save, the peers never)")
    print("top-k agreement with ours (queries with identical label lists): "
          + ", ".join(f"{k}={v}/{len(queries)}" for k, v in agree.items() if k != "ours"))

    # memory bandwidth: bytes a query scans per second against plain read loops
    scanned = n * dim * 4
    words = Xn.view(np.uint64).reshape(-1)
    read1 = statistics.median(timed(lambda: np.bitwise_or.reduce(words)) for _ in range(7))
    halves = np.array_split(words, 2)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:  # threads started once
        def read_two():
            for f in [pool.submit(np.bitwise_or.reduce, h) for h in halves]:
                f.result()

        read_two()
        read2 = statistics.median(timed(read_two) for _ in range(7))
    # numpy's own passes over the same bytes: a sum (reads them) and a copy (reads and
    # writes them, so twice the traffic for the same figure)
    read_sum = statistics.median(timed(lambda: Xn.sum()) for _ in range(7))
    dst = np.empty_like(Xn)
    copy = statistics.median(timed(lambda: np.copyto(dst, Xn)) for _ in range(7))
    del dst
    ours_q = statistics.median(q_times["ours"])
    print()
    print(f"memory bandwidth: a query scans {scanned / 1e6:.1f} MB")
    print(f"  knn_query          {scanned / ours_q / 1e9:6.2f} GB/s")
    print(f"  numpy sum          {scanned / read_sum / 1e9:6.2f} GB/s  (query / sum = {read_sum / ours_q:.2f})")
    print(f"  numpy copy         {scanned / copy / 1e9:6.2f} GB/s  (query / copy = {copy / ours_q:.2f}; "
          "a copy also writes every byte)")
    print(f"  read loop 1 thread {scanned / read1 / 1e9:6.2f} GB/s  (query / read = {read1 / ours_q:.2f})")
    print(f"  read loop 2 threads{scanned / read2 / 1e9:6.2f} GB/s  (query / read = {read2 / ours_q:.2f})")

    if args.no_memory:
        print(f"load average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        return
    print()
    print("memory (fresh process each, MiB): held by the index after build / peak during build, both over the input data")
    mem = {name: measure_memory(name, n, dim) for name in names}
    for name in names:
        held, bpeak, _ = mem[name]
        print(f"  {name:8s} held {held:8.1f}   build peak {bpeak:8.1f}")
    print(f"  (the vectors alone are {scanned / 2**20:.1f} MiB)")
    for name in names[1:]:
        print(f"  held ratio ours/{name} = {mem['ours'][0] / mem[name][0]:.2f}, "
              f"build-peak ratio = {mem['ours'][1] / max(mem[name][1], 1e-9):.2f}")
    print(f"load average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


def spread_ms(xs):
    return f"{median_ms(xs):6.1f} ({min(xs) * 1e3:.0f}-{max(xs) * 1e3:.0f})"


def scanned_mb(n, dim):
    return n * dim * 4 / 1e6


def save_load(name, ix, path, n, dim):
    """Saves ix to path and loads it back; returns (save seconds, load seconds). The
    loaded index is dropped once timed."""
    t0 = time.perf_counter()
    if name == "faiss":
        faiss.write_index(ix, path)
    else:
        ix.save_index(path)
    t1 = time.perf_counter()
    if name == "ours":
        back = vec.ExactIndex.load(path, n)
    elif name == "hnswlib":
        back = hnswlib.BFIndex(space="cosine", dim=dim)
        back.load_index(path, max_elements=n)
    else:
        back = faiss.read_index(path)
    t2 = time.perf_counter()
    del back
    return t1 - t0, t2 - t1


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
    except (OSError, StopIteration):
        return "unknown"
    return " ".join(x for x in ("avx2", "avx512f") if x in flags) or "baseline"


if __name__ == "__main__":
    main()
