"""Arbitrary (mostly malformed) CSR arrays against small Python models of the lenient
builder, the strict check and the self-loop scan: same results, same first error, no
crash and no read outside the arrays."""
import numpy as np
from hypothesis import given, settings, strategies as st

from vuv_evu_dirozu import graph

M64 = 2 ** 64


def lenient_model(indptr, indices, n):
    if len(indptr) != n + 1:
        return ("error", f"invalid node id: indptr length {len(indptr)} != n_nodes + 1 ({n + 1})")
    edges = []
    for i in range(n):
        j, end = indptr[i] % M64, indptr[i + 1] % M64
        while j < end:
            if j >= len(indices):
                return ("error", f"invalid node id: indices[{j}] out of range")
            v = indices[j]
            if v < 0:
                return ("error", f"invalid node id: indices[{j}] = {v} is negative")
            if v >= n:
                return ("error", f"invalid node id: indices[{j}] = {v} >= n_nodes ({n})")
            if v >= i:
                edges.append((i, v))
            j += 1
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for a, b in edges:
        parent[find(a)] = find(b)
    groups = {}
    for v in range(n):
        groups.setdefault(find(v), []).append(v)
    return ("ok", sorted(groups.values()))


def strict_model(indptr, indices, n):
    if len(indptr) != n + 1:
        return f"indptr length {len(indptr)} != n_nodes + 1 = {n + 1}"
    previous = 0
    for j, x in enumerate(indptr):
        if x < previous:
            return f"indptr not monotonic at {j}: {x} < {previous}"
        previous = x
    if indptr[n] != len(indices):
        return f"indptr tail {indptr[n]} != indices length {len(indices)}"
    for i, v in enumerate(indices):
        if not 0 <= v < n:
            return f"indices[{i}] = {v} out of range [0, {n})"
    return None


def selfloop_model(indptr, indices, n):
    if len(indptr) != n + 1:
        return None
    out = []
    for i in range(n):
        for k in range(indptr[i] % M64, min(indptr[i + 1] % M64, len(indices))):
            if indices[k] == i:
                out.append((i, i))
                break
    return out


@settings(max_examples=400, deadline=None)
@given(n=st.integers(0, 5),
       indptr=st.lists(st.integers(-3, 9), max_size=7),
       indices=st.lists(st.integers(-2, 6), max_size=9))
def test_matches_models(n, indptr, indices):
    p = np.array(indptr, dtype=np.int64)
    x = np.array(indices, dtype=np.int64)

    kind, value = lenient_model(indptr, indices, n)
    try:
        got = ("ok", graph.connected_components(p, x, n))
    except ValueError as exc:
        got = ("error", str(exc))
    assert got == (kind, value)
    if n > 0:
        try:
            connected = graph.is_connected(p, x, n)
            assert kind == "ok" and connected == (len(value) == 1)
        except ValueError as exc:
            assert (kind, str(exc)) == ("error", value)
    try:
        graph.betweenness_centrality(p, x, n)
        assert kind == "ok"
    except ValueError as exc:
        if len(indptr) != n + 1:
            assert str(exc) == f"indptr length {len(indptr)} does not match n_nodes + 1 = {n + 1}"
        else:
            assert (kind, str(exc)) == ("error", value)

    detail = strict_model(indptr, indices, n)
    for fn in (graph.average_clustering, graph.average_shortest_path_length):
        try:
            fn(p, x, n)
            assert detail is None
        except ValueError as exc:
            assert str(exc) == f"invalid node id: {detail}"

    loops = selfloop_model(indptr, indices, n)
    try:
        assert graph.selfloop_edges(p, x, n) == loops
    except ValueError:
        assert loops is None
