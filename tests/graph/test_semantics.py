"""Small graphs whose answers are known by hand, and the lenient/strict differences."""
import inspect

import networkx as nx
import numpy as np
import pytest

from vuv_evu_dirozu import graph

from graph_helpers import arrays, to_csr

PATH3 = arrays([0, 1, 3, 4], [1, 0, 2, 1])
PATH4 = arrays([0, 1, 3, 5, 6], [1, 0, 2, 1, 3, 2])
STAR = arrays([0, 3, 4, 5, 6], [1, 2, 3, 0, 0, 0])
TRIANGLE = arrays([0, 2, 4, 6], [1, 2, 0, 2, 0, 1])
# Triangle 0-1-2 with a pendant node 3 on node 0.
TRIANGLE_PENDANT = arrays([0, 3, 5, 7, 8], [1, 2, 3, 0, 2, 0, 1, 0])

SIGNATURES = [
    ("answer", "()"),
    ("betweenness_centrality", "(indptr, indices, n_nodes, normalized=True)"),
    ("average_clustering", "(indptr, indices, n_nodes)"),
    ("connected_components", "(indptr, indices, n_nodes)"),
    ("is_connected", "(indptr, indices, n_nodes)"),
    ("selfloop_edges", "(indptr, indices, n_nodes)"),
    ("gnm_random_graph", "(n, m, seed)"),
    ("average_shortest_path_length", "(indptr, indices, n_nodes)"),
    ("average_shortest_path_length_sampled", "(indptr, indices, n_nodes, n_sources)"),
]


def test_registration_order_and_signatures():
    assert graph.__all__ == [name for name, _ in SIGNATURES]
    for name, sig in SIGNATURES:
        assert str(inspect.signature(getattr(graph, name))) == sig
    assert graph.answer() == 42


def test_path_components_and_isolated_node():
    assert graph.is_connected(*PATH3, 3) is True
    indptr = np.append(PATH3[0], 4)
    assert graph.connected_components(indptr, PATH3[1], 4) == [[0, 1, 2], [3]]
    assert graph.is_connected(indptr, PATH3[1], 4) is False
    assert graph.connected_components(*arrays([0], []), 0) == []


def test_edge_only_in_larger_endpoints_row():
    # Lenient builder: the edge comes from the smaller endpoint's row only.
    indptr, indices = arrays([0, 0, 1], [0])
    assert graph.connected_components(indptr, indices, 2) == [[0], [1]]
    assert graph.is_connected(indptr, indices, 2) is False
    assert graph.betweenness_centrality(indptr, indices, 2)[0].tolist() == [0.0, 0.0]
    # The path averages build their graph from every entry.
    assert graph.average_shortest_path_length(indptr, indices, 2) == 1.0


def test_selfloops_reported_once_and_in_order():
    indptr, indices = arrays([0, 1, 4, 5], [1, 0, 1, 1, 2])
    assert graph.selfloop_edges(indptr, indices, 3) == [(1, 1), (2, 2)]
    assert graph.selfloop_edges(*arrays([0], []), 0) == []


@pytest.mark.parametrize("csr, n, expected", [
    (TRIANGLE, 3, 1.0),
    (STAR, 4, 0.0),
    (TRIANGLE_PENDANT, 4, (1 / 3 + 1 + 1 + 0) / 4),
    # A self-loop on node 1 of the triangle: deg 3, one triangle pair out of three.
    (arrays([0, 2, 5, 7], [1, 2, 0, 1, 2, 0, 1]), 3, (1 + 1 / 3 + 1) / 3),
    (arrays([0], []), 0, 0.0),
    (arrays([0, 0, 0], []), 2, 0.0),
])
def test_clustering_by_hand(csr, n, expected):
    assert graph.average_clustering(*csr, n) == pytest.approx(expected, rel=1e-15)


def test_clustering_does_not_depend_on_row_order():
    G = nx.gnm_random_graph(80, 600, seed=5)
    indptr, indices, n = to_csr(G)
    shuffled = indices.copy()
    rng = np.random.default_rng(1)
    for i in range(n):
        rng.shuffle(shuffled[indptr[i]:indptr[i + 1]])
    assert graph.average_clustering(indptr, shuffled, n) == graph.average_clustering(indptr, indices, n)


def test_clustering_with_a_hub_and_repeated_entries():
    # Exercises both ways of counting: a hub row against short rows and the reverse,
    # with a repeated entry (parallel edge) that counts once per position.
    G = nx.star_graph(300)
    G.add_edges_from((i, i + 1) for i in range(1, 300, 2))
    indptr, indices, n = to_csr(G)
    assert graph.average_clustering(indptr, indices, n) == pytest.approx(nx.average_clustering(G), rel=1e-12)
    # Row 1 = [0, 2] becomes [0, 2, 2]; row 2 = [0, 1] becomes [0, 1, 1].
    rows = [list(indices[indptr[i]:indptr[i + 1]]) for i in range(n)]
    rows[1].append(2)
    rows[2].insert(2, 1)
    new_indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    new_indices = np.array([v for r in rows for v in r], dtype=np.int64)
    # Node 1: pairs (0,2) twice -> 2 of 3 pairs. Node 2: same. Node 0: the 1-2 pair is
    # found once in each direction as before.
    expected = list(nx.clustering(G).values())
    expected[1] = expected[2] = 2 * 2 / (3 * 2)
    got = graph.average_clustering(new_indptr, new_indices, n)
    assert got == pytest.approx(sum(expected) / n, rel=1e-12)


@pytest.mark.parametrize("csr, n, normalized, expected", [
    (PATH3, 3, False, [0, 1, 0]),
    (PATH3, 3, True, [0, 1, 0]),
    (STAR, 4, False, [3, 0, 0, 0]),
    (STAR, 4, True, [1, 0, 0, 0]),
    # One or two nodes, normalized: raw values, not rescaled.
    (arrays([0, 1, 2], [1, 0]), 2, True, [0, 0]),
    (arrays([0, 1], [0]), 1, True, [0]),
    (arrays([0], []), 0, True, []),
    # Square 0-1-3 / 0-2-3 with the edge 0-1 doubled: parallel edges are distinct paths,
    # so 1 carries 2 of the 3 shortest 0-3 paths and 0 carries 2 of the 3 1-2 paths.
    (arrays([0, 3, 6, 8, 10], [1, 1, 2, 0, 0, 3, 0, 3, 1, 2]), 4, False, [2 / 3, 2 / 3, 1 / 3, 1 / 3]),
    # A self-loop changes nothing.
    (arrays([0, 1, 4, 5], [1, 0, 1, 2, 1]), 3, False, [0, 1, 0]),
])
def test_betweenness_by_hand(csr, n, normalized, expected):
    values, nodes = graph.betweenness_centrality(*csr, n, normalized)
    assert values.tolist() == pytest.approx(expected, rel=1e-15)
    assert nodes.tolist() == list(range(n))


def test_betweenness_parallel_edges_on_a_large_graph():
    # Same multigraph logic above the parallel threshold: a long path whose every edge
    # is doubled keeps the centrality of a simple path.
    n = 120
    rows = [[] for _ in range(n)]
    for i in range(n - 1):
        rows[i] += [i + 1, i + 1]
        rows[i + 1] += [i, i]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([v for r in rows for v in sorted(r)], dtype=np.int64)
    values, _ = graph.betweenness_centrality(indptr, indices, n, False)
    expected = [i * (n - 1 - i) for i in range(n)]
    assert values.tolist() == pytest.approx(expected, rel=1e-12)


def test_path_lengths_by_hand():
    assert graph.average_shortest_path_length(*PATH4, 4) == pytest.approx(20 / 12)
    assert graph.average_shortest_path_length_sampled(*PATH4, 4, 2) == pytest.approx(10 / 6)
    assert graph.average_shortest_path_length_sampled(*PATH4, 4, 0) == 0.0
    # Two components of three nodes, a path (average 4/3) and a triangle (average 1):
    # the tie goes to the component holding node 0.
    path_first = arrays([0, 1, 3, 4, 6, 8, 10], [1, 0, 2, 1, 4, 5, 3, 5, 3, 4])
    assert graph.average_shortest_path_length(*path_first, 6) == pytest.approx(8 / 6)
    triangle_first = arrays([0, 2, 4, 6, 7, 9, 10], [1, 2, 0, 2, 0, 1, 4, 3, 5, 4])
    assert graph.average_shortest_path_length(*triangle_first, 6) == 1.0
    # The largest component wins even when it does not hold node 0.
    assert graph.average_shortest_path_length(*arrays([0, 0, 1, 3, 4], [2, 1, 3, 2]), 4) == pytest.approx(4 / 3)
    # No edges, or no nodes: 0.0.
    assert graph.average_shortest_path_length(*arrays([0, 0, 0, 0], []), 3) == 0.0
    assert graph.average_shortest_path_length(*arrays([0], []), 0) == 0.0
    assert graph.average_shortest_path_length_sampled(*arrays([0, 0, 0], []), 2, 5) == 0.0
