"""INSERT, UPDATE and DELETE through SQL: conflict handling against sqlite3 where the two
agree, automatic labels, the many-row INSERT, and statements that are whole or absent
after a writer is killed."""
import os
import random
import signal
import sqlite3
import time

import pytest

from vuv_evu_dirozu.engine import Connection
from vuv_evu_dirozu.store import Store

SCHEMA = "CREATE TABLE t (id TEXT PRIMARY KEY, k INTEGER DEFAULT 7, s TEXT)"


def rows(conn, table="t", columns="id, k, s"):
    return sorted(tuple(r) for r in conn.execute(f"SELECT {columns} FROM {table}").fetchall())


def random_statement(rng, fresh):
    """A data change whose meaning the engine and sqlite3 share: ids repeat only through
    conflict clauses (sqlite3 refuses a plain INSERT of a taken key, the engine stores it),
    no NULL goes into a column with a default (the engine stores the default), and no SET
    reads a column (the engine's SET values are constants)."""
    ident = rng.choice("abcdef")
    k = rng.randrange(4)
    s = rng.choice(["x", "y", "z", None])
    choice = rng.randrange(10)
    if choice == 0:
        return "INSERT INTO t (id, k, s) VALUES (?, ?, ?)", [f"p{next(fresh)}", k, s]
    if choice == 1:
        return "INSERT OR IGNORE INTO t (id, k, s) VALUES (?, ?, ?)", [ident, k, s]
    if choice == 2:
        return "INSERT OR REPLACE INTO t (id, s) VALUES (?, ?)", [ident, s]
    if choice == 3:
        return "INSERT INTO t (id, k) VALUES (?, ?) ON CONFLICT (id) DO NOTHING", [ident, k]
    if choice == 4:
        return ("INSERT INTO t (id, k, s) VALUES (?, ?, ?) ON CONFLICT (id) "
                "DO UPDATE SET k = EXCLUDED.k, s = EXCLUDED.s"), [ident, k, s]
    if choice == 5:
        # Text into an INTEGER column, through the conflict path: stored as a number.
        return ("INSERT INTO t (id, s) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET k = EXCLUDED.s"
                ), [ident, str(k)]
    if choice == 6:
        return f"INSERT INTO t (id) VALUES (?) ON CONFLICT (id) DO UPDATE SET id = '{rng.choice('abcdef')}'", [ident]
    if choice == 7:
        return "UPDATE t SET k = ?, s = ? WHERE id = ? OR k = ?", [k, rng.choice("xyz"), ident, k]
    if choice == 8:
        return "DELETE FROM t WHERE id = ? OR s = ?", [ident, s]
    return "UPDATE t SET s = ? WHERE k IN (?, ?)", [rng.choice("xyz"), k, rng.randrange(4)]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("indexed", [False, True])
def test_data_changes_agree_with_sqlite(conn, host_errors, seed, indexed):
    ref = sqlite3.connect(":memory:")
    for c in (conn, ref):
        c.execute(SCHEMA)
        if indexed:
            c.execute("CREATE INDEX t_k ON t (k)")
            c.execute("CREATE INDEX t_s ON t (s)")
    rng = random.Random(seed)
    fresh = iter(range(10**6))
    for step in range(150):
        sql, params = random_statement(rng, fresh)
        try:
            ref.execute(sql, params)
            expected = None
        except sqlite3.IntegrityError as e:
            expected = str(e)
        if expected is None:
            conn.execute(sql, params)
        else:
            with pytest.raises(host_errors.OperationalError) as err:
                conn.execute(sql, params)
            assert str(err.value) == expected
        assert rows(conn) == sorted(ref.execute("SELECT id, k, s FROM t").fetchall()), (step, sql, params)


@pytest.mark.parametrize("sql, params, rowcount", [
    ("INSERT INTO t (id) VALUES ('a') ON CONFLICT (id) DO NOTHING", [], 0),
    ("INSERT INTO t (id) VALUES ('b') ON CONFLICT (id) DO NOTHING", [], 1),
    ("INSERT OR REPLACE INTO t (id, s) VALUES ('a', 'new')", [], 1),
    ("INSERT INTO t (id, s) VALUES ('a', 'new') ON CONFLICT (id) DO UPDATE SET s = EXCLUDED.s", [], 1),
    ("INSERT OR IGNORE INTO t (id) VALUES (?)", ["a"], 0),
    ("UPDATE t SET s = 'q' WHERE id = 'nope'", [], 0),
    ("DELETE FROM t WHERE id = 'a'", [], 1),
])
def test_rowcounts(conn, sql, params, rowcount):
    conn.execute(SCHEMA)
    conn.execute("INSERT INTO t (id, s) VALUES ('a', 'old')")
    cur = conn.execute(sql, params)
    assert cur.rowcount == rowcount and cur.lastrowid is None


def test_labels_are_assigned_reported_and_never_repeated(db_path, conn):
    conn.execute("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, body TEXT)")
    conn.set_vec_label_hwm("m", 10)
    assert [conn.execute("INSERT INTO m (body) VALUES (?)", [b]).lastrowid for b in "ab"] == [11, 12]
    explicit = conn.execute("INSERT INTO m (vec_label, body) VALUES (40, 'c')")
    assert explicit.lastrowid is None and explicit.rowcount == 1
    assert conn.execute("INSERT INTO m (body) VALUES ('d')").lastrowid == 41
    assert conn.executemany("INSERT INTO m (body) VALUES (?)", [["e"], ["f"]]).rowcount == 2
    del explicit  # a cursor holds the file as long as the connection does
    conn.close()
    conn = Connection.open(db_path)
    assert conn.execute("INSERT INTO m (body) VALUES ('g')").lastrowid == 44
    assert [tuple(r) for r in conn.execute("SELECT rowid, body FROM m ORDER BY rowid").fetchall()] == [
        (11, "a"), (12, "b"), (40, "c"), (41, "d"), (42, "e"), (43, "f"), (44, "g")]
    conn.close()


@pytest.mark.parametrize("in_transaction", [False, True])
def test_many_row_insert_that_fails_leaves_nothing(conn, host_errors, in_transaction):
    conn.execute("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, id TEXT NOT NULL, n INTEGER)")
    conn.execute("CREATE INDEX m_n ON m (n)")
    conn.execute("INSERT INTO m (id, n) VALUES ('first', 0)")
    assert conn.execute("SELECT COUNT(*) FROM m WHERE n = 0").fetchone()[0] == 1
    if in_transaction:
        conn.execute("BEGIN")
    with pytest.raises(host_errors.OperationalError, match="^NOT NULL constraint failed: m.id$"):
        conn.executemany("INSERT INTO m (id, n) VALUES (?, ?)", [["a", 1], [None, 2], ["c", 3]])
    if in_transaction:
        conn.execute("ROLLBACK")
    assert rows(conn, "m", "rowid, id, n") == [(1, "first", 0)]
    # The labels of the lost rows may be skipped but never handed out twice.
    assert conn.execute("INSERT INTO m (id, n) VALUES ('next', 4)").lastrowid >= 2
    assert conn.execute("SELECT COUNT(*) FROM m WHERE n = 4").fetchone()[0] == 1


def test_drop_column_rewrites_the_rows(db_path, conn):
    conn.execute("CREATE TABLE d (a TEXT, b TEXT, c TEXT)")
    conn.executemany("INSERT INTO d (a, b, c) VALUES (?, ?, ?)", [["a1", "b1", "c1"], ["a2", "b2", "c2"]])
    conn.execute("ALTER TABLE d DROP COLUMN b")
    assert rows(conn, "d", "a, c") == [("a1", "c1"), ("a2", "c2")]
    conn.execute("ALTER TABLE d ADD COLUMN b TEXT")
    assert rows(conn, "d", "a, c, b") == [("a1", "c1", None), ("a2", "c2", None)]
    conn.close()
    conn = Connection.open(db_path)
    assert rows(conn, "d", "a, c, b") == [("a1", "c1", None), ("a2", "c2", None)]
    conn.close()


# ---- killed writers ----

WRITER = """
import sys
from vuv_evu_dirozu.engine import Connection
path, wal = sys.argv[1], sys.argv[2] == "1"
c = Connection.open(path)
if wal:
    c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE IF NOT EXISTS w (id TEXT, batch INTEGER, gen INTEGER, pad TEXT)")
c.execute("CREATE INDEX IF NOT EXISTS w_batch ON w (batch)")
pad = "p" * 400
# Batches go on from where the killed writer stopped.
i = c.execute("SELECT MAX(batch) FROM w").fetchone()[0] or 0
while True:
    i += 1
    c.executemany("INSERT INTO w (id, batch, gen, pad) VALUES (?, ?, ?, ?)",
                  [[f"{i}-{j}", i, i - 1, pad] for j in range(40)])
    c.execute("UPDATE w SET gen = ?", [i])
    c.execute("DELETE FROM w WHERE batch = ?", [i - 3])
    print(i, flush=True)
"""


@pytest.mark.parametrize("wal", [False, True])
def test_killed_writer_leaves_whole_statements(db_path, spawn_python, wal):
    rng = random.Random(7 + wal)
    for round_ in range(6):
        child = spawn_python(WRITER, db_path, int(wal))
        # Let it commit a few statements, then kill it at an arbitrary moment.
        assert child.stdout.readline()
        time.sleep(rng.uniform(0.0, 0.4))
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        c = Connection.open(db_path)
        try:
            got = c.execute("SELECT batch, gen FROM w").fetchall()
            batches = {}
            for batch, gen in got:
                batches[batch] = batches.get(batch, 0) + 1
            # Every batch is whole, and one UPDATE set every row or none.
            assert set(batches.values()) <= {40}, (round_, batches)
            assert len({gen for _, gen in got}) <= 1, round_
            assert c.execute("SELECT COUNT(*) FROM w WHERE batch >= 0").fetchone()[0] == len(got)
        finally:
            c.close()
    store = Store.open(db_path)
    for line in store.check_integrity(3):
        # One tree is audited at a time: the other trees' pages read as orphans, and a
        # rolled-back journal can leave the dead transaction's pages past the extent.
        assert "orphaned page" in line or "past the recorded extent" in line, line
    del store
