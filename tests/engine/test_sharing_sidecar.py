"""The index sidecar: its layout read back with cbor2, adoption at open, hand-written and
damaged sidecars, databases sharing a folder, explicit snapshots, and identical query
results whether indexes were adopted or built lazily."""
import os
import shutil
import struct
import zlib

import cbor2
import pytest

from dud_udi.errors import OperationalError
from vuv_evu_dirozu.engine import Connection

KINDS = ["note", "fact", "task", None]
ROWS = 300
TABLE_KEYS = ["table", "columns", "generation", "row_count", "index", "id_index", "ordered_index"]


def memory_row(i):
    return (f"m{i:04d}", KINDS[i % 4], i % 17 - 5, i / 8, bytes([i % 256, 7]), f"body {i}")


def create_schema(conn, rows=ROWS, seed=0):
    conn.execute("CREATE TABLE memories (id TEXT PRIMARY KEY, kind TEXT, score INTEGER, "
                 "weight REAL, payload BLOB, body TEXT)")
    conn.execute("CREATE INDEX idx_mem_kind ON memories (kind)")
    conn.execute("CREATE INDEX idx_mem_score ON memories (score)")
    conn.execute("CREATE TABLE notes (id TEXT, topic TEXT)")
    conn.execute("CREATE INDEX idx_notes_topic ON notes (topic)")
    conn.execute("CREATE TABLE plain (id TEXT, x INTEGER)")
    conn.executemany("INSERT INTO memories (id, kind, score, weight, payload, body) "
                     "VALUES (?, ?, ?, ?, ?, ?)", [memory_row(i + seed) for i in range(rows)])
    conn.executemany("INSERT INTO notes (id, topic) VALUES (?, ?)",
                     [(f"n{i}", f"topic{(i + seed) % 5}") for i in range(40)])
    conn.executemany("INSERT INTO plain (id, x) VALUES (?, ?)", [(f"p{i}", i) for i in range(10)])


def build_and_persist(path):
    """A database whose writer held every index (the ordered one too) when it persisted."""
    conn = Connection.open(str(path))
    create_schema(conn)
    conn.execute("SELECT id FROM memories ORDER BY score DESC LIMIT 5").fetchall()
    conn.persist_col_indexes()
    conn.close()


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "mem.db"
    build_and_persist(path)
    return path


def sidecar_of(path):
    return path.parent / "records.colindex"


def ready(conn, table):
    return conn.col_index_ready(table), conn.id_index_ready(table)


QUERIES = [
    ("SELECT id, kind, score FROM memories WHERE kind = ?", ("fact",)),
    ("SELECT id FROM memories WHERE score = ?", (3,)),
    ("SELECT id FROM memories WHERE score = ?", (3.0,)),
    ("SELECT id FROM memories WHERE kind IN ('note', 'task')", ()),
    ("SELECT id, body FROM memories WHERE kind = 'note' AND score = 4", ()),
    ("SELECT * FROM memories WHERE id = ? LIMIT 1", ("m0042",)),
    ("SELECT id FROM memories WHERE id IN (?, ?, ?)", ("m0001", "m0299", "nope")),
    ("SELECT id, score FROM memories ORDER BY score DESC LIMIT 7", ()),
    ("SELECT id, score FROM memories WHERE score >= 9 ORDER BY score ASC LIMIT 12", ()),
    ("SELECT MAX(score) FROM memories", ()),
    ("SELECT MIN(score) FROM memories", ()),
    ("SELECT COUNT(*) FROM memories WHERE kind = 'task'", ()),
    ("SELECT COUNT(*) FROM memories", ()),
    ("SELECT id FROM notes WHERE topic = ?", ("topic3",)),
    ("SELECT topic FROM notes WHERE id = 'n7' LIMIT 1", ()),
]


def run_queries(conn):
    return [[tuple(r) for r in conn.execute(sql, params).fetchall()] for sql, params in QUERIES]


# ---- layout ------------------------------------------------------------------------------

def test_sidecar_layout_read_back_with_cbor2(db):
    data = sidecar_of(db).read_bytes()
    doc = cbor2.loads(data)
    # Re-encoding with cbor2's defaults (definite lengths, shortest integers, 8-byte floats,
    # maps in insertion order) gives back the very same bytes.
    assert cbor2.dumps(doc) == data
    assert list(doc) == ["format_version", "tables", "database", "crc32"]
    assert doc["format_version"] == 3
    crc_key = cbor2.dumps("crc32")
    assert doc["crc32"] == zlib.crc32(data[:data.rindex(crc_key)])

    assert [t["table"] for t in doc["tables"]] == ["memories", "notes"]
    for t in doc["tables"]:
        assert list(t) == TABLE_KEYS
    mem = doc["tables"][0]
    assert mem["columns"] == ["kind", "score"]
    assert mem["row_count"] == ROWS
    assert isinstance(mem["generation"], int)

    rows = [memory_row(i) for i in range(ROWS)]
    index = mem["index"]
    assert list(index) == ["columns", "map", "built"]
    assert index["columns"] == ["kind", "score"] and index["built"] is True
    want = {}
    for _, kind, score, *_ in rows:
        if kind is not None:
            want[("kind", "t" + kind)] = want.get(("kind", "t" + kind), 0) + 1
        want[("score", f"i{score}")] = want.get(("score", f"i{score}"), 0) + 1
    assert {k: len(v) for k, v in index["map"].items()} == want
    for keys in index["map"].values():
        assert len(set(keys)) == len(keys)

    ids = mem["id_index"]
    assert list(ids) == ["map", "built"] and ids["built"] is True
    assert set(ids["map"]) == {r[0] for r in rows}
    row_keys = set(ids["map"].values())
    assert len(row_keys) == ROWS
    assert row_keys == {k for (col, _), keys in index["map"].items() if col == "score" for k in keys}

    ordered = mem["ordered_index"]
    assert list(ordered) == ["column", "map", "built"]
    assert ordered["column"] == "score" and ordered["built"] is True
    by_score = {}
    for (cls, key), keys in ordered["map"].items():
        assert cls == 1 and list(key) == ["Int"]
        assert keys == sorted(set(keys))
        by_score[key["Int"]] = len(keys)
    assert by_score == {s: n for (col, tag), n in want.items() if col == "score"
                        for s in [int(tag[1:])]}

    notes = doc["tables"][1]
    assert notes["columns"] == ["topic"] and notes["row_count"] == 40
    assert notes["id_index"]["built"] is True and len(notes["id_index"]["map"]) == 40
    assert notes["ordered_index"] == {"column": "", "map": {}, "built": False}


def test_value_tags_and_sort_keys_of_every_type(tmp_path):
    path = tmp_path / "mixed.db"
    conn = Connection.open(str(path))
    conn.execute("CREATE TABLE mixed (id TEXT, v BLOB)")  # BLOB affinity keeps every type
    conn.execute("CREATE INDEX idx_v ON mixed (v)")
    values = [None, 3, -7, 2.5, -0.0, 1e300, "abc", "", b"\x00\xff", 3]
    conn.executemany("INSERT INTO mixed (id, v) VALUES (?, ?)",
                     [(f"r{i}", v) for i, v in enumerate(values)])
    conn.execute("SELECT id FROM mixed ORDER BY v DESC LIMIT 3").fetchall()
    conn.persist_col_indexes()
    conn.close()

    (t,) = cbor2.loads(sidecar_of(path).read_bytes())["tables"]
    def bits(x):
        return str(struct.unpack("<Q", struct.pack("<d", x))[0])
    postings = {tag: len(keys) for (_, tag), keys in t["index"]["map"].items()}
    assert postings == {"i3": 2, "i-7": 1, "f" + bits(2.5): 1, "f" + bits(-0.0): 1,
                        "f" + bits(1e300): 1, "tabc": 1, "t": 1, "b00ff": 1}
    buckets = {}
    for (cls, key), keys in t["ordered_index"]["map"].items():
        name = key if isinstance(key, str) else next(iter(key))
        value = None if name == "Null" else key[name]
        value = list(value) if isinstance(value, tuple) else value  # arrays in keys are tuples
        buckets[(cls, name, repr(value))] = len(keys)
    assert buckets == {
        (0, "Null", "None"): 1, (1, "Int", "3"): 2, (1, "Int", "-7"): 1,
        (1, "Float", "2.5"): 1, (1, "Float", "-0.0"): 1, (1, "Float", "1e+300"): 1,
        (2, "Text", "'abc'"): 1, (2, "Text", "''"): 1, (3, "Blob", "[0, 255]"): 1,
    }


@pytest.mark.parametrize("spelling", ["shortest floats, sorted keys", "self-describe tag", "long heads"])
def test_every_cbor_spelling_of_a_record_is_read_alike(tmp_path, spelling):
    """The reader decodes CBOR by hand: what cbor2 writes in other legal spellings of the
    same record (half and single floats, map keys in canonical order, a tag in front,
    integer arguments and lengths longer than needed) is adopted as the file it wrote."""
    path = tmp_path / "mixed.db"
    conn = Connection.open(str(path))
    conn.execute("CREATE TABLE mixed (id TEXT, v BLOB)")
    conn.execute("CREATE INDEX idx_v ON mixed (v)")
    values = [None, 3, -7, 2.5, -0.0, 1e300, 0.1, "abc", "", b"\x00\xff", 3, 1.5]
    conn.executemany("INSERT INTO mixed (id, v) VALUES (?, ?)", [(f"r{i}", v) for i, v in enumerate(values)])
    queries = [("SELECT id FROM mixed WHERE v = ?", (v,)) for v in values if v is not None]
    queries += [("SELECT id, v FROM mixed ORDER BY v DESC LIMIT 20", ()),
                ("SELECT id, v FROM mixed WHERE id = ? LIMIT 1", ("r5",))]
    def answers(c):
        return [sorted(repr(tuple(r)) for r in c.execute(sql, params).fetchall()) for sql, params in queries]
    expected = answers(conn)
    conn.persist_col_indexes()
    conn.close()

    doc = cbor2.loads(sidecar_of(path).read_bytes())
    doc.pop("crc32")  # the checksum covers one spelling only
    if spelling == "shortest floats, sorted keys":
        data = cbor2.dumps(doc, canonical=True)
        assert cbor2.dumps(2.5, canonical=True) in data  # a half float
    elif spelling == "self-describe tag":
        data = cbor2.dumps(cbor2.CBORTag(55799, doc))
    else:
        # Every small unsigned integer head (1-byte arguments 0..23) spelled with a 2-byte
        # argument instead, by hand: major types 0 (integers), 4 and 5 (array and map lengths).
        plain = cbor2.dumps(doc)
        data = long_heads(plain)
    sidecar_of(path).write_bytes(data)
    conn = Connection.open_read_only(str(path))
    assert ready(conn, "mixed") == (True, True)
    conn.reset_cells_visited_count()
    assert answers(conn) == expected
    assert conn.cells_visited_count() == 0
    conn.close()


def long_heads(data):
    """The CBOR item data with every head of major type 0, 4 or 5 whose argument fits the
    initial byte re-spelled with a one-byte argument (0x18 + n): the same items, longer."""
    out = bytearray()
    i = 0
    def walk():
        nonlocal i
        head = data[i]
        major, info = head >> 5, head & 0x1f
        i += 1
        arg = info
        if info >= 24:
            n = 1 << (info - 24)
            arg = int.from_bytes(data[i:i + n], "big")
            out.append(head)
            out.extend(data[i:i + n])
            i += n
        elif major in (0, 4, 5):
            out.append((major << 5) | 24)
            out.append(info)
        else:
            out.append(head)
        if major in (2, 3):
            out.extend(data[i:i + arg])
            i += arg
        elif major == 4:
            for _ in range(arg):
                walk()
        elif major == 5:
            for _ in range(2 * arg):
                walk()
        elif major == 6:
            walk()
    walk()
    assert i == len(data)
    return bytes(out)


# ---- adoption ----------------------------------------------------------------------------

@pytest.mark.parametrize("opener", [Connection.open, Connection.open_read_only])
def test_reopen_adopts_every_indexed_table_without_a_scan(db, opener):
    conn = opener(str(db))
    assert ready(conn, "memories") == (True, True)
    assert ready(conn, "notes") == (True, True)
    assert ready(conn, "plain") == (False, False)
    assert conn.cells_visited_count() == 0
    assert len(conn.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall()) == 75
    assert conn.execute("SELECT body FROM memories WHERE id = 'm0007' LIMIT 1").fetchone()[0] == "body 7"
    assert conn.execute("SELECT id FROM notes WHERE topic = 'topic2'").fetchone() is not None
    assert conn.cells_visited_count() == 0  # lookups by key count nothing
    conn.close()


def test_one_insert_after_persisting_drops_only_that_table(db):
    conn = Connection.open(str(db))
    conn.execute("INSERT INTO memories (id, kind, score) VALUES ('late', 'fact', 1)")
    conn.close()
    conn = Connection.open_read_only(str(db))
    assert ready(conn, "memories") == (False, False)
    assert ready(conn, "notes") == (True, True)
    assert conn.execute("SELECT COUNT(*) FROM memories WHERE kind = 'fact'").fetchone()[0] == 76
    conn.close()


def test_a_writer_changes_its_own_copy_never_the_shared_one(db):
    writer = Connection.open(str(db))  # adopts from the decoded sidecar the process keeps
    writer.execute("BEGIN")
    writer.execute("INSERT INTO memories (id, kind, score) VALUES ('w1', 'fact', 1)")
    assert len(writer.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall()) == 76
    writer.execute("ROLLBACK")  # the generation and the row count are back where they were
    writer.close()
    reader = Connection.open_read_only(str(db))
    assert ready(reader, "memories") == (True, True)
    assert len(reader.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall()) == 75
    reader.close()


def edit(doc, change):
    """Applies one change to a decoded sidecar; drops the checksum, so the record is taken
    as a hand-written one and only the change decides."""
    doc = dict(doc)
    doc.pop("crc32")
    tables = [dict(t) for t in doc["tables"]]
    doc["tables"] = tables
    mem = tables[0]
    if change == "version 2":
        doc["format_version"] = 2
    elif change == "generation":
        mem["generation"] += 1
    elif change == "row count":
        mem["row_count"] += 1
    elif change == "fewer columns":
        mem["columns"] = ["kind"]
    elif change == "other column":
        mem["columns"] = ["kind", "weight"]
    elif change == "columns reordered":
        mem["columns"] = ["score", "kind"]
    elif change == "unknown keys":
        doc["written_by"] = {"tool": [1, 2, {"x": None}]}
        mem["comment"] = "extra"
        mem["index"] = {**mem["index"], "stats": [1.5, b"raw"]}
    elif change == "no database stamp":
        doc.pop("database")
    elif change == "other database":
        doc["database"] = "0:0:1:0.0"
    elif change == "id index not built":
        mem["id_index"] = {**mem["id_index"], "built": False}
    elif change == "keys reordered":
        tables[0] = dict(reversed(list(mem.items())))
        doc = dict(reversed(list(doc.items())))
    else:
        assert change == "unchanged"
    return doc


@pytest.mark.parametrize("change, memories, notes", [
    ("unchanged", (True, True), (True, True)),
    ("keys reordered", (True, True), (True, True)),
    ("unknown keys", (True, True), (True, True)),
    ("columns reordered", (True, True), (True, True)),
    ("no database stamp", (True, True), (True, True)),
    ("id index not built", (True, False), (True, True)),
    ("version 2", (False, False), (False, False)),
    ("generation", (False, False), (True, True)),
    ("row count", (False, False), (True, True)),
    ("fewer columns", (False, False), (True, True)),
    ("other column", (False, False), (True, True)),
    ("other database", (False, False), (False, False)),
])
def test_hand_written_sidecar(db, change, memories, notes):
    doc = cbor2.loads(sidecar_of(db).read_bytes())
    sidecar_of(db).write_bytes(cbor2.dumps(edit(doc, change)))
    conn = Connection.open_read_only(str(db))
    assert ready(conn, "memories") == memories
    assert ready(conn, "notes") == notes
    assert conn.execute("SELECT COUNT(*) FROM memories WHERE score = 0").fetchone()[0] == 18
    conn.close()


def test_a_hand_written_index_is_what_queries_use(db):
    """Adoption trusts a well-formed record: proof that the index comes from the file."""
    doc = edit(cbor2.loads(sidecar_of(db).read_bytes()), "unchanged")
    mem = doc["tables"][0]
    mem["index"] = {**mem["index"], "map": {k: v for k, v in mem["index"]["map"].items()
                                            if k != ("kind", "tfact")}}
    sidecar_of(db).write_bytes(cbor2.dumps(doc))
    conn = Connection.open_read_only(str(db))
    assert conn.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall() == []
    conn.close()


def damaged_variants(data):
    huge_array = (cbor2.dumps("format_version") + b"\x03" + cbor2.dumps("tables")
                  + b"\x9b" + b"\xff" * 8)
    out = {
        "empty": b"",
        "garbage": b"\x00not cbor at all",
        "first byte only": data[:1],
        "half": data[: len(data) // 2],
        "last byte missing": data[:-1],
        "trailing byte": data + b"\x00",
        "declared array beyond the file": b"\xa2" + huge_array,
        "declared text beyond the file": b"\xa1\x7b" + b"\x7f" * 8,
    }
    for k in range(1, 10):
        at = k * len(data) // 12
        flipped = bytearray(data)
        flipped[at] ^= 1 << (k % 8)
        out[f"bit flip at {k}/12"] = bytes(flipped)
    return out


@pytest.mark.parametrize("variant", list(damaged_variants(b"x" * 100)))
def test_damaged_sidecar_is_ignored_and_the_open_succeeds(db, variant):
    # A writer's results as the reference: writers never adopt from the in-process cache
    # that the readers below fill.
    writer = Connection.open(str(db))
    expected = run_queries(writer)
    writer.close()
    sidecar_of(db).write_bytes(damaged_variants(sidecar_of(db).read_bytes())[variant])
    for opener in (Connection.open_read_only, Connection.open):
        conn = opener(str(db))
        assert ready(conn, "memories") == (False, False)
        assert ready(conn, "notes") == (False, False)
        assert run_queries(conn) == expected
        conn.close()


@pytest.mark.parametrize("kind", ["oversized file", "directory"])
def test_unreadable_sidecar_is_ignored(db, kind):
    side = sidecar_of(db)
    side.unlink()
    if kind == "directory":
        side.mkdir()
    else:
        with open(side, "wb") as f:
            f.truncate(300 << 20)  # sparse, beyond what is ever read
    conn = Connection.open_read_only(str(db))
    assert ready(conn, "memories") == (False, False)
    assert conn.execute("SELECT COUNT(*) FROM memories WHERE kind = 'note'").fetchone()[0] == 75
    conn.close()


# ---- databases sharing a folder ------------------------------------------------------------

def test_two_databases_in_one_folder_never_adopt_each_others_indexes(tmp_path):
    a, b = tmp_path / "a.db", tmp_path / "b.db"
    for path, seed in ((a, 0), (b, 1)):  # same schema, same counts, different values
        conn = Connection.open(str(path))
        create_schema(conn, seed=seed)
        conn.close()
    conn = Connection.open(str(a))
    conn.persist_col_indexes()
    conn.close()

    conn = Connection.open_read_only(str(b))
    assert ready(conn, "memories") == (False, False)
    assert [tuple(r) for r in conn.execute("SELECT id FROM memories WHERE id = 'm0300' LIMIT 1")] == [("m0300",)]
    conn.close()
    conn = Connection.open_read_only(str(a))
    assert ready(conn, "memories") == (True, True)
    conn.close()


def test_a_database_made_again_at_the_same_path_ignores_the_old_sidecar(tmp_path):
    path = tmp_path / "mem.db"
    build_and_persist(path)
    for leftover in tmp_path.iterdir():
        if leftover.name != "records.colindex":
            leftover.unlink()
    conn = Connection.open(str(path))
    create_schema(conn, seed=1)  # the same history, other values
    conn.close()
    conn = Connection.open_read_only(str(path))
    assert ready(conn, "memories") == (False, False)
    assert [tuple(r) for r in conn.execute("SELECT id FROM memories WHERE id = 'm0300' LIMIT 1")] == [("m0300",)]
    conn.close()


# ---- failures ------------------------------------------------------------------------------

def test_persist_and_publish_refusals(db):
    conn = Connection.open(str(db))
    conn.execute("BEGIN")
    with pytest.raises(OperationalError, match="^persist_col_indexes: cannot persist while a transaction is open$"):
        conn.persist_col_indexes()
    with pytest.raises(OperationalError, match="^publish_read_models: cannot run inside an open transaction$"):
        conn.publish_read_models()
    conn.execute("ROLLBACK")
    conn.close()

    os.unlink(sidecar_of(db))
    reader = Connection.open_read_only(str(db))
    reader.persist_col_indexes()  # does nothing on a reader
    assert not sidecar_of(db).exists()
    with pytest.raises(OperationalError, match="^publish_read_models: connection is not read-write$"):
        reader.publish_read_models()
    reader.close()


@pytest.mark.parametrize("blocker, message", [
    ("records.colindex.tmp", "^persist_col_indexes: write error: Is a directory$"),
    ("records.colindex", "^persist_col_indexes: rename error: "),
])
def test_persist_write_and_rename_errors(db, blocker, message):
    os.unlink(sidecar_of(db))
    (db.parent / blocker).mkdir()
    (db.parent / blocker / "keep").write_text("x")
    conn = Connection.open(str(db))
    with pytest.raises(OperationalError, match=message):
        conn.persist_col_indexes()
    conn.close()
    assert not (db.parent / "records.colindex.tmp").is_file()


# ---- snapshots -----------------------------------------------------------------------------

def test_snapshots_between_connections(db, tmp_path):
    # Writers throughout: they never adopt from the in-process cache, so only the snapshot
    # can make their indexes ready.
    os.unlink(sidecar_of(db))
    first = Connection.open(str(db))
    expected = run_queries(first)  # builds the column, id and ordered indexes
    snapshot = first.export_built_indexes()
    assert len(snapshot) == 2
    first.execute("BEGIN")
    assert len(first.export_built_indexes()) == 0
    first.execute("ROLLBACK")
    first.close()

    second = Connection.open(str(db))
    assert ready(second, "memories") == (False, False)
    second.adopt_built_indexes(snapshot)
    assert ready(second, "memories") == (True, True)
    assert ready(second, "notes") == (True, True)
    second.reset_cells_visited_count()
    second.execute("SELECT id FROM memories WHERE kind = 'task'").fetchall()
    assert second.cells_visited_count() == 0
    assert run_queries(second) == expected
    # A write after the snapshot moves the table's generation.
    second.execute("INSERT INTO memories (id, kind, score) VALUES ('w2', 'task', 2)")
    second.close()

    third = Connection.open(str(db))
    third.adopt_built_indexes(snapshot)
    assert ready(third, "memories") == (False, False)
    assert ready(third, "notes") == (True, True)
    third.close()

    # Another database with the same tables, columns and generations takes nothing.
    other = tmp_path / "other" / "mem.db"
    other.parent.mkdir()
    shutil.copyfile(db, other)
    copy = Connection.open(str(other))
    copy.adopt_built_indexes(snapshot)
    assert ready(copy, "notes") == (False, False)
    copy.close()


# ---- identical results ---------------------------------------------------------------------

def test_adopted_and_lazily_built_indexes_answer_alike(db):
    side = sidecar_of(db).read_bytes()
    os.unlink(sidecar_of(db))
    lazy = Connection.open_read_only(str(db))
    assert ready(lazy, "memories") == (False, False)
    lazily = run_queries(lazy)  # a reader publishes what it built for the next one
    lazy.close()

    cached = Connection.open_read_only(str(db))
    assert ready(cached, "memories") == (True, True)
    from_cache = run_queries(cached)
    cached.close()

    sidecar_of(db).write_bytes(side)
    adopted = Connection.open(str(db))
    assert ready(adopted, "memories") == (True, True)
    from_sidecar = run_queries(adopted)
    adopted.close()

    assert from_sidecar == lazily
    assert from_cache == lazily
    rows = [memory_row(i) for i in range(ROWS)]
    assert sorted(lazily[0]) == sorted((r[0], r[1], r[2]) for r in rows if r[1] == "fact")
    assert sorted(lazily[1]) == sorted((r[0],) for r in rows if r[2] == 3)
    assert lazily[9] == [(max(r[2] for r in rows),)]


# ---- indexes decoded on first use --------------------------------------------------------

def damage_section(doc, section):
    """A hand-written record whose layout is sound but one index's map cannot be decoded."""
    doc = edit(doc, "unchanged")
    mem = doc["tables"][0]
    index = dict(mem[section])
    if section == "index":
        index["map"] = {**index["map"], ("kind", "?bad tag"): [1]}
    elif section == "id_index":
        index["map"] = {**index["map"], "m0003": "not a row key"}
    else:
        index["map"] = {**index["map"], (1, cbor2.frozendict({"Int": 1000})): [9, 3]}  # out of order
    mem[section] = index
    return doc


@pytest.mark.parametrize("section", ["index", "id_index", "ordered_index"])
@pytest.mark.parametrize("opener", [Connection.open, Connection.open_read_only])
def test_an_index_that_fails_to_decode_is_built_from_the_table(db, section, opener):
    writer = Connection.open(str(db))
    expected = run_queries(writer)
    writer.close()
    doc = cbor2.loads(sidecar_of(db).read_bytes())
    sidecar_of(db).write_bytes(cbor2.dumps(damage_section(doc, section)))
    conn = opener(str(db))
    # The record's layout holds, so the indexes are adopted; the damaged map is found when
    # a statement first reads it, and that index is built from the table instead.
    assert ready(conn, "memories") == (True, True)
    assert run_queries(conn) == expected
    conn.close()


def interleave_columns(doc, padding):
    """A hand-written record whose column index lists its columns' postings taking turns
    (no writer does), then `padding` pairs of postings that name no row, one per column,
    and without the postings of kind 'fact' (so that answers show they come from the file)."""
    doc = edit(doc, "unchanged")
    mem = doc["tables"][0]
    entries = [e for e in mem["index"]["map"].items() if e[0] != ("kind", "tfact")]
    kind = [e for e in entries if e[0][0] == "kind"]
    score = [e for e in entries if e[0][0] == "score"]
    mixed = []
    for i in range(max(len(kind), len(score))):
        mixed += kind[i:i + 1] + score[i:i + 1]
    for i in range(padding):
        mixed += [(("kind", f"tpad{i}"), []), (("score", f"i{1000 + i}"), [])]
    mem["index"] = {**mem["index"], "map": dict(mixed)}
    return doc


@pytest.mark.parametrize("padding", [0, 600])
def test_columns_taking_turns_in_the_file_are_each_read_whole(db, padding):
    writer = Connection.open(str(db))
    expected = run_queries(writer)
    writer.close()
    doc = cbor2.loads(sidecar_of(db).read_bytes())
    sidecar_of(db).write_bytes(cbor2.dumps(interleave_columns(doc, padding)))
    conn = Connection.open_read_only(str(db))
    assert ready(conn, "memories") == (True, True)
    got = run_queries(conn)
    conn.close()
    assert QUERIES[0][1] == ("fact",) and got[0] == []
    assert got[1:] == expected[1:]


def fact_ids(conn):
    return sorted(tuple(r) for r in conn.execute("SELECT id FROM memories WHERE kind = 'fact'").fetchall())


@pytest.mark.parametrize("sql, params, shared", [
    ("SELECT body FROM memories WHERE id = ? LIMIT 1", ("m0042",), (False, True)),
    ("SELECT id, body FROM memories WHERE kind = ?", ("task",), (False, False)),  # one column
])
def test_a_reader_shares_what_its_statement_built_for_that_generation(tmp_path, sql, params, shared):
    def rows(c):
        return [tuple(r) for r in c.execute(sql, params).fetchall()]

    db = tmp_path / "mem.db"
    conn = Connection.open(str(db))
    create_schema(conn)
    conn.close()
    first = Connection.open_read_only(str(db))
    want = rows(first)
    assert want and first.cells_visited_count() > 0  # built from the table
    first.close()

    second = Connection.open_read_only(str(db))
    assert ready(second, "memories") == shared
    assert rows(second) == want
    assert second.cells_visited_count() == 0
    second.close()

    # Once the rows change, what the readers built describes an older generation.
    writer = Connection.open(str(db))
    writer.execute("UPDATE memories SET kind = 'task', body = 'changed' WHERE id IN ('m0042', 'm0001')")
    changed = rows(writer)
    writer.close()
    assert changed != want
    third = Connection.open_read_only(str(db))
    assert rows(third) == changed
    third.close()


def test_connections_share_an_index_decoded_on_first_use_and_drop_it_when_stale(tmp_path):
    db = tmp_path / "wal.db"
    conn = Connection.open(str(db))
    conn.execute("PRAGMA journal_mode=WAL")  # readers keep their view until they refresh
    create_schema(conn)
    conn.persist_col_indexes()
    conn.close()
    first = Connection.open_read_only(str(db))
    second = Connection.open_read_only(str(db))
    assert ready(first, "memories") == ready(second, "memories") == (True, True)
    facts = fact_ids(first)
    assert fact_ids(second) == facts and len(facts) == 75
    assert first.cells_visited_count() == second.cells_visited_count() == 0

    # A reader that adopted but has not decoded yet, while a writer changes the table.
    third = Connection.open_read_only(str(db))
    writer = Connection.open(str(db))  # its own copy: one column decoded by a probe,
    assert fact_ids(writer) == facts  # the rest when it first writes
    writer.execute("INSERT INTO memories (id, kind, score) VALUES ('late', 'fact', 1)")
    writer.execute("UPDATE memories SET kind = 'task' WHERE id = 'm0001'")
    want = fact_ids(writer)
    assert ("late",) in want and ("m0001",) not in want
    # Once a reader's view moves, neither a decoded map nor a pending one answers for the
    # new rows.
    for reader in (third, second):
        assert reader.raw_conn().refresh() is True
        assert fact_ids(reader) == want
    later = Connection.open_read_only(str(db))
    assert ready(later, "memories") == (False, False)  # the sidecar no longer matches
    assert fact_ids(later) == want
    for c in (first, second, third, writer, later):
        c.close()
