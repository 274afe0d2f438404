"""SELECT through the connection: the row pipeline beside sqlite3, the access paths beside
the plain scan (twin databases, one with indexes and one without, values of mixed types),
the schema and dbstat sources, and the store counters that show what a query read."""
import random
import sqlite3

import pytest

from vuv_evu_dirozu.engine import Connection

ROWS = [
    (1, 3, "p"),
    (2, None, "q"),
    (3, 1, None),
    (4, 2, "p"),
    (5, None, "a"),
    (6, 3, "b"),
]


def fetch(conn, sql, params=None):
    cur = conn.execute(sql, params)
    names = [d[0] for d in cur.description] if cur.description else []
    return names, [tuple(r) for r in cur.fetchall()]


@pytest.fixture
def both(conn):
    ref = sqlite3.connect(":memory:")
    for c in (conn, ref):
        c.execute("CREATE TABLE t (k INTEGER, a INTEGER, b TEXT)")
        c.executemany("INSERT INTO t (k, a, b) VALUES (?, ?, ?)", ROWS)
    yield conn, ref
    ref.close()


# Ties are broken by the unique k wherever the order of equal keys would be free in sqlite3.
@pytest.mark.parametrize(
    "sql, params",
    [
        ("SELECT k, a FROM t ORDER BY a, k", None),
        ("SELECT k, a FROM t ORDER BY a DESC, k", None),
        ("SELECT k, b FROM t ORDER BY b DESC, k DESC", None),
        ("SELECT k FROM t ORDER BY b, k LIMIT 3 OFFSET 2", None),
        ("SELECT k, a FROM t LIMIT 0", None),
        ("SELECT k FROM t ORDER BY k LIMIT ? OFFSET ?", (-1, 2)),
        ("SELECT k FROM t ORDER BY k LIMIT ? OFFSET ?", (2, -3)),
        ("SELECT k FROM t ORDER BY k LIMIT 3 OFFSET 10", None),
        ("SELECT * FROM t WHERE a IS NULL OR b IN ('a', 'b') ORDER BY k DESC LIMIT 3", None),
        ("SELECT b, k FROM t WHERE a >= ? AND b LIKE 'p%' ORDER BY k", (2,)),
        # a column named more than once in the projection fills every place
        ("SELECT b, k, b FROM t WHERE k > ? ORDER BY k", (1,)),
        ("SELECT a, a, a FROM t ORDER BY a DESC, k LIMIT 4", None),
        # no ORDER BY: rows in table order, OFFSET and LIMIT applied as the scan goes
        ("SELECT b, k, b FROM t WHERE k > ? LIMIT 2 OFFSET 1", (1,)),
        ("SELECT k FROM t LIMIT ? OFFSET ?", (-1, 2)),
        ("SELECT k, a FROM t WHERE a IS NOT NULL LIMIT ? OFFSET ?", (2, -3)),
        ("SELECT b FROM t WHERE b >= 'b' LIMIT 10 OFFSET 9", None),
        ("SELECT rowid, b FROM t WHERE k >= ? LIMIT 3", (2,)),
    ],
)
def test_row_pipeline_agrees_with_sqlite3(both, sql, params):
    conn, ref = both
    names, rows = fetch(conn, sql, params)
    ref_cur = ref.execute(sql, params or ())
    assert rows == [tuple(r) for r in ref_cur.fetchall()]
    assert names == [d[0] for d in ref_cur.description]


@pytest.mark.parametrize(
    "sql, expected",
    [
        # Without LIMIT the id path is not taken: every row with the id is found.
        ("SELECT n FROM m WHERE id = 'a'", [(1,), (3,)]),
        # The one-id path hands back the row it finds, whatever the OFFSET.
        ("SELECT n FROM m WHERE id = 'b' LIMIT 1 OFFSET 5", [(2,)]),
        ("SELECT n FROM m WHERE id = 'zz' LIMIT 1", []),
        # A text that reads as a number also equals stored numbers.
        ("SELECT n FROM m WHERE id = '7' LIMIT 1", [(4,)]),
        ("SELECT n FROM m WHERE id IN ('b', 'c')", [(2,), (5,)]),
        ("SELECT n FROM m WHERE rowid = 2", []),
        ("SELECT rowid, n FROM m ORDER BY rowid DESC LIMIT 2", [(5, 5), (4, 4)]),
        ("SELECT nosuch, n FROM m ORDER BY nosuch LIMIT 2", [(None, 1), (None, 2)]),
    ],
)
def test_engine_rules(conn, sql, expected):
    conn.execute("CREATE TABLE m (id BLOB, n INTEGER)")  # BLOB affinity stores values as given
    conn.executemany("INSERT INTO m (id, n) VALUES (?, ?)", [("a", 1), ("b", 2), ("a", 3), (7, 4), ("c", 5)])
    assert fetch(conn, sql)[1] == expected


def test_rowid_is_the_vector_label(conn):
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, n TEXT)")
    conn.execute("CREATE INDEX v_n ON v (n)")
    conn.executemany("INSERT INTO v (vec_label, n) VALUES (?, ?)", [(42, "x"), (7, "y"), (19, "x")])
    for sql in ["SELECT rowid, n FROM v ORDER BY rowid", "SELECT rowid, n FROM v WHERE n IN ('x', 'y') ORDER BY rowid",
                "SELECT rowid AS r, n FROM v ORDER BY rowid"]:
        assert fetch(conn, sql)[1] == [(7, "y"), (19, "x"), (42, "x")], sql


def test_errors(conn, host_errors):
    conn.execute("CREATE TABLE t (a)")
    with pytest.raises(host_errors.ProgrammingError, match=r"^Incorrect number of bindings supplied: 1 surplus parameter\(s\)$"):
        conn.execute("SELECT * FROM t WHERE a = ?", (1, 2))
    with pytest.raises(host_errors.OperationalError, match='^catalog: unknown table "nope"$'):
        conn.execute("SELECT * FROM nope")


def test_schema_and_dbstat(conn):
    conn.execute("CREATE TABLE t (a, b)")
    conn.execute("CREATE INDEX t_a ON t (a)")
    names, rows = fetch(conn, "SELECT type, name, tbl_name, sql FROM Sqlite_Schema ORDER BY type DESC")
    assert rows == [("table", "t", "t", "CREATE TABLE t ( a , b )"), ("index", "t_a", "t", "CREATE INDEX t_a ON t (a)")]
    assert fetch(conn, "SELECT name AS n FROM sqlite_master WHERE type = ?", ("index",)) == (["n"], [("t_a",)])
    names, rows = fetch(conn, "SELECT SUM(pgsize) FROM dbstat")
    assert names == ["pgsize"] and rows[0][0] > 0 and rows[0][0] % 4096 == 0


# Values of every type in every column, numeric texts included: the comparisons coerce, and
# whichever index serves a query must find exactly what the scan finds.
POOL = [None, 0, 1, 2, 5, -3, 0.0, -0.0, 1.0, 2.5, 5.0, "0", "1", "5", "05", "5.0", "a", "b", "m", "zz", b"", b"\x01"]


def random_query(r):
    c, d = r.choice(["k", "s", "r"]), r.choice(["k", "s", "r"])
    shape = r.randrange(13)
    if shape == 0:
        return f"SELECT id, {c} FROM t WHERE {c} = ?", [r.choice(POOL)]
    if shape == 1:
        return f"SELECT * FROM t WHERE {c} IN (?, ?, ?)", r.sample(POOL, 3)
    if shape == 2:
        return f"SELECT id FROM t WHERE {c} = ? OR {d} = ?", [r.choice(POOL), r.choice(POOL)]
    if shape == 3:
        return f"SELECT id, x FROM t WHERE {c} = ? AND x > ?", [r.choice(POOL), r.choice(POOL)]
    if shape == 4:
        return f"SELECT id, {c} FROM t ORDER BY {c} DESC LIMIT ?", [r.randint(1, 6)]
    if shape == 5:
        return f"SELECT id, {c} FROM t ORDER BY {c} LIMIT ? OFFSET ?", [r.randint(1, 6), r.randint(0, 4)]
    if shape == 6:
        return f"SELECT id FROM t WHERE {c} > ? ORDER BY {c} DESC LIMIT ?", [r.choice(POOL), r.randint(1, 6)]
    if shape == 7:
        return f"SELECT {c} AS v, x FROM t WHERE {c} IN (?, ?) ORDER BY x LIMIT ?", r.sample(POOL, 2) + [r.randint(1, 6)]
    if shape == 8:
        return f"SELECT {r.choice(['MIN', 'MAX'])}({c}) FROM t WHERE {d} >= ?", [r.choice(POOL)]
    if shape == 9:
        return f"SELECT COUNT(*) FROM t WHERE {c} = ?", [r.choice(POOL)]
    if shape == 10:
        return f"SELECT {c}, COUNT(*) FROM t WHERE {d} IN (?, ?) GROUP BY {c}", r.sample(POOL, 2)
    if shape == 11:
        # A filter on another column: the ordered walk must stop inside a group of equal keys
        # (1 and 1.0) exactly where the scan's stable sort would.
        return (f"SELECT id, {c} FROM t WHERE x >= ? ORDER BY {c} {r.choice(['', 'DESC'])} LIMIT ? OFFSET ?",
                [r.choice(POOL), r.randint(1, 6), r.randint(0, 3)])
    return "SELECT x FROM t WHERE id = ? LIMIT ?", [r.choice(["id1", "id2", "id3", "7"]), r.randint(1, 3)]


def random_write(r, next_id):
    roll = r.random()
    if roll < 0.6:
        return "INSERT INTO t (id, k, s, r, x) VALUES (?, ?, ?, ?, ?)", [next_id] + [r.choice(POOL) for _ in range(4)]
    col = r.choice(["k", "s", "r", "x"])
    if roll < 0.85:
        return f"UPDATE t SET {col} = ? WHERE x = ?", [r.choice(POOL), r.choice(POOL)]
    return f"DELETE FROM t WHERE {col} = ?", [r.choice(POOL)]


@pytest.mark.parametrize("seed", range(4))
def test_every_access_path_gives_the_scans_rows(tmp_path, seed):
    r = random.Random(seed)
    plain = Connection.open(str(tmp_path / "plain.db"))
    indexed = Connection.open(str(tmp_path / "indexed.db"))
    for c in (plain, indexed):
        c.execute("CREATE TABLE t (id TEXT, k INTEGER, s TEXT, r REAL, x)")
    for col in ("k", "s", "r"):
        indexed.execute(f"CREATE INDEX t_{col} ON t ({col})")
    rows = [[f"id{i}"] + [r.choice(POOL) for _ in range(4)] for i in range(80)]
    for c in (plain, indexed):
        c.executemany("INSERT INTO t (id, k, s, r, x) VALUES (?, ?, ?, ?, ?)", rows)
    for step in range(300):
        if r.random() < 0.1:
            sql, params = random_write(r, f"id{100 + step}")
        else:
            sql, params = random_query(r)
        got, want = fetch(indexed, sql, params), fetch(plain, sql, params)
        assert got == want, (sql, params)
    plain.close()
    indexed.close()


# The ordered index buckets an all-Integer column by sorting; a first non-Integer value
# part-way through the table sends it back to the general build. Either way the walks
# must give the scan's rows, ties in row order.
@pytest.mark.parametrize("values", [
    [3, -7, 3, 0, 9, -7, 3, 12, 0, 9],
    [3, -7, 3, 0, 9, 2.5, 2, "x", None, 3, 9, -7],
])
def test_ordered_index_build_gives_the_scans_order(tmp_path, values):
    plain = Connection.open(str(tmp_path / "plain.db"))
    indexed = Connection.open(str(tmp_path / "indexed.db"))
    for c in (plain, indexed):
        c.execute("CREATE TABLE t (id TEXT, k INTEGER)")
        c.executemany("INSERT INTO t (id, k) VALUES (?, ?)", [(f"id{i}", v) for i, v in enumerate(values)])
    indexed.execute("CREATE INDEX t_k ON t (k)")
    queries = [("SELECT id, k FROM t ORDER BY k DESC LIMIT ?", [n]) for n in (1, 2, 4, 20)]
    queries += [("SELECT id, k FROM t ORDER BY k LIMIT ? OFFSET ?", [n, m]) for n in (1, 3) for m in (0, 2)]
    queries += [("SELECT MAX(k) FROM t", None), ("SELECT MIN(k) FROM t", None)]
    for sql, params in queries:
        assert fetch(indexed, sql, params) == fetch(plain, sql, params), (sql, params)
    plain.close()
    indexed.close()


def test_lookups_visit_only_the_rows_they_name(conn):
    conn.execute("CREATE TABLE t (id TEXT, k INTEGER, v REAL)")
    conn.execute("CREATE INDEX t_k ON t (k)")
    conn.execute("CREATE INDEX t_v ON t (v)")
    conn.executemany("INSERT INTO t (id, k, v) VALUES (?, ?, ?)", [(f"id{i}", i % 5, float(i)) for i in range(60)])
    # First uses build the indexes, each with one counted pass over the cells.
    warm = ["SELECT k FROM t WHERE id = 'id3' LIMIT 1", "SELECT id FROM t WHERE k = 2",
            "SELECT id FROM t ORDER BY v DESC LIMIT 2"]
    for sql in warm:
        conn.execute(sql)

    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    assert fetch(conn, "SELECT k FROM t WHERE id = 'id7' LIMIT 1")[1] == [(2,)]
    assert fetch(conn, "SELECT k FROM t WHERE id IN ('id8', 'id9')")[1] == [(3,), (4,)]
    assert len(fetch(conn, "SELECT id FROM t WHERE k IN (1, 4) AND v < 20")[1]) == 8
    assert fetch(conn, "SELECT id FROM t WHERE v > 50 ORDER BY v DESC LIMIT 2")[1] == [("id59",), ("id58",)]
    assert fetch(conn, "SELECT MAX(v) FROM t")[1] == [(59.0,)]
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)

    conn.execute("SELECT id, k FROM t WHERE id > 'id5'")
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 60)
    conn.execute("SELECT * FROM t WHERE id > 'id5'")
    assert conn.full_scan_count() == 1
