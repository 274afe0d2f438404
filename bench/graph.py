"""Graph service against networkx (and igraph / rustworkx when installed) on G(n, m)
graphs of 1,000 and 5,000 nodes with average degree 8.

Each peer gets the same graph in its own native form, built before timing. Calls are
interleaved round by round; the table shows median seconds per call and the ratio
ours / peer (below 1 means we are faster). Slow peers get fewer rounds (at least one).
"""
import statistics
import sys
import time

import networkx as nx
import numpy as np

from vuv_evu_dirozu import graph

try:
    import igraph
except ImportError:
    igraph = None
try:
    import rustworkx
except ImportError:
    rustworkx = None

MAX_ROUNDS = 7
ROUND_BUDGET = 30.0  # stop adding rounds once a task has used this many seconds


def build(n, m, seed):
    u, v = graph.gnm_random_graph(n, m, seed)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(zip(u, v))
    rows = [sorted(G[i]) for i in range(n)]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([x for r in rows for x in r], dtype=np.int64)
    peers = {"networkx": G}
    if igraph is not None:
        peers["igraph"] = igraph.Graph(n=n, edges=list(zip(u, v)))
    if rustworkx is not None:
        R = rustworkx.PyGraph()
        R.add_nodes_from(range(n))
        R.add_edges_from_no_data(list(zip(u, v)))
        peers["rustworkx"] = R
    return (indptr, indices, n), peers, G


def largest(G):
    return G.subgraph(max(nx.connected_components(G), key=len)).copy()


def tasks(csr, peers, G):
    big = largest(G)
    big_ig = big_rx = None
    if igraph is not None:
        big_ig = igraph.Graph(n=big.number_of_nodes(), edges=list(nx.convert_node_labels_to_integers(big).edges()))
    if rustworkx is not None:
        big_rx = rustworkx.networkx_converter(nx.convert_node_labels_to_integers(big))
    out = {
        "betweenness": {
            "ours": lambda: graph.betweenness_centrality(*csr),
            "networkx": lambda: nx.betweenness_centrality(peers["networkx"]),
            "igraph": lambda: peers["igraph"].betweenness(directed=False),
            "rustworkx": lambda: rustworkx.betweenness_centrality(peers["rustworkx"], normalized=True),
        },
        "average_clustering": {
            "ours": lambda: graph.average_clustering(*csr),
            "networkx": lambda: nx.average_clustering(peers["networkx"]),
            "igraph": lambda: peers["igraph"].transitivity_avglocal_undirected(mode="zero"),
        },
        "connected_components": {
            "ours": lambda: graph.connected_components(*csr),
            "networkx": lambda: [sorted(c) for c in nx.connected_components(peers["networkx"])],
            "igraph": lambda: list(peers["igraph"].connected_components()),
            "rustworkx": lambda: rustworkx.connected_components(peers["rustworkx"]),
        },
        "avg_shortest_path": {
            "ours": lambda: graph.average_shortest_path_length(*csr),
            "networkx": lambda: nx.average_shortest_path_length(big),
            "igraph": lambda: big_ig.average_path_length(directed=False),
            "rustworkx": lambda: rustworkx.unweighted_average_shortest_path_length(big_rx),
        },
    }
    return {name: {p: f for p, f in fns.items() if p == "ours" or p in peers} for name, fns in out.items()}


def run(fns):
    """Median seconds per call. Quick calls are timed in batches of at least ~20 ms so
    that timer and scheduler noise does not swamp them."""
    batch = {}
    for p, f in fns.items():
        t0 = time.perf_counter()
        f()
        batch[p] = max(1, int(0.02 / max(time.perf_counter() - t0, 1e-7)))
    times = {p: [] for p in fns}
    spent = {p: 0.0 for p in fns}
    for _ in range(MAX_ROUNDS):
        for p, f in fns.items():
            if times[p] and spent[p] > ROUND_BUDGET:
                continue
            t0 = time.perf_counter()
            for _ in range(batch[p]):
                f()
            dt = time.perf_counter() - t0
            times[p].append(dt / batch[p])
            spent[p] += dt
    return {p: statistics.median(t) for p, t in times.items()}


def main():
    only = sys.argv[1:]  # optional function names to run, e.g. connected_components
    print(f"peers: networkx {nx.__version__}"
          + (f", igraph {igraph.__version__}" if igraph else ", igraph not installed")
          + (f", rustworkx {rustworkx.__version__}" if rustworkx else ", rustworkx not installed"))
    print(f"{'graph':>10} {'function':>22} {'peer':>10} {'ours (s)':>10} {'peer (s)':>10} {'ours/peer':>10}")
    for n in (1000, 5000):
        csr, peers, G = build(n, 4 * n, seed=n)
        for name, fns in tasks(csr, peers, G).items():
            if only and name not in only:
                continue
            medians = run(fns)
            for p in fns:
                if p == "ours":
                    continue
                print(f"{'n=' + str(n):>10} {name:>22} {p:>10} {medians['ours']:10.5f} {medians[p]:10.5f} "
                      f"{medians['ours'] / medians[p]:10.4f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
