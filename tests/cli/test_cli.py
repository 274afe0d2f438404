"""The inspection command line (`python -m vuv_evu_dirozu ...`) on small files."""

import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vuv_evu_dirozu import _cli, engine, vec

ROWS = [
    # vec_label, id, text, score, data, n
    (1, "tea", "prefers green tea", 0.5, b"\x00\xff", -7),
    (2, "quote", "it's \"quoted\"; with a semicolon", -1.25, None, -9223372036854775808),
    (5, "lyon", "lives in Lyon \u2014 caf\u00e9", None, b"", 9223372036854775807),
]


def run_cli(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "vuv_evu_dirozu", *map(str, args)], input=stdin,
                          capture_output=True, text=True, timeout=120, cwd=cwd)


def main_out(*args, stdin=""):
    out = io.StringIO()
    code = _cli.main([str(a) for a in args], out=out, stdin=io.StringIO(stdin))
    return code, out.getvalue()


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "memories.db"
    db = engine.Connection.open(str(path))
    db.execute("CREATE TABLE memories (vec_label INTEGER PRIMARY KEY, id TEXT, text TEXT, score REAL, "
               "data BLOB, n INTEGER)")
    db.execute("CREATE INDEX memories_id ON memories (id)")
    db.execute("CREATE TABLE empty (a TEXT)")
    db.executemany("INSERT INTO memories (vec_label, id, text, score, data, n) VALUES (?, ?, ?, ?, ?, ?)",
                   [list(r) for r in ROWS])
    db.close()
    return path


def all_rows(path, table="memories"):
    db = engine.Connection.open_read_only(str(path))
    try:
        return [tuple(r) for r in db.execute(f"SELECT * FROM {table}").fetchall()]
    finally:
        db.close()


def info_lines(path):
    # A process of its own: the engine's process-wide index caches must not stand in for the
    # sidecar.
    result = run_cli("info", path)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_info_reports_pages_tables_and_sidecar_state(db_path):
    lines = info_lines(db_path)
    assert "page size:     8192" in lines
    assert "journal mode:  rollback journal" in lines
    assert "tables:        2" in lines
    assert "  memories: 3 rows; indexes memories_id (no sidecar)" in lines
    assert "  empty: 0 rows" in lines
    pages = int(next(line for line in lines if line.startswith("page count:")).split()[-1])
    assert pages * 8192 <= os.path.getsize(db_path)

    db = engine.Connection.open(str(db_path))
    db.execute("SELECT id FROM memories WHERE id = 'tea'")  # builds the index
    db.persist_col_indexes()
    db.close()
    assert "  memories: 3 rows; indexes memories_id (sidecar matches)" in info_lines(db_path)

    db = engine.Connection.open(str(db_path))
    db.execute("INSERT INTO memories (id) VALUES ('new')")
    db.close()
    assert "  memories: 4 rows; indexes memories_id (sidecar stale)" in info_lines(db_path)


def test_info_names_write_ahead_mode(db_path):
    db = engine.Connection.open(str(db_path))
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    assert "journal mode:  write-ahead log" in info_lines(db_path)


def test_sql_prints_an_aligned_table(db_path):
    code, out = main_out("sql", db_path, "SELECT vec_label, id, score, data FROM memories ORDER BY vec_label")
    assert code == 0
    assert out.splitlines() == [
        "vec_label  id     score  data",
        "---------  -----  -----  -------",
        "        1  tea      0.5  X'00FF'",
        "        2  quote  -1.25  NULL",
        "        5  lyon    NULL  X''",
    ]


@pytest.mark.parametrize("flag, expected", [
    ("--json", '[{"id": "tea", "data": {"blob": "00ff"}, "n": -7}, {"id": "quote", "data": null, '
               '"n": -9223372036854775808}]\n'),
    ("--csv", 'id,data,n\ntea,X\'00FF\',-7\nquote,,-9223372036854775808\n'),
])
def test_sql_json_and_csv(db_path, flag, expected):
    code, out = main_out("sql", db_path, "SELECT id, data, n FROM memories WHERE vec_label < 3", flag)
    assert (code, out) == (0, expected)
    if flag == "--json":
        assert json.loads(out)[0]["n"] == -7


def test_sql_is_read_only_unless_asked(db_path):
    result = run_cli("sql", db_path, "DELETE FROM memories")
    assert result.returncode == 2
    assert result.stderr == "vuv-evu-dirozu: attempt to write a readonly database\n"
    assert len(all_rows(db_path)) == 3
    code, out = main_out("sql", db_path, "DELETE FROM memories WHERE vec_label = 1", "--write")
    assert (code, out) == (0, "1 row(s) changed\n")
    assert [r[0] for r in all_rows(db_path)] == [2, 5]


def test_dump_then_load_gives_the_same_rows_types_and_labels(db_path, tmp_path):
    code, dump = main_out("dump", db_path)
    assert code == 0
    assert "CREATE INDEX memories_id ON memories (id);" in dump.splitlines()
    assert "INSERT INTO [memories] ([vec_label], [id], [text], [score], [data], [n]) VALUES " \
           "(2, 'quote', 'it''s \"quoted\"; with a semicolon', -1.25, NULL, -9223372036854775808);" in dump.splitlines()
    copy = tmp_path / "copy" / "memories.db"
    copy.parent.mkdir()
    result = run_cli("load", copy, stdin=dump)
    assert result.returncode == 0, result.stderr
    original, loaded = all_rows(db_path), all_rows(copy)
    assert loaded == original == [r for r in ROWS]
    assert [[type(v) for v in r] for r in loaded] == [[type(v) for v in r] for r in original]
    schema = "SELECT type, name, tbl_name, sql FROM sqlite_master"
    assert main_out("sql", copy, schema) == main_out("sql", db_path, schema)
    assert main_out("dump", copy) == (0, dump)


def test_load_refuses_an_existing_file_and_cleans_up_after_bad_input(db_path, tmp_path):
    result = run_cli("load", db_path, stdin="")
    assert result.returncode == 2 and "already exists" in result.stderr
    target = tmp_path / "bad.db"
    result = run_cli("load", target, stdin="CREATE TABLE t (a INTEGER);\nINSERT INTO t (a) VALUES (1, oops);\n")
    assert result.returncode == 2 and "unreadable value 'oops'" in result.stderr
    assert not target.exists()


def test_vec_reports_dimension_and_counts(tmp_path):
    ix = vec.ExactIndex(4, 10)
    ix.add_items(np.eye(4, dtype=np.float32)[:3], [10, 11, 12])
    ix.mark_deleted(11)
    path = tmp_path / "memories.vecidx"
    ix.save_index(str(path))
    code, out = main_out("vec", path)
    assert code == 0
    assert out.splitlines()[1:] == ["dimension:  4", "count:      3", "deleted:    1", "live:       2"]


def test_check_reports_a_sound_database(db_path):
    db = engine.Connection.open_read_only(str(db_path))
    supported = bool(db.execute("PRAGMA integrity_check").fetchall())
    db.close()
    if not supported:
        pytest.skip("this build's engine has no PRAGMA integrity_check yet")
    assert main_out("check", db_path) == (0, "ok\n")


@pytest.mark.parametrize("faults, code, out", [
    (["ok"], 0, "ok\n"),
    (["page 4: checksum mismatch", "table memories: 2 rows unreadable"], 1,
     "page 4: checksum mismatch\ntable memories: 2 rows unreadable\n"),
])
def test_check_exit_status_follows_the_report(db_path, monkeypatch, faults, code, out):
    monkeypatch.setattr(_cli, "_integrity_rows", lambda db: faults)
    assert main_out("check", db_path) == (code, out)


@pytest.fixture
def odd_files(tmp_path, db_path):
    (tmp_path / "notes.txt").write_text("not a database\n" * 1000)
    (tmp_path / "short.db").write_bytes(b"TORVO storage 1\x00")
    ix = vec.ExactIndex(2, 1)
    ix.save_index(str(tmp_path / "ix.vecidx"))
    (tmp_path / "folder").mkdir()
    return tmp_path


@pytest.mark.parametrize("args, message", [
    (["info", "notes.txt"], "notes.txt: not a vuv_evu_dirozu database"),
    (["check", "short.db"], "short.db: not a vuv_evu_dirozu database"),
    (["dump", "missing.db"], "missing.db: no such file"),
    (["sql", "folder", "SELECT 1"], "folder: is a directory"),
    (["info", "ix.vecidx"], "ix.vecidx: a vector index file, not a database (try: vuv-evu-dirozu vec ix.vecidx)"),
    (["vec", "memories.db"], "memories.db: a database, not a vector index file (try: vuv-evu-dirozu info memories.db)"),
    (["vec", "notes.txt"], "notes.txt: not a vector index file"),
    (["sql", "memories.db", "SELEKT 1"], None),
])
def test_files_that_are_not_ours_give_one_line_and_status_2(odd_files, args, message):
    result = run_cli(*args, cwd=odd_files)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    if message is not None:
        assert result.stderr == f"vuv-evu-dirozu: {message}\n"


def test_damaged_vector_file_is_refused(tmp_path):
    path = tmp_path / "ix.vecidx"
    ix = vec.ExactIndex(2, 1)
    ix.add_items(np.ones((1, 2), dtype=np.float32), [1])
    ix.save_index(str(path))
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))
    result = run_cli("vec", path)
    assert (result.returncode, result.stderr) == (2, f"vuv-evu-dirozu: {path}: exact-vec index CRC mismatch\n")


def test_console_script_and_module_entry_agree(db_path):
    script = shutil.which("vuv-evu-dirozu", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("the console script is installed by `pip install`, not present in this environment")
    by_script = subprocess.run([script, "info", str(db_path)], capture_output=True, text=True, timeout=120)
    assert by_script.returncode == 0, by_script.stderr
    assert by_script.stdout == run_cli("info", db_path).stdout
