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
    pass


def demo_vec(workdir: str) -> None:
    pass


def demo_hd(workdir: str) -> None:
    pass


def demo_store(workdir: str) -> None:
    import os

    from vuv_evu_dirozu.store import Store

    path = os.path.join(workdir, "memories.db")
    store = Store.open(path)
    memories = store.create_tree()
    store.begin_write()
    for key, text in enumerate(["prefers tea over coffee", "birthday is 3 March",
                                "is learning Portuguese", "allergic to peanuts"], start=1):
        store.insert(memories, key, text.encode())
    store.insert(memories, 5, ("diary: " + "a long day. " * 2000).encode())  # spills to overflow pages
    store.commit()
    del store  # closes the file and releases its lock

    store = Store.open(path)
    print(f"store: {store.db_size()} pages, integrity {store.check_integrity(memories) or 'clean'}")
    for key, value in store.range_scan(memories, 1, 4):
        print(f"  memory {key}: {value.decode()}")
    print(f"  memory 5: {len(store.get(memories, 5))} bytes")


def demo_engine(workdir: str) -> None:
    pass


def main() -> None:
    show_services()
    with tempfile.TemporaryDirectory() as workdir:
        for step in (demo_embed, demo_graph, demo_vec, demo_hd, demo_store, demo_engine):
            step(workdir)


if __name__ == "__main__":
    main()
