"""Results agree with networkx on seeded random graphs."""
import networkx as nx
import numpy as np
import pytest

from vuv_evu_dirozu import graph

from graph_helpers import GRAPHS, to_csr


def test_components_connectivity_and_selfloops(named_graph):
    _, G, (indptr, indices, n) = named_graph
    expected = sorted(sorted(c) for c in nx.connected_components(G))
    assert graph.connected_components(indptr, indices, n) == expected
    assert graph.is_connected(indptr, indices, n) is nx.is_connected(G)
    assert graph.selfloop_edges(indptr, indices, n) == sorted(nx.selfloop_edges(G))


def test_connected_graph_is_connected():
    G = nx.connected_watts_strogatz_graph(200, 6, 0.1, seed=3)
    assert graph.is_connected(*to_csr(G)) is True


def test_average_clustering_on_simple_graphs(named_graph):
    name, G, csr = named_graph
    if nx.number_of_selfloops(G):
        pytest.skip("networkx leaves self-loops out of the degree; this service counts them")
    assert graph.average_clustering(*csr) == pytest.approx(nx.average_clustering(G), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("normalized", [True, False])
def test_betweenness(named_graph, normalized):
    _, G, (indptr, indices, n) = named_graph
    values, nodes = graph.betweenness_centrality(indptr, indices, n, normalized=normalized)
    assert values.dtype == np.float64 and values.shape == (n,)
    assert nodes.dtype == np.int64 and nodes.tolist() == list(range(n))
    ref = nx.betweenness_centrality(G, normalized=normalized)
    np.testing.assert_allclose(values, [ref[v] for v in range(n)], rtol=1e-9, atol=1e-12)


def test_betweenness_is_reproducible_bit_for_bit():
    csr = to_csr(GRAPHS["three_parts"])
    first, _ = graph.betweenness_centrality(*csr)
    for _ in range(3):
        again, _ = graph.betweenness_centrality(*csr)
        assert again.tobytes() == first.tobytes()


def largest_component(G):
    comps = sorted(nx.connected_components(G), key=lambda c: (-len(c), min(c)))
    return G.subgraph(comps[0])


def test_path_lengths_on_largest_component(named_graph):
    _, G, csr = named_graph
    big = largest_component(G)
    expected = nx.average_shortest_path_length(big) if len(big) > 1 else 0.0
    exact = graph.average_shortest_path_length(*csr)
    assert exact == pytest.approx(expected, rel=1e-12)
    k = len(big)
    for n_sources in (k, k + 1, 10 ** 9):
        assert graph.average_shortest_path_length_sampled(*csr, n_sources) == exact


def test_sampled_uses_evenly_spaced_sources():
    G = GRAPHS["three_parts"]
    big = largest_component(G)
    ids = sorted(big)
    k, s = len(ids), 7
    sources = [ids[k * t // s] for t in range(s)]
    total = sum(d for src in sources for d in nx.single_source_shortest_path_length(big, src).values())
    expected = total / (s * (k - 1))
    assert graph.average_shortest_path_length_sampled(*to_csr(G), s) == pytest.approx(expected, rel=1e-15)


def test_generated_graph_round_trips_through_networkx():
    u, v = graph.gnm_random_graph(250, 900, 42)
    G = nx.Graph()
    G.add_nodes_from(range(250))
    G.add_edges_from(zip(u, v))
    assert G.number_of_edges() == 900 and nx.number_of_selfloops(G) == 0
    csr = to_csr(G)
    assert graph.connected_components(*csr) == sorted(sorted(c) for c in nx.connected_components(G))
    values, _ = graph.betweenness_centrality(*csr)
    ref = nx.betweenness_centrality(G)
    np.testing.assert_allclose(values, [ref[i] for i in range(250)], rtol=1e-9, atol=1e-12)
