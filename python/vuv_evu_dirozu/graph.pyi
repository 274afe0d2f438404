# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
def answer():
    """Returns 42: a probe showing that the graph submodule is mounted."""
def average_clustering(indptr, indices, n_nodes):
    """Mean clustering coefficient over all nodes (nodes of degree 0 or 1 count as 0)."""
def average_shortest_path_length(indptr, indices, n_nodes):
    """Mean hop distance over ordered pairs of the largest connected component."""
def average_shortest_path_length_sampled(indptr, indices, n_nodes, n_sources):
    """Mean hop distance of the largest component from n_sources evenly spaced sources."""
def betweenness_centrality(indptr, indices, n_nodes, normalized=True):
    """Betweenness centrality of every node (Brandes), as (centrality, node_indices).

    Parallel edges count as distinct shortest paths; self-loops are ignored. Normalised by 1/((n-1)(n-2)) when n > 2, otherwise halved when not normalised."""
def connected_components(indptr, indices, n_nodes):
    """Connected components as lists of node ids, each sorted, ordered by smallest id."""
def gnm_random_graph(n, m, seed):
    """A seeded random graph with n nodes and m distinct edges, as (u_list, v_list)."""
def is_connected(indptr, indices, n_nodes):
    """True when the graph has exactly one connected component."""
def selfloop_edges(indptr, indices, n_nodes):
    """(u, u) for every node u with a self-loop, ascending, each once."""

__all__ = ['answer', 'betweenness_centrality', 'average_clustering', 'connected_components', 'is_connected', 'selfloop_edges', 'gnm_random_graph', 'average_shortest_path_length', 'average_shortest_path_length_sampled']
