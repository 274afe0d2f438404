"""PRAGMA handling and the DDL passthrough (ALTER TABLE, DROP TABLE, CREATE INDEX)."""
import pytest

from vuv_evu_dirozu.engine import Connection


def result(cur):
    return [d[0] for d in cur.description or ()], [tuple(r) for r in cur.fetchall()]


EMPTY = ([], [])


@pytest.mark.parametrize("text, expected", [
    ("PRAGMA x", EMPTY),
    ("PRAGMA user_version", EMPTY),
    ("PRAGMA foreign_keys = ON", EMPTY),
    ("PRAGMA foreign_keys", (["foreign_keys"], [(1,)])),
    ("pragma Foreign_Keys", (["foreign_keys"], [(1,)])),
    ("PRAGMA foreign_keys;", EMPTY),
    ("PRAGMA  foreign_keys", EMPTY),  # a second blank: unrecognised
    ("PRAGMA main.foreign_keys", EMPTY),
    ("PRAGMA journal_mode", (["journal_mode"], [("delete",)])),
    ("PRAGMA journal_mode=delete", (["journal_mode"], [("delete",)])),
    ("PRAGMA cache_size=-2000", EMPTY),
    ("PRAGMA cache_size=-7", EMPTY),
    ("PRAGMA cache_size=0", EMPTY),
    ("PRAGMA cache_size=abc", EMPTY),
    ("PRAGMA cache_size = +", EMPTY),
    ("PRAGMA cache_size=-9223372036854775808", EMPTY),
    ("PRAGMA cache_size", EMPTY),
    ("PRAGMA wal_checkpoint(TRUNCATE)", EMPTY),
    ("PRAGMA busy_timeout", (["busy_timeout"], [(0,)])),
])
def test_pragma_results(conn, text, expected):
    assert result(conn.execute(text)) == expected


def test_journal_mode_wal_switches_the_file(db_path, conn, open_reader):
    conn.execute("CREATE TABLE t (a)")
    assert result(conn.execute("PRAGMA journal_mode=delete")) == (["journal_mode"], [("delete",)])
    assert result(conn.execute("PRAGMA journal_mode = WAL ;")) == (["journal_mode"], [("wal",)])
    conn.execute("INSERT INTO t (a) VALUES (1)")
    conn.execute("PRAGMA wal_checkpoint")
    conn.close()
    from vuv_evu_dirozu.store import Store
    store = Store.open(db_path)
    assert store.is_wal_mode()
    del store


def test_busy_timeout_is_kept_and_bad_values_ignored(conn):
    assert result(conn.execute("PRAGMA busy_timeout = 5000")) == (["busy_timeout"], [(5000,)])
    assert result(conn.execute("PRAGMA busy_timeout=x")) == (["busy_timeout"], [(5000,)])
    assert result(conn.execute("PRAGMA busy_timeout=-3;")) == (["busy_timeout"], [(-3,)])


@pytest.mark.parametrize("value, flag", [("on", 1), ("1", 1), ("TRUE", 1), ("yes", 0), ("off", 0), ("", 0)])
def test_query_only(conn, host_errors, value, flag):
    conn.execute("CREATE TABLE t (a)")
    assert result(conn.execute(f"PRAGMA query_only={value}")) == EMPTY
    assert result(conn.execute("PRAGMA query_only")) == (["query_only"], [(flag,)])
    if flag:
        with pytest.raises(host_errors.OperationalError, match="^attempt to write a readonly database$"):
            conn.execute("INSERT INTO t (a) VALUES (1)")
    else:
        conn.execute("INSERT INTO t (a) VALUES (1)")


def test_index_list_newest_first(conn):
    conn.execute("CREATE TABLE t (a, b, c)")
    conn.execute("CREATE INDEX i1 ON t (a)")
    conn.execute("CREATE UNIQUE INDEX i2 ON t (b)")
    conn.execute("CREATE INDEX i3 ON t (c) WHERE c IS NOT NULL")
    cols = ["seq", "name", "unique", "origin", "partial"]
    assert result(conn.execute("PRAGMA index_list(t)")) == (
        cols, [(0, "i3", 0, "c", 1), (1, "i2", 1, "c", 0), (2, "i1", 0, "c", 0)])
    assert result(conn.execute("PRAGMA index_list('nope')")) == (cols, [])


def test_table_info(conn):
    conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 5, x)")
    cols = ["cid", "name", "type", "notnull", "dflt_value", "pk"]
    expected = (cols, [(0, "id", "TEXT", 0, None, 1), (1, "n", "INTEGER", 1, 5, 0), (2, "x", "TEXT", 0, None, 0)])
    for text in ["PRAGMA table_info(t)", "PRAGMA table_info('t')", 'PRAGMA TABLE_INFO( "t" )', "PRAGMA table_info([t])"]:
        assert result(conn.execute(text)) == expected
    assert result(conn.execute("PRAGMA table_info(missing)")) == (cols, [])
    assert result(conn.execute("PRAGMA table_info(T)")) == (cols, [])


# ---- DDL passthrough ----

def history(db_path):
    """The "ddl" texts and "root" table names of the metadata tree, in key order (read with
    the file closed by the engine)."""
    from vuv_evu_dirozu.store import Store
    store = Store.open(db_path)
    out = []
    for _, value in store.full_scan(3):
        kind, a, b = decode_record(value)
        if kind == "ddl":
            out.append(("ddl", b))
        elif kind == "root":
            out.append(("root", a))
    del store
    return out


def decode_record(data):
    """Enough of the record format for the metadata rows: texts and integers."""
    def varint(pos):
        v = 0
        for i in range(9):
            b = data[pos + i]
            if i == 8:
                return (v << 8) | b, pos + 9
            v = (v << 7) | (b & 0x7F)
            if b < 0x80:
                return v, pos + i + 1
    header_len, pos = varint(0)
    types = []
    while pos < header_len:
        t, pos = varint(pos)
        types.append(t)
    body, values = header_len, []
    for t in types:
        if t >= 12:
            n = (t - 12) // 2
            values.append(data[body:body + n].decode() if t % 2 == 0 else data[body:body + n])
            body += n
        elif t in (8, 9):
            values.append(t - 8)
        else:
            size = {0: 0, 1: 1, 2: 2, 4: 4, 6: 8, 7: 8}[t]
            values.append(int.from_bytes(data[body:body + size], "big", signed=True) if size else None)
            body += size
    return values


def test_create_index_if_not_exists_and_duplicates(db_path, conn, host_errors):
    conn.execute("CREATE TABLE t (a, b)")
    conn.execute("CREATE INDEX i ON t (a)")
    conn.execute("CREATE INDEX IF NOT EXISTS i ON t (b)")
    for text in ["CREATE INDEX i ON t (b)", "CREATE INDEX I ON t (b)"]:
        name = text.split()[2]
        with pytest.raises(host_errors.OperationalError, match=f"^index {name} already exists$"):
            conn.execute(text)
    assert result(conn.execute("PRAGMA index_list(t)"))[1] == [(0, "i", 0, "c", 0)]
    conn.close()
    assert history(db_path) == [("ddl", "CREATE TABLE t (a, b)"), ("root", "t"), ("ddl", "CREATE INDEX i ON t (a)")]


def test_history_rows_of_rename_and_drop(db_path, conn):
    conn.execute("CREATE TABLE a (x)")
    conn.execute("ALTER TABLE a RENAME TO b;")
    conn.execute("DROP TABLE IF EXISTS nothing_here")
    conn.close()
    assert history(db_path) == [("ddl", "CREATE TABLE a (x)"), ("root", "a"), ("ddl", "ALTER TABLE a RENAME TO b;"),
                                ("root", "b"), ("ddl", "DROP TABLE IF EXISTS nothing_here")]


def test_create_index_replaces_a_built_column_index(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    conn.execute("CREATE INDEX ia ON t (a)")
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, i % 3] for i in range(12)])
    assert conn.execute("SELECT COUNT(*) FROM t WHERE a = 4").fetchone()[0] == 1
    conn.execute("CREATE INDEX ib ON t (b)")
    # Answered through an index over the new column set, not the one built before.
    assert conn.execute("SELECT COUNT(*) FROM t WHERE b = 1").fetchone()[0] == 4
    assert sorted(r[0] for r in conn.execute("SELECT a FROM t WHERE b = 2").fetchall()) == [2, 5, 8, 11]


def test_rename_moves_the_rows_and_survives_reopen(db_path, conn):
    conn.execute("CREATE TABLE a (x TEXT)")
    conn.execute("INSERT INTO a (x) VALUES ('one')")
    conn.execute("ALTER TABLE a RENAME TO b;")
    assert [tuple(r) for r in conn.execute("SELECT x FROM b").fetchall()] == [("one",)]
    conn.close()
    c = Connection.open(db_path)
    try:
        assert [tuple(r) for r in c.execute("SELECT x FROM b").fetchall()] == [("one",)]
        assert [tuple(r) for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()] == [("b",)]
    finally:
        c.close()


@pytest.mark.parametrize("rename, drop", [
    ("ALTER TABLE a RENAME TO b(x)", "DROP TABLE b,c"),
    ("ALTER TABLE a  RENAME\nTO   b ;", "DROP\tTABLE IF EXISTS b;"),
])
def test_rename_and_drop_move_the_table_the_catalog_moves(db_path, conn, rename, drop):
    # The rows follow the name the statement gives the table, however the text around it
    # is spelled, and a dropped name can be created again.
    conn.execute("CREATE TABLE a (x TEXT)")
    conn.execute("INSERT INTO a (x) VALUES ('one')")
    conn.execute(rename)
    assert [tuple(r) for r in conn.execute("SELECT x FROM b").fetchall()] == [("one",)]
    conn.close()
    c = Connection.open(db_path)
    try:
        assert [tuple(r) for r in c.execute("SELECT x FROM b").fetchall()] == [("one",)]
        c.execute(drop)
        c.execute("CREATE TABLE b (y)")
        assert c.execute("SELECT COUNT(*) FROM b").fetchone()[0] == 0
    finally:
        c.close()


def test_rename_onto_an_existing_table_is_refused(conn, host_errors):
    conn.execute("CREATE TABLE a (x)")
    conn.execute("CREATE TABLE b (y)")
    conn.execute("INSERT INTO b (y) VALUES ('keep')")
    with pytest.raises(host_errors.OperationalError, match="^table b already exists$"):
        conn.execute("ALTER TABLE a RENAME TO b")
    assert [tuple(r) for r in conn.execute("SELECT y FROM b").fetchall()] == [("keep",)]


def test_drop_table_then_create_gets_an_empty_table(db_path, conn, host_errors):
    conn.execute("CREATE TABLE t (a)")
    conn.execute("CREATE INDEX ta ON t (a)")
    conn.execute("INSERT INTO t (a) VALUES ('x')")
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 1
    conn.execute("DROP TABLE t")
    assert not conn.col_index_ready("t") and not conn.id_index_ready("t")
    with pytest.raises(host_errors.OperationalError):
        conn.execute("SELECT a FROM t")
    conn.execute("DROP TABLE IF EXISTS t")
    conn.execute("CREATE TABLE t (a)")
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    conn.close()
    c = Connection.open(db_path)
    try:
        assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    finally:
        c.close()


def test_drop_column_in_the_middle_keeps_later_values(db_path, conn):
    conn.execute("CREATE TABLE t (a TEXT, b TEXT, c TEXT)")
    conn.execute("CREATE INDEX tc ON t (c)")
    conn.execute("INSERT INTO t (a, b, c) VALUES ('a1', 'b1', 'c1')")
    conn.execute("INSERT INTO t (a) VALUES ('a2')")
    assert conn.execute("SELECT COUNT(*) FROM t WHERE c = 'c1'").fetchone()[0] == 1
    conn.execute("ALTER TABLE t DROP COLUMN b")
    assert sorted(tuple(r) for r in conn.execute("SELECT * FROM t").fetchall()) == [("a1", "c1"), ("a2", None)]
    assert [tuple(r) for r in conn.execute("SELECT a FROM t WHERE c = 'c1'").fetchall()] == [("a1",)]
    conn.execute("ALTER TABLE t ADD COLUMN d TEXT")
    conn.close()
    c = Connection.open(db_path)
    try:
        assert sorted(tuple(r) for r in c.execute("SELECT * FROM t").fetchall()) == [
            ("a1", "c1", None), ("a2", None, None)]
    finally:
        c.close()


def test_ddl_inside_a_transaction_commits_with_it(db_path, conn):
    conn.execute("CREATE TABLE t (a, b)")
    conn.execute("INSERT INTO t (a, b) VALUES ('x', 'y')")
    conn.execute("BEGIN")
    conn.execute("ALTER TABLE t DROP COLUMN a")
    conn.execute("CREATE INDEX tb ON t (b)")
    conn.execute("COMMIT")
    conn.close()
    c = Connection.open(db_path)
    try:
        assert [tuple(r) for r in c.execute("SELECT * FROM t").fetchall()] == [("y",)]
        assert result(c.execute("PRAGMA index_list(t)"))[1] == [(0, "tb", 0, "c", 0)]
    finally:
        c.close()


@pytest.mark.parametrize("text, message", [
    ("ALTER TABLE nope ADD COLUMN x", 'catalog: unknown table "nope" in ALTER TABLE'),
    ("DROP TABLE nope", 'catalog: unknown table "nope" in DROP TABLE'),
    ("ALTER TABLE t ADD COLUMN a", "duplicate column name: a"),
])
def test_passthrough_errors_change_nothing(db_path, conn, host_errors, text, message):
    conn.execute("CREATE TABLE t (a)")
    with pytest.raises(host_errors.OperationalError, match="^" + message + "$"):
        conn.execute(text)
    conn.close()
    c = Connection.open(db_path)
    try:
        assert result(c.execute("PRAGMA table_info(t)"))[1] == [(0, "a", "TEXT", 0, None, 0)]
    finally:
        c.close()


def test_integrity_check_of_a_healthy_file_with_many_trees(db_path, conn, open_reader):
    conn.execute("CREATE TABLE t (a TEXT)")
    conn.execute("CREATE TABLE u (a TEXT)")
    conn.execute("CREATE TABLE gone (a TEXT)")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [("x" * 3000,)] * 40)  # splits and long values
    conn.execute("INSERT INTO u (a) VALUES (?)", ("y" * 20000,))  # an overflow chain
    conn.execute("INSERT INTO gone (a) VALUES ('z')")
    conn.execute("ALTER TABLE u RENAME TO v")
    conn.execute("DROP TABLE gone")  # its tree stays in the file, owned
    conn.execute("CREATE TABLE w (a TEXT)")
    conn.executemany("INSERT INTO w (a) VALUES (?)", [("w" * 3000,)] * 40)
    conn.execute("DELETE FROM w")  # free pages
    assert result(conn.execute("PRAGMA integrity_check")) == (["integrity_check"], [("ok",)])
    assert result(open_reader().execute("PRAGMA integrity_check")) == (["integrity_check"], [("ok",)])


def test_integrity_check_reports_damage_as_rows(db_path, conn):
    conn.execute("CREATE TABLE t (a TEXT)")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [("x" * 3000,)] * 40)
    conn.close()
    from vuv_evu_dirozu.store import Store
    store = Store.open(db_path)
    last = store.db_size()
    del store
    with open(db_path, "r+b") as f:  # a byte of the last page (one of t's) flipped: its checksum fails
        f.seek((last - 1) * 8192 + 100)
        b = f.read(1)
        f.seek((last - 1) * 8192 + 100)
        f.write(bytes([b[0] ^ 1]))
    reopened = Connection.open(db_path)
    lines = [r[0] for r in reopened.execute("PRAGMA integrity_check").fetchall()]
    reopened.close()
    assert any(l.startswith(f"page {last}: read error: checksum mismatch on page {last} ") for l in lines)
