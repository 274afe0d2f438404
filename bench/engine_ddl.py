"""The cost of one auto-committed CREATE TABLE as the history grows, against sqlite3.

Creates N tables one statement at a time (each commits durably) in a fresh database, for a
small and a large N, in both engines, interleaved. Prints the per-statement cost of the
last 500 statements, the ratio ours / sqlite3 at each size, and the growth of our cost from
the small to the large history (about 1.0 when a DDL statement costs the same however long
the history is).

    .venv/bin/python bench/engine_ddl.py [--sizes 1000 4000] [--rounds 3] [--dir /dev/shm]
"""
import argparse
import os
import sqlite3
import statistics
import tempfile
import time

from vuv_evu_dirozu.engine import Connection

TAIL = 500


def time_tail(conn, n):
    """Creates n tables and returns the seconds the last TAIL of them took."""
    for i in range(n - TAIL):
        conn.execute(f"CREATE TABLE t{i} (a TEXT, b INTEGER)")
    start = time.perf_counter()
    for i in range(n - TAIL, n):
        conn.execute(f"CREATE TABLE t{i} (a TEXT, b INTEGER)")
    return time.perf_counter() - start


def ours(path, n):
    conn = Connection.open(path)
    elapsed = time_tail(conn, n)
    # Answers first: every table is there, after a reopen too.
    conn.close()
    conn = Connection.open(path)
    conn.execute(f"INSERT INTO t{n - 1} (a, b) VALUES ('x', 1)")
    assert conn.execute(f"SELECT a, b FROM t{n - 1}").fetchall()[0][0] == "x"
    conn.close()
    return elapsed / TAIL


def peer(path, n):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA synchronous=FULL")
    elapsed = time_tail(conn, n)
    conn.close()
    return elapsed / TAIL


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 4000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the files (/dev/shm shows the CPU's work alone)")
    args = ap.parse_args()
    print("loadavg", os.getloadavg())
    per = {n: {"ours": [], "sqlite3": []} for n in args.sizes}
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        for r in range(args.rounds):
            for n in args.sizes:
                per[n]["ours"].append(ours(os.path.join(d, f"o{r}_{n}.db"), n))
                per[n]["sqlite3"].append(peer(os.path.join(d, f"s{r}_{n}.db"), n))
    print(f"{'tables':>8} {'ours us/DDL':>12} {'sqlite3 us/DDL':>15} {'ratio':>7}")
    for n in args.sizes:
        o, s = statistics.median(per[n]["ours"]), statistics.median(per[n]["sqlite3"])
        print(f"{n:>8} {o * 1e6:>12.1f} {s * 1e6:>15.1f} {o / s:>7.2f}")
    small, large = args.sizes[0], args.sizes[-1]
    growth = statistics.median(per[large]["ours"]) / statistics.median(per[small]["ours"])
    print(f"growth of our per-DDL cost from {small} to {large} tables: {growth:.2f}")


if __name__ == "__main__":
    main()
