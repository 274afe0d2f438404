"""The B-tree against a dict: random operations with values from empty to several overflow
pages, explicit transactions and rollbacks, ending with a clean integrity check."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from vuv_evu_dirozu.store import Store

SIZES = st.one_of(
    st.integers(0, 120),
    st.integers(3000, 4200),
    st.sampled_from([8157, 8158, 16368, 16369]),
    st.integers(8158, 40000),
)
KEYS = st.integers(-60, 400)

OPS = st.lists(st.one_of(
    st.tuples(st.just("insert"), KEYS, SIZES, st.integers(0, 255)),
    st.tuples(st.just("delete"), KEYS),
    st.tuples(st.just("get"), KEYS),
    st.tuples(st.just("range"), KEYS, st.integers(0, 80)),
), max_size=120)

BATCHES = st.lists(st.tuples(st.sampled_from(["commit", "rollback", "auto"]), OPS), min_size=1, max_size=5)


def run(tmp_path_factory, batches):
    path = str(tmp_path_factory.mktemp("model") / "m.db")
    store = Store.open(path)
    root = store.create_tree()
    model = {}
    for mode, ops in batches:
        if mode == "auto":
            ops = ops[:8]  # each operation is a durable commit of its own
        else:
            store.begin_write()
        saved = dict(model)
        for op in ops:
            if op[0] == "insert":
                _, k, n, seed = op
                v = bytes((seed + i) % 256 for i in range(n)) if n < 200 else bytes([seed]) * n
                store.insert(root, k, v)
                model[k] = v
            elif op[0] == "delete":
                store.delete(root, op[1])
                model.pop(op[1], None)
            elif op[0] == "get":
                assert store.get(root, op[1]) == model.get(op[1])
            else:
                lo, hi = op[1], op[1] + op[2]
                assert store.range_scan(root, lo, hi) == sorted((k, v) for k, v in model.items() if lo <= k <= hi)
        if mode == "commit":
            store.commit()
        elif mode == "rollback":
            store.rollback()
            model = saved
        assert store.full_scan(root) == sorted(model.items())
        assert store.check_integrity(root) == []
    # Free pages plus the pages the tree holds account for the whole file.
    del store
    store = Store.open(path)
    assert store.full_scan(root) == sorted(model.items())
    assert store.check_integrity(root) == []
    return store, root


@pytest.mark.parametrize("cap", [None, "4"])
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(batches=BATCHES)
def test_tree_matches_dict(tmp_path_factory, monkeypatch, cap, batches):
    if cap is None:
        monkeypatch.delenv("TORVO_LEAF_MAX_CELLS", raising=False)
    else:
        monkeypatch.setenv("TORVO_LEAF_MAX_CELLS", cap)
    store, root = run(tmp_path_factory, batches)
    # Emptying the tree leaves the root as an empty leaf and every other page free.
    store.begin_write()
    for k, _ in store.full_scan(root):
        store.delete(root, k)
    store.commit()
    assert store.full_scan(root) == []
    assert store.free_page_count() == store.db_size() - 4
    assert store.check_integrity(root) == []


def test_capped_tree_grows_deep_and_shrinks_back(tmp_path, monkeypatch):
    monkeypatch.setenv("TORVO_LEAF_MAX_CELLS", "4")
    store = Store.open(str(tmp_path / "deep.db"))
    root = store.create_tree()
    store.begin_write()
    # Leaves split by bytes only (a capped leaf still takes every cell that fits), so
    # values of 1500 bytes make about five cells a leaf; interior nodes hold 4 keys.
    for k in range(0, 3000, 3):
        store.insert(root, k, b"v" * 1500)
    store.commit()
    store.reset_read_count()
    store.get(root, 1500)
    assert store.read_count() >= 5  # a tree several levels deep
    store.begin_write()
    for k in range(0, 3000, 3):
        store.delete(root, k)
        if k % 300 == 0:
            assert store.check_integrity(root) == []
    store.commit()
    assert store.free_page_count() == store.db_size() - 4
    assert store.check_integrity(root) == []
