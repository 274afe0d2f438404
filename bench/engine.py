"""SQL engine against the standard library's sqlite3, through each one's Python API.

The work of a memory service on a table of 50,000 rows (id TEXT, name TEXT, score INTEGER,
ts TEXT) with an index on score: a bulk executemany insert in one transaction, point
queries by id with LIMIT 1, COUNT(*), top-10 by score, a filtered scan of one column, an
UPDATE of 1,000 rows by id in one transaction and 500 auto-committed single-row inserts.
Both journal modes; sqlite3 with synchronous=FULL (ours always flushes durably). Engines
interleaved, in a different order each round; medians, ranges and ratios ours / sqlite3
(below 1 means we are faster). Peak memory of the whole workload is measured in a fresh
process per engine.

    python bench/engine.py            # full sizes, 3 rounds
    python bench/engine.py --quick    # a smoke run
"""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from vuv_evu_dirozu.engine import Connection

SCHEMA = [
    "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT, score INTEGER, ts TEXT)",
    "CREATE INDEX t_score ON t (score)",
]
INSERT = "INSERT INTO t (id, name, score, ts) VALUES (?, ?, ?, ?)"
POINT = "SELECT id, name, score, ts FROM t WHERE id = ? LIMIT 1"
COUNT = "SELECT COUNT(*) FROM t"
TOP10 = "SELECT id, score FROM t ORDER BY score DESC LIMIT 10"
SCAN = "SELECT name FROM t WHERE ts >= ?"
UPDATE = "UPDATE t SET name = ? WHERE id = ?"


class Ours:
    def __init__(self, path, wal):
        self.c = Connection.open(path)
        if wal:
            self.c.execute("PRAGMA journal_mode=WAL")
        for s in SCHEMA:
            self.c.execute(s)

    def bulk(self, rows):
        self.c.executemany(INSERT, rows)  # one transaction of its own

    def begin(self):
        self.c.execute("BEGIN")

    def commit(self):
        self.c.execute("COMMIT")

    def close(self):
        self.c.close()


class Sqlite:
    def __init__(self, path, wal):
        self.c = sqlite3.connect(path, isolation_level=None)
        self.c.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        self.c.execute("PRAGMA synchronous=FULL")
        for s in SCHEMA:
            self.c.execute(s)

    def bulk(self, rows):
        self.c.execute("BEGIN")
        self.c.executemany(INSERT, rows)
        self.c.execute("COMMIT")

    def begin(self):
        self.c.execute("BEGIN")

    def commit(self):
        self.c.execute("COMMIT")

    def close(self):
        self.c.close()


ENGINES = {
    "ours-journal": lambda p: Ours(p, False),
    "sqlite-journal": lambda p: Sqlite(p, False),
    "ours-wal": lambda p: Ours(p, True),
    "sqlite-wal": lambda p: Sqlite(p, True),
}
PAIRS = [("ours-journal", "sqlite-journal"), ("ours-wal", "sqlite-wal")]


class Workload:
    def __init__(self, n, n_points, n_counts, n_top, n_scans, n_updates, n_auto, seed=7):
        rng = random.Random(seed)
        self.rows = [[f"mem-{i:08d}-{rng.randrange(1 << 30):08x}", f"name {rng.randrange(10_000)}",
                      rng.randrange(1000), f"2024-{1 + i * 12 // n:02d}-{1 + rng.randrange(28):02d} "
                      f"{rng.randrange(24):02d}:{rng.randrange(60):02d}:00"] for i in range(n)]
        ids = [r[0] for r in self.rows]
        self.point_ids = [rng.choice(ids) for _ in range(n_points)]
        self.update_sets = [[f"renamed {i}", rng.choice(ids)] for i in range(n_updates)]
        self.auto_rows = [[f"new-{i:06d}", f"name {i}", rng.randrange(1000), "2025-01-01 00:00:00"]
                          for i in range(n_auto)]
        self.n_counts, self.n_top, self.n_scans = n_counts, n_top, n_scans
        self.scan_bound = "2024-11-01"  # about a sixth of the rows

    def steps(self, eng):
        """(name, callable) in the order they run on one fresh database."""
        ex = eng.c.execute

        def points():
            for i in self.point_ids:
                ex(POINT, [i]).fetchone()

        def counts():
            for _ in range(self.n_counts):
                ex(COUNT).fetchone()

        def top():
            for _ in range(self.n_top):
                ex(TOP10).fetchall()

        def scans():
            for _ in range(self.n_scans):
                ex(SCAN, [self.scan_bound]).fetchall()

        def updates():
            eng.begin()
            for s in self.update_sets:
                ex(UPDATE, s)
            eng.commit()

        def autos():
            for r in self.auto_rows:
                ex(INSERT, r)

        return [
            (f"bulk insert {len(self.rows)} (executemany)", lambda: eng.bulk(self.rows)),
            (f"{len(self.point_ids)} id lookups LIMIT 1", points),
            (f"{self.n_counts} x COUNT(*)", counts),
            (f"{self.n_top} x top-10 by score", top),
            (f"{self.n_scans} x filtered 1-col scan", scans),
            (f"UPDATE {len(self.update_sets)} by id, 1 txn", updates),
            (f"{len(self.auto_rows)} auto-commit inserts", autos),
        ]


def run_rounds(work, rounds, workdir):
    results = {}  # (step, engine) -> [seconds]
    rng = random.Random(11)
    for r in range(rounds):
        order = list(ENGINES)
        rng.shuffle(order)
        for name in order:
            d = os.path.join(workdir, f"{name}-{r}")
            os.makedirs(d)
            eng = ENGINES[name](os.path.join(d, "db"))
            for step, fn in work.steps(eng):
                t = time.perf_counter()
                fn()
                results.setdefault((step, name), []).append(time.perf_counter() - t)
            eng.close()
            shutil.rmtree(d)
    return results


def report(results, rounds):
    steps = list(dict.fromkeys(s for s, _ in results))
    names = list(ENGINES)
    print(f"\nmedian seconds over {rounds} rounds; ratio = ours / sqlite3 (median, and range over rounds)")
    head = f"{'workload':<34}" + "".join(f"{e:>15}" for e in names)
    head += "".join(f"{'ratio ' + a.split('-')[1]:>26}" for a, _ in PAIRS)
    print(head)
    for s in steps:
        med = {e: statistics.median(results[(s, e)]) for e in names}
        row = f"{s:<34}" + "".join(f"{med[e]:>15.4f}" for e in names)
        for a, b in PAIRS:
            per_round = [x / y for x, y in zip(results[(s, a)], results[(s, b)])]
            row += f"{med[a] / med[b]:>10.2f} ({min(per_round):.2f}-{max(per_round):.2f})"
        print(row)


PEAK = '''
import sys
sys.path[:0] = {syspath!r}
import bench_engine_impl as b
name, path, sizes = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3:]]
work = b.Workload(*sizes)
if name != "baseline":
    eng = b.ENGINES[name](path)
    for _, fn in work.steps(eng):
        fn()
    eng.close()
# VmHWM, not ru_maxrss: after fork and exec, ru_maxrss keeps the parent's peak.
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")))
'''


def peak_memory(sizes, workdir):
    print("\npeak RSS of a fresh process running the whole workload (baseline: builds the rows only)")
    shutil.copy(os.path.abspath(__file__), os.path.join(workdir, "bench_engine_impl.py"))
    code = PEAK.format(syspath=[workdir] + sys.path)
    for name in ["baseline"] + list(ENGINES):
        d = tempfile.mkdtemp(dir=workdir)
        out = subprocess.run([sys.executable, "-c", code, name, os.path.join(d, "db"), *map(str, sizes)],
                             capture_output=True, text=True)
        kib = out.stdout.strip() or out.stderr.strip().splitlines()[-1]
        print(f"  {name:<16}{kib:>12} KiB")
        shutil.rmtree(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-memory", action="store_true")
    args = ap.parse_args()
    print("load average at start:", " ".join(f"{x:.2f}" for x in os.getloadavg()),
          f"({os.cpu_count()} CPUs)")
    scale = 10 if args.quick else 1
    sizes = [50_000 // scale, 2000 // scale, 200, 200, 20 // min(scale, 4), 1000 // scale, 500 // scale]
    work = Workload(*sizes)
    workdir = tempfile.mkdtemp(prefix="vuv-bench-engine-")
    try:
        report(run_rounds(work, args.rounds, workdir), args.rounds)
        if not args.no_memory:
            peak_memory(sizes, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("load average at end:  ", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
