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
