"""Index sharing with real processes: a writer that commits and publishes while readers open
before and after it and adopt, paced by TORVO_INDEX_PUBLISH_MIN_INTERVAL_MS and
TORVO_INDEX_DEMAND_TTL_SEC (read once per process, so each scenario runs in a process of its
own); and readers in other processes that adopt the sidecar of a writer that is still open.
Adoption is observed through col_index_ready, id_index_ready and the cells-visited counter."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROWS = 300

COMMON = textwrap.dedent('''
    import json, sys, time
    from vuv_evu_dirozu.engine import Connection

    ROWS = %d

    def setup(conn):
        conn.execute("CREATE TABLE memories (id TEXT, kind TEXT, body TEXT)")
        conn.execute("CREATE INDEX idx_kind ON memories (kind)")
        conn.executemany("INSERT INTO memories (id, kind, body) VALUES (?, ?, ?)",
                         [(f"m{i}", ("note", "fact", "task")[i %% 3], f"b{i}") for i in range(ROWS)])

    def state(conn):
        return [conn.col_index_ready("memories"), conn.id_index_ready("memories"),
                conn.cells_visited_count()]

    def probe(conn):
        """Two indexed queries; the cells they visit tell a built index from a scan."""
        conn.reset_cells_visited_count()
        facts = len(conn.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall())
        one = conn.execute("SELECT body FROM memories WHERE id = 'm7' LIMIT 1").fetchall()
        return [facts, [tuple(r) for r in one], conn.cells_visited_count()]
''' % ROWS)

PUBLISHING = COMMON + textwrap.dedent('''
    def commit(w, row_id):
        """One row, then the commit call the host makes (its context manager): publication
        on demand follows commits, not each auto-committed statement."""
        w.execute("INSERT INTO memories (id, kind, body) VALUES (?, 'fact', 'x')", (row_id,))
        w.commit()

    path = sys.argv[1]
    out = {}
    w = Connection.open(path)
    setup(w)

    r1 = Connection.open_read_only(path)          # nothing published yet: demand only
    out["before any commit"] = state(r1)

    commit(w, "x1")
    r2 = Connection.open_read_only(path)          # the commit served r1's demand
    out["after the first commit"] = state(r2)
    out["adopted probe"] = probe(r2)

    commit(w, "x2")
    r3 = Connection.open_read_only(path)          # too soon after the last attempt: deferred
    out["right after a second commit"] = state(r3)

    time.sleep(INTERVAL * 1.5)
    w.execute("SELECT COUNT(*) FROM memories")    # any statement serves what is pending
    r4 = Connection.open_read_only(path)
    out["after the pending one was served"] = state(r4)

    time.sleep(TTL * 1.3)                         # every reader's demand has expired
    commit(w, "x3")
    r5 = Connection.open_read_only(path)
    out["after a commit with no live demand"] = state(r5)
    out["lazy probe"] = probe(r5)                 # r5 builds, and shares with later readers
    r6 = Connection.open_read_only(path)
    out["after another reader built"] = state(r6)

    time.sleep(INTERVAL * 1.5)
    commit(w, "x4")
    raw = r1.raw_conn()
    out["r1 refreshed"] = [raw.refresh(), r1.col_index_ready("memories"),
                           r1.id_index_ready("memories")]
    out["r1 probe"] = probe(r1)
    print(json.dumps(out))
''')


def run(script, *args, env_extra=None, **kw):
    env = dict(os.environ, **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120, **kw)


def test_writer_publishes_what_readers_demand(tmp_path):
    interval_ms, ttl_s = 1500, 4
    script = f"INTERVAL = {interval_ms / 1000}\nTTL = {ttl_s}\n" + PUBLISHING
    proc = run(script, tmp_path / "mem.db", env_extra={
        "TORVO_INDEX_PUBLISH_MIN_INTERVAL_MS": str(interval_ms),
        "TORVO_INDEX_DEMAND_TTL_SEC": f"+{ttl_s}",
    })
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["before any commit"] == [False, False, 0]
    assert out["after the first commit"] == [True, True, 0]
    facts, one, visited = out["adopted probe"]
    assert (facts, one) == (ROWS // 3 + 1, [["b7"]])
    assert visited < ROWS
    assert out["right after a second commit"] == [False, False, 0]
    assert out["after the pending one was served"] == [True, True, 0]
    assert out["after a commit with no live demand"] == [False, False, 0]
    facts, one, visited = out["lazy probe"]
    assert (facts, one) == (ROWS // 3 + 3, [["b7"]])
    assert visited >= ROWS  # built by scanning
    assert out["after another reader built"][:2] == [True, True]
    assert out["r1 refreshed"] == [True, True, True]
    facts, one, visited = out["r1 probe"]
    assert (facts, one) == (ROWS // 3 + 4, [["b7"]])
    assert visited < ROWS


SETTINGS = textwrap.dedent('''
    import time
    from vuv_evu_dirozu.engine import Connection
    import sys, json
    path = sys.argv[1]
    w = Connection.open(path)
    w.execute("CREATE TABLE t (id TEXT, k TEXT)")
    w.execute("CREATE INDEX i ON t (k)")
    w.execute("INSERT INTO t (id, k) VALUES ('a', 'x')")
    r = Connection.open_read_only(path)           # demand
    time.sleep(1.2)
    w.execute("INSERT INTO t (id, k) VALUES ('b', 'x')")
    w.commit()
    print(json.dumps(Connection.open_read_only(path).col_index_ready("t")))
''')


@pytest.mark.parametrize("ttl, demand_alive", [
    ("1", False),        # expired after the 1.2 s pause
    ("-5", True),        # not a number for these rules: the default, 900 s
    ("", True),
    (" 1", True),
    ("+1", False),
    ("18446744073709551616", True),  # beyond 64 bits: the default
])
def test_demand_ttl_setting(tmp_path, ttl, demand_alive):
    proc = run(SETTINGS, tmp_path / "s.db", env_extra={"TORVO_INDEX_DEMAND_TTL_SEC": ttl})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) is demand_alive


WRITER = COMMON + textwrap.dedent('''
    w = Connection.open(sys.argv[1])
    setup(w)
    w.execute("CREATE TABLE other (id TEXT, tag TEXT)")
    w.execute("CREATE INDEX idx_tag ON other (tag)")
    w.execute("INSERT INTO other (id, tag) VALUES ('o1', 'z')")
    w.persist_col_indexes()
    print("persisted", flush=True)
    sys.stdin.readline()
    w.execute("INSERT INTO memories (id, kind, body) VALUES ('late', 'fact', 'x')")
    print("inserted", flush=True)
    sys.stdin.readline()
''')

READER = COMMON + textwrap.dedent('''
    r = Connection.open_read_only(sys.argv[1])
    print(json.dumps({"memories": state(r), "other": r.col_index_ready("other"),
                      "probe": probe(r)}))
''')


def test_readers_in_other_processes_adopt_a_live_writers_sidecar(tmp_path):
    db = tmp_path / "mem.db"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(db)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "persisted"
        proc = run(READER, db)
        assert proc.returncode == 0, proc.stderr
        out = json.loads(proc.stdout)
        assert out["memories"] == [True, True, 0]
        assert out["other"] is True
        facts, one, visited = out["probe"]
        assert (facts, one, visited < ROWS) == (ROWS // 3, [["b7"]], True)

        writer.stdin.write("go\n")
        writer.stdin.flush()
        assert writer.stdout.readline().strip() == "inserted"
        proc = run(READER, db)
        assert proc.returncode == 0, proc.stderr
        out = json.loads(proc.stdout)
        assert out["memories"] == [False, False, 0]  # its generation moved on
        assert out["other"] is True
        facts, one, visited = out["probe"]
        assert (facts, one) == (ROWS // 3 + 1, [["b7"]])
        assert visited >= ROWS
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert writer.returncode == 0, writer.stderr.read()
