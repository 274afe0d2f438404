"""The connection core through SQL: routing of texts, explicit transactions, executemany,
the statement and count caches, read-only connections and the write filter."""
import pytest

from vuv_evu_dirozu.engine import Connection

READONLY = "^attempt to write a readonly database$"


@pytest.fixture
def notes(conn):
    conn.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT, score INTEGER)")
    conn.execute("CREATE INDEX notes_score ON notes (score)")
    conn.executemany("INSERT INTO notes (id, body, score) VALUES (?, ?, ?)",
                     [[f"n{i}", f"body {i}", i % 5] for i in range(20)])
    return conn


def count(conn, table="notes", where=""):
    return conn.execute(f"SELECT COUNT(*) FROM {table} {where}").fetchone()[0]


@pytest.mark.parametrize("text", ["BEGIN", "  begin\n", "Begin Deferred", "BEGIN IMMEDIATE",
                                  "begin exclusive"])
def test_transaction_words(notes, text):
    assert notes.execute(text).description == ()
    assert notes.in_transaction
    notes.execute("INSERT INTO notes (id, score) VALUES ('x', 1)")
    notes.execute(" commit ")
    assert not notes.in_transaction and count(notes) == 21


@pytest.mark.parametrize("text, message", [
    ("BEGIN;", "unsupported statement type: 'BEGIN'"),
    ("BEGIN TRANSACTION", "unsupported statement type: 'BEGIN'"),
    ("END", "unsupported statement type: 'END'"),
    ("COMMIT;", "unsupported statement type: 'COMMIT'"),
])
def test_other_transaction_spellings_reach_the_parser(notes, host_errors, text, message):
    with pytest.raises(host_errors.OperationalError, match=message):
        notes.execute(text)
    assert not notes.in_transaction


@pytest.mark.parametrize("setup, text, message", [
    ([], "COMMIT", "^cannot commit - no transaction is active$"),
    ([], "ROLLBACK", "^cannot rollback - no transaction is active$"),
    (["BEGIN"], "BEGIN", "^cannot start a transaction within a transaction$"),
])
def test_transaction_state_errors(notes, host_errors, setup, text, message):
    for s in setup:
        notes.execute(s)
    with pytest.raises(host_errors.OperationalError, match=message):
        notes.execute(text)
    assert notes.in_transaction == bool(setup)


def test_rollback_undoes_rows_and_indexes_are_rebuilt(notes):
    assert count(notes, where="WHERE score = 1") == 4
    notes.execute("BEGIN")
    notes.execute("DELETE FROM notes WHERE score = 1")
    assert count(notes, where="WHERE score = 1") == 0
    notes.execute("ROLLBACK")
    assert not notes.col_index_ready("notes")
    assert count(notes, where="WHERE score = 1") == 4


def test_commit_after_a_failed_statement_keeps_the_good_ones_and_drops_indexes(notes, host_errors):
    notes.execute("SELECT * FROM notes WHERE score = 2").fetchall()
    assert notes.col_index_ready("notes")
    notes.execute("BEGIN")
    notes.execute("INSERT INTO notes (id, score) VALUES ('good', 2)")
    with pytest.raises(host_errors.ProgrammingError, match="surplus"):
        notes.execute("INSERT INTO notes (id, score) VALUES (?, ?)", ["bad", 2, 3])
    notes.execute("COMMIT")
    assert not notes.col_index_ready("notes") and not notes.id_index_ready("notes")
    assert count(notes) == 21 and count(notes, where="WHERE score = 2") == 5


def test_ddl_rolled_back_leaves_no_trace_in_memory(db_path, notes, host_errors):
    notes.execute("BEGIN")
    notes.execute("CREATE TABLE scratch (a TEXT)")
    notes.execute("INSERT INTO scratch (a) VALUES ('x')")
    notes.execute("ALTER TABLE notes ADD COLUMN extra TEXT")
    notes.execute("ROLLBACK")
    with pytest.raises(host_errors.OperationalError, match="unknown table"):
        notes.execute("SELECT * FROM scratch")
    assert notes.execute("SELECT * FROM notes LIMIT 1").fetchone().keys() == ["id", "body", "score"]
    notes.execute("CREATE TABLE scratch (b INTEGER)")  # the name is free again
    notes.execute("INSERT INTO scratch (b) VALUES (1)")
    notes.close()
    again = Connection.open(db_path)
    assert again.execute("SELECT b FROM scratch").fetchall()[0][0] == 1
    again.close()


@pytest.mark.parametrize("ddl", [
    "CREATE  TABLE spaced (a TEXT)",
    "CREATE\nTABLE spaced (a TEXT)",
    "-- a comment first\nCREATE TABLE spaced (a TEXT)",
])
def test_any_spelling_of_create_table_is_recorded(db_path, ddl):
    c = Connection.open(db_path)
    c.execute(ddl)
    c.execute("CREATE\tINDEX spaced_a ON spaced (a)")
    c.execute("INSERT INTO spaced (a) VALUES ('kept')")
    c.close()
    c = Connection.open(db_path)
    assert c.execute("SELECT a FROM spaced WHERE a = 'kept'").fetchall()[0][0] == "kept"
    assert c.execute("PRAGMA index_list(spaced)").fetchall()[0]["name"] == "spaced_a"
    c.close()


@pytest.mark.parametrize("text", ["VACUUM", "vacuum;", "ANALYZE", "REINDEX notes", "EXPLAIN SELECT * FROM nowhere",
                                  "EXPLAIN QUERY PLAN DELETE FROM notes"])
def test_maintenance_words_and_explain_run_nothing(notes, text):
    cur = notes.execute(text)
    assert cur.description == () and cur.rowcount == -1
    assert count(notes) == 20


def test_drop_index_is_refused_by_the_catalog(notes, host_errors):
    with pytest.raises(host_errors.OperationalError, match='expected "TABLE", got "INDEX"'):
        notes.execute("DROP INDEX notes_score")
    assert notes.execute("PRAGMA index_list(notes)").fetchall()[0]["name"] == "notes_score"


def test_create_index_after_the_column_index_was_built(notes):
    assert count(notes, where="WHERE score = 3") == 4
    assert notes.execute("SELECT id FROM notes WHERE score = 3").fetchall()
    notes.execute("CREATE INDEX notes_body ON notes (body)")
    # the new column must be answered from an index over the new column set
    assert [r[0] for r in notes.execute("SELECT id FROM notes WHERE body = 'body 7'")] == ["n7"]
    notes.execute("INSERT INTO notes (id, body, score) VALUES ('new', 'body 7', 0)")
    assert sorted(r[0] for r in notes.execute("SELECT id FROM notes WHERE body = 'body 7'")) == ["n7", "new"]


def test_count_cache_scans_once_and_never_outlives_a_write(notes):
    notes.reset_cells_visited_count()
    where = "WHERE body = 'body 3'"
    assert count(notes, where=where) == 1
    first = notes.cells_visited_count()
    assert first > 0
    assert count(notes, where=where) == 1
    assert notes.cells_visited_count() == first  # answered from the filtered count cache
    assert count(notes) == 20
    assert count(notes) == 20
    # an UPDATE of a column that no index names still changes the answers
    notes.execute("UPDATE notes SET body = 'body 3' WHERE id = 'n4'")
    assert count(notes, where=where) == 2
    notes.execute("DELETE FROM notes WHERE id = 'n4'")
    assert count(notes, where=where) == 1 and count(notes) == 19
    notes.executemany("INSERT INTO notes (id, body, score) VALUES (?, ?, ?)", [["m", "body 3", 1]])
    assert count(notes, where=where) == 2 and count(notes) == 20


def test_count_with_parameters_is_never_served_from_the_cache(notes, host_errors):
    count(notes)
    with pytest.raises(host_errors.ProgrammingError, match="surplus"):
        notes.execute("SELECT COUNT(*) FROM notes", [1])


def test_statement_cache_starts_over(notes):
    for i in range(300):  # more distinct texts than the cache holds
        assert notes.execute(f"SELECT id FROM notes WHERE id = 'n{i % 20}' LIMIT {i + 1}").fetchone()
    assert count(notes) == 20


def test_executemany_update_runs_once_per_set_in_one_transaction(notes):
    cur = notes.executemany("UPDATE notes SET body = ? WHERE score = ?", [["x", 0], ["y", 1], ["z", 9]])
    assert cur.rowcount == 8 and cur.description == ()
    assert not notes.in_transaction
    assert count(notes, where="WHERE body = 'y'") == 4


def test_executemany_with_no_sets_runs_nothing(notes):
    cur = notes.executemany("DELETE FROM notes", [])
    assert cur.rowcount == -1
    assert count(notes) == 20


@pytest.mark.parametrize("in_transaction", [False, True])
def test_executemany_failure_leaves_no_row(notes, host_errors, in_transaction):
    if in_transaction:
        notes.execute("BEGIN")
    with pytest.raises(host_errors.ProgrammingError, match="surplus"):
        notes.executemany("INSERT INTO notes (id, score) VALUES (?, ?)", [["a1", 1], ["a9", 1, 9], ["a2", 1]])
    if in_transaction:
        assert notes.in_transaction  # the caller's transaction stays; its end decides
        notes.execute("ROLLBACK")
    assert count(notes) == 20 and count(notes, where="WHERE id = 'a1'") == 0


def test_executemany_insert_inside_a_transaction_counts_rows(notes):
    notes.execute("BEGIN")
    cur = notes.executemany("INSERT INTO notes (id, score) VALUES (?, ?)", [["t1", 1], ["t2", 2]])
    assert cur.rowcount == 2
    notes.execute("COMMIT")
    assert count(notes) == 22


def test_bulk_insert_keeps_every_path_right(notes):
    assert count(notes, where="WHERE score = 4") == 4
    notes.execute("SELECT id FROM notes WHERE id = 'n1' LIMIT 1").fetchall()
    notes.executemany("INSERT INTO notes (id, body, score) VALUES (?, ?, ?)",
                      [[f"b{i}", "bulk", 4] for i in range(10)])
    assert count(notes, where="WHERE score = 4") == 14
    assert notes.execute("SELECT id FROM notes WHERE id = 'b7' LIMIT 1").fetchone()[0] == "b7"
    top = notes.execute("SELECT score FROM notes ORDER BY score DESC LIMIT 3").fetchall()
    assert [r[0] for r in top] == [4, 4, 4]


@pytest.mark.parametrize("text", [
    "INSERT INTO notes (id) VALUES ('w')",
    "insert\ninto notes (id) VALUES ('w')",
    "INSERT\tINTO notes (id) VALUES ('w')",
    "-- comment\nINSERT INTO notes (id) VALUES ('w')",
    "[INSERT] INTO notes (id) VALUES ('w')",
    "UPDATE notes SET body = 'w'",
    "DELETE\nFROM notes",
    "CREATE TABLE other (a TEXT)",
    "CREATE INDEX notes_body ON notes (body)",
    "ALTER TABLE notes ADD COLUMN w TEXT",
    "DROP TABLE notes",
])
def test_writes_are_refused_on_read_only_and_query_only_connections(notes, open_reader, host_errors, text):
    reader = open_reader()
    with pytest.raises(host_errors.OperationalError, match=READONLY):
        reader.execute(text)
    notes.execute("PRAGMA query_only = ON")
    with pytest.raises(host_errors.OperationalError, match=READONLY):
        notes.execute(text)
    with pytest.raises(host_errors.OperationalError, match=READONLY):
        notes.executemany(text, [[]])
    notes.execute("PRAGMA query_only = OFF")
    assert count(reader) == 20


@pytest.mark.parametrize("text, message", [
    ("WITH x AS (SELECT 1) SELECT * FROM x", "CTEs"),
    ("REPLACE INTO notes (id) VALUES ('r')", "unsupported statement type: 'REPLACE'"),
])
def test_non_writes_reach_the_parser_on_a_reader(notes, open_reader, host_errors, text, message):
    with pytest.raises(host_errors.OperationalError, match=message):
        open_reader().execute(text)


def test_reader_refuses_begin_plainly(notes, open_reader, host_errors):
    reader = open_reader()
    with pytest.raises(host_errors.OperationalError, match=READONLY):
        reader.execute("BEGIN")
    reader.commit()
    reader.rollback()
    with reader:
        assert count(reader) == 20


def test_reader_keeps_its_view_until_refresh(notes, open_reader):
    notes.execute("PRAGMA journal_mode=WAL")  # a rollback-journal reader cannot tell "unchanged"
    reader = open_reader()
    raw = reader.raw_conn()
    assert len(reader.execute("SELECT id FROM notes WHERE score = 1").fetchall()) == 4
    assert raw.refresh() is False
    assert reader.col_index_ready("notes")  # an unchanged file keeps every index
    notes.execute("INSERT INTO notes (id, score) VALUES ('late', 1)")
    assert count(reader, where="WHERE score = 1") == 4
    assert raw.refresh() is True
    assert count(reader, where="WHERE score = 1") == 5
    assert reader.execute("SELECT id FROM notes WHERE id = 'late' LIMIT 1").fetchone()[0] == "late"


def test_refresh_on_a_writer_is_refused(notes, host_errors):
    with pytest.raises(host_errors.OperationalError, match="^refresh_read_view: connection is not read-only$"):
        notes.raw_conn().refresh()


def test_reader_sees_new_tables_after_refresh(notes, open_reader, host_errors):
    reader = open_reader()
    notes.execute("CREATE TABLE later (a TEXT)")
    notes.execute("INSERT INTO later (a) VALUES ('x')")
    with pytest.raises(host_errors.OperationalError):
        reader.execute("SELECT a FROM later")
    reader.raw_conn().refresh()
    assert reader.execute("SELECT a FROM later").fetchone()[0] == "x"


def test_open_read_only_of_a_missing_file_fails(tmp_path, host_errors):
    with pytest.raises(FileNotFoundError, match="absent.db"):
        Connection.open_read_only(str(tmp_path / "absent.db"))
    assert list(tmp_path.iterdir()) == []


def test_second_writer_is_refused_while_a_reader_is_welcome(notes, db_path, host_errors):
    with pytest.raises(host_errors.OperationalError, match="^storage io error: io error: store is locked"):
        Connection.open(db_path)
    reader = Connection.open_read_only(db_path)
    assert count(reader) == 20
    reader.close()


def test_set_vec_label_hwm(conn, host_errors):
    conn.execute("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, text TEXT)")
    conn.set_vec_label_hwm("m", 100)
    assert conn.execute("INSERT INTO m (text) VALUES ('a')").lastrowid == 101
    conn.set_vec_label_hwm("m", 50)
    assert conn.execute("INSERT INTO m (text) VALUES ('b')").lastrowid == 102
    conn.execute("BEGIN")
    with pytest.raises(host_errors.OperationalError, match="inside an open transaction"):
        conn.set_vec_label_hwm("m", 500)
    conn.execute("ROLLBACK")


def test_counters(notes):
    notes.reset_full_scan_count()
    notes.reset_cells_visited_count()
    assert notes.full_scan_count() == 0 and notes.cells_visited_count() == 0
    notes.execute("SELECT * FROM notes").fetchall()
    assert notes.full_scan_count() + notes.cells_visited_count() > 0
