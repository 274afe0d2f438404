"""A smoke test of every service of an installed vuv_evu_dirozu, run by `make wheel-test`
inside a fresh virtual environment, from a folder outside the source tree (so that nothing
of the tree can be imported by accident). Usage: smoke.py MODEL_DIR, where MODEL_DIR holds
the files of the test model (model.safetensors, tokenizer.json, config.json)."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import vuv_evu_dirozu
from vuv_evu_dirozu import embed, engine, errors, graph, hd, store, vec

MODEL_ID = "sentence-transformers/all-MiniLM-L6-v2"
MODEL_COMMIT = "c9745ed1d9f207416be6d2e6f8de32d1f16199bf"


def main(model_dir: Path) -> None:
    here = Path(vuv_evu_dirozu.__file__).resolve()
    assert "site-packages" in here.parts, f"imported from {here}, not from the installed wheel"
    print(f"vuv_evu_dirozu {vuv_evu_dirozu.__version__} from {here.parent}; errors from {errors.__name__}",
          flush=True)
    work = Path(tempfile.mkdtemp(prefix="vuv-smoke-"))

    s = store.Store.open(work / "kv.db")
    root = s.create_tree()
    s.insert(root, -5, b"minus five")
    assert s.get(root, -5) == b"minus five" and s.check_integrity(root) == []
    del s

    db = engine.Connection.open(work / "memories.db")
    db.execute("CREATE TABLE memories (vec_label INTEGER PRIMARY KEY, id TEXT, text TEXT)")
    db.execute("INSERT INTO memories (id, text) VALUES (?, ?)", ["tea", "prefers green tea"])
    assert tuple(db.execute("SELECT vec_label, id FROM memories").fetchone()) == (1, "tea")
    try:
        db.execute("SELEKT 1")
    except errors.OperationalError:
        pass
    else:
        raise AssertionError("bad SQL was accepted")
    db.close()

    ix = vec.ExactIndex(3, 4)
    ix.add_items(np.eye(3, dtype=np.float32), [7, 8, 9])
    labels, _ = ix.knn_query(np.array([0, 1, 0], dtype=np.float32), 1)
    assert labels.tolist() == [[8]]
    ix.save_index(str(work / "ix.vecidx"))

    code = hd.project(np.linspace(-1, 1, 384, dtype=np.float32))
    assert len(code) == 1250 and hd.bsc_hamming(code, code) == 0.0

    indptr = np.array([0, 1, 2], dtype=np.int64)
    indices = np.array([1, 0], dtype=np.int64)
    assert graph.is_connected(indptr, indices, 2)

    hub = work / "hf" / "hub" / ("models--" + MODEL_ID.replace("/", "--"))
    snap = hub / "snapshots" / MODEL_COMMIT
    snap.mkdir(parents=True)
    for name in ("model.safetensors", "tokenizer.json", "config.json"):
        os.symlink(model_dir / name, snap / name)
    (hub / "refs").mkdir()
    (hub / "refs" / "main").write_text(MODEL_COMMIT)
    os.environ.update(HF_HOME=str(work / "hf"), DUD_UDI_EMBED_OFFLINE="1")
    vector = embed.Embedder(MODEL_ID, pool="mean").encode("My sister's birthday is in March")
    assert len(vector) == 384 and abs(sum(v * v for v in vector) - 1) < 1e-4

    cli = Path(sys.executable).parent / "vuv-evu-dirozu"
    for args in (["info", work / "memories.db"], ["vec", work / "ix.vecidx"]):
        subprocess.run([cli, *map(str, args)], check=True)
    shutil.rmtree(work)
    print("smoke test passed: store, engine, vec, hd, graph, embed, command line")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
