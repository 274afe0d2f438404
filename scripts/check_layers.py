#!/usr/bin/env python3
"""Checks the include structure of src/ (run by `make test`):

1. The engine's layers: a file in src/engine/<layer>/ includes engine headers of its own
   layer or of layers below it only (LAYERS, lowest first); the binding (src/engine/python*)
   sits above them all. A file outside every layer folder, or an engine header included
   without its layer folder, is refused too.
2. No include cycle between units anywhere in src/ (a unit is a source file with its
   header: a/b.cpp and a/b.hpp), so every unit can be read, tested and changed with only
   what is below it in view.

Prints one line per violation and exits 1 when there is any.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
LAYERS = ["types", "sql", "schema", "index", "exec", "sharing", "session"]
BINDING = "python"  # src/engine/python.cpp, or a folder src/engine/python/
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".cpp", ".hpp")


def engine_rank(rel: Path) -> int | None:
    """Rank of a path relative to src/engine (None: in no layer)."""
    head = rel.parts[0]
    if head in LAYERS and len(rel.parts) > 1:
        return LAYERS.index(head)
    if head == BINDING or rel.stem == BINDING:
        return len(LAYERS)
    return None


def includes(path: Path) -> list[str]:
    return INCLUDE.findall(path.read_text(errors="replace"))


def check_engine_layers(files: list[Path]) -> list[str]:
    faults = []
    engine = SRC / "engine"
    for path in files:
        if engine not in path.parents:
            continue
        rel = path.relative_to(engine)
        rank = engine_rank(rel)
        if rank is None:
            faults.append(f"src/engine/{rel}: not in a layer folder ({', '.join(LAYERS)})")
            continue
        for name in includes(path):
            if not name.startswith("engine/"):
                continue
            target = Path(name).relative_to("engine")
            target_rank = engine_rank(target)
            if target_rank is None or len(target.parts) < 2:
                faults.append(f"src/engine/{rel}: includes {name}, which is in no layer folder")
            elif target_rank > rank:
                faults.append(f"src/engine/{rel}: includes {name} from above ({target.parts[0]} is above "
                              f"{rel.parts[0] if len(rel.parts) > 1 else 'the binding'})")
    return faults


def unit_of(path: Path) -> str:
    return path.relative_to(SRC).with_suffix("").as_posix()


def check_unit_cycles(files: list[Path]) -> list[str]:
    # A header without a source file of its own (templates, a folder's internal header) is
    # no unit: an include of it counts as including what it includes, so a .cpp and the
    # internal header that declares its helpers are not taken for a cycle.
    direct: dict[str, set[str]] = {}
    for path in files:
        deps = direct.setdefault(unit_of(path), set())
        for name in includes(path):
            deps.add(Path(name).with_suffix("").as_posix())
    units = {unit_of(p) for p in files if p.suffix == ".cpp"}
    headers_only = set(direct) - units

    def reached(unit: str) -> set[str]:
        seen: set[str] = set()
        todo = list(direct.get(unit, ()))
        out: set[str] = set()
        while todo:
            dep = todo.pop()
            if dep in seen:
                continue
            seen.add(dep)
            if dep in units:
                out.add(dep)
            elif dep in headers_only:
                todo.extend(direct[dep])
        out.discard(unit)
        return out

    edges = {unit: reached(unit) for unit in units}
    # Tarjan's strongly connected components: every component of two or more units is a cycle.
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    cycles: list[list[str]] = []
    counter = 0

    def visit(root: str) -> None:
        nonlocal counter
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    cycles.append(sorted(component))

    for unit in sorted(edges):
        if unit not in index:
            visit(unit)
    return [f"include cycle between units: {' <-> '.join(c)}" for c in sorted(cycles)]


def main() -> int:
    files = sorted(p for p in SRC.rglob("*") if p.suffix in SOURCES and p.is_file())
    faults = check_engine_layers(files) + check_unit_cycles(files)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
