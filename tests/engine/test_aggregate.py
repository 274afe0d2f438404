"""Aggregates, GROUP BY and expression projections through the connection: beside sqlite3
where the rules are shared, and the engine's own rules where they are not."""
import sqlite3

import pytest

ROWS = [
    ("b", 1, 2.5),
    (None, 2, None),
    ("a", 3, -1.0),
    ("b", 4, 0.25),
    (None, 5, 4.0),
    ("c", None, 1.5),
    ("a", 8, None),
    ("b", 9, 3.0),
]


@pytest.fixture
def both(conn):
    ref = sqlite3.connect(":memory:")
    for c in (conn, ref):
        c.execute("CREATE TABLE g (c TEXT, v INTEGER, w REAL)")
        c.executemany("INSERT INTO g (c, v, w) VALUES (?, ?, ?)", ROWS)
    yield conn, ref
    ref.close()


def fetch(conn, sql, params=None):
    cur = conn.execute(sql, params)
    return [d[0] for d in cur.description], [tuple(r) for r in cur.fetchall()]


@pytest.mark.parametrize(
    "sql, params",
    [
        ("SELECT COUNT(*) FROM g", None),
        ("SELECT COUNT(*) AS n FROM g WHERE v > ?", (3,)),
        ("SELECT SUM(v) FROM g", None),
        ("SELECT SUM(w) FROM g WHERE c = 'b'", None),
        ("SELECT SUM(v) FROM g WHERE v > 100", None),
        ("SELECT MIN(v) FROM g", None),
        ("SELECT MAX(w) FROM g WHERE c IS NOT NULL", None),
        ("SELECT MIN(c) FROM g", None),
        ("SELECT MAX(c) FROM g WHERE v < 0", None),
        ("SELECT c, COUNT(*) FROM g GROUP BY c ORDER BY c", None),
        ("SELECT c, COUNT(*) FROM g GROUP BY c HAVING COUNT(*) > 1 ORDER BY c DESC", None),
        ("SELECT c, COUNT(*) FROM g GROUP BY c HAVING COUNT(*) <> 2 ORDER BY c", None),
        ("SELECT c, COUNT(*) FROM g WHERE v >= ? GROUP BY c HAVING COUNT(*) >= 1 ORDER BY c LIMIT 2 OFFSET 1", (2,)),
        ("SELECT c AS k, COUNT(*) AS n FROM g GROUP BY c ORDER BY n DESC, k", None),
        ("SELECT COALESCE(c, 'none') AS name, v FROM g WHERE w > 0 ORDER BY v DESC LIMIT 3", None),
        ("SELECT COALESCE(v, 0) AS v0, c FROM g ORDER BY v LIMIT 4 OFFSET 1", None),
    ],
)
def test_agrees_with_sqlite3(both, sql, params):
    conn, ref = both
    cur = ref.execute(sql, params or ())
    assert fetch(conn, sql, params) == ([d[0] for d in cur.description], [tuple(r) for r in cur.fetchall()])


@pytest.mark.parametrize(
    "values, sql, expected",
    [
        # Texts that read as numbers are added; other texts and blobs add nothing.
        ([1, 2, "3"], "SELECT SUM(x) FROM t", (["SUM(x)"], [(6,)])),
        ([1, 2, "3", 0.5], "SELECT SUM(x) FROM t", (["SUM(x)"], [(6.5,)])),
        ([1, "abc", b"\x01", "1e3"], "SELECT SUM(x) FROM t", (["SUM(x)"], [(1001.0,)])),
        # Integers add exactly; past the 64-bit range the sum goes on in floats.
        ([2**53 + 1, 2], "SELECT SUM(x) FROM t", (["SUM(x)"], [(2**53 + 3,)])),
        ([2**63 - 1, 1], "SELECT SUM(x) FROM t", (["SUM(x)"], [(2.0**63,)])),
        # Numbers rank before texts and blobs; of equal values the first is kept.
        ([3, "a", b"\x00"], "SELECT MIN(x) FROM t", (["MIN(x)"], [(3,)])),
        ([3, "a", b"\x00"], "SELECT MAX(x) FROM t", (["MAX(x)"], [(b"\x00",)])),
        ([2.0, 2], "SELECT MIN(x) FROM t", (["MIN(x)"], [(2.0,)])),
        ([], "SELECT MIN(x) FROM t", (["MIN(x)"], [(None,)])),
        # COUNT without ORDER BY is not cut by LIMIT 0; the other aggregates are.
        ([1, 2], "SELECT COUNT(*) AS n FROM t LIMIT 0", (["n"], [(2,)])),
        ([1, 2], "SELECT SUM(x) FROM t LIMIT 0", (["SUM(x)"], [])),
        ([1, 2], "SELECT COUNT(*) FROM t ORDER BY x LIMIT 0", (["COUNT(*)"], [])),
        # Integer 1 and Real 1.0 are two groups.
        ([1, 1.0, 1, None], "SELECT x, COUNT(*) FROM t GROUP BY x", (["x", "COUNT(*)"], [(None, 1), (1, 2), (1.0, 1)])),
        # A lone aggregate beside GROUP BY is computed per group.
        ([1, 2, 2, 5], "SELECT SUM(x) FROM t GROUP BY x", (["SUM(x)"], [(1,), (4,), (5,)])),
    ],
)
def test_engine_rules(conn, values, sql, expected):
    conn.execute("CREATE TABLE t (x BLOB)")  # BLOB affinity keeps each value as given
    conn.executemany("INSERT INTO t (x) VALUES (?)", [(v,) for v in values])
    assert fetch(conn, sql) == expected


def test_indexed_min_max_and_counts_read_little(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    conn.execute("CREATE INDEX t_a ON t (a)")
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(i, "x" if i % 3 else "y") for i in range(90)])
    assert fetch(conn, "SELECT MAX(a) FROM t WHERE b = 'y'") == (["MAX(a)"], [(87,)])
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    assert fetch(conn, "SELECT MIN(a) FROM t WHERE a > 40") == (["MIN(a)"], [(41,)])
    assert fetch(conn, "SELECT COUNT(*) FROM t") == (["COUNT(*)"], [(90,)])
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)
    assert fetch(conn, "SELECT COUNT(*) FROM t WHERE b = 'y'") == (["COUNT(*)"], [(30,)])
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 90)
    # An expression list without ORDER BY stops once it holds LIMIT + OFFSET rows.
    conn.reset_cells_visited_count()
    assert fetch(conn, "SELECT a AS v FROM t WHERE b = 'y' LIMIT 2 OFFSET 1") == (["v"], [(3,), (6,)])
    assert conn.cells_visited_count() == 7
