"""Ids that several rows hold, and indexes built, adopted from the sidecar or adopted from a
snapshot: every statement sees the rows a scan would, with the same rowcounts, whatever way
the indexes came to the connection."""
import sqlite3

import pytest

from vuv_evu_dirozu.engine import Connection

SCHEMA = [
    "CREATE TABLE m (id TEXT, kind TEXT, score REAL, last_access INTEGER, body TEXT)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_score ON m (score)",
]
# Ids m000..m039, each of a0, a1, a2 held by three rows, and the empty id by two; two
# rows without a score.
ROWS = ([(f"m{i:03d}", f"k{i % 4}", (i * 7) % 11 / 2, 1000 + i, f"body {i}") for i in range(40)]
        + [(f"a{i % 3}", f"k{i % 2}", float(i), 2000 + i, f"dup {i}") for i in range(9)]
        + [("", "k9", -1.0, 1, "empty id"), ("", "k9", -2.0, 2, "empty id again")]
        + [("n0", "k1", None, 3, "no score"), ("n1", "k2", None, 4, "no score either")])

# Statements in order; each reads what the ones before it changed.
STEPS = [
    ("SELECT id, body FROM m WHERE id = ?", ("a1",)),
    ("SELECT id, body FROM m WHERE id IN (?, ?, ?)", ("a0", "m005", "nope")),
    ("SELECT id, body FROM m WHERE id = ?", ("",)),
    ("SELECT id FROM m WHERE kind = ?", ("k1",)),
    ("SELECT id, score FROM m WHERE score >= ?", (4.0,)),
    ("SELECT id, score FROM m ORDER BY score DESC, id LIMIT 5", ()),
    ("UPDATE m SET body = 'touched', score = 9.5 WHERE id = ?", ("a2",)),
    ("SELECT id, body, score FROM m WHERE id = ?", ("a2",)),
    ("SELECT id, score FROM m ORDER BY score DESC, id LIMIT 4", ()),
    ("SELECT id, score FROM m ORDER BY score LIMIT 3", ()),
    ("UPDATE m SET score = NULL WHERE id = ?", ("m003",)),
    ("SELECT id, score FROM m ORDER BY score LIMIT 4", ()),
    ("UPDATE m SET kind = 'k7' WHERE id IN (?, ?)", ("a0", "m001")),
    ("SELECT id FROM m WHERE kind = ?", ("k7",)),
    ("DELETE FROM m WHERE id = ?", ("a1",)),
    ("SELECT id, body FROM m WHERE id = ?", ("a1",)),
    ("UPDATE m SET id = 'a0' WHERE id = ?", ("m002",)),
    ("SELECT id, body FROM m WHERE id = ?", ("a0",)),
    ("SELECT id, body FROM m WHERE id = ?", ("m002",)),
    ("INSERT INTO m (id, kind, score, last_access, body) VALUES ('a0', 'k7', 0.5, 5, 'new')", ()),
    ("SELECT id, body FROM m WHERE id = ?", ("a0",)),
    ("DELETE FROM m WHERE id = ?", ("",)),
    ("SELECT id, body FROM m WHERE id IN (?, ?)", ("", "a0")),
    ("SELECT id FROM m WHERE kind = ?", ("k7",)),
    ("SELECT COUNT(*) FROM m", ()),
]


def make_db(path):
    conn = Connection.open(str(path))
    for sql in SCHEMA:
        conn.execute(sql)
    conn.executemany("INSERT INTO m (id, kind, score, last_access, body) VALUES (?, ?, ?, ?, ?)", ROWS)
    return conn


def warm(conn):
    """Builds the id, column and ordered indexes (a probe builds only the columns it
    reads, so one probe reads both indexed columns)."""
    conn.execute("SELECT body FROM m WHERE id = 'm000' LIMIT 1").fetchall()
    conn.execute("SELECT id FROM m WHERE kind = 'k0' OR score = 0").fetchall()
    conn.execute("SELECT id FROM m ORDER BY score DESC LIMIT 1").fetchall()


def run(conn):
    out = []
    for sql, params in STEPS:
        cur = conn.execute(sql, params)
        if sql.startswith("SELECT"):
            out.append(sorted(tuple(r) for r in cur.fetchall()))
        else:
            out.append(cur.rowcount)
    return out


def sqlite_answers():
    c = sqlite3.connect(":memory:")
    for sql in SCHEMA:
        c.execute(sql)
    c.executemany("INSERT INTO m (id, kind, score, last_access, body) VALUES (?, ?, ?, ?, ?)", ROWS)
    return run(c)


def open_built(tmp_path):
    conn = make_db(tmp_path / "db")
    warm(conn)
    return conn


def open_not_built(tmp_path):
    make_db(tmp_path / "db").close()
    return Connection.open(str(tmp_path / "db"))


def open_from_sidecar(tmp_path):
    conn = make_db(tmp_path / "db")
    warm(conn)
    conn.persist_col_indexes()
    conn.close()
    conn = Connection.open(str(tmp_path / "db"))
    # The column index comes from the file; the id index, whose ids repeat, is built
    # from the table on first use instead of being adopted with one row per id.
    assert conn.col_index_ready("m") and not conn.id_index_ready("m")
    return conn


def open_from_snapshot(tmp_path):
    first = make_db(tmp_path / "db")
    warm(first)
    snapshot = first.export_built_indexes()
    first.close()
    conn = Connection.open(str(tmp_path / "db"))
    conn.adopt_built_indexes(snapshot)
    assert conn.col_index_ready("m") and conn.id_index_ready("m")
    return conn


@pytest.mark.parametrize("opener", [open_built, open_not_built, open_from_sidecar, open_from_snapshot])
def test_repeated_ids_answer_as_a_scan_would(tmp_path, opener):
    conn = opener(tmp_path)
    assert run(conn) == sqlite_answers()
    conn.close()


def test_id_lookup_reads_only_the_rows_holding_the_id(tmp_path):
    conn = open_built(tmp_path)
    conn.reset_cells_visited_count()
    conn.reset_full_scan_count()
    assert conn.execute("SELECT body FROM m WHERE id = 'a1' LIMIT 1").fetchall()[0][0] in ("dup 1", "dup 4", "dup 7")
    assert conn.full_scan_count() == 0
    conn.close()


def test_unique_ids_are_persisted_and_adopted(tmp_path):
    conn = make_db(tmp_path / "db")
    conn.execute("DELETE FROM m WHERE id IN ('a0', 'a1', 'a2', '')")
    warm(conn)
    conn.persist_col_indexes()
    conn.close()
    again = Connection.open_read_only(str(tmp_path / "db"))
    assert again.col_index_ready("m") and again.id_index_ready("m")
    again.reset_full_scan_count()
    assert [tuple(r) for r in again.execute("SELECT body FROM m WHERE id = 'm007' LIMIT 1")] == [("body 7",)]
    assert again.full_scan_count() == 0
    again.close()

