"""How SELECT, UPDATE and DELETE find their rows: through the id index, the row key, the
column index, the vec_label index or the ordered index, or by a scan. Whichever way, the
rows and rowcounts are those of sqlite3 on the same data, with the indexes built and kept
up to date, dropped before every statement, adopted from a sidecar or from another
connection's snapshot; and the store's counters show that no row was scanned where an
index answers. A random stream of writes and reads then checks
the indexes kept up to date in place against indexes built afresh."""
import random
import sqlite3

import pytest

from dud_udi.errors import ProgrammingError
from vuv_evu_dirozu.engine import Connection

SCHEMA = [
    "CREATE TABLE m (id TEXT, body TEXT, kind TEXT, score INTEGER, seen INTEGER, vec_label INTEGER)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_score ON m (score)",
]
# In REPEATED, "dup" is held by three rows; every other id by one. vec_label 40 is held by
# two rows.
UNIQUE = [
    ("a", "alpha", "note", 5, 1, 10),
    ("e", "first", "task", 3, 2, 20),
    ("b", "beta", "note", 9, 3, 30),
    ("f", "second", "note", 7, 4, 40),
    ("c", "gamma", "idea", 1, 5, 50),
    ("g", "third", "task", 3, 6, 40),
    ("d", "delta", "idea", 8, 7, None),
]
REPEATED = [(("dup",) + r[1:]) if r[0] in "efg" else r for r in UNIQUE]
COLUMNS = "id, body, kind, score, seen, vec_label"

# (statement, parameters, answered by an index: once the indexes are built, no scan and no
# cell visited when no id repeats)
STATEMENTS = [
    ("SELECT body FROM m WHERE id = ?", ["b"], True),
    ("SELECT body FROM m WHERE id = ?", ["dup"], True),
    ("SELECT body FROM m WHERE id = ? LIMIT 1", ["dup"], True),
    ("SELECT body FROM m WHERE id = ?", ["nope"], True),
    ("SELECT body, seen FROM m WHERE id IN ('d', 'a', 'd')", [], True),
    ("SELECT body FROM m WHERE id IN ('a', 'dup') ORDER BY seen", [], True),
    ("SELECT body FROM m WHERE kind = ? ORDER BY seen", ["task"], True),
    ("SELECT body FROM m WHERE kind IN ('idea', 'task') AND seen > 2 ORDER BY seen", [], True),
    ("SELECT body FROM m ORDER BY score DESC LIMIT 2", [], True),
    ("SELECT id, score FROM m WHERE score > 4 ORDER BY score LIMIT 3", [], True),
    ("SELECT body FROM m WHERE seen = 4", [], False),
    ("SELECT body FROM m WHERE vec_label = ?", [30], True),
    ("SELECT body FROM m WHERE vec_label = ?", [40], True),
    ("SELECT body, seen FROM m WHERE vec_label IN (50, 10, 99) ORDER BY seen", [], True),
    ("SELECT body FROM m WHERE vec_label = ?", ["30"], True),
    ("UPDATE m SET seen = 0 WHERE id = ?", ["c"], True),
    ("UPDATE m SET body = ? WHERE id = ?", ["changed", "a"], True),
    ("UPDATE m SET body = ? WHERE id = ?", ["changed", "dup"], True),
    ("UPDATE m SET score = ? WHERE id IN ('b', 'c')", [4], True),
    ("UPDATE m SET score = ?, kind = ? WHERE kind = ?", [2, "done", "task"], True),
    ("UPDATE m SET score = 6 WHERE seen > 5", [], False),
    ("UPDATE m SET body = ? WHERE vec_label = ?", ["found", 40], True),
    ("UPDATE m SET vec_label = ? WHERE vec_label IN (10, 20)", [60], True),
    ("DELETE FROM m WHERE id = ?", ["d"], True),
    ("DELETE FROM m WHERE id = ?", ["dup"], True),
    ("DELETE FROM m WHERE id IN ('a', 'nope')", [], True),
    ("DELETE FROM m WHERE kind = ?", ["note"], True),
    ("DELETE FROM m WHERE vec_label = ?", [50], True),
    ("DELETE FROM m WHERE vec_label IN (40, 30)", [], True),
    ("DELETE FROM m WHERE body = ?", ["gamma"], False),
]


def make(path, rows):
    conn = Connection.open(path)
    for s in SCHEMA:
        conn.execute(s)
    conn.executemany(f"INSERT INTO m ({COLUMNS}) VALUES (?, ?, ?, ?, ?, ?)", rows)
    return conn


def reference(rows):
    ref = sqlite3.connect(":memory:")
    ref.execute(SCHEMA[0])
    ref.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?)", rows)
    return ref


def warm(conn):
    """Builds the id, column, vec_label and ordered indexes (a probe builds only the
    columns it reads, so one probe reads both indexed columns)."""
    conn.execute("SELECT body FROM m WHERE id = 'a'").fetchall()
    conn.execute("SELECT body FROM m WHERE vec_label = 1").fetchall()
    conn.execute("SELECT body FROM m WHERE kind = 'note' OR score = 0").fetchall()
    conn.execute("SELECT body FROM m ORDER BY score DESC LIMIT 1").fetchall()


def outcome(cur, sql):
    if sql.startswith("SELECT"):
        return [tuple(r) for r in cur.fetchall()]
    return cur.rowcount


def table(conn):
    return sorted(tuple(r) for r in conn.execute(f"SELECT {COLUMNS} FROM m").fetchall())


@pytest.mark.parametrize("sql, params, indexed", STATEMENTS)
@pytest.mark.parametrize("indexes", ["built", "not built", "sidecar", "snapshot"])
@pytest.mark.parametrize("ids", ["unique", "repeated"])
def test_every_way_to_the_rows_gives_sqlites_answer(tmp_path, sql, params, indexed, indexes, ids):
    path = str(tmp_path / "m.db")
    data = UNIQUE if ids == "unique" else REPEATED
    conn = make(path, data)
    if indexes == "sidecar":
        warm(conn)
        conn.persist_col_indexes()
        conn.close()
        conn = Connection.open(path)
        assert conn.col_index_ready("m")
        # An id index whose ids repeat is persisted as not built: the sidecar keeps one row per id.
        assert conn.id_index_ready("m") == (ids == "unique")
    elif indexes == "snapshot":
        warm(conn)
        snapshot = conn.export_built_indexes()
        conn.close()
        conn = Connection.open(path)
        conn.adopt_built_indexes(snapshot)
        assert conn.col_index_ready("m") and conn.id_index_ready("m")
    elif indexes == "built":
        warm(conn)
    else:
        conn.rollback()  # drops every in-memory index
    ref = reference(data)
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    got = outcome(conn.execute(sql, params), sql)
    want = outcome(ref.execute(sql, params), sql)
    if "ORDER BY" not in sql and sql.startswith("SELECT"):
        got, want = sorted(got), sorted(want)
    assert got == want
    if indexed and indexes == "built":
        assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)
    assert table(conn) == sorted(ref.execute(f"SELECT {COLUMNS} FROM m").fetchall())
    conn.close()


@pytest.mark.parametrize("data", [UNIQUE, REPEATED], ids=["unique", "repeated"])
def test_indexes_kept_in_place_answer_like_sqlite(tmp_path, data):
    """After each write the indexes kept in place answer every read as sqlite3 does."""
    kept = make(str(tmp_path / "kept.db"), data)
    warm(kept)
    ref = reference(data)
    for sql, params, _ in STATEMENTS:
        if sql.startswith("SELECT"):
            continue
        kept.execute(sql, params)
        ref.execute(sql, params)
        for read, read_params, _ in STATEMENTS:
            if not read.startswith("SELECT"):
                continue
            got = outcome(kept.execute(read, read_params), read)
            want = outcome(ref.execute(read, read_params), read)
            if "ORDER BY" not in read:
                got, want = sorted(got), sorted(want)
            assert got == want, (sql, read)
    kept.close()


def test_a_probe_builds_only_the_columns_it_reads_and_writes_keep_them(conn):
    conn.execute("CREATE TABLE p (id TEXT, kind TEXT, score INTEGER, body TEXT)")
    model = {f"r{i}": (f"k{i % 5}", i % 7) for i in range(200)}
    conn.executemany("INSERT INTO p (id, kind, score, body) VALUES (?, ?, ?, 'b')",
                     [(k, kind, score) for k, (kind, score) in model.items()])
    # Indexed once the table holds rows (an empty table's indexes are built by its first write).
    conn.execute("CREATE INDEX p_kind ON p (kind)")
    conn.execute("CREATE INDEX p_score ON p (score)")
    conn.reset_cells_visited_count()
    assert len(conn.execute("SELECT id FROM p WHERE kind = 'k1'").fetchall()) == 40
    assert conn.cells_visited_count() == 200  # one pass, for kind alone
    assert not conn.col_index_ready("p")  # score waits for a statement that probes it
    # Writes keep the built column in step; the other one is built later from the rows as
    # they are then.
    conn.execute("INSERT INTO p (id, kind, score, body) VALUES ('new', 'k1', 3, 'b')")
    conn.execute("UPDATE p SET kind = 'k2', score = 3 WHERE id = 'r1'")
    conn.execute("DELETE FROM p WHERE id = 'r6'")
    model["new"] = ("k1", 3)
    model["r1"] = ("k2", 3)
    del model["r6"]
    conn.reset_full_scan_count()
    for column, value, at in (("kind", "k1", 0), ("kind", "k2", 0), ("score", 3, 1)):
        got = sorted(r[0] for r in conn.execute(f"SELECT id FROM p WHERE {column} = ?", (value,)).fetchall())
        assert got == sorted(k for k, v in model.items() if v[at] == value), (column, value)
    assert conn.full_scan_count() == 0
    assert conn.col_index_ready("p")


def test_update_of_an_unindexed_column_keeps_the_ordered_index(conn):
    for s in SCHEMA:
        conn.execute(s)
    conn.executemany("INSERT INTO m (id, body, kind, score, seen) VALUES (?, ?, ?, ?, ?)",
                     [(f"id{i}", "b", "k", i, i) for i in range(50)])
    warm(conn)
    conn.execute("UPDATE m SET body = 'touched' WHERE id = 'id7'")
    conn.execute("UPDATE m SET score = 99 WHERE id = 'id3'")
    conn.execute("DELETE FROM m WHERE id = 'id49'")
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    top = conn.execute("SELECT id, body FROM m ORDER BY score DESC LIMIT 3").fetchall()
    assert [tuple(r) for r in top] == [("id3", "b"), ("id48", "b"), ("id47", "b")]
    assert conn.execute("SELECT body FROM m WHERE id = 'id7'").fetchall()[0][0] == "touched"
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)


# Ties, Integer and Real keys that compare equal, a filter the index cannot answer and
# limits past the number of rows an ordered walk reads at once.
# Ties, Integer and Real keys that compare equal, a filter the index cannot answer and
# limits past the number of rows an ordered walk reads at once. (where, the same as a
# test of flag)
ALL = ("", lambda flag: True)
FLAG_1 = ("WHERE flag = 1", lambda flag: flag == 1)


@pytest.mark.parametrize("order, where, limit, offset", [
    ("DESC", ALL, 10, 0),
    ("DESC", ALL, 700, 0),
    ("", ALL, 300, 250),
    ("DESC", FLAG_1, 10, 0),
    ("DESC", FLAG_1, 290, 5),
    ("", ("WHERE flag <> 2", lambda flag: flag != 2), 1, 0),
    ("", FLAG_1, 5000, 0),
])
def test_ordered_walks_keep_the_scan_order_of_ties(conn, order, where, limit, offset):
    conn.execute("CREATE TABLE t (id TEXT, score BLOB, flag INTEGER)")  # no affinity: types kept
    conn.execute("CREATE INDEX t_score ON t (score)")
    # Every fifth score is stored as a Real equal to a neighbour's Integer.
    rows = [(f"r{i}", float(i % 37) if i % 5 == 0 else i % 37, i % 3) for i in range(900)]
    conn.executemany("INSERT INTO t (id, score, flag) VALUES (?, ?, ?)", rows)
    conn.execute("SELECT id FROM t ORDER BY score DESC LIMIT 1").fetchall()
    conn.reset_full_scan_count()
    sql, holds = where
    got = conn.execute(f"SELECT id, score FROM t {sql} ORDER BY score {order} LIMIT {limit} OFFSET {offset}")
    # A stable sort leaves ties in scan (insertion) order, descending or not.
    want = sorted((r for r in rows if holds(r[2])), key=lambda r: r[1], reverse=order == "DESC")
    assert [tuple(r) for r in got.fetchall()] == [(r[0], r[1]) for r in want[offset:offset + limit]]
    assert conn.full_scan_count() == 0


def test_row_key_equality_reads_the_row_directly(conn):
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, n TEXT)")
    conn.executemany("INSERT INTO v (n) VALUES (?)", [(f"n{i}",) for i in range(20)])
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    got = conn.execute("SELECT n FROM v WHERE _rowkey IN (3, 17, 40)").fetchall()
    assert [r[0] for r in got] == ["n2", "n16"]
    assert conn.execute("DELETE FROM v WHERE _rowkey = 5").rowcount == 1
    assert conn.execute("UPDATE v SET n = 'x' WHERE _rowkey = 6").rowcount == 1
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)
    assert conn.execute("SELECT COUNT(*) FROM v WHERE n = 'x' OR n = 'n4'").fetchone()[0] == 1


def test_vec_label_lookups_read_only_the_rows_they_name(conn):
    conn.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, n TEXT)")
    conn.executemany("INSERT INTO v (n) VALUES (?)", [(f"n{i}",) for i in range(30)])
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    assert conn.execute("DELETE FROM v WHERE vec_label = 30").rowcount == 1
    conn.execute("INSERT INTO v (n) VALUES ('late')")  # under the freed row key, with label 31
    assert conn.execute("SELECT n FROM v WHERE vec_label = 31").fetchall()[0][0] == "late"
    got = conn.execute("SELECT n FROM v WHERE vec_label IN (5, 31, 30, 99)").fetchall()
    assert [tuple(r) for r in got] == [("n4",), ("late",)]
    assert conn.execute("UPDATE v SET n = 'x' WHERE vec_label = 7").rowcount == 1
    assert conn.execute("DELETE FROM v WHERE vec_label IN (8, 9)").rowcount == 2
    assert conn.execute("SELECT n FROM v WHERE vec_label = 7").fetchall()[0][0] == "x"
    # The batch into the empty table built the index as it filed its rows; nothing scanned.
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)


def test_executemany_keeps_the_indexes(tmp_path):
    conn = make(str(tmp_path / "m.db"), UNIQUE)
    ref = reference(UNIQUE)
    warm(conn)
    more = [(f"n{i}", f"more {i}", "task", 10 + i, 100 + i, 100 + i) for i in range(5)]
    conn.executemany(f"INSERT INTO m ({COLUMNS}) VALUES (?, ?, ?, ?, ?, ?)", more)
    ref.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?)", more)
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    for sql in ("SELECT id, score FROM m ORDER BY score DESC LIMIT 3", "SELECT id FROM m WHERE kind = 'task'",
                "SELECT body FROM m WHERE id = 'n2'", "SELECT body FROM m WHERE vec_label IN (102, 40)"):
        got = sorted(tuple(r) for r in conn.execute(sql).fetchall())
        assert got == sorted(ref.execute(sql).fetchall()), sql
    assert (conn.full_scan_count(), conn.cells_visited_count()) == (0, 0)
    # A batch that fails leaves no row and no index that names one.
    with pytest.raises(ProgrammingError, match="surplus"):
        conn.executemany("INSERT INTO m (id, score) VALUES (?, ?)", [("bad", 1), ("bad", 2, 3)])
    assert conn.execute("SELECT COUNT(*) FROM m WHERE id = 'bad'").fetchone()[0] == 0
    assert conn.execute("SELECT id FROM m ORDER BY score DESC LIMIT 1").fetchone()[0] == "n4"


def test_conflict_index_keeps_every_holder_of_a_key(conn):
    conn.execute("CREATE TABLE c (k TEXT, v INTEGER)")
    # Plain INSERTs test no uniqueness, so the key "a" gets two holders.
    conn.executemany("INSERT INTO c (k, v) VALUES (?, ?)", [("a", 1), ("b", 2), ("a", 3)])
    assert conn.execute("INSERT OR IGNORE INTO c (k, v) VALUES ('b', 9)").rowcount == 0  # builds it

    def upsert(sql):
        conn.reset_cells_visited_count()
        rowcount = conn.execute(sql).rowcount
        assert conn.cells_visited_count() == 0, sql  # answered by the index, not rebuilt
        return rowcount

    conn.execute("DELETE FROM c WHERE v = 3")
    # The other holder of "a" still conflicts.
    upsert("INSERT INTO c (k, v) VALUES ('a', 5) ON CONFLICT (k) DO UPDATE SET v = 7")
    conn.execute("UPDATE c SET k = 'z' WHERE v = 2")
    assert upsert("INSERT OR IGNORE INTO c (k, v) VALUES ('b', 4)") == 1
    assert upsert("INSERT OR IGNORE INTO c (k, v) VALUES ('z', 4)") == 0
    assert sorted(tuple(r) for r in conn.execute("SELECT k, v FROM c").fetchall()) == [
        ("a", 7), ("b", 4), ("z", 2)]


@pytest.mark.parametrize("sql, expected", [
    ("SELECT n FROM v WHERE rowid = 2", []),
    ("UPDATE v SET n = 'x' WHERE rowid = 2", 0),
    ("DELETE FROM v WHERE rowid = 2", 0),
    ("DELETE FROM v WHERE rowid IS NULL AND n = 'b'", 1),
])
def test_rowid_reads_null_in_every_where(conn, sql, expected):
    """rowid names a projection and an order, not a stored value: every WHERE reads it as Null."""
    conn.execute("CREATE TABLE v (n TEXT)")
    conn.executemany("INSERT INTO v (n) VALUES (?)", [("a",), ("b",), ("c",)])
    cur = conn.execute(sql)
    assert (cur.fetchall() if sql.startswith("SELECT") else cur.rowcount) == expected


# ---- a random stream: indexes kept in place against indexes built afresh -------------

POOL = [None, 0, 1, 2, 5, 1.0, 2.5, "1", "a", "b", "m", "zz"]
IDS = ["i0", "i1", "i2", "i3", "i4", "i5"]


def random_write(r, step):
    roll = r.randrange(11)
    vals = [r.choice(POOL) for _ in range(3)]
    if roll == 0:  # ids repeat: plain INSERTs may reuse one
        return "INSERT INTO t (id, k, s, x) VALUES (?, ?, ?, ?)", [r.choice(IDS + [f"n{step}"])] + vals
    if roll == 1:
        return "UPDATE t SET x = ? WHERE id = ?", [r.choice(POOL), r.choice(IDS)]
    if roll == 2:  # a column no index covers, then ordered reads follow
        return "UPDATE t SET x = ? WHERE k = ?", [r.choice(POOL), r.choice(POOL)]
    if roll == 3:
        return "UPDATE t SET k = ?, id = ? WHERE id = ?", [r.choice(POOL), r.choice(IDS), r.choice(IDS)]
    if roll == 4:
        return "DELETE FROM t WHERE id = ?", [r.choice(IDS)]
    if roll == 5:
        return "DELETE FROM t WHERE s = ?", [r.choice(POOL)]
    if roll == 6:
        return ("INSERT INTO t (id, k, s, x) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET s = EXCLUDED.s",
                [r.choice(IDS)] + vals)
    if roll == 7:
        return "UPDATE t SET x = ? WHERE vec_label = ?", [r.choice(POOL), r.randint(1, step + 40)]
    if roll == 8:
        return "DELETE FROM t WHERE vec_label IN (?, ?)", [r.randint(1, step + 40), r.randint(1, step + 40)]
    if roll == 9:  # the many-row insert keeps the indexes too
        return "executemany", [[r.choice(IDS)] + [r.choice(POOL) for _ in range(3)] for _ in range(3)]
    # vec_label is the primary key: a label that exists is replaced, a new one is stored.
    return ("INSERT OR REPLACE INTO t (id, k, s, x, vec_label) VALUES (?, ?, ?, ?, ?)",
            [r.choice(IDS)] + vals + [r.randint(1, step + 45)])


def random_read(r):
    c = r.choice(["k", "s"])
    shape = r.randrange(7)
    if shape == 0:
        return "SELECT id, k, s, x FROM t WHERE id = ?", [r.choice(IDS)]
    if shape == 1:
        return "SELECT id, x FROM t WHERE id IN (?, ?)", [r.choice(IDS), r.choice(IDS)]
    if shape == 2:
        return f"SELECT id, {c}, x FROM t ORDER BY {c} DESC LIMIT ?", [r.randint(1, 5)]
    if shape == 3:
        return f"SELECT id, {c} FROM t WHERE {c} >= ? ORDER BY {c} LIMIT ?", [r.choice(POOL), r.randint(1, 5)]
    if shape == 4:
        return f"SELECT id, x FROM t WHERE {c} = ?", [r.choice(POOL)]
    if shape == 5:
        return "SELECT id, x FROM t WHERE vec_label IN (?, ?, ?)", [r.randint(1, 60) for _ in range(3)]
    return "SELECT x FROM t WHERE id = ? LIMIT 1", [r.choice(IDS)]


@pytest.mark.parametrize("seed", range(4))
def test_kept_indexes_match_fresh_ones_over_a_mixed_stream(tmp_path, seed):
    r = random.Random(seed)
    kept = Connection.open(str(tmp_path / "kept.db"))
    fresh = Connection.open(str(tmp_path / "fresh.db"))
    rows = [[r.choice(IDS + [f"u{i}"])] + [r.choice(POOL) for _ in range(3)] for i in range(40)]
    for c in (kept, fresh):
        c.execute("CREATE TABLE t (id TEXT, k INTEGER, s TEXT, x, vec_label INTEGER PRIMARY KEY)")
        c.execute("CREATE INDEX t_k ON t (k)")
        c.execute("CREATE INDEX t_s ON t (s)")
        c.executemany("INSERT INTO t (id, k, s, x) VALUES (?, ?, ?, ?)", rows)
    for step in range(250):
        sql, params = random_write(r, step) if r.random() < 0.4 else random_read(r)
        fresh.rollback()  # no index survives: each statement builds what it uses
        if sql == "executemany":
            many = "INSERT INTO t (id, k, s, x) VALUES (?, ?, ?, ?)"
            assert kept.executemany(many, params).rowcount == fresh.executemany(many, params).rowcount
            continue
        got = kept.execute(sql, params)
        want = fresh.execute(sql, params)
        if sql.startswith("SELECT"):
            assert [tuple(x) for x in got.fetchall()] == [tuple(x) for x in want.fetchall()], (step, sql, params)
        else:
            assert got.rowcount == want.rowcount, (step, sql, params)
    kept.close()
    fresh.close()
