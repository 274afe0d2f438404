"""Opening, closing and misuse: what a caller who knows sqlite3 expects of a Store."""
import contextlib
import os
import subprocess
import sys
import textwrap

import pytest

import dud_udi.errors as host_errors
from vuv_evu_dirozu.store import Store

CLOSED = "Cannot operate on a closed database."
READONLY = "attempt to write a readonly database"
WAL_HEADER = 32


def filled(path, wal=False, keys=range(5)):
    s = Store.open(path)
    if wal:
        s.enable_wal_mode()
    root = s.create_tree()
    for k in keys:
        s.insert(root, k, b"v%d" % k)
    return s, root


# ---- transaction calls out of turn ----

@pytest.mark.parametrize("steps, message", [
    (["commit"], "commit: no transaction is open"),
    (["begin_write", "commit", "commit"], "commit: no transaction is open"),
    (["begin_write", "begin_write"], "begin_write: a transaction is already open"),
    (["begin_write", "rollback", "commit"], "commit: no transaction is open"),
])
@pytest.mark.parametrize("wal", [False, True])
def test_transaction_calls_out_of_turn_are_operational_errors(db_path, steps, message, wal):
    s, root = filled(db_path, wal)
    *before, last = steps
    for step in before:
        getattr(s, step)()
    with pytest.raises(host_errors.OperationalError) as e:
        getattr(s, last)()
    assert str(e.value) == message
    # The store works on: the open transaction (if any) is still the caller's.
    s.rollback()
    s.insert(root, 99, b"x")
    assert s.get(root, 99) == b"x"


# ---- close and the context manager ----

CALLS = [
    ("create_tree", ()), ("enable_wal_mode", ()), ("is_wal_mode", ()), ("begin_write", ()),
    ("commit", ()), ("rollback", ()), ("checkpoint", ()), ("set_cache_pages", (10,)),
    ("insert", (4, 1, b"x")), ("insert_many", (4, [1], [b"x"])), ("get", (4, 1)), ("delete", (4, 1)),
    ("max_key", (4,)), ("full_scan", (4,)), ("range_scan", (4, 0, 9)), ("check_integrity", (4,)),
    ("db_size", ()), ("free_page_count", ()), ("read_count", ()), ("reset_read_count", ()),
    ("full_scan_count", ()), ("reset_full_scan_count", ()), ("refresh", ()), ("__enter__", ()),
]


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
def test_every_call_after_close_raises_programming_error(db_path, name, args):
    s, _ = filled(db_path)
    s.close()
    with pytest.raises(host_errors.ProgrammingError) as e:
        getattr(s, name)(*args)
    assert str(e.value) == CLOSED


def test_close_releases_the_lock_and_is_idempotent(db_path):
    s, root = filled(db_path)
    s.close()
    s.close()
    again = Store.open(db_path)  # the lock went with the first close
    assert again.full_scan(root) == [(k, b"v%d" % k) for k in range(5)]


@pytest.mark.parametrize("wal", [False, True])
@pytest.mark.parametrize("raise_inside", [False, True])
def test_with_block_closes_and_drops_an_open_transaction(db_path, wal, raise_inside):
    s, root = filled(db_path, wal)
    s.close()

    class Boom(Exception):
        pass

    with pytest.raises(Boom) if raise_inside else contextlib.nullcontext():
        with Store.open(db_path) as inner:
            inner.insert(root, 100, b"committed")
            inner.begin_write()
            inner.insert(root, 101, b"uncommitted")
            if raise_inside:
                raise Boom()
    with pytest.raises(host_errors.ProgrammingError):
        inner.get(root, 100)
    with Store.open(db_path) as s:
        assert s.get(root, 100) == b"committed"
        assert s.get(root, 101) is None
        assert s.check_integrity(root) == []


# ---- paths ----

def test_path_like_paths(tmp_path):
    p = tmp_path / "m.db"
    with Store.open(p) as s:
        root = s.create_tree()
        s.insert(root, 1, b"one")
    with Store.open_read_only(p) as r:
        assert r.get(root, 1) == b"one"
    with pytest.raises(TypeError, match="path"):
        Store.open(bytes(p))


@pytest.mark.parametrize("opener", [Store.open, Store.open_read_only])
def test_missing_file_or_folder_raises_file_not_found_naming_it(tmp_path, opener):
    p = str(tmp_path / "no-such-folder" / "m.db") if opener is Store.open else str(tmp_path / "absent.db")
    with pytest.raises(FileNotFoundError) as e:
        opener(p)
    assert e.value.filename == p
    assert repr(p) in str(e.value)
    assert not os.path.exists(p)


# ---- repr ----

def test_repr_shows_path_mode_and_state(db_path):
    s, _ = filled(db_path)
    assert repr(s) == f"<vuv_evu_dirozu.store.Store path={db_path!r} journal_mode='delete' open>"
    s.enable_wal_mode()
    assert repr(s) == f"<vuv_evu_dirozu.store.Store path={db_path!r} journal_mode='wal' open>"
    r = Store.open_read_only(db_path)
    assert repr(r) == f"<vuv_evu_dirozu.store.Store path={db_path!r} journal_mode='wal' read-only open>"
    s.close()
    assert repr(s) == f"<vuv_evu_dirozu.store.Store path={db_path!r} journal_mode='wal' closed>"


# ---- read-only stores ----

@pytest.mark.parametrize("name, args", [
    ("create_tree", ()), ("begin_write", ()), ("insert", (4, 1, b"x")),
    ("insert_many", (4, [1], [b"x"])), ("delete", (4, 1)), ("enable_wal_mode", ()),
])
def test_read_only_store_refuses_writes(db_path, name, args):
    s, root = filled(db_path)
    r = Store.open_read_only(db_path)
    with pytest.raises(host_errors.OperationalError) as e:
        getattr(r, name)(*args)
    assert str(e.value) == READONLY
    assert r.full_scan(root) == s.full_scan(root)


@pytest.mark.parametrize("wal", [False, True])
def test_read_only_store_sees_new_commits_after_refresh(db_path, wal):
    s, root = filled(db_path, wal)
    r = Store.open_read_only(db_path)
    s.insert(root, 50, b"new")
    if wal:
        assert r.get(root, 50) is None  # still the snapshot's view
    assert r.refresh() is True
    assert r.get(root, 50) == b"new"
    assert s.refresh() is False


@pytest.mark.parametrize("wal", [False, True])
def test_read_only_scans_fence_once_the_main_file_is_rewritten(db_path, wal):
    # Enough rows for the scans to read many leaves, several to a read.
    s, root = filled(db_path, wal, keys=())
    s.begin_write()
    for k in range(3000):
        s.insert(root, k, b"v%d" % k)
    s.commit()
    if wal:
        s.checkpoint()  # the leaves are read from the main file, not from the log's frames
    r = Store.open_read_only(db_path)
    before = r.full_scan(root)
    assert len(before) == 3000
    s.insert(root, 5000, b"new")
    if wal:
        assert r.full_scan(root) == before  # the commit is in the log only
        s.checkpoint()
    for scan in (lambda: r.full_scan(root), lambda: r.range_scan(root, 10, 2500)):
        with pytest.raises(host_errors.OperationalError, match="read-only snapshot invalidated"):
            scan()
    assert r.refresh() is True
    assert r.full_scan(root) == before + [(5000, b"new")]
    assert r.range_scan(root, 2990, 6000) == before[2990:] + [(5000, b"new")]


# ---- a clean close of a write-ahead store leaves everything in the main file ----

def log_size(db_path):
    return os.path.getsize(db_path + "-wal")


@pytest.mark.parametrize("how", ["close", "del", "with"])
def test_clean_close_copies_the_log_into_the_main_file(db_path, how):
    s, root = filled(db_path, wal=True, keys=range(300))
    assert log_size(db_path) > WAL_HEADER
    if how == "close":
        s.close()
    elif how == "del":
        del s
    else:
        with s:
            pass
    assert log_size(db_path) == WAL_HEADER
    # The main file alone holds every commit: drop the log and read it.
    os.remove(db_path + "-wal")
    with Store.open(db_path) as again:
        assert again.full_scan(root) == [(k, b"v%d" % k) for k in range(300)]
        assert again.check_integrity(root) == []


READER = textwrap.dedent("""
    import sys
    from vuv_evu_dirozu.store import Store
    r = Store.open_read_only(sys.argv[1])
    root = int(sys.argv[2])
    print(len(r.full_scan(root)), flush=True)
    sys.stdin.readline()          # the writer closes meanwhile
    print(len(r.full_scan(root)), r.get(root, 0), flush=True)
""")


def test_close_leaves_the_log_to_a_reader_in_another_process(db_path):
    s, root = filled(db_path, wal=True, keys=range(40))
    reader = subprocess.Popen([sys.executable, "-c", READER, db_path, str(root)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline().strip() == "40"
        s.insert(root, 40, b"after the reader's snapshot")
        s.close()
        # The reader's snapshot stands on the log and the main file as they were.
        assert log_size(db_path) > WAL_HEADER
        reader.stdin.write("\n")
        reader.stdin.flush()
        assert reader.stdout.readline().strip() == "40 b'v0'"
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0
    # With the reader gone, the next clean close copies the log.
    with Store.open(db_path) as again:
        assert len(again.full_scan(root)) == 41
    assert log_size(db_path) == WAL_HEADER


def test_close_after_the_reader_closed_copies_the_log(db_path):
    s, root = filled(db_path, wal=True)
    r = Store.open_read_only(db_path)
    assert len(r.full_scan(root)) == 5
    r.close()
    s.close()
    assert log_size(db_path) == WAL_HEADER
