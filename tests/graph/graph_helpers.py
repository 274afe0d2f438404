"""Graph builders shared by the graph tests (a plain module: every service's tests share
one pytest session, so a name like conftest would be ambiguous to import)."""
import networkx as nx
import numpy as np


def to_csr(G, n=None):
    """Symmetric CSR of a networkx graph on nodes 0..n-1, rows sorted ascending
    (a self-loop appears once in its row, a parallel edge once per copy)."""
    n = G.number_of_nodes() if n is None else n
    rows = [[] for _ in range(n)]
    for u, v in G.edges():
        rows[u].append(v)
        if u != v:
            rows[v].append(u)
    indptr = np.zeros(n + 1, dtype=np.int64)
    for i, row in enumerate(rows):
        row.sort()
        indptr[i + 1] = indptr[i] + len(row)
    indices = np.array([v for row in rows for v in row], dtype=np.int64)
    return indptr, indices, n


def arrays(indptr, indices):
    return np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.int64)


def _graphs():
    """Seeded graphs: sparse with many isolated nodes and components, dense, small
    (below the parallel threshold), a disjoint union of three parts, and one with
    self-loops. Several have a few hundred nodes so the parallel paths run."""
    out = {}
    out["sparse"] = nx.gnm_random_graph(300, 260, seed=11)
    out["dense"] = nx.gnm_random_graph(120, 2500, seed=12)
    out["small"] = nx.gnm_random_graph(30, 70, seed=13)
    out["tiny"] = nx.gnm_random_graph(8, 10, seed=14)
    parts = [nx.gnm_random_graph(150, 600, seed=15), nx.gnm_random_graph(150, 600, seed=16),
             nx.gnm_random_graph(40, 90, seed=17)]
    out["three_parts"] = nx.convert_node_labels_to_integers(nx.disjoint_union_all(parts))
    loops = nx.gnm_random_graph(200, 700, seed=18)
    loops.add_edges_from((v, v) for v in range(0, 200, 7))
    out["selfloops"] = loops
    return out


GRAPHS = _graphs()
