#!/usr/bin/env python3
"""Moves the engine's sources into their layer folders and the C++ tests into folders that
mirror src/, then rewrites every quoted #include that names a moved file.

    python3 scripts/move_to_layers.py           # git mv + include rewrites
    python3 scripts/move_to_layers.py --dry-run # print the moves only

It can be run again on a tree that gained files in the old places (a branch that added
src/engine/foo.cpp before the move was merged): a file already moved is left alone, and a
new file goes where its name's prefix says (PREFIX_RULES); a name no rule knows stops the
run before anything moves, so that it is placed by hand, not guessed.
"""
from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ENGINE = "src/engine"

# Layer folder of every engine unit (a .cpp and its .hpp share the name's stem).
ENGINE_LAYERS = {
    "types": ["affinity", "box", "compare_bytes", "datetime", "error", "numeric", "row", "sort_key", "utf8",
              "value"],
    "sql": ["ast", "binder", "lexer", "param_batch", "parser", "parser_select"],
    "schema": ["catalog", "column_check", "meta", "rowcodec"],
    "index": ["index_upkeep", "indexes", "key_multimap", "ordered_buckets", "shared_map"],
    "exec": ["aggregate", "aggregate_exprs", "aggregate_group", "eval", "recognise", "row_finder", "select",
             "select_internal", "select_paths", "select_pipeline", "write", "write_delete", "write_insert",
             "write_rows", "write_txn", "write_update"],
    "sharing": ["sharing", "sharing_codec", "sharing_registry", "sharing_sidecar"],
    "session": ["conn", "conn_classify", "pragma", "pragma_ddl"],
}
# Stems not listed above, placed by their prefix (first match wins).
PREFIX_RULES = [
    ("sharing", "sharing"),
    ("conn", "session"),
    ("pragma", "session"),
    ("select", "exec"),
    ("aggregate", "exec"),
    ("write", "exec"),
    ("row_finder", "exec"),
    ("index", "index"),
    ("parser", "sql"),
]
# Files that stay where they are: the binding and the folder's build file.
ENGINE_STAYS = {"python.cpp", "CMakeLists.txt"}

# C++ tests: tests/cpp/<old> -> tests/cpp/<new>, mirroring src/.
TEST_MOVES = {
    "boundary_probe.cpp": "module/boundary_probe.cpp",
    "common_test.cpp": "common/common_test.cpp",
    "embed_core_test.cpp": "embed/core_test.cpp",
    "embed_gemm_test.cpp": "embed/gemm_test.cpp",
    "engine_aggregate_test.cpp": "engine/exec/aggregate_test.cpp",
    "engine_catalog_test.cpp": "engine/schema/catalog_test.cpp",
    "engine_conn_test.cpp": "engine/session/conn_test.cpp",
    "engine_eval_test.cpp": "engine/exec/eval_test.cpp",
    "engine_fuzz_test.cpp": "engine/fuzz_test.cpp",
    "engine_indexes_test.cpp": "engine/index/indexes_test.cpp",
    "engine_lexer_test.cpp": "engine/sql/lexer_test.cpp",
    "engine_meta_test.cpp": "engine/schema/meta_test.cpp",
    "engine_param_batch_test.cpp": "engine/sql/param_batch_test.cpp",
    "engine_parser_test.cpp": "engine/sql/parser_test.cpp",
    "engine_pragma_test.cpp": "engine/session/pragma_test.cpp",
    "engine_properties_test.cpp": "engine/exec/properties_test.cpp",
    "engine_rowcodec_test.cpp": "engine/schema/rowcodec_test.cpp",
    "engine_select_fixture.hpp": "engine/exec/select_fixture.hpp",
    "engine_select_test.cpp": "engine/exec/select_test.cpp",
    "engine_sharing_test.cpp": "engine/sharing/sharing_test.cpp",
    "engine_values_test.cpp": "engine/types/values_test.cpp",
    "engine_write_test.cpp": "engine/exec/write_test.cpp",
    "graph_core_test.cpp": "graph/core_test.cpp",
    "hd_bsc_test.cpp": "hd/bsc_test.cpp",
    "hd_projection_test.cpp": "hd/projection_test.cpp",
    "hd_seed_test.cpp": "hd/seed_test.cpp",
    "store_btree_test.cpp": "store/btree/btree_test.cpp",
    "store_codec_test.cpp": "store/codec_test.cpp",
    "store_journal_crash_fuzz_test.cpp": "store/journal_crash_fuzz_test.cpp",
    "store_journal_test.cpp": "store/journal_test.cpp",
    "store_page_set_test.cpp": "store/page_set_test.cpp",
    "store_pager_test.cpp": "store/pager_test.cpp",
    "store_pager_test_util.hpp": "store/pager_test_util.hpp",
    "store_spill_test.cpp": "store/spill_test.cpp",
    "store_wal_snapshot_test.cpp": "store/wal_snapshot_test.cpp",
    "store_wal_test.cpp": "store/wal_test.cpp",
    "vec_index_test.cpp": "vec/index_test.cpp",
}
TEST_SERVICES = ["common", "embed", "engine", "graph", "hd", "store", "vec", "module"]

INCLUDE = re.compile(r'^(\s*#\s*include\s+")([^"]+)(")', re.M)


def engine_layer(stem: str) -> str | None:
    for layer, stems in ENGINE_LAYERS.items():
        if stem in stems:
            return layer
    for prefix, layer in PREFIX_RULES:
        if stem.startswith(prefix):
            return layer
    return None


def plan() -> tuple[dict[str, str], list[str]]:
    """(old -> new paths relative to ROOT, names no rule places)."""
    moves: dict[str, str] = {}
    unplaced: list[str] = []
    for path in sorted((ROOT / ENGINE).iterdir()):
        if not path.is_file() or path.name in ENGINE_STAYS:
            continue
        layer = engine_layer(path.stem)
        if layer is None:
            unplaced.append(f"{ENGINE}/{path.name}")
        else:
            moves[f"{ENGINE}/{path.name}"] = f"{ENGINE}/{layer}/{path.name}"
    for path in sorted((ROOT / "tests/cpp").iterdir()):
        if not path.is_file() or path.name == "CMakeLists.txt":
            continue
        new = TEST_MOVES.get(path.name)
        if new is None:
            # A test a branch added under the old naming: <service>_<rest>.
            service = next((s for s in TEST_SERVICES if path.name.startswith(s + "_")), None)
            if service is None:
                unplaced.append(f"tests/cpp/{path.name}")
                continue
            rest = path.name[len(service) + 1:]
            if service == "engine":
                layer = engine_layer(rest.removesuffix(".cpp").removesuffix(".hpp").removesuffix("_test"))
                new = f"engine/{layer}/{rest}" if layer else f"engine/{rest}"
            else:
                new = f"{service}/{rest}"
        moves[f"tests/cpp/{path.name}"] = f"tests/cpp/{new}"
    return moves, unplaced


def all_moves_ever() -> dict[str, str]:
    """Every old include spelling -> its new one, whether or not the file is still to move
    (a file moved by an earlier run is still included under its old name by a new file)."""
    spelled: dict[str, str] = {}
    for path in (ROOT / ENGINE).rglob("*"):
        if path.is_file() and path.parent != ROOT / ENGINE:
            rel = path.relative_to(ROOT / "src").as_posix()
            spelled[f"engine/{path.name}"] = rel
    return spelled


def rewrite_includes(moves: dict[str, str]) -> list[Path]:
    # Headers under src/ are included relative to src/; the tests' own helpers relative to
    # the repository root, since they are shared across test folders.
    spelled = all_moves_ever()
    for old, new in TEST_MOVES.items():
        if old.endswith(".hpp"):
            spelled[old] = f"tests/cpp/{new}"
    for old, new in moves.items():
        if old.startswith("src/"):
            spelled[old.removeprefix("src/")] = new.removeprefix("src/")
        elif old.endswith(".hpp"):
            spelled[old.removeprefix("tests/cpp/")] = new
    changed = []
    files = [p for d in ("src", "tests/cpp", "bench") for p in (ROOT / d).rglob("*")
             if p.suffix in (".cpp", ".hpp", ".h", ".cc") and p.is_file()]
    for path in files:
        text = path.read_text()
        new_text = INCLUDE.sub(lambda m: m.group(1) + spelled.get(m.group(2), m.group(2)) + m.group(3), text)
        if new_text != text:
            path.write_text(new_text)
            changed.append(path)
    return changed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dry-run", action="store_true")
    args = parser.parse_args()
    moves, unplaced = plan()
    if unplaced:
        print("no folder for: " + ", ".join(unplaced) + " (add them to the tables of this script)",
              file=sys.stderr)
        return 1
    for old, new in moves.items():
        print(f"{old} -> {new}")
        if not args.dry_run:
            (ROOT / new).parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["git", "mv", old, new], cwd=ROOT, check=True)
    if not args.dry_run:
        changed = rewrite_includes(moves)
        print(f"includes rewritten in {len(changed)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
