"""Damage campaign: random bytes changed inside the pages of a small database, with the
checksums re-stamped so that only the content is wrong, then random operations through the
page store and through the SQL engine, in both journal modes.

Each batch of files runs in a fresh process with its address space capped and a time limit.
An operation may work or raise the layer's error; the campaign fails on anything else:

- the process dies (a signal) or runs out of its time;
- an internal fault (`PanicException`) or a MemoryError reaches Python;
- the file grows far past its database (an append at a damaged header's page count once
  grew one to terabytes, sparsely, and the integrity check then ran to its end).

    python tests/store/damage_campaign.py --files 1500      # `make damage` (minutes)

A file's damage and operations are a pure function of (layer, mode, seed).
"""
import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_helpers import PAGE, damage_pages, fill_mixed  # noqa: E402

BATCH = 50
GROWTH_LIMIT = 64 << 20  # the operations below add a few MB at most


def build_store(path, wal):
    from vuv_evu_dirozu.store import Store
    s = Store.open(path)
    if wal:
        s.enable_wal_mode()
    root = s.create_tree()
    fill_mixed(s, root)
    s.checkpoint()  # the damage goes into the main file
    return root


def build_engine(path, wal):
    from vuv_evu_dirozu.engine import Connection
    c = Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, score REAL, n INTEGER, body TEXT)")
    c.execute("CREATE INDEX m_kind ON m (kind)")
    c.execute("CREATE INDEX m_score ON m (score)")
    rng = random.Random(3)
    c.execute("BEGIN")
    for i in range(600):
        c.execute("INSERT INTO m (id, kind, score, n, body) VALUES (?, ?, ?, ?, ?)",
                  [f"id{i}", rng.choice("abc"), rng.random(), i, "x" * rng.choice([0, 10, 300, 5000, 20000])])
    c.execute("COMMIT")
    if wal:
        c.execute("PRAGMA wal_checkpoint")  # the damage goes into the main file
    c.close()
    return None


def store_ops(path, root, rng):
    from vuv_evu_dirozu.store import Store
    s = Store.open(path)
    ops = [lambda: s.get(root, rng.randrange(-300, 1100)),
           lambda: s.full_scan(root),
           lambda: s.range_scan(root, -50, 500),
           lambda: s.max_key(root),
           lambda: s.insert(root, rng.randrange(-300, 1100), b"n" * rng.choice([5, 9000, 30000])),
           lambda: s.delete(root, rng.randrange(-300, 1100) // 3 * 3),
           lambda: s.check_integrity(root),
           lambda: s.create_tree()]
    return [rng.choice(ops) for _ in range(12)]


STATEMENTS = [
    ("SELECT id, score FROM m WHERE kind = ? ORDER BY score DESC LIMIT 5", lambda r: [r.choice("abc")]),
    ("SELECT COUNT(*) FROM m", lambda r: []),
    ("SELECT * FROM m WHERE id = ?", lambda r: [f"id{r.randrange(700)}"]),
    ("SELECT kind, COUNT(*) FROM m GROUP BY kind", lambda r: []),
    ("SELECT id FROM m WHERE n BETWEEN ? AND ?", lambda r: [r.randrange(600), r.randrange(600)]),
    ("INSERT INTO m (id, kind, score, n, body) VALUES (?, ?, ?, ?, ?)",
     lambda r: [f"new{r.randrange(10**6)}", "a", r.random(), 1, "y" * r.choice([5, 9000])]),
    ("UPDATE m SET score = ? WHERE id = ?", lambda r: [r.random(), f"id{r.randrange(600)}"]),
    ("DELETE FROM m WHERE id = ?", lambda r: [f"id{r.randrange(600)}"]),
    ("CREATE INDEX IF NOT EXISTS m_n ON m (n)", lambda r: []),
    ("SELECT body FROM m ORDER BY n LIMIT 3", lambda r: []),
]


def engine_ops(path, _root, rng):
    from vuv_evu_dirozu.engine import Connection
    c = Connection.open(path)
    ops = []
    for _ in range(15):
        sql, args = rng.choice(STATEMENTS)
        ops.append(lambda sql=sql, a=args(rng): c.execute(sql, a).fetchall())
    return ops


LAYERS = {"store": (build_store, store_ops), "engine": (build_engine, engine_ops)}


def worker(layer, mode, lo, hi, workdir):
    """Runs files lo..hi-1; prints one JSON line of counts and problems."""
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves terabytes
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    build, make_ops = LAYERS[layer]
    base = os.path.join(workdir, f"base-{layer}-{mode}.db")
    meta = base + ".json"
    if not os.path.exists(meta):
        root = build(base, mode == "wal")
        with open(meta, "w") as f:
            json.dump({"root": root}, f)
    root = json.load(open(meta))["root"]
    pages = os.path.getsize(base) // PAGE
    counts = {"files": 0, "refused_at_open": 0, "ok": 0, "errors": 0, "problems": []}
    path = os.path.join(workdir, f"damaged-{layer}-{mode}-{lo}.db")
    for seed in range(lo, hi):
        for name in os.listdir(workdir):
            if name.startswith(os.path.basename(path)):
                os.remove(os.path.join(workdir, name))
        shutil.copy(base, path)
        rng = random.Random(f"{layer}-{mode}-{seed}")
        damage_pages(path, rng, 1, pages, [1, 2, 4, 8], [1, 3, 20, 200])
        counts["files"] += 1
        try:
            ops = make_ops(path, root, rng)
        except Exception:
            counts["refused_at_open"] += 1
            continue
        except BaseException as e:  # an internal fault derives from BaseException
            counts["problems"].append(f"seed {seed}: open: {type(e).__name__}: {e}")
            continue
        for op in ops:
            try:
                op()
                counts["ok"] += 1
            except MemoryError as e:
                counts["problems"].append(f"seed {seed}: MemoryError: {e}")
                break
            except Exception:
                counts["errors"] += 1
            except BaseException as e:
                counts["problems"].append(f"seed {seed}: {type(e).__name__}: {e}")
                break
        ops = None
        if os.path.getsize(path) > os.path.getsize(base) + GROWTH_LIMIT:
            counts["problems"].append(f"seed {seed}: the file grew to {os.path.getsize(path)} bytes")
    print(json.dumps(counts))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--files", type=int, default=1500, help="damaged files per layer and journal mode")
    ap.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        layer, mode, lo, hi, workdir = args.worker
        worker(layer, mode, int(lo), int(hi), workdir)
        return
    started = time.time()
    failed = False
    with tempfile.TemporaryDirectory(prefix="vuv-damage-") as workdir:
        for layer in LAYERS:
            for mode in ("journal", "wal"):
                total = {"files": 0, "refused_at_open": 0, "ok": 0, "errors": 0}
                for lo in range(0, args.files, BATCH):
                    hi = min(lo + BATCH, args.files)
                    cmd = [sys.executable, os.path.abspath(__file__), "--worker", layer, mode, str(lo), str(hi), workdir]
                    try:
                        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
                    except subprocess.TimeoutExpired:
                        print(f"{layer}/{mode} files {lo}..{hi - 1}: still running after 300 s")
                        failed = True
                        continue
                    if out.returncode != 0:
                        print(f"{layer}/{mode} files {lo}..{hi - 1}: exit status {out.returncode}\n{out.stderr[-2000:]}")
                        failed = True
                        continue
                    counts = json.loads(out.stdout.strip().splitlines()[-1])
                    for p in counts.pop("problems"):
                        print(f"{layer}/{mode} {p}")
                        failed = True
                    for k, v in counts.items():
                        total[k] += v
                print(f"{layer}/{mode}: {total}", flush=True)
    print(f"done in {time.time() - started:.0f} s: {'FAILED' if failed else 'no crash, hang, internal fault or runaway file'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
