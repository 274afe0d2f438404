"""Look inside the files of vuv_evu_dirozu from a shell.

    python -m vuv_evu_dirozu info FILE         pages, journal mode, tables, indexes, sidecar
    python -m vuv_evu_dirozu check FILE        integrity check (exit 0 when sound, 1 when not)
    python -m vuv_evu_dirozu sql FILE "SQL"    run one statement (read-only unless --write)
    python -m vuv_evu_dirozu dump FILE         schema and rows as SQL text
    python -m vuv_evu_dirozu load FILE < DUMP  a new database from such text
    python -m vuv_evu_dirozu vec FILE          dimension and counts of a vector index file

A file that is not one of ours, or a command that fails, ends with one line on standard
error and exit status 2; nothing is written to a database unless the command says so.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import struct
import sys
from collections.abc import Iterator, Sequence
from typing import Any, NoReturn, TextIO

import vuv_evu_dirozu
from vuv_evu_dirozu import engine, vec

PROG = "vuv-evu-dirozu"
DB_MAGIC = b"TORVO storage 1\x00"
VEC_MAGIC = b"TVECIDX1"
PAGE_SIZE = 8192
SIDECAR_NAME = "records.colindex"
# Offsets of the database header (page 1) that `info` reads straight from the file.
HEADER_PAGE_SIZE = 16
HEADER_JOURNAL_MODE = 18
HEADER_DB_SIZE = 28
HEADER_FREELIST_COUNT = 36
JOURNAL_MODES = {1: "rollback journal", 2: "write-ahead log"}
VEC_HEADER = struct.Struct("<8sIQQ")  # magic, CRC-32, dim, count


class Failure(Exception):
    """A command that cannot go on: its message is printed as one line, exit status 2."""


# ---- files ----------------------------------------------------------------------------------


def _read_head(path: str, size: int) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(size)
    except FileNotFoundError:
        raise Failure(f"{path}: no such file") from None
    except IsADirectoryError:
        raise Failure(f"{path}: is a directory") from None
    except OSError as exc:
        raise Failure(f"{path}: {exc.strerror or exc}") from None


def _require_database(path: str) -> bytes:
    """Page 1 of the database at path, or Failure when the file is not one."""
    head = _read_head(path, PAGE_SIZE)
    if head.startswith(VEC_MAGIC):
        raise Failure(f"{path}: a vector index file, not a database (try: {PROG} vec {path})")
    if not head.startswith(DB_MAGIC) or len(head) < PAGE_SIZE:
        raise Failure(f"{path}: not a vuv_evu_dirozu database")
    return head


def _open(path: str, write: bool = False) -> engine.Connection:
    _require_database(path)
    try:
        return engine.Connection.open(path) if write else engine.Connection.open_read_only(path)
    except Exception as exc:  # the engine's own errors, OSError for a locked file
        raise Failure(f"{path}: {exc}") from None


def _rows(db: engine.Connection, sql: str) -> list[tuple[Any, ...]]:
    return [tuple(row) for row in db.execute(sql).fetchall()]


def _quote_name(name: str) -> str:
    # The SQL subset quotes names with brackets only (no double-quoted identifiers).
    if "]" in name:
        raise Failure(f"the name {name!r} cannot be quoted in SQL")
    return "[" + name + "]"


def _tables(db: engine.Connection) -> list[tuple[str, Any]]:
    return [(name, sql) for kind, name, sql in _rows(db, "SELECT type, name, sql FROM sqlite_master")
            if kind == "table"]


def _indexes(db: engine.Connection) -> list[tuple[str, str, Any]]:
    return [(name, table, sql) for kind, name, table, sql in
            _rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master") if kind == "index"]


# ---- info -----------------------------------------------------------------------------------


def cmd_info(args: argparse.Namespace, out: TextIO) -> int:
    path = args.file
    head = _require_database(path)
    page_size = int.from_bytes(head[HEADER_PAGE_SIZE:HEADER_PAGE_SIZE + 2], "big")
    mode = JOURNAL_MODES.get(head[HEADER_JOURNAL_MODE], f"unknown ({head[HEADER_JOURNAL_MODE]})")
    pages = int.from_bytes(head[HEADER_DB_SIZE:HEADER_DB_SIZE + 4], "big")
    free = int.from_bytes(head[HEADER_FREELIST_COUNT:HEADER_FREELIST_COUNT + 4], "big")
    db = _open(path)
    try:
        tables = _tables(db)
        indexes = _indexes(db)
        sidecar = os.path.join(os.path.dirname(path) or ".", SIDECAR_NAME)
        has_sidecar = os.path.exists(sidecar)
        # An open adopts the sidecar's indexes of every table whose data they still match,
        # so right after the open (before any query builds one) "ready" means "matches".
        indexed = {table for _, table, _ in indexes}
        adopted = {name: db.col_index_ready(name) for name, _ in tables if name in indexed}
        counts = {name: _rows(db, f"SELECT COUNT(*) FROM {_quote_name(name)}")[0][0] for name, _ in tables}
    finally:
        db.close()
    wal = path + "-wal"
    out.write(f"file:          {path}\n")
    out.write(f"page size:     {page_size}\n")
    out.write(f"page count:    {pages}\n")
    out.write(f"free pages:    {free}\n")
    out.write(f"journal mode:  {mode}\n")
    if os.path.exists(wal):
        out.write(f"log file:      {wal} ({os.path.getsize(wal)} bytes, not yet checkpointed)\n")
    out.write(f"sidecar:       {sidecar if has_sidecar else '(none)'}\n")
    out.write(f"tables:        {len(tables)}\n")
    by_table: dict[str, list[str]] = {}
    for name, table, _ in indexes:
        by_table.setdefault(table, []).append(name)
    for name, _ in tables:
        index_names = by_table.get(name, [])
        line = f"  {name}: {counts[name]} rows"
        if index_names:
            state = ("sidecar matches" if adopted[name] else "sidecar stale") if has_sidecar else "no sidecar"
            line += f"; indexes {', '.join(index_names)} ({state})"
        out.write(line + "\n")
    return 0


# ---- check ----------------------------------------------------------------------------------


def _integrity_rows(db: engine.Connection) -> list[str]:
    return [str(row[0]) for row in db.execute("PRAGMA integrity_check").fetchall()]


def cmd_check(args: argparse.Namespace, out: TextIO) -> int:
    db = _open(args.file)
    try:
        try:
            faults = _integrity_rows(db)
        except Exception as exc:  # damage bad enough to stop the check itself
            out.write(f"{exc}\n")
            return 1
    finally:
        db.close()
    if not faults:
        raise Failure(f"{args.file}: this build has no integrity check (PRAGMA integrity_check gave no rows)")
    if faults == ["ok"]:
        out.write("ok\n")
        return 0
    for fault in faults:
        out.write(fault + "\n")
    return 1


# ---- sql ------------------------------------------------------------------------------------


def _text(value: Any) -> str:
    """A value as the table and CSV outputs show it."""
    if value is None:
        return "NULL"
    if isinstance(value, bytes):
        return "X'" + value.hex().upper() + "'"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _json_value(value: Any) -> Any:
    if isinstance(value, bytes):
        return {"blob": value.hex()}
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value


def _write_table(columns: Sequence[str], rows: Sequence[Sequence[Any]], out: TextIO) -> None:
    cells = [[_text(v) for v in row] for row in rows]
    widths = [len(c) for c in columns]
    for row in cells:
        widths = [max(w, len(c)) for w, c in zip(widths, row)]
    numeric = [all(isinstance(row[i], (int, float)) and not isinstance(row[i], bool) for row in rows if row[i] is not None)
               for i in range(len(columns))]

    def line(values: Sequence[str]) -> str:
        parts = [v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)]
        return "  ".join(parts).rstrip()

    out.write(line(columns) + "\n")
    out.write("  ".join("-" * w for w in widths) + "\n")
    for row in cells:
        out.write(line(row) + "\n")


def cmd_sql(args: argparse.Namespace, out: TextIO) -> int:
    db = _open(args.file, write=args.write)
    try:
        try:
            cur = db.execute(args.statement)
            columns = [d[0] for d in cur.description] if cur.description else []
            rows = [tuple(r) for r in cur.fetchall()] if columns else []
        except Exception as exc:
            raise Failure(str(exc)) from None
    finally:
        db.close()
    if not columns:
        if cur.rowcount is not None and cur.rowcount >= 0 and args.format == "table":
            out.write(f"{cur.rowcount} row(s) changed\n")
        return 0
    if args.format == "json":
        json.dump([dict(zip(columns, map(_json_value, row))) for row in rows], out, ensure_ascii=False)
        out.write("\n")
    elif args.format == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow(["" if v is None else _text(v) for v in row])
    else:
        _write_table(columns, rows, out)
    return 0


# ---- dump and load --------------------------------------------------------------------------
#
# The dump is SQL text, one statement per line, each ended by ";": the tables' CREATE
# statements, then their rows as INSERTs inside one transaction, then the CREATE INDEX
# statements. Values are written so that reading them back gives the same value and type
# (the SQL subset has no unary minus, and no '' escape in its strings, so the INSERTs are
# for `load` to read rather than for the engine to run):
# integers in decimal (negative ones with a sign), floats by repr (non-finite ones as 1e999,
# -1e999; NaN as NULL, which SQL cannot write), texts quoted with '' for a quote, blobs as
# X'hex'. `load` runs the DDL as written and reads the INSERTs' values itself, binding them
# as parameters, so that a value never depends on how the SQL subset treats a literal.


def _literal(value: Any) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "NULL"
        if math.isinf(value):
            return "1e999" if value > 0 else "-1e999"
        return repr(value)
    if isinstance(value, bytes):
        return "X'" + value.hex().upper() + "'"
    return "'" + str(value).replace("'", "''") + "'"


def _create_table_sql(db: engine.Connection, name: str, sql: Any) -> str:
    if isinstance(sql, str) and sql.lstrip().upper().startswith("CREATE TABLE"):
        return sql
    # No CREATE text recorded (or the last DDL was an ALTER): rebuild it from the columns.
    parts = []
    for _cid, col, ctype, notnull, default, pk in _rows(db, f"PRAGMA table_info({name})"):
        part = _quote_name(col) + (f" {ctype}" if ctype else "")
        if pk:
            part += " PRIMARY KEY"
        if notnull:
            part += " NOT NULL"
        if default is not None:
            part += f" DEFAULT {_literal(default)}"
        parts.append(part)
    return f"CREATE TABLE {_quote_name(name)} ({', '.join(parts)})"


def dump_lines(db: engine.Connection) -> Iterator[str]:
    tables = _tables(db)
    for name, sql in tables:
        yield _create_table_sql(db, name, sql) + ";"
    yield "BEGIN;"
    for name, _ in tables:
        cur = db.execute(f"SELECT * FROM {_quote_name(name)}")
        columns = ", ".join(_quote_name(d[0]) for d in cur.description)
        for row in cur:
            values = ", ".join(_literal(v) for v in row)
            yield f"INSERT INTO {_quote_name(name)} ({columns}) VALUES ({values});"
    yield "COMMIT;"
    for _name, _table, sql in _indexes(db):
        if isinstance(sql, str):
            yield sql + ";"


def cmd_dump(args: argparse.Namespace, out: TextIO) -> int:
    db = _open(args.file)
    try:
        for line in dump_lines(db):
            out.write(line + "\n")
    finally:
        db.close()
    return 0


def split_statements(text: str) -> Iterator[str]:
    """The statements of a dump: split at each ";" outside quotes."""
    start = 0
    quote = ""
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = ""  # a doubled quote closes and reopens: same result
        elif ch in "'\"":
            quote = ch
        elif ch == ";":
            stmt = text[start:i].strip()
            if stmt:
                yield stmt
            start = i + 1
    if quote:
        raise Failure("unterminated quoted text at the end of the input")
    rest = text[start:].strip()
    if rest:
        yield rest


class _Scanner:
    """Reads the VALUES of one dumped INSERT."""

    def __init__(self, text: str, pos: int) -> None:
        self.text = text
        self.pos = pos

    def skip(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def expect(self, ch: str) -> None:
        self.skip()
        if not self.text.startswith(ch, self.pos):
            raise Failure(f"expected {ch!r} at offset {self.pos} of: {self.text[:80]}")
        self.pos += 1

    def value(self) -> Any:
        self.skip()
        t, p = self.text, self.pos
        if t.startswith("'", p):
            out = []
            p += 1
            while True:
                q = t.find("'", p)
                if q < 0:
                    raise Failure(f"unterminated text in: {t[:80]}")
                out.append(t[p:q])
                if t.startswith("''", q):
                    out.append("'")
                    p = q + 2
                else:
                    self.pos = q + 1
                    return "".join(out)
        if t[p:p + 2] in ("X'", "x'"):
            q = t.find("'", p + 2)
            if q < 0:
                raise Failure(f"unterminated blob in: {t[:80]}")
            self.pos = q + 1
            try:
                return bytes.fromhex(t[p + 2:q])
            except ValueError:
                raise Failure(f"bad blob literal in: {t[:80]}") from None
        q = p
        while q < len(t) and t[q] not in ",)" and not t[q].isspace():
            q += 1
        word = t[p:q]
        self.pos = q
        if word.upper() == "NULL":
            return None
        try:
            return int(word)
        except ValueError:
            pass
        try:
            return float(word)
        except ValueError:
            raise Failure(f"unreadable value {word!r} in: {t[:80]}") from None


def _insert_parts(stmt: str) -> tuple[str, list[Any]] | None:
    """(INSERT text with ? placeholders, values) for a dumped INSERT, else None."""
    head = stmt[:12].upper()
    if not head.startswith("INSERT INTO"):
        return None
    at = stmt.upper().find(") VALUES (")
    if at < 0:
        return None
    scan = _Scanner(stmt, at + len(") VALUES ("))
    values = [scan.value()]
    while True:
        scan.skip()
        if stmt.startswith(",", scan.pos):
            scan.pos += 1
            values.append(scan.value())
            continue
        scan.expect(")")
        break
    scan.skip()
    if scan.pos != len(stmt):
        raise Failure(f"unexpected text after the values of: {stmt[:80]}")
    return stmt[:at] + ") VALUES (" + ", ".join("?" * len(values)) + ")", values


def cmd_load(args: argparse.Namespace, out: TextIO, stdin: TextIO) -> int:
    path = args.file
    if os.path.exists(path):
        raise Failure(f"{path}: already exists; load writes a new database only")
    text = stdin.read()
    statements = list(split_statements(text))
    try:
        db = engine.Connection.open(path)
    except Exception as exc:
        raise Failure(f"{path}: {exc}") from None
    try:
        for stmt in statements:
            insert = _insert_parts(stmt)
            try:
                if insert is None:
                    db.execute(stmt)
                else:
                    db.execute(*insert)
            except Exception as exc:
                raise Failure(f"{exc} (in: {stmt[:80]})") from None
    except BaseException:
        db.close()
        for leftover in (path, path + ".journal", path + "-wal"):
            if os.path.exists(leftover):
                os.remove(leftover)
        raise
    db.close()
    return 0


# ---- vec ------------------------------------------------------------------------------------


def cmd_vec(args: argparse.Namespace, out: TextIO) -> int:
    path = args.file
    head = _read_head(path, VEC_HEADER.size)
    if head.startswith(DB_MAGIC[:8]):
        raise Failure(f"{path}: a database, not a vector index file (try: {PROG} info {path})")
    if not head.startswith(VEC_MAGIC):
        raise Failure(f"{path}: not a vector index file")
    try:
        index = vec.ExactIndex.load(path, 0)  # checks the checksum and the length
    except Exception as exc:
        raise Failure(f"{path}: {exc}") from None
    _, _, dim, count = VEC_HEADER.unpack(head)
    with open(path, "rb") as f:
        f.seek(VEC_HEADER.size + 8 * count)
        flags = f.read(count)
    deleted = count - flags.count(0)
    if index.get_current_count() != count:
        raise Failure(f"{path}: the index holds {index.get_current_count()} vectors, its header says {count}")
    out.write(f"file:       {path}\n")
    out.write(f"dimension:  {dim}\n")
    out.write(f"count:      {count}\n")
    out.write(f"deleted:    {deleted}\n")
    out.write(f"live:       {count - deleted}\n")
    return 0


# ---- entry ----------------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Look inside vuv_evu_dirozu database and vector index files.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {vuv_evu_dirozu.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    p = sub.add_parser("info", help="page size and count, journal mode, tables, indexes, sidecar")
    p.add_argument("file")
    p = sub.add_parser("check", help="whole-file integrity check: exit 0 when sound, 1 when not")
    p.add_argument("file")
    p = sub.add_parser("sql", help="run one SQL statement (read-only unless --write)")
    p.add_argument("file")
    p.add_argument("statement")
    fmt = p.add_mutually_exclusive_group()
    fmt.add_argument("--json", dest="format", action="store_const", const="json", help="rows as a JSON list")
    fmt.add_argument("--csv", dest="format", action="store_const", const="csv", help="rows as CSV")
    p.set_defaults(format="table")
    p.add_argument("--write", action="store_true", help="open the database for writing")
    p = sub.add_parser("dump", help="schema and rows as SQL text")
    p.add_argument("file")
    p = sub.add_parser("load", help="read a dump from standard input into a new database")
    p.add_argument("file")
    p = sub.add_parser("vec", help="dimension, count and deleted count of a vector index file")
    p.add_argument("file")
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, stdin: TextIO | None = None) -> int:
    args = _parser().parse_args(argv)
    out = out if out is not None else sys.stdout
    stdin = stdin if stdin is not None else sys.stdin
    commands = {"info": cmd_info, "check": cmd_check, "sql": cmd_sql, "dump": cmd_dump, "vec": cmd_vec}
    try:
        if args.command == "load":
            return cmd_load(args, out, stdin)
        return commands[args.command](args, out)
    except Failure as exc:
        _fail(str(exc))
    except BrokenPipeError:  # `... | head`: the reader has gone, which is no error
        # Point stdout at /dev/null so that the interpreter's final flush does not fail too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


def _fail(message: str) -> NoReturn:
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.exit(2)


if __name__ == "__main__":
    sys.exit(main())
