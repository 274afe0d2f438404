"""Indexes built on first use from a table large enough to be read on two threads: the rows
every statement finds agree with sqlite3's, and the build reads each row once."""
import shutil
import sqlite3

import pytest

from vuv_evu_dirozu.engine import Connection

N = 4000
SCHEMA = [
    "CREATE TABLE m (id TEXT, body TEXT, kind TEXT, score REAL, last_access INTEGER)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_score ON m (score)",
]


def row(i):
    # Ids repeat far apart (rows i and i + 1500); scores are distinct, one Null and one
    # negative zero among them; the bodies spread the table over a few hundred leaves.
    score = None if i == 97 else (-0.0 if i == 89 else ((i + 1) * 7919 % 4001) / 8.0)
    return (f"m{i % 1500:05d}", f"{i:05d}" + "b" * 300, f"k{i % 37}", score, i)


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("builds")
    rows = [row(i) for i in range(N)]
    ours = Connection.open(str(folder / "ours.db"))
    theirs = sqlite3.connect(str(folder / "theirs.db"))
    for sql in SCHEMA:
        ours.execute(sql)
        theirs.execute(sql)
    insert = "INSERT INTO m (id, body, kind, score, last_access) VALUES (?, ?, ?, ?, ?)"
    ours.executemany(insert, rows)
    theirs.executemany(insert, rows)
    theirs.commit()
    ours.close()
    yield str(folder / "ours.db"), theirs
    theirs.close()


QUERIES = [
    ("SELECT id, last_access FROM m WHERE id = ?", ("m00042",)),
    ("SELECT id, last_access FROM m WHERE id = ? LIMIT 1", ("m01499",)),
    ("SELECT id, last_access FROM m WHERE kind = ?", ("k5",)),
    ("SELECT id, score, last_access FROM m ORDER BY score DESC LIMIT 10", ()),
    ("SELECT id, score, last_access FROM m ORDER BY score LIMIT 10", ()),
    ("SELECT last_access FROM m WHERE score >= ? ORDER BY score LIMIT 20", (120.0,)),
]


@pytest.mark.parametrize("sql,params", QUERIES)
def test_first_query_builds_what_a_scan_finds(dbs, sql, params, tmp_path):
    path, theirs = dbs
    # A fresh connection on a file of its own: readers publish what they build, so on the
    # shared file an earlier case's index would be adopted instead of built.
    own = str(tmp_path / "ours.db")
    shutil.copy(path, own)
    conn = Connection.open_read_only(own)
    conn.reset_cells_visited_count()
    got = [tuple(r) for r in conn.execute(sql, params).fetchall()]
    built = conn.cells_visited_count()
    want = theirs.execute(sql, params).fetchall()
    if "ORDER BY" in sql:
        assert got == want
    else:
        assert sorted(got) == sorted(want)
    # The build reads every row once; the statement's own reads come on top.
    assert N <= built <= N + len(got) + 2
    conn.reset_cells_visited_count()
    assert [tuple(r) for r in conn.execute(sql, params).fetchall()] == got
    assert conn.cells_visited_count() <= len(got) + 2
