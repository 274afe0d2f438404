"""Garbage inside pages with valid checksums: every operation either works or raises a
store error; none may crash the process, hang, or read out of bounds."""
import random
import shutil

import pytest

import dud_udi.errors as host_errors
from store_helpers import damage_pages, fill_mixed
from vuv_evu_dirozu.store import Store


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("fuzz") / "base.db")
    s = Store.open(path)
    root = s.create_tree()
    fill_mixed(s, root)
    size = s.db_size()
    del s
    return path, root, size


@pytest.mark.parametrize("seed", range(40))
def test_random_garbage_never_crashes(tmp_path, pristine, seed):
    base, root, size = pristine
    path = str(tmp_path / "damaged.db")
    shutil.copy(base, path)
    rng = random.Random(seed)
    damage_pages(path, rng, 2, size, [1, 2, 4], [1, 3, 20])
    s = Store.open(path)
    errors = (host_errors.DatabaseError, OSError)
    for op in (lambda: s.get(root, rng.randrange(-300, 1100)),
               lambda: s.full_scan(root),
               lambda: s.range_scan(root, -50, 500),
               lambda: s.max_key(root),
               lambda: s.insert(root, rng.randrange(-300, 1100), b"n" * rng.choice([5, 9000])),
               lambda: s.delete(root, rng.randrange(-300, 1100) // 3 * 3),
               lambda: s.check_integrity(root)):
        try:
            op()
        except errors:
            pass
    assert isinstance(s.check_integrity(root), list)
