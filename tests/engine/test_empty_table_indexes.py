"""The indexes of an empty table are built (empty) by the first write and kept in step by
the rows it and later writes file: after a bulk insert into an empty table, ordered walks,
probes and id lookups answer from their indexes without a scan, and give the rows a twin
database without indexes gives. A batch that fails leaves no index behind it."""
import pytest

from vuv_evu_dirozu.engine import Connection

SCHEMA = "CREATE TABLE t (id TEXT PRIMARY KEY, k INTEGER, s TEXT, r REAL, vec_label INTEGER)"
INDEXES = ["CREATE INDEX t_k ON t (k)", "CREATE INDEX t_s ON t (s)", "CREATE INDEX t_r ON t (r)"]
# Numbers of both kinds (1 and 1.0, 0.0 and -0.0) and Null in the numeric columns; in s
# numeric and plain texts and a blob as well: ties and mixed kinds are where a merge goes
# wrong.
NUMBERS = [None, 0, 1, 2, -3, 7, 0.0, -0.0, 1.0, 2.5]
VALUES = NUMBERS + ["1", "a", "b", b"\x01"]


def batch(n, ids):
    return [(f"i{(i * 7) % ids}", NUMBERS[(i * 3) % len(NUMBERS)], VALUES[(i * 5) % len(VALUES)],
             NUMBERS[(i * 7) % len(NUMBERS)], i % 9) for i in range(n)]


READS = [
    ("SELECT id, k FROM t ORDER BY k DESC LIMIT 7", None),
    ("SELECT id, k FROM t ORDER BY k LIMIT 5 OFFSET 3", None),
    ("SELECT id, r FROM t ORDER BY r DESC LIMIT 9", None),
    ("SELECT id, s FROM t ORDER BY s LIMIT 6", None),
    ("SELECT MAX(k) FROM t", None),
    ("SELECT MIN(r) FROM t", None),
    ("SELECT id, k FROM t WHERE k = ?", [1]),
    ("SELECT id, r FROM t WHERE r = ?", [0.0]),
    ("SELECT id, s FROM t WHERE s = ?", ["a"]),
    ("SELECT id FROM t WHERE k IN (?, ?)", [2, 7]),
    ("SELECT k, s, r FROM t WHERE id = ?", ["i3"]),
    ("SELECT k FROM t WHERE id IN (?, ?)", ["i1", "i12"]),
    ("SELECT id FROM t WHERE vec_label = ?", [4]),
]

INSERTS = {
    "plain": "INSERT INTO t (id, k, s, r, vec_label) VALUES (?, ?, ?, ?, ?)",
    "or replace": "INSERT OR REPLACE INTO t (id, k, s, r, vec_label) VALUES (?, ?, ?, ?, ?)",
    "or ignore": "INSERT OR IGNORE INTO t (id, k, s, r, vec_label) VALUES (?, ?, ?, ?, ?)",
    "do update": ("INSERT INTO t (id, k, s, r, vec_label) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (id) DO UPDATE SET k = EXCLUDED.k, r = EXCLUDED.r, s = 'u'"),
}


def fetch(conn, sql, params):
    return [tuple(row) for row in conn.execute(sql, params).fetchall()]


@pytest.fixture
def twins(tmp_path):
    indexed = Connection.open(str(tmp_path / "indexed.db"))
    plain = Connection.open(str(tmp_path / "plain.db"))
    indexed.execute(SCHEMA)
    plain.execute(SCHEMA)
    for sql in INDEXES:
        indexed.execute(sql)
    yield indexed, plain
    indexed.close()
    plain.close()


def agree(indexed, plain, reads=READS):
    for sql, params in reads:
        assert fetch(indexed, sql, params) == fetch(plain, sql, params), (sql, params)


# The ordered index of a column holding texts is still built by its first ordered walk;
# every other read is answered by an index the batch filed its rows into.
FROM_INDEXES = [read for read in READS if "ORDER BY s" not in read[0]]


# Ids repeat (600 rows over 97 ids), so the conflict clauses replace, ignore and update rows
# of the same batch; the batch is larger than a chunk of the ordered records.
@pytest.mark.parametrize("insert", INSERTS)
def test_bulk_insert_into_an_empty_table_answers_from_its_indexes(twins, insert):
    indexed, plain = twins
    rows = batch(600, 97)
    for c in twins:
        c.executemany(INSERTS[insert], rows)
    assert indexed.col_index_ready("t") and indexed.id_index_ready("t")
    indexed.reset_full_scan_count()
    indexed.reset_cells_visited_count()
    agree(indexed, plain, FROM_INDEXES)
    assert (indexed.full_scan_count(), indexed.cells_visited_count()) == (0, 0)
    agree(indexed, plain)
    # A second batch, into the table no longer empty, is merged into what the first filed.
    more = batch(300, 131)
    for c in twins:
        c.executemany(INSERTS[insert], more)
    indexed.reset_full_scan_count()
    agree(indexed, plain)
    assert indexed.full_scan_count() == 0
    # A DELETE that takes every row leaves the indexes built and empty.
    for c in twins:
        c.execute("DELETE FROM t")
    indexed.reset_full_scan_count()
    agree(indexed, plain)
    assert indexed.full_scan_count() == 0


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_failed_bulk_insert_into_an_empty_table_leaves_no_index(twins, host_errors, in_transaction):
    indexed, plain = twins
    rows = batch(300, 300)  # distinct ids, "i0" first
    if in_transaction:
        indexed.execute("BEGIN")
    # The 201st row repeats an id, and its update would give it the id of the first row:
    # the batch fails part-way, after 200 rows were filed.
    with pytest.raises(host_errors.OperationalError, match="^UNIQUE constraint failed: t.id$"):
        indexed.executemany(INSERTS["plain"].replace("?)", "?) ON CONFLICT (id) DO UPDATE SET id = 'i0'"),
                            rows[:200] + [rows[5]] + rows[200:])
    if in_transaction:
        indexed.execute("ROLLBACK")
    assert fetch(indexed, "SELECT COUNT(*) FROM t", None) == [(0,)]
    # The next rows take the row keys the lost ones had: an index that still named those
    # would give their values.
    for c in twins:
        c.executemany(INSERTS["plain"], batch(120, 41)[::-1])
    agree(indexed, plain)


def test_single_inserts_into_an_empty_table_keep_its_indexes_built(twins):
    indexed, plain = twins
    for row in batch(40, 40):
        for c in twins:
            c.execute(INSERTS["or replace"], row)
    indexed.reset_full_scan_count()
    agree(indexed, plain)
    assert indexed.full_scan_count() == 0
    # Emptied by DELETE and filled again: the kept indexes follow.
    for c in twins:
        c.execute("DELETE FROM t")
        c.executemany(INSERTS["plain"], batch(50, 13))
    agree(indexed, plain)
