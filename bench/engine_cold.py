"""Cold start of the SQL engine against the standard library's sqlite3.

A memory table m(id TEXT, body TEXT, kind TEXT, score REAL, last_access INTEGER) with
indexes on kind, score and last_access (and, on sqlite3's side, the index its primary key
on id makes). Each measurement is a fresh process that opens the database and runs one
first query:

    id        SELECT body, kind, score FROM m WHERE id = ? LIMIT 1
    kind      SELECT id, score FROM m WHERE kind = ?
    top10     SELECT id, score FROM m ORDER BY score DESC LIMIT 10

Ours builds the indexes that query needs from the table ("built"): the id index, the probed
column of the column index, or the ordered index it walks; or adopts them from the sidecar
written by persist_col_indexes ("sidecar"), decoding at open only what tells whether they
match, and each index (for a probe, each probed column) when the query first reads it. The yardstick is the time sqlite3
takes, in a fresh process too, to open the file and read every row once in C:
SELECT sum(length(id) + length(kind) + score) FROM m NOT INDEXED. Ratios are ours / that
time (below 1 means faster). Answers are compared with sqlite3's before anything is timed.

Memory: in a fresh process whose page reads are already warm (one full scan first), the
resident-memory growth caused by building each in-memory index, per row, against the bytes
per row sqlite3's indexes take on disk (dbstat, or the file-size difference without them).
Both sides hold the same four: ids, and kind, score and last_access each for equality and
order (ours: the id index, the column index over the three, the ordered indexes of score
and last_access; sqlite3: its primary-key index and its three).

    python bench/engine_cold.py                 # 100,000 and 1,000,000 rows
    python bench/engine_cold.py --scale 20000   # any size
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

from vuv_evu_dirozu.engine import Connection

SCHEMA = [
    "CREATE TABLE m (id TEXT PRIMARY KEY, body TEXT, kind TEXT, score REAL, last_access INTEGER)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_score ON m (score)",
    "CREATE INDEX m_last ON m (last_access)",
]
INSERT = "INSERT INTO m (id, body, kind, score, last_access) VALUES (?, ?, ?, ?, ?)"
N_KINDS = 1000
QUERIES = {
    "id": "SELECT body, kind, score FROM m WHERE id = ? LIMIT 1",
    "kind": "SELECT id, score FROM m WHERE kind = ?",
    "top10": "SELECT id, score FROM m ORDER BY score DESC LIMIT 10",
}
SCAN_ALL = "SELECT sum(length(id) + length(kind) + score) FROM m NOT INDEXED"
WORDS = "remember the user likes tea prefers mornings project deadline friday call mother".split()


def rows_of(n, seed=11):
    rng = random.Random(seed)
    for i in range(n):
        yield (f"m{i:07d}", " ".join(rng.choice(WORDS) for _ in range(14)), f"k{rng.randrange(N_KINDS):03d}",
               rng.random() * 100.0, 1_700_000_000 + rng.randrange(10_000_000))


def param_of(query, n):
    return {"id": [f"m{(n * 7) // 13:07d}"], "kind": ["k042"], "top10": []}[query]


# One fresh process: open, first query, print the rows and the seconds both took.
COLD = r'''
import json, sqlite3, sys, time
from vuv_evu_dirozu.engine import Connection
side, path, sql, params = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
t = time.perf_counter()
if side == "sqlite":
    c = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
else:
    c = Connection.open_read_only(path)
rows = c.execute(sql, params).fetchall()
elapsed = time.perf_counter() - t
print(json.dumps([elapsed, [list(r) for r in rows]]))
'''

# A fresh process: warm the page reads with a scan, then grow each index in turn.
MEMORY = r'''
import json, sys
from vuv_evu_dirozu.engine import Connection
path, params = sys.argv[1], json.loads(sys.argv[2])
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
c = Connection.open_read_only(path)
c.execute("SELECT count(*) FROM m WHERE body = 'none'").fetchall()
c.execute("SELECT count(*) FROM m WHERE body = 'none'").fetchall()
out = {}
before = rss()
c.execute("SELECT body FROM m WHERE id = ? LIMIT 1", params["id"]).fetchall()
out["id"] = rss() - before
before = rss()
# A probe builds only the columns it reads: this one reads all three, as sqlite3's
# indexes answer equality on each.
c.execute("SELECT id FROM m WHERE kind = ? OR score = ? OR last_access = ?", params["kind"] + [-1.0, -1]).fetchall()
out["column (kind, score, last_access)"] = rss() - before
before = rss()
c.execute("SELECT id FROM m ORDER BY score DESC LIMIT 10").fetchall()
out["ordered (score)"] = rss() - before
before = rss()
c.execute("SELECT id FROM m ORDER BY last_access DESC LIMIT 10").fetchall()
out["ordered (last_access)"] = rss() - before
print(json.dumps(out))
'''


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def normal(rows):
    return sorted(json.dumps(r) for r in rows)


def setup(n, workdir):
    plain = os.path.join(workdir, "plain")
    side = os.path.join(workdir, "side")
    os.makedirs(plain)
    os.makedirs(side)
    ours = Connection.open(os.path.join(plain, "ours.db"))
    for sql in SCHEMA:
        ours.execute(sql)
    theirs = sqlite3.connect(os.path.join(workdir, "theirs.db"), isolation_level=None)
    for sql in SCHEMA:
        theirs.execute(sql)
    theirs.execute("BEGIN")
    batch = []
    for row in rows_of(n):
        batch.append(row)
        if len(batch) == 50_000:
            ours.executemany(INSERT, batch)
            theirs.executemany(INSERT, batch)
            batch = []
    if batch:
        ours.executemany(INSERT, batch)
        theirs.executemany(INSERT, batch)
    theirs.execute("COMMIT")
    theirs.close()
    ours.close()
    shutil.copy(os.path.join(plain, "ours.db"), os.path.join(side, "ours.db"))
    # The sidecar is written by a writer that has built every index the queries use.
    writer = Connection.open(os.path.join(side, "ours.db"))
    for name, sql in QUERIES.items():
        writer.execute(sql, param_of(name, n)).fetchall()
    writer.persist_col_indexes()
    writer.close()
    return {"built": os.path.join(plain, "ours.db"), "sidecar": os.path.join(side, "ours.db"),
            "sqlite": os.path.join(workdir, "theirs.db")}


def sqlite_index_bytes(path):
    c = sqlite3.connect(path)
    try:
        sizes = dict(c.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name").fetchall())
        return {name: b for name, b in sizes.items() if name.startswith(("sqlite_autoindex_m", "m_"))}
    except sqlite3.OperationalError:
        pass
    finally:
        c.close()
    # No dbstat: the file without its indexes, by difference.
    copy = path + ".noindex"
    c = sqlite3.connect(path)
    c.execute(f"VACUUM INTO '{copy}'")
    c.close()
    with_size = os.path.getsize(copy)
    c = sqlite3.connect(copy, isolation_level=None)
    c.execute("CREATE TABLE m2 (id TEXT, body TEXT, kind TEXT, score REAL, last_access INTEGER)")
    c.execute("INSERT INTO m2 SELECT * FROM m")
    c.execute("DROP TABLE m")
    c.execute("VACUUM")
    c.close()
    without = os.path.getsize(copy)
    os.remove(copy)
    return {"all indexes": with_size - without}


def cold(n, reps, workdir):
    print(f"\n== cold first query, {n:,} rows (median of {reps} fresh processes each; ms) ==")
    paths = setup(n, workdir)
    print(f"  sidecar: {os.path.getsize(os.path.join(os.path.dirname(paths['sidecar']), 'records.colindex')):,} bytes")
    # Answers first.
    for name, sql in QUERIES.items():
        want = normal(run(COLD, "sqlite", paths["sqlite"], sql, json.dumps(param_of(name, n)))[1])
        assert want, name
        for mode in ("built", "sidecar"):
            got = normal(run(COLD, "ours", paths[mode], sql, json.dumps(param_of(name, n)))[1])
            assert got == want, (name, mode, got[:3], want[:3])
    times = {}
    order = [("sqlite", "scan")] + [(m, q) for m in ("built", "sidecar", "sqlite") for q in QUERIES]
    rng = random.Random(5)
    for _ in range(reps):
        rng.shuffle(order)
        for mode, query in order:
            if query == "scan":
                t = run(COLD, "sqlite", paths["sqlite"], SCAN_ALL, "[]")[0]
            else:
                t = run(COLD, "sqlite" if mode == "sqlite" else "ours", paths[mode], QUERIES[query],
                        json.dumps(param_of(query, n)))[0]
            times.setdefault((mode, query), []).append(t)
    scan = statistics.median(times[("sqlite", "scan")])
    print(f"  sqlite3 reads every row once: {scan * 1e3:.1f} ms "
          f"(range {min(times[('sqlite', 'scan')]) * 1e3:.1f}-{max(times[('sqlite', 'scan')]) * 1e3:.1f})")
    print(f"  {'query':<8}{'built':>9}{'/scan':>7}{'sidecar':>10}{'/scan':>7}{'sc/built':>9}{'sqlite3':>9}")
    for query in QUERIES:
        b = statistics.median(times[("built", query)])
        s = statistics.median(times[("sidecar", query)])
        q = statistics.median(times[("sqlite", query)])
        print(f"  {query:<8}{b * 1e3:>9.1f}{b / scan:>7.2f}{s * 1e3:>10.1f}{s / scan:>7.2f}{s / b:>9.2f}{q * 1e3:>9.2f}")
    return paths


def memory(n, paths):
    print(f"\n== memory of the in-memory indexes, {n:,} rows (resident growth in a fresh process) ==")
    params = {q: param_of(q, n) for q in QUERIES}
    ours = run(MEMORY, paths["built"], json.dumps(params))
    theirs = sqlite_index_bytes(paths["sqlite"])
    for name, b in ours.items():
        print(f"  ours   {name:<36}{b / n:>8.1f} bytes/row")
    for name, b in theirs.items():
        print(f"  sqlite {name:<36}{b / n:>8.1f} bytes/row")
    total_ours = sum(ours.values()) / n
    total_theirs = sum(theirs.values()) / n
    print(f"  total: ours {total_ours:.1f}, sqlite3 {total_theirs:.1f} bytes/row, ratio {total_ours / total_theirs:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, action="append", help="rows (repeatable); default 100000 and 1000000")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-memory", action="store_true")
    args = ap.parse_args()
    print("load average at start:", " ".join(f"{x:.2f}" for x in os.getloadavg()), f"({os.cpu_count()} CPUs)")
    sizes = args.scale or [100_000, 1_000_000]
    for n in sizes:
        workdir = tempfile.mkdtemp(prefix="vuv-bench-cold-")
        try:
            paths = cold(n, args.reps, workdir)
            if not args.no_memory and n == max(sizes):
                memory(n, paths)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
