"""Betweenness results are pinned bit for bit: the summation order is part of the result,
so a faster search that reorders a single addition shows up here even where networkx
agrees to twelve digits."""
import hashlib

import numpy as np
import pytest

from vuv_evu_dirozu import graph


def gnm_csr(n, m, seed):
    """Symmetric CSR of a generated G(n, m), rows sorted ascending."""
    u, v = (np.asarray(a, np.int64) for a in graph.gnm_random_graph(n, m, seed))
    src, dst = np.concatenate([u, v]), np.concatenate([v, u])
    order = np.lexsort((dst, src))
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(src, minlength=n), out=indptr[1:])
    return indptr, dst[order], n


def grid_csr(side):
    """A grid (many shortest paths of equal length) with every seventh edge doubled and a
    self-loop on every eleventh node, each odd row listed in descending order."""
    n = side * side
    rows = [[] for _ in range(n)]
    k = 0
    for i in range(n):
        for j in (i + 1 if (i + 1) % side else None, i + side if i + side < n else None):
            if j is None:
                continue
            for _ in range(2 if k % 7 == 0 else 1):
                rows[i].append(j)
                rows[j].append(i)
            k += 1
    for i in range(0, n, 11):
        rows[i].append(i)
    for i, row in enumerate(rows):
        row.sort(reverse=bool(i % 2))
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    return indptr, np.array([x for r in rows for x in r], np.int64), n


@pytest.mark.parametrize("csr, normalized, digest", [
    (gnm_csr(40, 90, 3), False, "d27f822dcab59d7f0c924c2f02e70788c1d18416a1dd86f3d78e9069b41f191b"),
    (gnm_csr(1000, 4000, 1000), True, "3184fdf31e79bfb104f37cb75222c33b4f60302378181b7e1c9cb88d3d800cb3"),
    (grid_csr(30), True, "e48c9696b619f73f4c68bde2bc0b9d53eddcf68c8eb91f278af4cf26dcd282e6"),
], ids=["sequential", "gnm_1000", "grid_multigraph"])
def test_betweenness_bits_are_pinned(csr, normalized, digest):
    values, _ = graph.betweenness_centrality(*csr, normalized=normalized)
    assert hashlib.sha256(values.tobytes()).hexdigest() == digest
