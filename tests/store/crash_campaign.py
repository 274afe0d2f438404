"""Crash campaign: writers killed with SIGKILL at random moments, reopened and checked.

Each round starts a writer process on one of two databases (rollback journal, write-ahead
log, in turn) that replays a seeded stream of units: explicit transactions of random
inserts, deletes, overwrites and large (overflow) values, some rolled back, single
auto-committed operations, and checkpoints. The writer reports each unit once it has
returned; it is killed after a random delay. In some rounds a second process is then
started to open the database (running recovery) and is killed a few milliseconds into
its open. The campaign then opens the database itself and checks that:

- its contents equal the state after the last reported unit, or after the one in flight
  (a SIGKILL keeps what reached the kernel, so a commit can be durable before its report);
- `check_integrity` is empty (no trailing pages, orphans or damaged structure);
- the file holds exactly db_size pages.

    python tests/store/crash_campaign.py --rounds 1000      # `make crash`
    python tests/store/crash_campaign.py --rounds 50 --seed 3

The stream is a pure function of (seed, round), so the checker replays it without
talking to the writer beyond the unit counter.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from vuv_evu_dirozu.store import Store

KEYS = 1500  # key space: the files stay small and overwrites are frequent
PAGE = 8192

STREAM = r'''
import random

def value(rng):
    r = rng.random()
    if r < 0.08:
        n = rng.randrange(8158, 40000)   # spills into an overflow chain
    elif r < 0.2:
        n = rng.randrange(1000, 8000)
    else:
        n = rng.randrange(0, 200)
    return bytes([rng.randrange(256)]) * n

def units(seed, rnd, wal):
    """(kind, ops) in order; kind is 'tx', 'rollback', 'auto' or 'checkpoint'."""
    rng = random.Random(seed * 1_000_003 + rnd)
    while True:
        r = rng.random()
        if wal and r < 0.04:
            yield "checkpoint", []
            continue
        ops = []
        for _ in range(rng.choice((1, 2, 5, 20, 60, 200))):
            if rng.random() < 0.25:
                ops.append(("delete", rng.randrange(KEYS), None))
            else:
                ops.append(("insert", rng.randrange(KEYS), value(rng)))
        if r < 0.25:
            for op in ops:
                yield "auto", [op]
        else:
            yield ("rollback" if r < 0.35 else "tx"), ops
'''

WRITER = STREAM + r'''
import sys
from vuv_evu_dirozu.store import Store
KEYS = int(sys.argv[5])
path, wal, seed, rnd = sys.argv[1], sys.argv[2] == "wal", int(sys.argv[3]), int(sys.argv[4])
s = Store.open(path)
if wal and not s.is_wal_mode():
    s.enable_wal_mode()
root = 4 if s.db_size() >= 4 else s.create_tree()
assert root == 4
if rnd % 3 == 1:
    s.set_cache_pages(rnd % 40 + 2)
print("ready", flush=True)
for n, (kind, ops) in enumerate(units(seed, rnd, wal)):
    if kind == "checkpoint":
        s.checkpoint()
    elif kind == "auto":
        op, k, v = ops[0]
        s.insert(root, k, v) if op == "insert" else s.delete(root, k)
    else:
        s.begin_write()
        for op, k, v in ops:
            s.insert(root, k, v) if op == "insert" else s.delete(root, k)
        s.rollback() if kind == "rollback" else s.commit()
    print(n, flush=True)
'''

OPENER = r'''
import sys
from vuv_evu_dirozu.store import Store
print("ready", flush=True)
sys.stdin.readline()
s = Store.open(sys.argv[1])
print("opened", flush=True)
sys.stdin.readline()
'''

namespace = {"KEYS": KEYS}
exec(STREAM, namespace)


def apply(model, kind, ops):
    if kind in ("tx", "auto"):
        for op, k, v in ops:
            if op == "insert":
                model[k] = v
            else:
                model.pop(k, None)


class Campaign:
    def __init__(self, workdir, seed):
        self.seed = seed
        self.dbs = {mode: os.path.join(workdir, mode + ".db") for mode in ("journal", "wal")}
        self.models = {"journal": {}, "wal": {}}
        self.counts = dict(rounds=0, writer_kills=0, units_reported=0, in_flight_found=0,
                           opener_kills=0, opener_killed_in_open=0)

    def start(self, code, *args, stdin=None):
        return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def round(self, rnd, rng):
        mode = ("journal", "wal")[rnd % 2]
        path = self.dbs[mode]
        proc = self.start(WRITER, path, mode, self.seed, rnd, KEYS)
        try:
            line = proc.stdout.readline()
            if line != "ready\n":
                raise AssertionError(f"writer did not start: {line!r} {proc.stderr.read()}")
            time.sleep(rng.uniform(0.0, 0.35))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            # Through the same buffered reader as "ready": lines it already buffered
            # would be lost to communicate(), which reads the descriptor itself.
            out, err = proc.stdout.read(), proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        if proc.returncode != -signal.SIGKILL:
            raise AssertionError(f"writer ended by itself ({proc.returncode}): {err}")
        self.counts["writer_kills"] += 1
        reported = len(out.split())
        self.counts["units_reported"] += reported

        if rng.random() < 0.3:
            self.kill_an_opener(path, rng)

        # The state after every reported unit, and after the one in flight.
        before = dict(self.models[mode])
        stream = namespace["units"](self.seed, rnd, mode == "wal")
        for _ in range(reported):
            apply(before, *next(stream))
        after = dict(before)
        apply(after, *next(stream))
        self.check(mode, path, before, after, rnd)

    def kill_an_opener(self, path, rng):
        proc = self.start(OPENER, path, stdin=subprocess.PIPE)
        try:
            if proc.stdout.readline() != "ready\n":
                raise AssertionError(f"opener did not start: {proc.stderr.read()}")
            proc.stdin.write("go\n")
            proc.stdin.flush()
            # An open that recovers takes a few flushes (4 ms each here): most kills land
            # before, during or just after its recovery.
            time.sleep(rng.uniform(0.0, 0.02))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            out = proc.stdout.read()
        finally:
            proc.kill()
            proc.wait()
        self.counts["opener_kills"] += 1
        if "opened" not in out:
            self.counts["opener_killed_in_open"] += 1

    def check(self, mode, path, before, after, rnd):
        s = Store.open(path)
        try:
            assert s.is_wal_mode() == (mode == "wal"), f"round {rnd}: journal mode changed"
            got = dict(s.full_scan(4)) if s.db_size() >= 4 else {}
            if got == before:
                self.models[mode] = before
            elif got == after:
                self.models[mode] = after
                self.counts["in_flight_found"] += 1
            else:
                missing = sorted(set(before) ^ set(got))[:5]
                raise AssertionError(f"round {rnd} ({mode}): state is neither the last reported unit's "
                                     f"nor the next one's; e.g. keys {missing}")
            if s.db_size() >= 4:
                lines = s.check_integrity(4)
                assert lines == [], f"round {rnd} ({mode}): {lines}"
            size = os.path.getsize(path)
            assert size == s.db_size() * PAGE, f"round {rnd} ({mode}): {size} bytes for db_size {s.db_size()}"
        finally:
            del s
        self.counts["rounds"] += 1


def run(rounds, seed=1, workdir=None, verbose=False):
    """Runs the campaign; returns the counters. Raises AssertionError on the first bad reopen."""
    own = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="vuv-crash-")
    try:
        c = Campaign(workdir, seed)
        rng = random.Random(seed)
        for rnd in range(rounds):
            c.round(rnd, rng)
            if verbose and (rnd + 1) % 50 == 0:
                print(f"{rnd + 1} rounds: {c.counts}", flush=True)
        return c.counts
    finally:
        if own:
            for f in os.listdir(workdir):
                os.unlink(os.path.join(workdir, f))
            os.rmdir(workdir)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    args = ap.parse_args()
    print(f"crash campaign: {args.rounds} rounds, seed {args.seed}", flush=True)
    t = time.time()
    counts = run(args.rounds, args.seed, verbose=True)
    print(f"done in {time.time() - t:.0f} s: {counts}")


if __name__ == "__main__":
    main()
