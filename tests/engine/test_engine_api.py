"""The Python surface of vuv_evu_dirozu.engine: names, signatures, argument conversion,
closed objects, rows, cursors, sharing and the context manager."""
import gc
import inspect

import pytest

import vuv_evu_dirozu
from vuv_evu_dirozu import engine
from vuv_evu_dirozu.engine import Connection, Cursor, IndexSnapshot, RawConn, Row

SIGNATURES = [
    (Connection, "open", "(path, embed_dim=0)"),
    (Connection, "open_read_only", "(path, embed_dim=0)"),
    (Connection, "execute", "(sql, params=None)"),
    (Connection, "executemany", "(sql, seq_of_params)"),
    (Connection, "cursor", "()"),
    (Connection, "commit", "()"),
    (Connection, "rollback", "()"),
    (Connection, "close", "()"),
    (Connection, "share", "()"),
    (Connection, "raw_conn", "(read_only=False)"),
    (Connection, "export_built_indexes", "()"),
    (Connection, "try_export_built_indexes", "()"),
    (Connection, "adopt_built_indexes", "(snapshot)"),
    (Connection, "persist_col_indexes", "()"),
    (Connection, "publish_read_models", "()"),
    (Connection, "col_index_ready", "(table)"),
    (Connection, "id_index_ready", "(table)"),
    (Connection, "set_vec_label_hwm", "(table, value)"),
    (Connection, "full_scan_count", "()"),
    (Connection, "reset_full_scan_count", "()"),
    (Connection, "cells_visited_count", "()"),
    (Connection, "reset_cells_visited_count", "()"),
    (Connection, "__enter__", "()"),
    (Connection, "__exit__", "(exc_type, _exc_val, _exc_tb)"),
    (Cursor, "execute", "(sql, params=None)"),
    (Cursor, "executemany", "(sql, seq_of_params)"),
    (Cursor, "fetchone", "()"),
    (Cursor, "fetchmany", "(size)"),
    (Cursor, "fetchall", "()"),
    (Cursor, "close", "()"),
    (RawConn, "execute", "(sql, params=None)"),
    (RawConn, "commit", "()"),
    (RawConn, "refresh", "()"),
    (RawConn, "col_index_ready", "(table)"),
    (RawConn, "id_index_ready", "(table)"),
    (RawConn, "cells_visited_count", "()"),
    (RawConn, "publish_read_models", "()"),
    (RawConn, "close", "()"),
    (Row, "keys", "()"),
]


@pytest.mark.parametrize("cls, name, sig", SIGNATURES, ids=lambda x: getattr(x, "__name__", x))
def test_text_signatures_and_docstrings(cls, name, sig):
    member = getattr(cls, name)
    assert str(inspect.signature(member)) == sig
    first = member.__doc__.splitlines()[0]
    assert first and not first.startswith(name + "(")  # the signature line is not repeated


def test_submodule_contents():
    assert engine.__all__ == ["Connection", "Cursor", "Row", "RawConn", "IndexSnapshot",
                              "SnapshotFenceError"]
    assert vuv_evu_dirozu.engine is engine
    for cls in (Connection, Cursor, Row, RawConn, IndexSnapshot):
        assert cls.__module__ == "vuv_evu_dirozu.engine"
        assert cls.__doc__
        with pytest.raises(TypeError):
            cls()


def test_snapshot_fence_error_derives_from_host_operational_error(host_errors):
    err = engine.SnapshotFenceError
    assert err.__module__ == "vuv_evu_dirozu.engine" and err.__name__ == "SnapshotFenceError"
    assert issubclass(err, host_errors.OperationalError)
    assert "retr" in err.__doc__


@pytest.mark.parametrize("cls, method", [
    (Connection, "execute"), (Connection, "commit"), (Cursor, "fetchone"),
    (RawConn, "execute"), (Row, "keys"),
])
def test_methods_on_uninitialised_instances_raise_type_error(cls, method):
    obj = cls.__new__(cls)
    args = ("SELECT 1",) if method == "execute" else ()
    with pytest.raises(TypeError, match="never initialised"):
        getattr(obj, method)(*args)


@pytest.mark.parametrize("call, exc, match", [
    (lambda p: Connection.open(p.encode()), TypeError, "argument 'path' must be str, not bytes"),
    (lambda p: Connection.open(p + "\0x"), ValueError, "must not contain a NUL character"),
    (lambda p: Connection.open(p + "\udc80"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda p: Connection.open(p, embed_dim="384"), TypeError, "embed_dim"),
    (lambda p: Connection.open(p, embed_dim=2**64), OverflowError, "embed_dim"),
    (lambda p: Connection.open_read_only(p + "\0"), ValueError, "must not contain a NUL"),
    (lambda p: Connection.open_read_only(7), TypeError, "argument 'path' must be str"),
])
def test_open_refuses_bad_arguments_before_creating_anything(tmp_path, call, exc, match):
    with pytest.raises(exc, match=match):
        call(str(tmp_path / "m.db"))
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def items(conn):
    conn.execute("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT, n INTEGER)")
    conn.execute("CREATE INDEX items_n ON items (n)")
    for i, (name, n) in enumerate([("a", 1), ("b", 2), ("c", None)]):
        conn.execute("INSERT INTO items (id, name, n) VALUES (?, ?, ?)", [f"i{i}", name, n])
    return conn


@pytest.mark.parametrize("call, exc, match", [
    (lambda c: c.execute(b"SELECT * FROM items"), TypeError, "argument 'sql' must be str"),
    (lambda c: c.execute("SELECT * FROM items", 5), TypeError, "not iterable"),
    (lambda c: c.executemany("SELECT * FROM items", 5), TypeError, "not iterable"),
    (lambda c: c.executemany("INSERT INTO items (id) VALUES (?)", [{"id": "x"}]), TypeError,
     "seq_of_params"),
    (lambda c: c.cursor().fetchmany(-1), OverflowError, "argument 'size'"),
    (lambda c: c.cursor().fetchmany("2"), TypeError, "argument 'size'"),
    (lambda c: c.cursor().fetchmany(), TypeError, "size"),
    (lambda c: c.adopt_built_indexes(5), TypeError, "argument 'snapshot' must be IndexSnapshot"),
    (lambda c: c.raw_conn(read_only=1), TypeError, "argument 'read_only' must be bool"),
    (lambda c: c.col_index_ready(5), TypeError, "argument 'table' must be str"),
    (lambda c: c.set_vec_label_hwm("items", 2**63), OverflowError, "argument 'value'"),
    (lambda c: c.set_vec_label_hwm("items", 1.5), TypeError, "argument 'value'"),
])
def test_argument_conversion_errors_name_the_argument(items, call, exc, match):
    with pytest.raises(exc, match=match):
        call(items)
    # nothing ran, and the connection is still usable (its lock was given back)
    assert items.execute("SELECT COUNT(*) FROM items").fetchone()[0] == 3


def test_rows_by_position_and_name(items):
    row = items.execute("SELECT name, n, name FROM items WHERE id = 'i0' LIMIT 1").fetchone()
    assert isinstance(row, Row)
    assert row.keys() == ["name", "n", "name"]
    assert len(row) == 3 and list(row) == ["a", 1, "a"]
    assert row[0] == "a" and row[-1] == "a" and row[-3] == "a" and row["n"] == 1
    with pytest.raises(IndexError, match="^row index out of range$"):
        row[3]
    with pytest.raises(IndexError, match="^row index out of range$"):
        row[-4]
    with pytest.raises(IndexError):
        row[2**70]
    assert row["Name"] == "a"  # ASCII case folded, as sqlite3.Row does
    with pytest.raises(KeyError) as e:
        row["nam"]
    assert e.value.args == ("nam",)
    for key in (2.0, None, b"name", slice(0, 1)):
        with pytest.raises(TypeError, match="^row index must be an int or a column name$"):
            row[key]


def test_duplicate_column_names_index_the_first(conn):
    conn.execute("CREATE TABLE d (a TEXT, b TEXT)")
    conn.execute("INSERT INTO d (a, b) VALUES ('x', 'y')")
    row = conn.execute("SELECT a AS name, b AS name FROM d").fetchone()
    assert row["name"] == "x" and row[-1] == "y"


def test_rows_keep_their_values_after_the_cursor_and_connection_move_on(items):
    cur = items.cursor()
    first = cur.execute("SELECT id, name, n FROM items").fetchone()
    rest = cur.fetchall()
    # The cursor's next result, and the connection's close, leave the rows handed out intact.
    assert cur.execute("SELECT n FROM items WHERE n = 2").fetchall()[0].keys() == ["n"]
    items.execute("UPDATE items SET name = 'changed'")
    items.close()
    assert [tuple(r) for r in [first] + rest] == [("i0", "a", 1), ("i1", "b", 2), ("i2", "c", None)]
    assert [r.keys() for r in [first] + rest] == [["id", "name", "n"]] * 3
    assert repr(rest[-1]) == "<Row ('i2', 'c', None)>" and rest[0]["NAME"] == "b"


def test_cursor_description_rowcount_lastrowid(items):
    cur = items.execute("SELECT id, n FROM items")
    assert cur.description == (("id",) + (None,) * 6, ("n",) + (None,) * 6)
    assert cur.rowcount == -1 and cur.lastrowid is None
    cur = items.execute("UPDATE items SET name = 'z' WHERE n IS NOT NULL")
    assert cur.description == () and cur.rowcount == 2 and cur.fetchall() == []
    empty = items.cursor()
    assert empty.description == () and empty.rowcount == -1 and empty.fetchone() is None


def test_lastrowid_is_the_automatic_label(conn):
    conn.execute("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, text TEXT)")
    assert conn.execute("INSERT INTO m (text) VALUES ('x')").lastrowid == 1
    assert conn.execute("INSERT INTO m (text) VALUES ('y')").lastrowid == 2
    assert conn.execute("INSERT INTO m (vec_label, text) VALUES (10, 'z')").lastrowid is None


def test_fetching_moves_forward(items):
    cur = items.execute("SELECT id FROM items ORDER BY id")
    assert cur.fetchone()[0] == "i0"
    assert [r[0] for r in cur.fetchmany(1)] == ["i1"]
    assert [r[0] for r in cur.fetchmany(5)] == ["i2"]
    assert cur.fetchmany(1) == [] and cur.fetchall() == [] and cur.fetchone() is None
    cur = items.execute("SELECT id FROM items ORDER BY id")
    assert iter(cur) is cur
    assert [r[0] for r in cur] == ["i0", "i1", "i2"]
    assert cur.fetchmany(0) == []


def test_cursor_execute_replaces_state_and_returns_itself(items):
    cur = items.cursor()
    assert cur.execute("SELECT id FROM items WHERE n = ?", [2]) is cur
    assert [r[0] for r in cur.fetchall()] == ["i1"]
    assert cur.executemany("UPDATE items SET n = ? WHERE id = ?", [[5, "i0"], [6, "i1"]]) is cur
    assert cur.rowcount == 2


def test_closed_cursor_keeps_its_rows(items, host_errors):
    cur = items.execute("SELECT id FROM items ORDER BY id")
    assert cur.fetchone()[0] == "i0"
    cur.close()
    cur.close()
    assert [r[0] for r in cur.fetchall()] == ["i1", "i2"]
    for call in (lambda: cur.execute("SELECT id FROM items"),
                 lambda: cur.executemany("SELECT id FROM items", [[]])):
        with pytest.raises(host_errors.ProgrammingError, match=r"^Cannot operate on a closed cursor\.$"):
            call()


CONNECTION_CALLS = [
    lambda c: c.execute("SELECT * FROM items"),
    lambda c: c.executemany("INSERT INTO items (id) VALUES (?)", [["x"]]),
    lambda c: c.cursor(), lambda c: c.commit(), lambda c: c.rollback(),
    lambda c: c.share(), lambda c: c.raw_conn(),
    lambda c: c.export_built_indexes(), lambda c: c.try_export_built_indexes(),
    lambda c: c.persist_col_indexes(), lambda c: c.publish_read_models(),
    lambda c: c.col_index_ready("items"), lambda c: c.id_index_ready("items"),
    lambda c: c.set_vec_label_hwm("items", 3), lambda c: c.full_scan_count(),
    lambda c: c.reset_full_scan_count(), lambda c: c.cells_visited_count(),
    lambda c: c.reset_cells_visited_count(), lambda c: c.__exit__(None, None, None),
]


@pytest.mark.parametrize("call", CONNECTION_CALLS)
def test_closed_connection_refuses_every_method(db_path, host_errors, call):
    c = Connection.open(db_path)
    c.execute("CREATE TABLE items (id TEXT)")
    c.close()
    with pytest.raises(host_errors.ProgrammingError, match=r"^Cannot operate on a closed database\.$"):
        call(c)
    # these still answer
    c.close()
    assert c.is_closed and c.in_transaction is False and c.__enter__() is c
    c.row_factory = 5
    assert c.row_factory == 5


RAW_CALLS = [
    lambda r: r.execute("SELECT * FROM items"), lambda r: r.refresh(),
    lambda r: r.col_index_ready("items"), lambda r: r.id_index_ready("items"),
    lambda r: r.cells_visited_count(), lambda r: r.publish_read_models(),
]


@pytest.mark.parametrize("call", RAW_CALLS)
def test_closed_raw_conn_refuses_with_the_cursor_text(items, host_errors, call):
    raw = items.raw_conn()
    raw.close()
    with pytest.raises(host_errors.ProgrammingError, match=r"^Cannot operate on a closed cursor\.$"):
        call(raw)
    raw.commit()  # needs no handle


@pytest.mark.parametrize("cls_name", ["Connection", "RawConn"])
def test_row_factory_is_kept_but_rows_stay_rows(items, cls_name):
    obj = items if cls_name == "Connection" else items.raw_conn()
    assert obj.row_factory is None
    factory = lambda cursor, row: tuple(row)  # noqa: E731
    obj.row_factory = factory
    assert obj.row_factory is factory
    assert isinstance(obj.execute("SELECT id FROM items").fetchone(), Row)
    obj.row_factory = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del obj.row_factory


def test_context_manager_commits_or_rolls_back_and_stays_open(items):
    with items as c:
        assert c is items
        c.execute("BEGIN")
        c.execute("INSERT INTO items (id, name) VALUES ('w', 'kept')")
    assert not items.in_transaction
    with pytest.raises(ZeroDivisionError):
        with items:
            items.execute("BEGIN")
            items.execute("INSERT INTO items (id, name) VALUES ('v', 'dropped')")
            1 / 0
    assert not items.in_transaction and not items.is_closed
    ids = sorted(r[0] for r in items.execute("SELECT id FROM items"))
    assert ids == ["i0", "i1", "i2", "w"]


def test_share_keeps_the_file_locked_until_the_last_holder_closes(db_path, host_errors):
    first = Connection.open(db_path)
    first.execute("CREATE TABLE t (a TEXT)")
    second = first.share()
    first.close()
    assert first.is_closed and not second.is_closed
    second.execute("INSERT INTO t (a) VALUES ('x')")
    with pytest.raises(host_errors.OperationalError, match="store is locked"):
        Connection.open(db_path)
    second.close()
    again = Connection.open(db_path)
    assert again.execute("SELECT a FROM t").fetchall()[0][0] == "x"
    again.close()


@pytest.mark.parametrize("holder", ["cursor", "raw_conn", "share"])
def test_the_last_holder_releases_the_file_when_dropped(db_path, holder):
    c = Connection.open(db_path)
    c.execute("CREATE TABLE t (a TEXT)")
    kept = getattr(c, holder)()
    c.close()
    with pytest.raises(Exception, match="store is locked"):
        Connection.open(db_path)
    del kept
    gc.collect()
    Connection.open(db_path).close()


def test_dropping_a_connection_without_close_loses_its_open_transaction(db_path):
    c = Connection.open(db_path)
    c.execute("CREATE TABLE t (a TEXT)")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES ('uncommitted')")
    del c
    gc.collect()
    again = Connection.open(db_path)
    assert again.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    again.close()


def test_close_rolls_back_an_open_transaction(db_path):
    c = Connection.open(db_path)
    c.execute("CREATE TABLE t (a TEXT)")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES ('x')")
    c.close()
    again = Connection.open(db_path)
    assert again.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    again.close()


def test_row_factory_cycle_is_collected_and_releases_the_file(db_path):
    c = Connection.open(db_path)
    c.row_factory = c  # a cycle through the connection itself
    del c
    gc.collect()
    Connection.open(db_path).close()


def test_raw_conn_query_only_switch_is_its_own(items, host_errors):
    raw = items.raw_conn()
    assert raw.execute("PRAGMA query_only").fetchall()[0][0] == 0
    assert raw.execute("PRAGMA query_only=on").description == ()
    assert raw.execute("PRAGMA query_only").fetchone()["query_only"] == 1
    with pytest.raises(host_errors.OperationalError, match="^attempt to write a readonly database$"):
        raw.execute("INSERT INTO items (id) VALUES ('r')")
    with pytest.raises(host_errors.OperationalError, match="^attempt to write a readonly database$"):
        raw.execute("-- note\nINSERT INTO items (id) VALUES ('r')")
    items.execute("INSERT INTO items (id) VALUES ('owner')")  # the owner still writes
    assert raw.execute("SELECT COUNT(*) FROM items").fetchone()[0] == 4
    raw.execute("PRAGMA query_only = yes")  # anything but 1/TRUE/ON switches it off
    raw.execute("INSERT INTO items (id) VALUES ('r')")
    assert items.raw_conn(read_only=True).execute("PRAGMA query_only").fetchone()[0] == 1


def test_index_snapshot_round_trip(items):
    items.execute("SELECT * FROM items WHERE n = 1").fetchall()  # builds the column index
    snapshot = items.export_built_indexes()
    assert isinstance(snapshot, IndexSnapshot)
    items.adopt_built_indexes(snapshot)  # its own indexes: nothing to do, no error
    assert isinstance(items.try_export_built_indexes(), IndexSnapshot)
