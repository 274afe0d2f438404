"""Graph service against networkx (and igraph / rustworkx when installed) on G(n, m)
graphs of 1,000 and 5,000 nodes with average degree 8, betweenness on G(10,000, 50,000)
against the native peers, and (with --big) the exact average shortest-path length on
G(100,000, 1,000,000) against igraph, each run once.

Each peer gets the same graph in its own native form, built before timing. Calls are
interleaved round by round; the table shows median seconds per call and the ratio
ours / peer (below 1 means we are faster). Slow peers get fewer rounds (at least one).

Options:
  --quick        leave networkx out at 5,000 nodes (its betweenness and path length take
                 minutes there) and give each task a shorter time budget, so the native-peer
                 rows can be taken three times in a few minutes
  --big          the exact path length on G(100,000, 1,000,000), ours and igraph, run once
  --big-sampled  estimates of that run for both sides from a sample of sources, scaled to
                 all of them (igraph's full run takes the better part of an hour)
  other words    names of the functions to run (e.g. betweenness connected_components)
"""
import os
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


def csr_of(n, u, v):
    """Symmetric CSR with sorted rows, built with numpy (networkx is slow at this size)."""
    u = np.asarray(u, np.int64)
    v = np.asarray(v, np.int64)
    src = np.concatenate([u, v])
    dst = np.concatenate([v, u])
    order = np.lexsort((dst, src))
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(src, minlength=n), out=indptr[1:])
    return indptr, dst[order].astype(np.int64), n


def betweenness_native(n, m, seed):
    """Betweenness against the native peers only (networkx takes minutes here)."""
    u, v = graph.gnm_random_graph(n, m, seed)
    csr = csr_of(n, u, v)
    fns = {"ours": lambda: graph.betweenness_centrality(*csr)}
    edges = list(zip(u, v))
    if igraph is not None:
        ig = igraph.Graph(n=n, edges=edges)
        fns["igraph"] = lambda: ig.betweenness(directed=False)
    if rustworkx is not None:
        R = rustworkx.PyGraph()
        R.add_nodes_from(range(n))
        R.add_edges_from_no_data(edges)
        fns["rustworkx"] = lambda: rustworkx.betweenness_centrality(R, normalized=True)
    ours = graph.betweenness_centrality(*csr)[0]
    if igraph is not None:
        raw = np.array(fns["igraph"]()) / ((n - 1) * (n - 2) / 2)
        np.testing.assert_allclose(ours, raw, rtol=1e-9, atol=1e-12)
    return fns


def big_path_length(n=100_000, m=1_000_000, seed=7):
    u, v = graph.gnm_random_graph(n, m, seed)
    csr = csr_of(n, u, v)
    # CPU seconds are printed beside wall seconds: this run takes long enough that a quiet
    # machine is hard to come by, and CPU time is the figure other work disturbs least.
    c0, t0 = time.process_time(), time.perf_counter()
    ours = graph.average_shortest_path_length(*csr)
    t_ours, c_ours = time.perf_counter() - t0, time.process_time() - c0
    print(f"G({n}, {m}) exact average_shortest_path_length: ours {t_ours:.2f} s wall, "
          f"{c_ours:.2f} s CPU = {ours!r}", flush=True)
    if igraph is None:
        return
    ig = igraph.Graph(n=n, edges=list(zip(u, v)))
    big = ig.connected_components().giant()
    c0, t0 = time.process_time(), time.perf_counter()
    peer = big.average_path_length(directed=False)
    t_peer, c_peer = time.perf_counter() - t0, time.process_time() - c0
    assert abs(ours - peer) <= 1e-12 * peer, (ours, peer)
    print(f"  igraph {t_peer:.2f} s wall, {c_peer:.2f} s CPU = {peer!r}; ours/igraph wall "
          f"{t_ours / t_peer:.4f}, CPU {c_ours / c_peer:.4f}", flush=True)


def big_path_length_sampled(n=100_000, m=1_000_000, seed=7, n_sources=256):
    """Both sides' exact path length estimated from n_sources evenly spaced sources of the
    largest component (a multiple of 64, our pass width), scaled to all k of them.

    Ours: the sampled function runs the same 64-source passes as the exact one, on one
    thread; its fixed part (checks, build, components: the call with no sources) is
    timed apart and not scaled, and the scaled part is divided by the pool's threads, as
    the exact function spreads its passes over the pool. igraph: distances() from 32
    sources per call (the per-call setup shared as average_path_length shares it), less
    an estimate of building the rows as Python lists, which its own function never does."""
    u, v = graph.gnm_random_graph(n, m, seed)
    csr = csr_of(n, u, v)
    comp = max(graph.connected_components(*csr), key=len)
    k = len(comp)
    sources = [comp[k * t // n_sources] for t in range(n_sources)]
    t0 = time.perf_counter()
    graph.average_shortest_path_length_sampled(*csr, 0)
    t_fixed = time.perf_counter() - t0
    t0 = time.perf_counter()
    ours = graph.average_shortest_path_length_sampled(*csr, n_sources)
    t_scaled = (time.perf_counter() - t0 - t_fixed) * k / n_sources
    threads = os.cpu_count() or 1
    t_ours = t_fixed + t_scaled / threads
    print(f"G({n}, {m}), component of {k} nodes, {n_sources} sources: ours sampled {ours!r}")
    print(f"  ours: {t_fixed:.2f} s fixed + {t_scaled:.1f} s of searches on one thread = {t_ours:.1f} s "
          f"estimated on {threads} threads")
    if igraph is None:
        return
    big = igraph.Graph(n=n, edges=list(zip(u, v))).subgraph(comp)  # position i is comp[i]
    pos = {node: i for i, node in enumerate(comp)}
    ig_sources = [pos[s] for s in sources]
    total = 0
    t0 = time.perf_counter()
    for b in range(0, n_sources, 32):
        total += sum(sum(row) for row in big.distances(source=ig_sources[b:b + 32]))
    t_ig = time.perf_counter() - t0
    rows = [list(range(k)) for _ in range(32)]
    t0 = time.perf_counter()
    for b in range(0, n_sources, 32):
        [list(r) for r in rows]
        sum(sum(r) for r in rows)
    t_lists = time.perf_counter() - t0
    t_peer = (t_ig - t_lists) * k / n_sources
    peer = total / (n_sources * (k - 1))
    assert abs(ours - peer) <= 1e-12 * peer, (ours, peer)
    print(f"  igraph: {t_peer:.1f} s estimated on one thread ({t_ig:.1f} s measured, {t_lists:.1f} s of it "
          f"taken as list building and summing); ours/igraph {t_ours / t_peer:.4f}")


def build(n, m, seed, with_networkx=True):
    u, v = graph.gnm_random_graph(n, m, seed)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(zip(u, v))
    rows = [sorted(G[i]) for i in range(n)]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([x for r in rows for x in r], dtype=np.int64)
    peers = {"networkx": G} if with_networkx else {}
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
    global ROUND_BUDGET
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    unknown = flags - {"--big", "--big-sampled", "--quick"}
    if unknown:
        sys.exit(f"unknown option(s): {' '.join(sorted(unknown))}")
    if "--big" in flags:
        big_path_length()
        return
    if "--big-sampled" in flags:
        big_path_length_sampled()
        return
    quick = "--quick" in flags
    if quick:
        ROUND_BUDGET = 8.0
    only = [a for a in sys.argv[1:] if not a.startswith("--")]  # function names to run
    print(f"peers: networkx {nx.__version__}"
          + (f", igraph {igraph.__version__}" if igraph else ", igraph not installed")
          + (f", rustworkx {rustworkx.__version__}" if rustworkx else ", rustworkx not installed"))
    print(f"{'graph':>10} {'function':>22} {'peer':>10} {'ours (s)':>10} {'peer (s)':>10} {'ours/peer':>10}")
    for n in (1000, 5000):
        csr, peers, G = build(n, 4 * n, seed=n, with_networkx=not (quick and n >= 5000))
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
    for n, m in ((10_000, 50_000),):
        if only and "betweenness" not in only:
            continue
        fns = betweenness_native(n, m, seed=n)
        medians = run(fns)
        for p in fns:
            if p != "ours":
                print(f"{'n=' + str(n):>10} {'betweenness':>22} {p:>10} {medians['ours']:10.5f} {medians[p]:10.5f} "
                      f"{medians['ours'] / medians[p]:10.4f}")


if __name__ == "__main__":
    main()
