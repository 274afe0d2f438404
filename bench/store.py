"""Page store against sqlite3 (rollback journal and WAL, synchronous=FULL) and LMDB.

Same workloads through Python, engines interleaved (each engine's round in a fresh
process), medians of a few rounds and ratios ours / peer (below 1 means we are faster).
Peak memory of the bulk insert is measured in a fresh process per engine: ours with its
default cache (no budget: every page written stays in memory) and ours with a budget of
sqlite3's default cache (2,000 KiB of pages) beside sqlite3 with its default cache.

    python bench/store.py            # full sizes
    python bench/store.py --quick    # smaller sizes, for a smoke run
"""
import argparse
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from vuv_evu_dirozu.store import Store

try:
    import lmdb
except ImportError:  # optional peer
    lmdb = None


# ---- engines: each offers the same operations on a fresh database ----

# Our page size, and a cache budget of as many pages as fit in sqlite3's default page cache
# (cache_size = -2000, that is 2,000 KiB).
OUR_PAGE_SIZE = 8192
SQLITE_DEFAULT_CACHE_PAGES = 2000 * 1024 // OUR_PAGE_SIZE


class Ours:
    def __init__(self, path, wal, cache_pages=None):
        self.s = Store.open(path)
        if wal:
            self.s.enable_wal_mode()
        self.s.set_cache_pages(cache_pages)
        self.root = self.s.create_tree()
        self.side = self.s.create_tree()

    def bulk(self, items):
        # The batch call, as sqlite3's executemany; the pairs are read lazily, no lists built.
        s = self.s
        s.begin_write()
        s.insert_many(self.root, (k for k, _ in items), (v for _, v in items))
        s.commit()

    def singles(self, items):
        # One insert call per value inside one transaction, as a caller without a batch
        # in hand writes them; into a tree of its own.
        s, root = self.s, self.side
        s.begin_write()
        for k, v in items:
            s.insert(root, k, v)
        s.commit()

    def autocommit(self, items):
        s, root = self.s, self.root
        for k, v in items:
            s.insert(root, k, v)

    def gets(self, keys):
        s, root = self.s, self.root
        for k in keys:
            s.get(root, k)

    def read_txns(self, groups):
        # No read transaction to open: every get is served from the committed state.
        s, root = self.s, self.root
        for keys in groups:
            for k in keys:
                s.get(root, k)

    def scan(self):
        return len(self.s.full_scan(self.root))

    def range(self, lo, hi):
        return len(self.s.range_scan(self.root, lo, hi))

    def close(self):
        del self.s


class Sqlite:
    def __init__(self, path, wal):
        self.c = sqlite3.connect(path, isolation_level=None)
        self.c.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        self.c.execute("PRAGMA synchronous=FULL")
        self.c.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
        self.c.execute("CREATE TABLE side (k INTEGER PRIMARY KEY, v BLOB)")

    def bulk(self, items):
        self.c.execute("BEGIN")
        self.c.executemany("INSERT OR REPLACE INTO t VALUES (?, ?)", items)
        self.c.execute("COMMIT")

    def singles(self, items):
        self.c.execute("BEGIN")
        self.c.executemany("INSERT OR REPLACE INTO side VALUES (?, ?)", items)
        self.c.execute("COMMIT")

    def autocommit(self, items):
        ex = self.c.execute
        for k, v in items:
            ex("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, v))

    def gets(self, keys):
        ex = self.c.execute
        for k in keys:
            ex("SELECT v FROM t WHERE k = ?", (k,)).fetchone()

    def read_txns(self, groups):
        ex = self.c.execute
        for keys in groups:
            ex("BEGIN")
            for k in keys:
                ex("SELECT v FROM t WHERE k = ?", (k,)).fetchone()
            ex("COMMIT")

    def scan(self):
        return len(self.c.execute("SELECT k, v FROM t ORDER BY k").fetchall())

    def range(self, lo, hi):
        return len(self.c.execute("SELECT k, v FROM t WHERE k BETWEEN ? AND ? ORDER BY k", (lo, hi)).fetchall())

    def close(self):
        self.c.close()


class Lmdb:
    def __init__(self, path, wal):
        self.env = lmdb.open(path, map_size=1 << 36, subdir=True, sync=True, metasync=True, max_dbs=2)

    @staticmethod
    def key(k):
        return (k ^ (1 << 63)).to_bytes(8, "big")  # order-preserving for signed keys

    def bulk(self, items):
        key = self.key
        with self.env.begin(write=True) as txn:
            for k, v in items:
                txn.put(key(k), v)

    def singles(self, items):
        key = self.key
        db = self.env.open_db(b"side")
        with self.env.begin(write=True, db=db) as txn:
            for k, v in items:
                txn.put(key(k), v)

    def autocommit(self, items):
        key = self.key
        for k, v in items:
            with self.env.begin(write=True) as txn:
                txn.put(key(k), v)

    def gets(self, keys):
        key = self.key
        with self.env.begin() as txn:
            for k in keys:
                txn.get(key(k))

    def read_txns(self, groups):
        key = self.key
        for keys in groups:
            with self.env.begin() as txn:
                for k in keys:
                    txn.get(key(k))

    def scan(self):
        with self.env.begin() as txn:
            return len([(k, bytes(v)) for k, v in txn.cursor()])

    def range(self, lo, hi):
        out = []
        hi_key = self.key(hi)
        with self.env.begin() as txn:
            cur = txn.cursor()
            if cur.set_range(self.key(lo)):
                for k, v in cur:
                    if k > hi_key:
                        break
                    out.append((k, bytes(v)))
        return len(out)

    def close(self):
        self.env.close()


ENGINES = {
    "ours-journal": lambda p: Ours(p, False),
    "ours-wal": lambda p: Ours(p, True),
    "sqlite-journal": lambda p: Sqlite(p, False),
    "sqlite-wal": lambda p: Sqlite(p, True),
}
if lmdb is not None:
    ENGINES["lmdb"] = lambda p: Lmdb(p, False)
PAIRS = [("ours-journal", "sqlite-journal"), ("ours-wal", "sqlite-wal"), ("ours-wal", "lmdb")]
# Only in the peak-memory section: ours with a cache budget equal to sqlite3's default.
BUDGETED = {
    "ours-journal-2000KiB": lambda p: Ours(p, False, SQLITE_DEFAULT_CACHE_PAGES),
    "ours-wal-2000KiB": lambda p: Ours(p, True, SQLITE_DEFAULT_CACHE_PAGES),
}


def timed(fn, *args):
    t = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t


# The read-transaction row: groups of this many point gets, each group one read transaction
# (BEGIN ... COMMIT in sqlite3, one read txn in LMDB), as a statement that fetches a few rows
# by key pays its transaction's start and end once.
READ_TXN_GETS = 10

# The single-insert row of the 20 KB suite: this many values, through one insert call each
# in one transaction (sqlite3 and LMDB take them as their batch call).
N_SINGLES = 2000


def suite_data(n, value_size, n_auto, n_gets):
    """The suite's inputs, the same in every process that asks (fixed seed)."""
    rng = random.Random(7)
    keys = list(range(n))
    rng.shuffle(keys)
    items = [(k, rng.randbytes(value_size)) for k in keys]
    get_keys = [rng.randrange(n) for _ in range(n_gets)]
    auto_items = [(n + i, rng.randbytes(value_size)) for i in range(n_auto)]
    single_keys = list(range(N_SINGLES))
    rng.shuffle(single_keys)
    single_items = [(k, rng.randbytes(value_size)) for k in single_keys]
    group_rng = random.Random(8)  # apart from rng, so the other inputs stay as they were
    read_groups = [[group_rng.randrange(n) for _ in range(READ_TXN_GETS)] for _ in range(n_gets // READ_TXN_GETS)]
    return items, get_keys, auto_items, single_items, read_groups


def run_one(name, n, value_size, n_auto, n_gets, path, singles):
    """One engine through the whole suite on a fresh database; returns workload -> seconds."""
    items, get_keys, auto_items, single_items, read_groups = suite_data(n, value_size, n_auto, n_gets)
    lo = n // 3
    eng = ENGINES[name](path)
    times = {f"{N_SINGLES} inserts, 1 txn": timed(eng.singles, single_items)} if singles else {}
    times |= {
        "bulk insert": timed(eng.bulk, items),
        "point gets": timed(eng.gets, get_keys),
        f"read txns of {READ_TXN_GETS} gets": timed(eng.read_txns, read_groups),
        "full scan": timed(eng.scan),
        "range 1000": timed(eng.range, lo, lo + 999),
        f"{n_auto} auto-commits": timed(eng.autocommit, auto_items),
    }
    eng.close()
    return times


def run_suite(label, n, value_size, n_auto, n_gets, rounds, workdir, singles=False):
    # Every engine runs every round in a process of its own. In one shared process, the
    # memory one engine frees at close (our store's page cache: the whole database) stays
    # in the heap, and the next engine's scans fill their new bytes objects from it instead
    # of faulting fresh pages in; which engine got that gift depended on the round's order.
    order_rng = random.Random(11)
    results = {}  # (workload, engine) -> [seconds]
    for r in range(rounds):
        order = list(ENGINES)
        order_rng.shuffle(order)  # interleave, in a different order each round
        for name in order:
            d = os.path.join(workdir, f"{label}-{name}-{r}")
            os.makedirs(d)
            args = [name, n, value_size, n_auto, n_gets, os.path.join(d, "db"), singles]
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", json.dumps(args)],
                                 capture_output=True, text=True)
            shutil.rmtree(d)
            if out.returncode != 0:
                raise RuntimeError(f"{name} failed:\n{out.stderr}")
            for w, t in json.loads(out.stdout.strip().splitlines()[-1]).items():
                results.setdefault((w, name), []).append(t)
    workloads = list(dict.fromkeys(w for w, _ in results))
    print(f"\n== {label}: {n} keys, {value_size}-byte values, {rounds} rounds (median seconds)")
    names = list(ENGINES)
    # Ratio columns are titled "ours-MODE/PEER"; two spaces keep every title apart.
    print(f"{'workload':<20}" + "".join(f"  {e:>14}" for e in names) +
          "".join(f"  {a + '/' + b:>27}" for a, b in PAIRS if b in ENGINES))
    for w in workloads:
        med = {e: statistics.median(results[(w, e)]) for e in names}
        row = f"{w:<20}" + "".join(f"  {med[e]:>14.4f}" for e in names)
        for a, b in PAIRS:
            if b in ENGINES:
                row += f"  {med[a] / med[b]:>27.2f}"
        print(row)


PEAK = '''
import os, random, resource, sys
sys.path[:0] = {syspath!r}
from bench_store_engines import ENGINES, BUDGETED
ENGINES.update(BUDGETED)
name, path, n, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(1)
items = [(k, rng.randbytes(size)) for k in range(n)]
if name != "baseline":
    eng = ENGINES[name](path)
    eng.bulk(items)
# VmHWM, not ru_maxrss: after fork and exec, ru_maxrss keeps the parent's peak.
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")))
'''


def peak_memory(n, value_size, workdir):
    print(f"\n== peak RSS of a process that builds {n} x {value_size}-byte items and bulk-inserts them"
          " (baseline: builds them only)")
    print(f"   ours-*: default cache, no budget; ours-*-2000KiB: budget of {SQLITE_DEFAULT_CACHE_PAGES} pages"
          " = sqlite3's default cache; sqlite-*: sqlite3's default cache")
    here = os.path.dirname(os.path.abspath(__file__))
    link = os.path.join(workdir, "bench_store_engines.py")
    shutil.copy(os.path.abspath(__file__), link)
    code = PEAK.format(syspath=[workdir] + sys.path)
    for name in ["baseline"] + list(ENGINES) + list(BUDGETED):
        d = tempfile.mkdtemp(dir=workdir)
        out = subprocess.run([sys.executable, "-c", code, name, os.path.join(d, "db"), str(n), str(value_size)],
                             capture_output=True, text=True, cwd=here)
        kib = out.stdout.strip() or out.stderr.strip().splitlines()[-1]
        print(f"{name:<22}{kib:>12} KiB")
        shutil.rmtree(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--one", help=argparse.SUPPRESS)  # internal: one engine, one round
    args = ap.parse_args()
    if args.one:
        print(json.dumps(run_one(*json.loads(args.one))))
        return
    scale = 10 if args.quick else 1
    print(f"load average at start: {os.getloadavg()}")
    workdir = tempfile.mkdtemp(prefix="vuv-bench-store-")
    # Flush latency decides the auto-commit rows, and it depends on the filesystem.
    fs = subprocess.run(["df", "--output=fstype,source", workdir], capture_output=True, text=True)
    print(f"filesystem of {workdir}: {' '.join(fs.stdout.split()[2:]) or fs.stderr.strip()}")
    try:
        run_suite("small values", 100_000 // scale, 100, 1000 // scale, 20_000 // scale, args.rounds, workdir)
        # 20 KB values: fewer keys so the files stay a few hundred MB.
        run_suite("20 KB values", 10_000 // scale, 20_000, 200 // scale, 5_000 // scale, args.rounds, workdir,
                  singles=True)
        peak_memory(100_000 // scale, 100, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
