"""A writer process committing in a loop and a read-only reader in this process that
refreshes between reads: the reader sees whole transactions only, never a rolled-back row,
in both journal modes."""
import time

import pytest

from vuv_evu_dirozu.engine import SnapshotFenceError

WRITER = """
import sys
from vuv_evu_dirozu.engine import Connection

path, mode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = Connection.open(path)
if mode.startswith("wal"):
    c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE t (id TEXT PRIMARY KEY, batch INTEGER)")
c.execute("CREATE INDEX t_batch ON t (batch)")
c.execute("CREATE TABLE ledger (id TEXT PRIMARY KEY, total INTEGER)")
c.execute("INSERT INTO ledger (id, total) VALUES ('x', 0)")
print("ready", flush=True)
for k in range(1, rounds + 1):
    c.execute("BEGIN")
    for j in range(5):
        c.execute("INSERT INTO t (id, batch) VALUES (?, ?)", [f"{k}-{j}", k])
    c.execute("UPDATE ledger SET total = ? WHERE id = 'x'", [5 * k])
    c.execute("COMMIT")
    if k % 7 == 0:
        c.execute("BEGIN")
        c.execute("INSERT INTO t (id, batch) VALUES (?, ?)", [f"r{k}", -k])
        c.execute("UPDATE ledger SET total = ? WHERE id = 'x'", [-1])
        c.execute("ROLLBACK")
    if mode == "wal-checkpoint" and k % 25 == 0:
        c.execute("PRAGMA wal_checkpoint")
c.close()
print("done", flush=True)
"""

ROUNDS = 120


def open_when_no_commit_is_in_flight(open_reader, attempts=200):
    """In rollback-journal mode a reader cannot open while the writer's commit has its
    journal on disk (only a writer may roll a hot journal back); it retries, as a host does."""
    from dud_udi.errors import DatabaseError, OperationalError
    for _ in range(attempts - 1):
        try:
            return open_reader()
        except (OperationalError, DatabaseError):
            time.sleep(0.01)
    return open_reader()


def check_view(reader):
    total = reader.execute("SELECT total FROM ledger WHERE id = 'x' LIMIT 1").fetchone()[0]
    groups = {b: n for b, n in reader.execute("SELECT batch, COUNT(*) FROM t GROUP BY batch")}
    assert total >= 0, "a rolled-back ledger value is visible"
    assert all(n == 5 for n in groups.values()), f"a torn transaction: {groups}"
    assert sorted(groups) == list(range(1, total // 5 + 1)), (total, sorted(groups))
    return total


# "wal-checkpoint": the writer also checkpoints every 25 commits, so the reader refreshes
# across log resets (a new header generation over the old frames).
@pytest.mark.parametrize("mode", ["journal", "wal", "wal-checkpoint"])
def test_reader_never_sees_a_torn_or_uncommitted_state(db_path, open_reader, spawn_python, mode):
    writer = spawn_python(WRITER, db_path, mode, ROUNDS)
    assert writer.stdout.readline().strip() == "ready", writer.stderr.read()
    reader = open_when_no_commit_is_in_flight(open_reader)
    raw = reader.raw_conn()
    seen, fences, last = set(), 0, 0
    while True:
        running = writer.poll() is None
        try:
            raw.refresh()
            total = check_view(reader)
        except SnapshotFenceError:
            fences += 1  # a checkpoint or commit moved the file under the read: refresh, retry
            continue
        assert total >= last, "the view went backwards"
        last = total
        seen.add(total)
        if not running:
            break
    assert writer.wait(timeout=60) == 0, writer.stderr.read()
    assert last == 5 * ROUNDS
    assert len(seen) > 2  # the reader really read while the writer wrote
