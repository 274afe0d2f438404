"""SQL engine against the standard library's sqlite3, through each one's Python API.

The work of a memory service on a table of 50,000 rows (id TEXT, name TEXT, score INTEGER,
ts TEXT) with an index on score: a bulk executemany insert in one transaction, point
queries by id with LIMIT 1, COUNT(*), top-10 by score, a filtered scan of one column, an
UPDATE of 1,000 rows by id in one transaction and 500 auto-committed single-row inserts.
Both journal modes; sqlite3 with synchronous=FULL (ours always flushes durably). Engines
interleaved, in a different order each round; medians, ranges and ratios ours / sqlite3
(below 1 means we are faster). Peak memory of the whole workload is measured in a fresh
process per engine.

Then the first query of a short-lived reader: open a read-only connection on a 200,000-row
table and run one indexed query (rows of one value of an indexed column; one id with LIMIT
1), with the indexes built lazily by that reader, adopted from the sidecar file (the first
open in a process decodes it; later opens reuse the decoded copy), or adopted from what a
writer in the same process published; against sqlite3, whose indexes live in the file.

Then a memory service's mix: 100,000 memories (id, body, kind, score, last_access) with
indexes on kind, score and last_access, and 4,000 auto-committed operations in a seeded
plan: recall the 10 most recent, the 10 best-scored, the memories of one kind, one memory
by id; touch one (new last_access and score); add one; forget one. Both journal modes,
full flush on both sides, on a memory file system (/dev/shm: the CPU's work alone) and on
the disk. The answers of both engines are compared over the whole plan before timing.

    python bench/engine.py            # full sizes, 3 rounds
    python bench/engine.py --quick    # a smoke run
    python bench/engine.py --mix-only # only the memory-service mix
"""
import argparse
import json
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


class _Engine:
    """What both sides share: explicit transactions and close, on self.c."""

    def begin(self):
        self.c.execute("BEGIN")

    def commit(self):
        self.c.execute("COMMIT")

    def close(self):
        self.c.close()


class Ours(_Engine):
    def __init__(self, path, wal):
        self.c = Connection.open(path)
        if wal:
            self.c.execute("PRAGMA journal_mode=WAL")
        for s in SCHEMA:
            self.c.execute(s)

    def bulk(self, rows):
        self.c.executemany(INSERT, rows)  # one transaction of its own


class Sqlite(_Engine):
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


FIRST_QUERY_SCHEMA = [
    "CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, body TEXT)",
    "CREATE INDEX m_kind ON m (kind)",
]
FIRST_BY_KIND = "SELECT id, body FROM m WHERE kind = ?"
FIRST_BY_ID = "SELECT body FROM m WHERE id = ? LIMIT 1"
N_KINDS = 1000

# One fresh process per (mode, query). Mode "sqlite" opens sqlite3; "lazy" finds no sidecar
# (its first open builds; later opens in the process take what that reader published);
# "sidecar" adopts the persisted indexes; "published" has a writer publish first. The
# process times `opens` open-and-first-query pairs, each on a new connection.
FIRST_QUERY = '''
import json, os, sqlite3, sys, time
from vuv_evu_dirozu.engine import Connection
mode, query, workdir, opens, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
db = os.path.join(workdir, "ours.db")
if mode == "published":
    writer = Connection.open(db)
    writer.publish_read_models()
sql = {by_kind!r} if query == "kind" else {by_id!r}
times = []
for i in range(opens):
    param = f"k{{(7 * i) % {kinds}}}" if query == "kind" else f"id{{(7919 * i) % n:08d}}"
    t = time.perf_counter()
    if mode == "sqlite":
        c = sqlite3.connect(f"file:{{workdir}}/theirs.db?mode=ro", uri=True)
    else:
        c = Connection.open_read_only(db)
    rows = c.execute(sql, [param]).fetchall()
    times.append(time.perf_counter() - t)
    assert rows, (query, param)
    if mode in ("sidecar", "published"):
        assert c.col_index_ready("m") and c.id_index_ready("m"), mode
    c.close()
print(json.dumps(times))
'''.format(by_kind=FIRST_BY_KIND, by_id=FIRST_BY_ID, kinds=N_KINDS)


def first_query(n, rounds, workdir):
    print(f"\nopen a read-only connection and run its first indexed query, {n} rows: one value "
          f"of an indexed column ({n // N_KINDS} rows) or one id\n(median ms and range; "
          f"ratio = median ours / median sqlite3 at the same position in its process)")
    rows = [(f"id{i:08d}", f"k{i % N_KINDS}", f"body of memory {i}") for i in range(n)]
    ours = Connection.open(os.path.join(workdir, "ours.db"))
    for sql in FIRST_QUERY_SCHEMA:
        ours.execute(sql)
    ours.executemany("INSERT INTO m (id, kind, body) VALUES (?, ?, ?)", rows)
    ours.execute(FIRST_BY_ID, ["id00000000"]).fetchall()
    ours.execute(FIRST_BY_KIND, ["k0"]).fetchall()
    ours.persist_col_indexes()
    ours.close()
    theirs = sqlite3.connect(os.path.join(workdir, "theirs.db"), isolation_level=None)
    for sql in FIRST_QUERY_SCHEMA:
        theirs.execute(sql)
    theirs.execute("BEGIN")
    theirs.executemany("INSERT INTO m (id, kind, body) VALUES (?, ?, ?)", rows)
    theirs.execute("COMMIT")
    theirs.close()
    sidecar = os.path.join(workdir, "records.colindex")
    print(f"  sidecar: {os.path.getsize(sidecar)} bytes")

    opens = 6
    cases = {}  # (mode, query, "first" | "later") -> [seconds]
    rng = random.Random(13)
    for _ in range(rounds):
        runs = [(m, q) for m in ("sqlite", "lazy", "sidecar", "published") for q in ("kind", "id")]
        rng.shuffle(runs)
        for mode, query in runs:
            if mode in ("lazy", "published"):
                os.rename(sidecar, sidecar + ".off")
            try:
                out = subprocess.run([sys.executable, "-c", FIRST_QUERY, mode, query, workdir, str(opens), str(n)],
                                     capture_output=True, text=True)
            finally:
                if os.path.exists(sidecar + ".off"):
                    os.rename(sidecar + ".off", sidecar)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            times = json.loads(out.stdout)
            cases.setdefault((mode, query, "first"), []).append(times[0])
            cases.setdefault((mode, query, "later"), []).extend(times[1:])
    print(f"  {'path':<40}{'by kind':>9}{'ratio':>8}  {'range':<16}{'by id':>9}{'ratio':>8}  {'range':<16}")
    for label, mode, pos in [("lazy build by the reader", "lazy", "first"),
                             ("adopted from an earlier reader's build", "lazy", "later"),
                             ("sidecar, first open in a process", "sidecar", "first"),
                             ("sidecar, later opens in the process", "sidecar", "later"),
                             ("published by a writer, first open", "published", "first"),
                             ("published by a writer, later opens", "published", "later"),
                             ("sqlite3, first open in a process", "sqlite", "first"),
                             ("sqlite3, later opens in the process", "sqlite", "later")]:
        line = f"  {label:<40}"
        for query in ("kind", "id"):
            t = cases[(mode, query, pos)]
            ratio = statistics.median(t) / statistics.median(cases[("sqlite", query, pos)])
            span = f"{min(t) * 1e3:.2f}-{max(t) * 1e3:.2f}"
            line += f"{statistics.median(t) * 1e3:>9.2f}{ratio:>8.2f}  {span:<16}"
        print(line)



# ---- memory-service mix ----------------------------------------------------------------

MIX_SCHEMA = [
    "CREATE TABLE m (id TEXT PRIMARY KEY, body TEXT, kind TEXT, score REAL, last_access INTEGER)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_score ON m (score)",
    "CREATE INDEX m_last ON m (last_access)",
]
MIX_INSERT = "INSERT INTO m (id, body, kind, score, last_access) VALUES (?, ?, ?, ?, ?)"
MIX_SQL = {
    "recent": "SELECT id, body, score, last_access FROM m ORDER BY last_access DESC LIMIT 10",
    "best": "SELECT id, body, score FROM m ORDER BY score DESC LIMIT 10",
    "by kind": "SELECT id, body FROM m WHERE kind = ?",
    "by id": "SELECT id, body, kind, score, last_access FROM m WHERE id = ?",
    "touch": "UPDATE m SET last_access = ?, score = ? WHERE id = ?",
    "add": MIX_INSERT,
    "forget": "DELETE FROM m WHERE id = ?",
}
MIX_KINDS = list(MIX_SQL)
MIX_WEIGHTS = [15, 15, 10, 25, 20, 10, 5]
MIX_N_KINDS = 200  # about 500 memories of each kind


class MixPlan:
    """A seeded database and a seeded list of (kind, parameters), the same for both engines."""

    def __init__(self, n, n_ops, seed=5):
        rng = random.Random(seed)
        self.rows = []
        for i in range(n):
            self.rows.append([f"m-{i:07d}-{rng.randrange(1 << 30):08x}",
                              f"memory body {rng.randrange(1 << 40):010x} " * 4,
                              f"kind-{rng.randrange(MIX_N_KINDS):03d}", rng.random(), i])
        live = [r[0] for r in self.rows]
        clock = n
        self.ops = []
        for op in rng.choices(MIX_KINDS, MIX_WEIGHTS, k=n_ops):
            clock += 1
            if op in ("recent", "best"):
                params = []
            elif op == "by kind":
                params = [f"kind-{rng.randrange(MIX_N_KINDS):03d}"]
            elif op == "by id":
                params = [rng.choice(live)]
            elif op == "touch":
                params = [clock, rng.random(), rng.choice(live)]
            elif op == "add":
                new_id = f"a-{clock:07d}-{rng.randrange(1 << 30):08x}"
                live.append(new_id)
                params = [new_id, f"added body {clock}", f"kind-{rng.randrange(MIX_N_KINDS):03d}", rng.random(),
                          clock]
            else:  # forget
                params = [live.pop(rng.randrange(len(live)))]
            self.ops.append((op, params))


def mix_engine(name, path):
    wal = name.endswith("wal")
    if name.startswith("ours"):
        c = Connection.open(path)
        if wal:
            c.execute("PRAGMA journal_mode=WAL")
    else:
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        c.execute("PRAGMA synchronous=FULL")
    for s in MIX_SCHEMA:
        c.execute(s)
    return c


def mix_load(name, c, plan):
    if name.startswith("ours"):
        c.executemany(MIX_INSERT, plan.rows)
    else:
        c.execute("BEGIN")
        c.executemany(MIX_INSERT, plan.rows)
        c.execute("COMMIT")
    # Both sides start warm: every read shape once (our indexes are built on first use).
    for op in ("recent", "best", "by kind", "by id"):
        params = {"by kind": ["kind-000"], "by id": [plan.rows[0][0]]}.get(op, [])
        c.execute(MIX_SQL[op], params).fetchall()


def mix_answers(name, path, plan):
    c = mix_engine(name, path)
    mix_load(name, c, plan)
    out = []
    for op, params in plan.ops:
        cur = c.execute(MIX_SQL[op], params)
        if op in ("touch", "add", "forget"):
            out.append(cur.rowcount)
        else:
            rows = [tuple(r) for r in cur.fetchall()]
            out.append(sorted(rows) if op == "by kind" else rows)
    c.close()
    return out


def mix_timed(name, path, plan):
    """Seconds per operation kind over the whole plan."""
    c = mix_engine(name, path)
    mix_load(name, c, plan)
    spent = dict.fromkeys(MIX_KINDS, 0.0)
    ex = c.execute
    clock = time.perf_counter
    for op, params in plan.ops:
        sql = MIX_SQL[op]
        t = clock()
        cur = ex(sql, params)
        if op not in ("touch", "add", "forget"):
            cur.fetchall()
        spent[op] += clock() - t
    c.close()
    return spent


def memory_mix(n, n_ops, rounds, places):
    plan = MixPlan(n, n_ops)
    counts = {k: sum(1 for op, _ in plan.ops if op == k) for k in MIX_KINDS}
    print(f"\nmemory-service mix: {n} memories, {n_ops} auto-committed operations "
          + ", ".join(f"{k} {v}" for k, v in counts.items()))
    check_dir = tempfile.mkdtemp(prefix="vuv-bench-mix-", dir=places[0][1])
    try:
        answers = {}
        for name in ("ours-journal", "sqlite-journal"):
            d = tempfile.mkdtemp(dir=check_dir)
            answers[name] = mix_answers(name, os.path.join(d, "db"), plan)
        for i, (a, b) in enumerate(zip(answers["ours-journal"], answers["sqlite-journal"])):
            if a != b:
                raise SystemExit(f"mix: answers differ at operation {i} {plan.ops[i]}: {a!r} != {b!r}")
        print("answers agree over the whole plan")
    finally:
        shutil.rmtree(check_dir, ignore_errors=True)
    rng = random.Random(13)
    for place, base in places:
        spent = {}  # engine -> [per-kind dict per round]
        for _ in range(rounds):
            order = list(ENGINES)
            rng.shuffle(order)
            for name in order:
                d = tempfile.mkdtemp(prefix="vuv-bench-mix-", dir=base)
                try:
                    spent.setdefault(name, []).append(mix_timed(name, os.path.join(d, "db"), plan))
                finally:
                    shutil.rmtree(d, ignore_errors=True)
        print(f"\n  {place}: total ms per kind, median over {rounds} rounds; ratio ours / sqlite3 "
              "(median, range over rounds)")
        head = f"  {'kind':<10}" + "".join(f"{e:>15}" for e in ENGINES)
        head += "".join(f"{'ratio ' + a.split('-')[1]:>24}" for a, _ in PAIRS)
        print(head)
        for k in MIX_KINDS + ["total"]:
            def of(name, r):
                per = spent[name][r]
                return sum(per.values()) if k == "total" else per[k]
            med = {e: statistics.median(of(e, r) for r in range(rounds)) for e in ENGINES}
            row = f"  {k:<10}" + "".join(f"{med[e] * 1e3:>15.1f}" for e in ENGINES)
            for a, b in PAIRS:
                per_round = [of(a, r) / of(b, r) for r in range(rounds)]
                row += f"{med[a] / med[b]:>8.2f} ({min(per_round):.2f}-{max(per_round):.2f})   "
            print(row)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--no-first-query", action="store_true")
    ap.add_argument("--no-mix", action="store_true")
    ap.add_argument("--mix-only", action="store_true", help="only the memory-service mix")
    ap.add_argument("--mix-places", default="tmpfs,disk", help="where the mix runs: tmpfs, disk or both")
    args = ap.parse_args()
    print("load average at start:", " ".join(f"{x:.2f}" for x in os.getloadavg()),
          f"({os.cpu_count()} CPUs)")
    scale = 10 if args.quick else 1
    sizes = [50_000 // scale, 2000 // scale, 200, 200, 20 // min(scale, 4), 1000 // scale, 500 // scale]
    work = Workload(*sizes)
    workdir = tempfile.mkdtemp(prefix="vuv-bench-engine-")
    try:
        if not args.mix_only:
            report(run_rounds(work, args.rounds, workdir), args.rounds)
            if not args.no_memory:
                peak_memory(sizes, workdir)
            if not args.no_first_query:
                first_query(200_000 // scale, args.rounds, tempfile.mkdtemp(dir=workdir))
        if not args.no_mix:
            bases = {"tmpfs": "/dev/shm", "disk": workdir}
            places = [(p, bases[p]) for p in args.mix_places.split(",")]
            memory_mix(100_000 // scale, 4000 // scale, args.rounds, places)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("load average at end:  ", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
