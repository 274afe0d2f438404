import errno
import inspect
import os

import pytest

import dud_udi.errors as host_errors
from vuv_evu_dirozu.store import Store

SIGNATURES = {
    "open": ("(path)", "Open or create the store at `path`."),
    "open_read_only": ("(path)",
                       "Open an existing store for reading, on a snapshot of its last committed state.\n\n"
                       "Takes no lock: one writer may work on the file meanwhile. `refresh` moves the\n"
                       "snapshot to the latest commit. A missing file raises FileNotFoundError."),
    "close": ("()", "Close the store: roll back an open transaction, copy a write-ahead log into the\n"
                    "main file (unless a reader still uses it), release the file and its lock. Every\n"
                    "later call raises ProgrammingError; closing again does nothing."),
    "refresh": ("()", "Move a read-only store's snapshot to the latest commit; True when it moved\n"
                      "(always False for the writer, which sees its own commits)."),
    "create_tree": ("()", "Create a new empty tree and return its fixed root page number."),
    "enable_wal_mode": ("()", "Switch the store to write-ahead mode (the production write path)."),
    "is_wal_mode": ("()", "True when the store runs in write-ahead mode."),
    "begin_write": ("()", "Begin a write transaction."),
    "commit": ("()", "Commit the open transaction durably."),
    "rollback": ("()", "Abort the open transaction, restoring the pre-transaction state."),
    "checkpoint": ("()", "Merge committed write-ahead frames into the main file."),
    "set_cache_pages": ("(pages=None)", "Set the page-cache budget in pages (`None` is unbounded)."),
    "insert": ("(tree_root, key, value)",
               "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
               "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
               "inspects, normalizes, or transforms it."),
    "insert_many": ("(tree_root, keys, values)",
                    "Insert or replace each `(key, value)` of `keys` and `values` (two iterables of\n"
                    "equal length, read in step) in the tree rooted at `tree_root`, in order.\n\n"
                    "Outside a transaction the whole batch is one write that commits once (all or\n"
                    "nothing); inside one it is the same as calling `insert` for each pair. Values are\n"
                    "stored verbatim, as by `insert`."),
    "get": ("(tree_root, key)", "The value bytes for `key`, or `None` when absent."),
    "delete": ("(tree_root, key)", "Remove `key`. Idempotent when the key is absent."),
    "max_key": ("(tree_root)", "The largest key in the tree, or `None` when empty. Cost is tree height."),
    "full_scan": ("(tree_root)", "Every `(key, value)` pair in ascending key order."),
    "range_scan": ("(tree_root, lo, hi)", "Every `(key, value)` pair with `lo <= key <= hi`, ascending."),
    "check_integrity": ("(tree_root)", "Structural invariants of the tree rooted at `tree_root`. Empty when clean."),
    "db_size": ("()", "The total page count in the store file."),
    "free_page_count": ("()", "The number of pages currently on the freelist."),
    "read_count": ("()", "The number of page reads since the last reset. Lets a cost assertion show\n"
                         "per-insert reads track tree height, not row count."),
    "reset_read_count": ("()", "Reset the page-read counter to zero."),
    "full_scan_count": ("()", "The number of whole-tree ascending walks since the last reset. Stays at\n"
                              "zero across the insert path."),
    "reset_full_scan_count": ("()", "Reset the full-scan counter to zero."),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_docstring(name):
    sig, doc = SIGNATURES[name]
    method = getattr(Store, name)
    assert str(inspect.signature(method)) == sig
    assert method.__doc__ == doc


def test_class_identity_and_no_constructor():
    assert Store.__module__ == "vuv_evu_dirozu.store"
    assert Store.__name__ == "Store"
    with pytest.raises(TypeError):
        Store()


def test_second_open_of_same_path_is_refused(db_path):
    first = Store.open(db_path)
    with pytest.raises(OSError) as e:
        Store.open(db_path)
    assert str(e.value).startswith("io error: store is locked: ")
    assert e.value.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    del first
    Store.open(db_path)  # dropping the first instance releases the lock


@pytest.mark.parametrize("args, exc, arg_name", [
    ((4, 1, bytearray(b"x")), TypeError, "value"),
    ((4, 1, memoryview(b"x")), TypeError, "value"),
    ((4, 1, "x"), TypeError, "value"),
    ((4, 2**63, b"x"), OverflowError, "key"),
    ((4, -2**63 - 1, b"x"), OverflowError, "key"),
    ((-1, 1, b"x"), OverflowError, "tree_root"),
    ((2**32, 1, b"x"), OverflowError, "tree_root"),
    ((4, 1.0, b"x"), TypeError, "key"),
    ((4, "1", b"x"), TypeError, "key"),
    (("4", 1, b"x"), TypeError, "tree_root"),
])
def test_insert_argument_conversion_is_strict(store, args, exc, arg_name):
    root = store.create_tree()
    assert root == 4
    before = store.db_size()
    with pytest.raises(exc, match=arg_name):
        store.insert(*args)
    assert store.full_scan(root) == [] and store.db_size() == before


@pytest.mark.parametrize("call, exc", [
    (lambda s: s.set_cache_pages(-1), OverflowError),
    (lambda s: s.set_cache_pages(1.5), TypeError),
    (lambda s: s.range_scan(4, 0, 2**64), OverflowError),
    (lambda s: s.get(4, None), TypeError),
])
def test_other_argument_errors(store, call, exc):
    store.create_tree()
    with pytest.raises(exc):
        call(store)


def test_open_requires_str_or_path_like_path(tmp_path):
    with pytest.raises(TypeError, match="path"):
        Store.open(str(tmp_path / "x.db").encode())
    with pytest.raises(TypeError, match="path"):
        Store.open(3)
    Store.open(tmp_path / "x.db")


# The system would cut a name at a NUL byte (and another file would get the data), and a
# lone surrogate has no UTF-8 form: both are refused before any file is created.
@pytest.mark.parametrize("name, exc", [
    ("notes\x00.db", ValueError),
    ("\x00", ValueError),
    ("notes\udcff.db", UnicodeEncodeError),
    ("\ud800", UnicodeEncodeError),
])
def test_unrepresentable_paths_are_refused_before_anything_is_created(tmp_path, name, exc):
    with pytest.raises(exc):
        Store.open(str(tmp_path / name))
    assert os.listdir(tmp_path) == []


def test_basic_round_trip_and_shapes(db_path):
    store = Store.open(db_path)
    root = store.create_tree()
    assert store.db_size() == 4
    assert store.get(root, 1) is None
    assert store.delete(root, 1) is None
    assert store.max_key(root) is None
    for k in (5, -1, 2**63 - 1, -2**63, 0):
        store.insert(root, k, b"v%d" % k)
    store.insert(root, 0, b"")  # replace with an empty value
    assert store.get(root, 0) == b""
    scan = store.full_scan(root)
    assert [k for k, _ in scan] == [-2**63, -1, 0, 5, 2**63 - 1]
    assert all(type(item) is tuple for item in scan)
    assert store.range_scan(root, -1, 5) == [(-1, b"v-1"), (0, b""), (5, b"v5")]
    assert store.range_scan(root, 5, 4) == []
    assert store.range_scan(root, 5, 5) == [(5, b"v5")]
    assert store.max_key(root) == 2**63 - 1
    assert store.check_integrity(root) == []
    del store
    again = Store.open(db_path)
    assert again.get(root, -1) == b"v-1"
    assert again.check_integrity(root) == []


def test_values_are_stored_verbatim_including_overflow(store):
    root = store.create_tree()
    values = {i: bytes((i * 7 + j) % 256 for j in range(n))
              for i, n in enumerate([0, 1, 8157, 8158, 16368, 16369, 100_000])}
    for k, v in values.items():
        store.insert(root, k, v)
    for k, v in values.items():
        assert store.get(root, k) == v
    # Scans read long values straight into the bytes objects they return: from the cache,
    # and past it once the budget has emptied it.
    for budget in (None, 0):
        store.set_cache_pages(budget)
        assert store.full_scan(root) == sorted(values.items())
        assert store.range_scan(root, 2, 5) == [(k, values[k]) for k in range(2, 6)]
    assert store.check_integrity(root) == []


def test_free_page_count_after_big_value_round_trip(store):
    root = store.create_tree()
    assert store.free_page_count() == 0
    store.insert(root, 1, b"x" * 20000)
    store.delete(root, 1)
    assert store.free_page_count() == 3
    assert store.check_integrity(root) == []


def test_transactions_commit_and_rollback(db_path):
    store = Store.open(db_path)
    root = store.create_tree()
    store.insert(root, 1, b"one")
    store.begin_write()
    store.insert(root, 2, b"two")
    store.delete(root, 1)
    assert store.get(root, 2) == b"two" and store.get(root, 1) is None
    store.rollback()
    assert store.full_scan(root) == [(1, b"one")]
    store.rollback()  # nothing open: a no-op
    store.begin_write()
    with pytest.raises(host_errors.OperationalError, match="a transaction is already open"):
        store.begin_write()
    store.insert(root, 3, b"three")
    store.commit()
    with pytest.raises(host_errors.OperationalError, match="commit: no transaction is open"):
        store.commit()
    del store
    assert Store.open(db_path).full_scan(root) == [(1, b"one"), (3, b"three")]


def test_counters_show_costs(store):
    root = store.create_tree()
    store.begin_write()
    for k in range(3000):
        store.insert(root, k, b"x" * 100)
    store.commit()
    store.reset_read_count()
    store.reset_full_scan_count()
    store.get(root, 1500)
    assert store.read_count() == 2  # root and one leaf
    store.insert(root, 5000, b"y")
    assert store.full_scan_count() == 0
    store.full_scan(root)
    assert store.full_scan_count() == 1
    store.reset_read_count()
    assert store.read_count() == 0


def test_set_cache_pages_accepts_none_and_counts(store):
    root = store.create_tree()
    store.set_cache_pages(2)
    store.begin_write()
    for k in range(2000):
        store.insert(root, k, b"z" * 200)
    store.commit()
    assert len(store.full_scan(root)) == 2000
    store.set_cache_pages()
    store.set_cache_pages(None)
    assert store.check_integrity(root) == []


def test_wal_mode_round_trip(db_path):
    store = Store.open(db_path)
    root = store.create_tree()
    assert not store.is_wal_mode()
    store.enable_wal_mode()
    assert store.is_wal_mode()
    for k in range(50):
        store.insert(root, k, b"w" * 3000)
    store.checkpoint()
    store.insert(root, 99, b"after checkpoint")
    del store
    again = Store.open(db_path)
    assert again.is_wal_mode()
    assert len(again.full_scan(root)) == 51
    assert again.check_integrity(root) == []


def test_damage_maps_to_database_error(db_path):
    from store_helpers import read_page, write_page
    s = Store.open(db_path)
    root = s.create_tree()
    s.insert(root, 1, b"hello")
    del s
    page = read_page(db_path, root)
    page[100] ^= 0xFF
    write_page(db_path, root, page, fix_checksum=False)
    s = Store.open(db_path)
    with pytest.raises(host_errors.DatabaseError) as e:
        s.get(root, 1)
    assert type(e.value) is host_errors.DatabaseError
    assert str(e.value).startswith(f"checksum mismatch on page {root} (expected 0x")
    with pytest.raises(host_errors.DatabaseError, match=r"^page 99 out of bounds \(db_size=4\)$"):
        s.get(99, 1)
    with pytest.raises(host_errors.DatabaseError, match="unknown page-type byte 0x00"):
        s.get(2, 1)


@pytest.mark.parametrize("order", ["ascending", "random", "descending"])
def test_insert_order_keeps_pages_well_filled(db_path, order):
    import random
    keys = list(range(5000))
    if order == "random":
        random.Random(5).shuffle(keys)
    elif order == "descending":
        keys.reverse()
    s = Store.open(db_path)
    root = s.create_tree()
    s.begin_write()
    for k in keys:
        s.insert(root, k, b"m" * 100)
    s.commit()
    # 5000 cells of 103 bytes need about 64 full leaves; a split that left full pages
    # behind would use a page per insert into them.
    assert s.db_size() < 4 + 2 * 64 + 10
    assert s.check_integrity(root) == []


def test_host_errors_are_looked_up_when_first_raised(db_path):
    import subprocess
    import sys
    code = (
        "import sys\n"
        "from vuv_evu_dirozu.store import Store\n"
        f"s = Store.open({db_path!r})\n"
        "sys.modules['dud_udi.errors'] = None  # the host module cannot be imported now\n"
        "try:\n"
        "    s.get(99, 1)\n"
        "except ImportError as e:\n"
        "    print('import error')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "import error", out.stderr


def test_insert_many_is_one_write_with_later_pairs_winning(db_path):
    s = Store.open(db_path)
    root = s.create_tree()
    keys = [5, 1, 5, -2**63, 2**63 - 1] + list(range(100, 3100))
    values = [b"a", b"b", b"c", b"", b"x" * 20000] + [bytes([k % 256]) * (k % 300) for k in range(100, 3100)]
    s.insert_many(root, iter(keys), (v for v in values))  # any iterables
    expected = dict(zip(keys, values))
    assert s.full_scan(root) == sorted(expected.items())
    assert s.check_integrity(root) == []
    del s
    assert Store.open(db_path).full_scan(root) == sorted(expected.items())


@pytest.mark.parametrize("keys, values, exc, match", [
    ([1, 2, "3", 4], [b"a"] * 4, TypeError, "keys"),
    ([1, 2, 3, 4], [b"a", b"b", bytearray(b"c"), b"d"], TypeError, "values"),
    ([1, 2, 2**63, 4], [b"a"] * 4, OverflowError, "keys"),
    ([1, 2, 3], [b"a"] * 4, ValueError, "differ in length"),
    ([1, 2, 3, 4], [b"a"] * 3, ValueError, "differ in length"),
    (5, [b"a"], TypeError, "keys"),
    ([1], None, TypeError, "values"),
])
def test_insert_many_failures(db_path, keys, values, exc, match):
    s = Store.open(db_path)
    root = s.create_tree()
    s.insert(root, 0, b"before")
    # Outside a transaction nothing of a failed batch is written.
    with pytest.raises(exc, match=match):
        s.insert_many(root, keys, values)
    assert s.full_scan(root) == [(0, b"before")]
    # Inside one, the pairs before the bad one are written, and the commit goes through.
    s.begin_write()
    with pytest.raises(exc, match=match):
        s.insert_many(root, keys, values)
    s.commit()
    written = s.full_scan(root)
    assert written[0] == (0, b"before") and len(written) <= 4
    assert s.check_integrity(root) == []


# Argument errors read as in every other service: the callable, the argument (or the item
# of an iterable argument), what it must be and what it was.
@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.insert(4, 1.0, b"x"), TypeError, "Store.insert(): argument 'key' must be int, not float"),
    (lambda s: s.insert(-1, 1, b"x"), OverflowError,
     "Store.insert(): argument 'tree_root' must be a non-negative int below 2**32, not -1"),
    (lambda s: s.insert(4, 2**63, b"x"), OverflowError,
     "Store.insert(): argument 'key' must be an int in [-2**63, 2**63), not 9223372036854775808"),
    (lambda s: s.insert(4, 1, bytearray(b"x")), TypeError,
     "Store.insert(): argument 'value' must be bytes, not bytearray"),
    (lambda s: s.get("4", 1), TypeError, "Store.get(): argument 'tree_root' must be int, not str"),
    (lambda s: s.range_scan(4, 0, 2**64), OverflowError,
     "Store.range_scan(): argument 'hi' must be an int in [-2**63, 2**63), not 18446744073709551616"),
    (lambda s: s.set_cache_pages(-1), OverflowError,
     "Store.set_cache_pages(): argument 'pages' must be a non-negative int below 2**64, not -1"),
    (lambda s: s.insert_many(4, [1, 2, "3"], [b"a"] * 3), TypeError,
     "Store.insert_many(): argument 'keys[2]' must be int, not str"),
    (lambda s: s.insert_many(4, [1, 2], [b"a", memoryview(b"b")]), TypeError,
     "Store.insert_many(): argument 'values[1]' must be bytes, not memoryview"),
    (lambda s: s.insert_many(4, 5, [b"a"]), TypeError,
     "Store.insert_many(): argument 'keys' must be an iterable, not int"),
    (lambda s: s.insert_many(4, [1, 2], [b"a"]), ValueError,
     "Store.insert_many(): 'keys' and 'values' differ in length"),
    (lambda s: Store.open(b"x.db"), TypeError, "Store.open(): argument 'path' must be str, not bytes"),
])
def test_argument_errors_word_for_word(store, call, exc, message):
    store.create_tree()
    with pytest.raises(exc) as info:
        call(store)
    assert str(info.value) == message


def test_bytes_subclass_value_is_stored_as_bytes(store):
    class Tagged(bytes):
        pass

    root = store.create_tree()
    store.insert(root, 1, Tagged(b"kept"))
    assert store.get(root, 1) == b"kept" and type(store.get(root, 1)) is bytes


# insert_many runs the caller's iterators while it holds the store, and Python code there
# can call back into the same store from its own thread, or hand the GIL to another thread
# that does. Neither may hang: the first is refused, the second waits its turn. Each runs
# in a child process so that a hang fails the test instead of stopping the run.
REENTRY_CASES = {
    "same thread": """
        def keys():
            yield 1
            s.get(root, 1)
            yield 2
        try:
            s.insert_many(root, keys(), [b"a", b"b"])
        except RuntimeError as exc:
            print(exc)
        print(s.full_scan(root))
    """,
    "other thread": """
        import threading, time
        started, got = threading.Event(), []
        reader = threading.Thread(target=lambda: (started.wait(), got.append(s.get(root, 1))))
        reader.start()
        def keys():
            started.set()
            for k in range(50):
                time.sleep(0.001)  # hands the GIL over, so the reader asks while the batch runs
                yield k
        s.insert_many(root, keys(), (b"v" for _ in range(50)))
        reader.join()
        print(got)
    """,
}


@pytest.mark.parametrize("case, expected", [
    ("same thread", "store busy: a call on this thread is still running (an argument's iterator called back "
                    "into the store)\n[]"),
    ("other thread", "[b'v']"),
])
def test_a_call_during_insert_many_never_hangs(db_path, case, expected):
    import subprocess
    import sys
    import textwrap

    code = (f"from vuv_evu_dirozu.store import Store\ns = Store.open({str(db_path)!r})\nroot = s.create_tree()\n"
            + textwrap.dedent(REENTRY_CASES[case]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected
