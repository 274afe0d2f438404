"""Faults found by a hostile first use, one table of cases each: labels after RENAME, unknown
column names in writes, parameters and counts of an upsert, integers beyond 64 bits, NaN,
LIKE over non-ASCII text, the journal mode, error classes, and smaller ones. Cases that
involve an index run with the indexes built and not built; those that involve the file run
across a reopen as well."""
import struct
import zlib

import pytest

from vuv_evu_dirozu.engine import Connection

PAGE = 8192


def build_indexes(conn, table, columns):
    """Declares an index on each column and makes one probe of them all build it."""
    for c in columns:
        conn.execute(f"CREATE INDEX IF NOT EXISTS {table}_{c} ON {table} ({c})")
    conn.execute(f"SELECT * FROM {table} WHERE " + " OR ".join(f"{c} = 0" for c in columns)).fetchall()
    assert conn.col_index_ready(table)


def rows(conn, sql, params=()):
    return [tuple(r) for r in conn.execute(sql, params).fetchall()]


@pytest.fixture(params=[False, True], ids=["scan", "indexed"])
def indexed(request):
    return request.param


# ---- labels follow the table through RENAME ------------------------------------------------

@pytest.mark.parametrize("reopen", [False, True])
def test_labels_keep_counting_after_rename(db_path, conn, indexed, reopen):
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a TEXT)")
    if indexed:
        build_indexes(conn, "t", ["a"])
    assert conn.execute("INSERT INTO t (a) VALUES ('x')").lastrowid == 1
    conn.execute("ALTER TABLE t RENAME TO m")
    if reopen:
        conn.close()
        conn = Connection.open(db_path)
    assert conn.execute("INSERT INTO m (a) VALUES ('y')").lastrowid == 2
    # A table created again under the old name does not reuse the labels either.
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a TEXT)")
    assert conn.execute("INSERT INTO t (a) VALUES ('z')").lastrowid == 2
    assert conn.execute("DELETE FROM m WHERE vec_label = 1").rowcount == 1
    conn.close()
    conn = Connection.open(db_path)
    assert rows(conn, "SELECT vec_label, a FROM m") == [(2, "y")]
    assert conn.execute("INSERT INTO m (a) VALUES ('w')").lastrowid == 3
    conn.close()


def test_rename_rolled_back_leaves_the_labels_with_the_old_name(db_path, conn):
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a TEXT)")
    conn.execute("INSERT INTO t (a) VALUES ('x')")
    conn.execute("BEGIN")
    conn.execute("ALTER TABLE t RENAME TO m")
    assert conn.execute("INSERT INTO m (a) VALUES ('y')").lastrowid == 2
    conn.execute("ROLLBACK")
    assert conn.execute("INSERT INTO t (a) VALUES ('z')").lastrowid == 2
    conn.execute("ALTER TABLE t RENAME TO m")
    assert conn.execute("INSERT INTO m (a) VALUES ('w')").lastrowid == 3


def test_rename_onto_a_dropped_tables_name_keeps_the_higher_mark(db_path, conn):
    conn.execute("CREATE TABLE old (vec_label INTEGER PRIMARY KEY, a TEXT)")
    conn.set_vec_label_hwm("old", 50)
    conn.execute("DROP TABLE old")
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a TEXT)")
    conn.execute("INSERT INTO t (a) VALUES ('x')")
    conn.execute("ALTER TABLE t RENAME TO old")
    assert conn.execute("INSERT INTO old (a) VALUES ('y')").lastrowid == 51


# ---- unknown column names in writes ------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "INSERT INTO t (nmae) VALUES ('c')",
    "INSERT INTO t (name) VALUES (nmae)",
    "UPDATE t SET nmae = 'x'",
    "UPDATE t SET name = 'x' WHERE nmae = 'a'",
    "UPDATE t SET name = nmae",
    "DELETE FROM t WHERE nmae IS NULL",
    "DELETE FROM t WHERE name = 'a' OR (NOT nmae IN (1, 2))",
    "DELETE FROM t WHERE COALESCE(nmae, name) = 'a'",
    "INSERT INTO t (name) VALUES ('a') ON CONFLICT (nmae) DO NOTHING",
    "INSERT INTO t (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET nmae = 'b'",
    "INSERT INTO t (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET n = EXCLUDED.nmae",
])
def test_unknown_column_in_a_write_changes_nothing(conn, host_errors, indexed, sql):
    conn.execute("CREATE TABLE t (name TEXT PRIMARY KEY, n INTEGER)")
    conn.execute("INSERT INTO t (name, n) VALUES ('a', 1)")
    conn.execute("INSERT INTO t (name, n) VALUES ('b', 2)")
    if indexed:
        build_indexes(conn, "t", ["name", "n"])
    with pytest.raises(host_errors.OperationalError, match="^no such column: nmae$"):
        conn.execute(sql)
    if sql.startswith("INSERT"):
        with pytest.raises(host_errors.OperationalError, match="^no such column: nmae$"):
            conn.executemany(sql, [[], []])
    assert rows(conn, "SELECT name, n FROM t ORDER BY name") == [("a", 1), ("b", 2)]


def test_select_reads_an_unknown_column_as_null(conn):
    conn.execute("CREATE TABLE t (name TEXT)")
    conn.execute("INSERT INTO t (name) VALUES ('a')")
    assert rows(conn, "SELECT name, nmae FROM t WHERE nmae IS NULL") == [("a", None)]


# ---- upserts: parameters in DO UPDATE, rowcount and lastrowid ---------------------------------

UPSERT_CASES = [
    # (statement, params, rowcount, lastrowid, rows after)
    ("INSERT INTO t (k, v) VALUES (:k, :v) ON CONFLICT (k) DO UPDATE SET v = :v", {"k": "a", "v": "new"},
     1, 1, [(1, "a", "new")]),
    ("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = ?", ["a", "x", "pos"],
     1, 1, [(1, "a", "pos")]),
    ("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v", ["a", "ex"],
     1, 1, [(1, "a", "ex")]),
    ("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = ?", ["b", "new", "unused"],
     1, 2, [(1, "a", "old"), (2, "b", "new")]),
    ("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO NOTHING", ["a", "x"], 0, None, [(1, "a", "old")]),
    # OR IGNORE and OR REPLACE resolve on the primary key, here the label.
    ("INSERT OR IGNORE INTO t (vec_label, k, v) VALUES (1, ?, ?)", ["a", "x"], 0, None, [(1, "a", "old")]),
    ("INSERT OR REPLACE INTO t (vec_label, k, v) VALUES (1, ?, ?)", ["a", "rep"], 1, None, [(1, "a", "rep")]),
]


@pytest.mark.parametrize("sql, params, rowcount, lastrowid, after", UPSERT_CASES)
def test_upsert_binds_parameters_and_reports_the_row(conn, indexed, sql, params, rowcount, lastrowid, after):
    conn.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)")
    conn.execute("INSERT INTO t (k, v) VALUES ('a', 'old')")
    if indexed:
        build_indexes(conn, "t", ["k", "v"])
    cur = conn.execute(sql, params)
    assert (cur.rowcount, cur.lastrowid) == (rowcount, lastrowid)
    assert rows(conn, "SELECT vec_label, k, v FROM t ORDER BY vec_label") == after
    # An update or an ignored row took no label: the next insert gets the next one.
    next_label = max(r[0] for r in after) + 1
    assert conn.execute("INSERT INTO t (k, v) VALUES ('z', 'z')").lastrowid == next_label


def test_upsert_with_too_many_parameters_is_refused(conn, host_errors):
    conn.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)")
    with pytest.raises(host_errors.ProgrammingError):
        conn.execute("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = ?", ["a", "b", "c", "d"])


# ---- integers beyond 64 bits -------------------------------------------------------------

def test_int_beyond_64_bits_neither_stores_nor_matches(conn):
    conn.execute("CREATE TABLE t (x INTEGER)")
    conn.execute("INSERT INTO t (x) VALUES (?)", [-2**63])
    with pytest.raises(OverflowError):
        conn.execute("INSERT INTO t (x) VALUES (?)", [2**64 + 5])
    with pytest.raises(OverflowError):
        conn.execute("SELECT x FROM t WHERE x = ?", [-2**63 - 1])
    assert rows(conn, "SELECT x FROM t") == [(-2**63,)]


@pytest.mark.parametrize("affinity", ["INTEGER", "NUMERIC"])
@pytest.mark.parametrize("value, stored", [
    (1e30, 1e30),
    (-1e30, -1e30),
    (9223372036854775808.0, 9223372036854775808.0),  # 2**63 as a float: just outside
    (-9223372036854775808.0, -2**63),  # -2**63 fits exactly
    (4.0, 4),
    ("1e30", 1e30),
    ("9223372036854775808", 9223372036854775808.0),
])
def test_integral_reals_outside_64_bits_stay_real(db_path, conn, indexed, affinity, value, stored):
    conn.execute(f"CREATE TABLE t (x {affinity})")
    if indexed:
        build_indexes(conn, "t", ["x"])
    conn.execute("INSERT INTO t (x) VALUES (?)", [value])
    conn.execute("INSERT INTO t (x) VALUES (?)", [2**63 - 1])
    got = rows(conn, "SELECT x FROM t WHERE x = ?", [stored])
    assert got == [(stored,)] and type(got[0][0]) is type(stored)
    conn.close()
    conn = Connection.open(db_path)
    assert rows(conn, "SELECT x FROM t ORDER BY x") == sorted([(stored,), (2**63 - 1,)])
    conn.close()


# ---- NaN --------------------------------------------------------------------------------

MARKER = 1234.5678


def plant_nans(db_path, count):
    """Turns the first `count` stored copies of MARKER into NaNs, as a file written before
    NaN bound as NULL would hold them (the page checksums kept valid)."""
    data = bytearray(open(db_path, "rb").read())
    needle, nan = struct.pack(">d", MARKER), struct.pack(">d", float("nan"))
    at = 0
    for _ in range(count):
        at = data.index(needle, at)
        data[at:at + 8] = nan
        page = at // PAGE
        start = page * PAGE
        data[start + 8188:start + PAGE] = struct.pack(">I", zlib.crc32(bytes(data[start:start + 8188])))
    open(db_path, "wb").write(bytes(data))


@pytest.fixture
def nan_table(db_path):
    """t(k, x REAL) with x: 1.0, 2.0, NaN, NaN, NULL, -0.0, 0.0 (k = 1..7)."""
    conn = Connection.open(db_path)
    conn.execute("CREATE TABLE t (k INTEGER, x REAL)")
    conn.executemany("INSERT INTO t (k, x) VALUES (?, ?)",
                     [[1, 1.0], [2, 2.0], [3, MARKER], [4, MARKER], [5, None], [6, -0.0], [7, 0.0]])
    conn.close()
    plant_nans(db_path, 2)
    return db_path


@pytest.mark.parametrize("where, params, keys", [
    ("x = 1.0", [], [1]),
    ("x = ?", [1.0], [1]),
    ("x <= 2.0", [], [1, 2, 6, 7]),
    ("x >= 0.0", [], [1, 2, 6, 7]),
    ("x > ?", [-1e308], [1, 2, 6, 7]),
    ("x != 1.0", [], [2, 3, 4, 6, 7]),
    ("x IN (1.0, 2.0)", [], [1, 2]),
    ("x NOT IN (1.0, 2.0)", [], [3, 4, 6, 7]),
    ("x = ?", [float("nan")], []),  # NaN binds as NULL
    ("x != ?", [float("nan")], []),
    ("x IS NULL", [], [5]),
    ("x = 0.0", [], [6, 7]),
])
def test_nan_equals_nothing(nan_table, indexed, where, params, keys):
    conn = Connection.open(nan_table)
    if indexed:
        build_indexes(conn, "t", ["x"])
    assert rows(conn, f"SELECT k FROM t WHERE {where} ORDER BY k", params) == [(k,) for k in keys]
    conn.close()


def test_nan_has_one_place_in_order_and_groups_alone(nan_table, indexed):
    conn = Connection.open(nan_table)
    if indexed:
        build_indexes(conn, "t", ["x"])
    ordered = [r[0] for r in rows(conn, "SELECT k FROM t ORDER BY x, k")]
    assert ordered == [5, 3, 4, 6, 7, 1, 2]  # NULL, then NaN below every number
    assert [r[0] for r in rows(conn, "SELECT k FROM t ORDER BY x DESC, k")] == [2, 1, 6, 7, 3, 4, 5]
    stored = rows(conn, "SELECT k, x FROM t WHERE k = 3")
    assert stored[0][0] == 3 and stored[0][1] != stored[0][1]  # readable, still a NaN
    groups = rows(conn, "SELECT x, COUNT(*) FROM t GROUP BY x")
    counts = sorted(c for _, c in groups)
    assert counts == [1, 1, 1, 1, 1, 2]  # the two NaNs apart, 0.0 and -0.0 together
    conn.close()


def test_nan_parameters_store_null(conn):
    conn.execute("CREATE TABLE t (x REAL, y)")
    conn.execute("INSERT INTO t (x, y) VALUES (?, ?)", [float("nan"), float("nan")])
    conn.execute("INSERT INTO t (x, y) VALUES ('nan', 'NaN')")
    assert rows(conn, "SELECT x, y FROM t") == [(None, None), ("nan", "NaN")]


# ---- LIKE by character --------------------------------------------------------------------

@pytest.mark.parametrize("subject, pattern, expected", [
    ("é", "_", 1),
    ("é", "__", 0),
    ("aé", "a_", 1),
    ("日本語", "___", 1),
    ("日本語", "_本%", 1),
    ("日本語", "%語", 1),
    ("日本語", "%本", 0),
    ("x😀y", "x_y", 1),
    ("É", "é", 0),  # case folding is ASCII only
    ("ABC", "a%c", 1),
    ("aéb", "%é%", 1),
])
def test_like_counts_characters(conn, indexed, subject, pattern, expected):
    conn.execute("CREATE TABLE t (s TEXT)")
    conn.execute("INSERT INTO t (s) VALUES (?)", [subject])
    if indexed:
        build_indexes(conn, "t", ["s"])
    assert len(rows(conn, "SELECT s FROM t WHERE s LIKE ?", [pattern])) == expected
    assert len(rows(conn, "SELECT s FROM t WHERE s NOT LIKE ?", [pattern])) == 1 - expected


# ---- PRAGMA journal_mode and error classes ------------------------------------------------

def test_journal_mode_reports_the_file(db_path, conn, open_reader, host_errors):
    def mode(c, text="PRAGMA journal_mode"):
        return rows(c, text)

    assert mode(conn) == [("delete",)]
    assert mode(conn, "PRAGMA journal_mode=delete") == [("delete",)]
    with pytest.raises(host_errors.OperationalError, match="^journal_mode: unsupported mode truncate"):
        conn.execute("PRAGMA journal_mode=TRUNCATE")
    reader = open_reader()
    with pytest.raises(host_errors.OperationalError, match="^attempt to write a readonly database$"):
        reader.execute("PRAGMA journal_mode=wal")
    assert mode(reader) == [("delete",)]
    assert mode(conn, "PRAGMA journal_mode=wal") == [("wal",)]
    assert mode(conn) == [("wal",)]
    with pytest.raises(host_errors.OperationalError, match="^journal_mode: cannot change from wal to delete$"):
        conn.execute("PRAGMA journal_mode=delete")
    conn.close()
    again = Connection.open(db_path)
    assert mode(again) == [("wal",)]
    assert mode(open_reader(), "PRAGMA journal_mode=wal") == [("wal",)]
    again.close()


def test_damaged_metadata_page_raises_the_corruption_error(db_path, conn, host_errors):
    conn.execute("CREATE TABLE t (a)")
    conn.close()
    with open(db_path, "r+b") as f:
        f.seek(2 * PAGE + 50)
        b = f.read(1)
        f.seek(2 * PAGE + 50)
        f.write(bytes([b[0] ^ 0xFF]))
    with pytest.raises(host_errors.DatabaseError, match=r"^storage corruption: checksum mismatch on page 3 ") as e:
        Connection.open(db_path)
    assert not isinstance(e.value, host_errors.OperationalError)


# ---- smaller ones -----------------------------------------------------------------------

@pytest.mark.parametrize("where, keys", [
    ("NOT NOT a = 1", [1]),
    ("NOT NOT NOT a = 1", [2, 3]),
    ("NOT NOT (a = 1 OR a = 2)", [1, 2]),
    ("NOT NOT NOT NOT a IS NULL", []),
])
def test_repeated_not(conn, where, keys):
    conn.execute("CREATE TABLE t (k INTEGER, a INTEGER)")
    conn.executemany("INSERT INTO t (k, a) VALUES (?, ?)", [[1, 1], [2, 2], [3, 3]])
    assert rows(conn, f"SELECT k FROM t WHERE {where} ORDER BY k") == [(k,) for k in keys]


def test_a_long_run_of_not_parses(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.execute("INSERT INTO t (a) VALUES (1)")
    assert rows(conn, "SELECT a FROM t WHERE " + "NOT " * 10001 + "a = 2") == [(1,)]


def test_row_keys_match_case_insensitively_exact_first(conn):
    conn.execute("CREATE TABLE t (Name TEXT, name2 TEXT, NAME2X TEXT)")
    conn.execute("INSERT INTO t (Name, name2, NAME2X) VALUES ('a', 'b', 'c')")
    row = conn.execute("SELECT Name, name2, NAME2X, NAME2X AS NAME2 FROM t").fetchone()
    assert (row["name"], row["NAME"], row["Name"]) == ("a", "a", "a")
    assert row["name2x"] == "c"
    assert (row["name2"], row["NAME2"]) == ("b", "c")  # an exact match wins over an earlier folded one
    with pytest.raises(KeyError):
        row["nope"]
