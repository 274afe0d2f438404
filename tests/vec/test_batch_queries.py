"""Several queries in one call, and queries limited to a set of labels: every row is the
single query's answer bit for bit, and the numpy reference's."""

import numpy as np
import pytest

from vuv_evu_dirozu import vec

from vec_reference import bits, np_knn

F32 = np.float32


def build(rng, n, dim, deleted_every=0):
    X = rng.standard_normal((n, dim)).astype(F32)
    labels = rng.permutation(3 * n)[:n].astype(np.int64)
    ix = vec.ExactIndex(dim, 0)
    ix.add_items(X, labels)
    deleted = [int(x) for x in labels[::deleted_every]] if deleted_every else []
    for lab in deleted:
        ix.mark_deleted(lab)
    return ix, X, labels, deleted


def assert_rows_match_single_queries(ix, Q, k, got, filter=None):
    labels, dists = got
    assert labels.dtype == np.int64 and dists.dtype == F32
    assert labels.shape == dists.shape and labels.shape[0] == len(Q)
    for row, q in enumerate(Q):
        one_l, one_d = ix.knn_query(q, k, filter=filter)
        assert labels[row].tolist() == one_l[0].tolist()
        assert (bits(dists[row]) == bits(one_d[0])).all()


# (n, dim): one thread below 32768 slots, slot ranges on the pool above; a small index
# with many queries is split by queries instead.
@pytest.mark.parametrize("n,dim,m", [(1, 3, 4), (533, 37, 9), (2000, 8, 64), (40000, 12, 5)])
def test_batch_rows_equal_single_queries_and_reference(rng, n, dim, m):
    ix, X, labels, deleted = build(rng, n, dim, deleted_every=7)
    Q = rng.standard_normal((m, dim)).astype(F32)
    Q[0] = X[min(5, n - 1)]  # an exact hit, and ties where vectors repeat
    for k in (1, 10, n + 2):
        got = ix.knn_query(Q, k)
        assert got[0].shape == (m, min(k, n - len(deleted)))
        assert_rows_match_single_queries(ix, Q, k, got)
        ref_l, ref_d = np_knn(X, labels, Q[-1], k, deleted=deleted)
        assert got[0][-1].tolist() == ref_l.tolist() and (bits(got[1][-1]) == bits(ref_d)).all()


def test_query_forms_agree(small_index):
    q = [0.6, 0.8]
    want = small_index.knn_query(np.array(q, F32), 3)
    for form in (q, tuple(q), [3, 4], np.array([q], F32), np.array([q, q], F32)[:1]):
        got = small_index.knn_query(form, 3)
        assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()
    # a float64 list value is rounded to float32 as numpy rounds it
    x = [0.1, 0.7]
    assert bits(small_index.knn_query(x, 3)[1]).tolist() == bits(small_index.knn_query(np.array(x, F32), 3)[1]).tolist()


def test_no_queries_and_empty_index_give_empty_arrays(small_index):
    labels, dists = small_index.knn_query(np.ones((0, 2), F32), 3)
    assert labels.shape == dists.shape == (0, 0)
    labels, dists = vec.ExactIndex(2, 0).knn_query(np.ones((3, 2), F32), 3)
    assert labels.shape == dists.shape == (3, 0)


FILTERS = {
    # name: (filter, labels allowed among 10, 20, 30 with 20 deleted)
    "list": ([30, 10], {10, 30}),
    "array": (np.array([30, 10], np.int64), {10, 30}),
    "uint32 array": (np.array([30], np.uint32), {30}),
    "set": ({10, 20, 30}, {10, 30}),
    "tuple with repeats": ((10, 10, 10), {10}),
    "missing labels ignored": ([99, -5, 30], {30}),
    "deleted label ignored": ([20], set()),
    "empty": ([], set()),
}


@pytest.mark.parametrize("name", list(FILTERS))
def test_filter_keeps_only_live_allowed_labels(small_index, name):
    filt, allowed = FILTERS[name]
    small_index.mark_deleted(20)
    q = np.array([[1, 0], [0, 1]], F32)
    labels, dists = small_index.knn_query(q, 5, filter=filt)
    assert labels.shape == (2, len(allowed))
    assert set(labels[0].tolist()) == allowed
    unfiltered_l, unfiltered_d = small_index.knn_query(q, 5)
    for row in range(2):  # same order and bits as the unfiltered answer, others left out
        keep = [i for i, lab in enumerate(unfiltered_l[row]) if lab in allowed]
        assert labels[row].tolist() == unfiltered_l[row][keep].tolist()
        assert (bits(dists[row]) == bits(unfiltered_d[row][keep])).all()


@pytest.mark.parametrize("fraction", [0.0005, 0.02, 0.5])
def test_filter_over_a_large_index_matches_reference(rng, fraction):
    # Sparse filters read only the blocks holding an allowed slot; across slot ranges too.
    n, dim = 40000, 10
    ix, X, labels, deleted = build(rng, n, dim, deleted_every=11)
    allowed = rng.choice(labels, size=max(1, int(n * fraction)), replace=False)
    Q = rng.standard_normal((3, dim)).astype(F32)
    Q[1] = X[np.flatnonzero(labels == allowed[0])[0]]
    excluded = set(labels.tolist()) - set(allowed.tolist()) | set(deleted)
    for k in (1, 25):
        got = ix.knn_query(Q, k, filter=allowed)
        for row, q in enumerate(Q):
            ref_l, ref_d = np_knn(X, labels, q, k, deleted=excluded)
            assert got[0][row].tolist() == ref_l.tolist()
            assert (bits(got[1][row]) == bits(ref_d)).all()
        assert_rows_match_single_queries(ix, Q, k, got, filter=allowed)


@pytest.mark.parametrize("filt,exc,msg", [
    ("12", TypeError, r"^ExactIndex\.knn_query\(\): argument 'filter' must be a sequence of ints, not str"),
    (5, TypeError, r"argument 'filter' must be a sequence of ints, not int$"),
    ([1, 2.5], TypeError, r"argument 'filter\[1\]' must be int, not float$"),
    ([2**64], OverflowError, r"argument 'filter\[0\]'"),
])
def test_bad_filters(small_index, filt, exc, msg):
    with pytest.raises(exc, match=msg):
        small_index.knn_query(np.ones(2, F32), 1, filter=filt)
