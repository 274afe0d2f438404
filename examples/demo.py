"""A short tour of vuv_evu_dirozu: what a memory session of an assistant looks like.

Each service has its own step below; together they make one session: remember facts,
embed and index them, recall the nearest, relate them in a graph and keep them on disk.
"""

import tempfile

import vuv_evu_dirozu


def show_services() -> None:
    print("vuv_evu_dirozu services:")
    for name in vuv_evu_dirozu.__all__:
        sub = getattr(vuv_evu_dirozu, name)
        api = ", ".join(getattr(sub, "__all__", [])) or "(no API yet)"
        print(f"  {name:7s} {api}")


def demo_embed(workdir: str) -> None:
    pass


def demo_graph(workdir: str) -> None:
    import numpy as np

    from vuv_evu_dirozu import graph

    # Memories as nodes, "mentions the same thing" as edges; the service keeps the graph
    # itself and hands it over as CSR arrays (symmetric, rows sorted).
    memories = ["coffee with Ana", "Ana's birthday", "book: Dune", "Dune film night",
                "coffee beans order", "trip to Lisbon", "Lisbon hotel"]
    links = [(0, 1), (0, 4), (1, 3), (2, 3), (0, 3), (5, 6)]
    rows = [[] for _ in memories]
    for a, b in links:
        rows[a].append(b)
        rows[b].append(a)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([v for r in rows for v in sorted(r)], dtype=np.int64)
    n = len(memories)

    components = graph.connected_components(indptr, indices, n)
    print(f"graph: {len(components)} topics:", [[memories[i] for i in c] for c in components])
    centrality, nodes = graph.betweenness_centrality(indptr, indices, n)
    top = sorted(nodes, key=lambda i: -centrality[i])[:2]
    print("graph: most central:", ", ".join(f"{memories[i]} ({centrality[i]:.2f})" for i in top))
    print(f"graph: average clustering {graph.average_clustering(indptr, indices, n):.3f}, "
          f"mean hops in the largest topic {graph.average_shortest_path_length(indptr, indices, n):.2f}")


def demo_vec(workdir: str) -> None:
    pass


def demo_hd(workdir: str) -> None:
    pass


def demo_store(workdir: str) -> None:
    pass


def demo_engine(workdir: str) -> None:
    pass


def main() -> None:
    show_services()
    with tempfile.TemporaryDirectory() as workdir:
        for step in (demo_embed, demo_graph, demo_vec, demo_hd, demo_store, demo_engine):
            step(workdir)


if __name__ == "__main__":
    main()
