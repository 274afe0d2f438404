"""Scores and rankings agree bit for bit with a numpy reference summed in the same order."""

import numpy as np
import pytest

from vuv_evu_dirozu import vec

from vec_reference import bits, np_knn, np_normalize


@pytest.mark.parametrize("dim", [1, 7, 8, 37, 384])
@pytest.mark.parametrize("count", [1, 31, 533])
def test_random_data_bit_exact(rng, dim, count):
    X = (rng.standard_normal((count, dim)) * rng.uniform(0.01, 100, (count, 1))).astype(np.float32)
    labels = rng.permutation(10 * count)[:count].astype(np.int64)
    ix = vec.ExactIndex(dim, 0)
    ix.add_items(X, labels)
    stored = np.array(ix.get_items(labels), dtype=np.float32)
    assert (bits(stored) == bits(np_normalize(X))).all()
    for k in (1, 5, count + 3):
        q = rng.standard_normal(dim).astype(np.float32)
        got_l, got_d = ix.knn_query(q, k)
        ref_l, ref_d = np_knn(X, labels, q, k)
        assert got_l.dtype == np.int64 and got_d.dtype == np.float32
        assert got_l.shape == got_d.shape == (1, min(k, count))
        assert got_l[0].tolist() == ref_l.tolist()
        assert (bits(got_d[0]) == bits(ref_d)).all()


def test_exact_ties_go_to_the_lower_slot():
    v = np.array([0.3, -0.2, 0.9], dtype=np.float32)
    other = np.array([0.0, 1.0, 0.0], dtype=np.float32)
    # Same direction at different scales and the same vector twice: equal distances.
    X = np.stack([other, v * 2, v, other, v * 0.5, v])
    labels = [50, 40, 30, 20, 10, 0]
    ix = vec.ExactIndex(3, 0)
    ix.add_items(X, labels)
    got, dist = ix.knn_query(v, 6)
    ref_l, ref_d = np_knn(X, labels, v, 6)
    assert got[0].tolist() == ref_l.tolist()
    assert (bits(dist[0]) == bits(ref_d)).all()
    # whichever vectors tie, the earlier inserted label comes first
    tied = [lab for lab, d in zip(got[0], dist[0]) if d == dist[0][0]]
    assert tied == sorted(tied, key=labels.index)


def test_zero_vectors_and_zero_query():
    ix = vec.ExactIndex(4, 0)
    ix.add_items(np.array([[0, 0, 0, 0], [1, 2, 3, 4], [-0.0, 0, 0, 0]], dtype=np.float32), [1, 2, 3])
    assert ix.get_items([1]) == [[0.0, 0.0, 0.0, 0.0]]
    labels, dist = ix.knn_query(np.array([1, 2, 3, 4], dtype=np.float32), 3)
    assert labels[0].tolist() == [2, 1, 3]
    assert dist[0][1:].tolist() == [1.0, 1.0]
    labels, dist = ix.knn_query(np.zeros(4, dtype=np.float32), 3)
    assert labels[0].tolist() == [1, 2, 3] and dist[0].tolist() == [1.0, 1.0, 1.0]


def test_infinite_component_gives_nan_that_ranks_last():
    ix = vec.ExactIndex(2, 0)
    ix.add_items(np.array([[np.inf, 1], [1, 0], [0, 1]], dtype=np.float32), [1, 2, 3])
    assert np.isnan(ix.get_items([1])[0][0])  # inf / inf
    labels, dist = ix.knn_query(np.array([1, 0], dtype=np.float32), 2)
    assert labels[0].tolist() == [2, 3]  # the NaN row never pushes a real neighbour out
    labels, dist = ix.knn_query(np.array([1, 0], dtype=np.float32), 3)
    assert labels[0].tolist() == [2, 3, 1] and np.isnan(dist[0][2])


def test_parallel_scan_of_40000_vectors_matches_reference(rng):
    # 40000 slots take the parallel path (ranges of a few thousand slots scored on the
    # worker pool); the answer must be the single-threaded stable order, ties across
    # ranges and across 16-slot blocks included.
    n, dim = 40000, 12
    X = rng.standard_normal((n, dim)).astype(np.float32)
    q = rng.standard_normal(dim).astype(np.float32)
    for slot in (5, 4095, 4096, 8191, 8192, 16400, 39999):  # exact ties over several ranges
        X[slot] = q * (1 + slot % 3)
    labels = np.arange(n, dtype=np.int64)[::-1].copy()
    ix = vec.ExactIndex(dim, 1000)
    ix.add_items(X, labels)
    deleted = [int(labels[8191]), int(labels[777])]
    for lab in deleted:
        ix.mark_deleted(lab)
    for k in (1, 7, 100, 9000):
        got_l, got_d = ix.knn_query(q, k)
        ref_l, ref_d = np_knn(X, labels, q, k, deleted=deleted)
        assert got_l[0].tolist() == ref_l.tolist()
        assert (bits(got_d[0]) == bits(ref_d)).all()


@pytest.mark.parametrize("layout", ["fortran", "reversed", "strided", "byteswapped", "column_view"])
def test_any_strides_read_in_logical_order(rng, layout):
    base = rng.standard_normal((9, 6)).astype(np.float32)
    variants = {
        "fortran": np.asfortranarray(base),
        "reversed": base[::-1, ::-1].copy()[::-1, ::-1],
        "strided": np.repeat(base, 2, axis=1)[:, ::2],
        "byteswapped": base.astype(">f4"),
        "column_view": np.ascontiguousarray(base.T).T,
    }
    arr = variants[layout]
    assert np.array_equal(arr, base)
    a, b = vec.ExactIndex(6, 0), vec.ExactIndex(6, 0)
    a.add_items(base, list(range(9)))
    b.add_items(arr, list(range(9)))
    assert a.get_items(list(range(9))) == b.get_items(list(range(9)))
    q = arr[3]
    assert a.knn_query(base[3], 9)[0].tolist() == b.knn_query(q, 9)[0].tolist()
