"""Seeded random statements through the Python API, run on the engine and on the standard
library's sqlite3, comparing every result.

The generator stays inside what both agree on:
- no PRIMARY KEY or UNIQUE (the engine's conflict keys are its own rules), no rowid;
- every column holds values of its declared type or NULL, and comparisons are made with
  parameters of that type (sqlite3's affinity rules for mixed types are not the engine's);
- LIKE patterns and texts are lower case (case folding of LIKE is not compared), some of
  them beyond ASCII;
- NaN parameters bind as NULL on both sides; a write that names a column the table does
  not have is refused by both;
- ties in ORDER BY are broken by the unique column k, or only the sorted column is
  compared (the order of equal keys is free in sqlite3);
- no trailing semicolons (the engine's grammar refuses them).
"""
import math
import random
import sqlite3

import pytest

import dud_udi.errors as host_errors
from vuv_evu_dirozu.engine import Connection

A_VALUES = [None, -3, -1, 0, 1, 2, 3, 7]
B_VALUES = [None, "", "x", "y", "z", "xy", "yx", "xyz", "é", "xé", "éy", "日本"]
C_VALUES = [None, -2.25, 0.0, 0.5, 1.0, 3.5, math.nan]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.k = 0

    def row(self):
        self.k += 1
        return [self.k, self.r.choice(A_VALUES), self.r.choice(B_VALUES), self.r.choice(C_VALUES)]

    def pred(self, depth=0):
        r = self.r
        kind = r.randrange(12 if depth < 2 else 9)
        if kind == 0:
            return f"a {r.choice(['=', '!=', '<', '<=', '>', '>='])} ?", [r.choice(A_VALUES[1:])]
        if kind == 1:
            return "b = ?", [r.choice(B_VALUES[1:])]
        if kind == 2:
            return f"b {r.choice(['<', '>='])} ?", [r.choice(B_VALUES[1:])]
        if kind == 3:
            return f"c {r.choice(['<', '>', '='])} ?", [r.choice(C_VALUES[1:])]
        if kind == 4:
            return f"{r.choice('abc')} IS {r.choice(['', 'NOT '])}NULL", []
        if kind == 5:
            items = r.sample(A_VALUES[1:], r.randint(1, 3))
            return f"a IN ({', '.join('?' * len(items))})", items
        if kind == 6:
            items = r.sample(B_VALUES[1:], r.randint(1, 3))
            return f"b {r.choice(['', 'NOT '])}IN ({', '.join('?' * len(items))})", items
        if kind == 7:
            patterns = ["x%", "%y", "_y%", "%", "_", "__", "x_", "%é%", "_本", "é_"]
            return f"b {r.choice(['LIKE', 'NOT LIKE'])} ?", [r.choice(patterns)]
        if kind == 8:
            return "k <= ?", [r.randint(0, max(self.k, 1))]
        left, lp = self.pred(depth + 1)
        right, rp = self.pred(depth + 1)
        if kind == 9:
            return f"({left}) AND ({right})", lp + rp
        if kind == 10:
            return f"({left}) OR ({right})", lp + rp
        return f"NOT ({left})", lp

    def where(self):
        if self.r.random() < 0.2:
            return "", []
        text, params = self.pred()
        return " WHERE " + text, params

    def statement(self):
        """(kind, sql, params); kind is 'query', 'write', 'bad', 'many' or 'txn'."""
        r = self.r
        roll = r.random()
        if roll < 0.25:
            return "write", "INSERT INTO t (k, a, b, c) VALUES (?, ?, ?, ?)", self.row()
        if roll < 0.30:
            return "many", "INSERT INTO t (k, a, b, c) VALUES (?, ?, ?, ?)", [self.row() for _ in range(r.randint(1, 6))]
        if roll < 0.38:
            col, values = r.choice([("a", A_VALUES), ("b", B_VALUES), ("c", C_VALUES)])
            where, wp = self.where()
            return "write", f"UPDATE t SET {col} = ?{where}", [r.choice(values)] + wp
        if roll < 0.43:
            where, wp = self.where()
            if not where:
                where, wp = " WHERE a = ?", [r.choice(A_VALUES[1:])]
            return "write", f"DELETE FROM t{where}", wp
        if roll < 0.46:
            return "bad", r.choice([
                "UPDATE t SET nope = ?",
                "UPDATE t SET a = 1 WHERE nope = ?",
                "DELETE FROM t WHERE a = 1 OR nope = ?",
                "INSERT INTO t (k, nope) VALUES (1, ?)",
            ]), [r.choice(A_VALUES)]
        if roll < 0.50:
            return "txn", r.choice(["BEGIN", "COMMIT", "ROLLBACK", "COMMIT", "ROLLBACK"]), []
        where, wp = self.where()
        shape = r.randrange(9)
        if shape == 0:
            return "query", f"SELECT k, a, b, c FROM t{where} ORDER BY k", wp
        if shape == 1:
            col = r.choice("abc")
            d = r.choice(["", " DESC"])
            lim = f" LIMIT {r.randint(0, 8)}" if r.random() < 0.7 else ""
            return "query", f"SELECT k, {col} FROM t{where} ORDER BY {col}{d}, k{lim}", wp
        if shape == 2:
            col = r.choice("abc")
            return "query", f"SELECT {col} FROM t{where} ORDER BY {col} DESC LIMIT {r.randint(1, 6)}", wp
        if shape == 3:
            return "query", f"SELECT COUNT(*) FROM t{where}", wp
        if shape == 4:
            return "query", f"SELECT {r.choice(['SUM', 'MIN', 'MAX'])}({r.choice('abc')}) FROM t{where}", wp
        if shape == 5:
            col = r.choice("abc")
            return "query", f"SELECT {col}, COUNT(*) FROM t{where} GROUP BY {col} ORDER BY {col}", wp
        if shape == 6:
            return "query", f"SELECT k FROM t{where} ORDER BY k DESC LIMIT {r.randint(1, 5)} OFFSET {r.randint(0, 3)}", wp
        if shape == 7:
            return "query", f"SELECT k, COALESCE(a, ?) AS v FROM t{where} ORDER BY k", [99] + wp
        return "query", f"SELECT k FROM t WHERE k = ? ORDER BY k", [r.randint(1, max(self.k, 1))]


def normalise(rows):
    return [tuple(r) for r in rows]


def run_both(eng, ref, kind, sql, params, in_txn):
    """Runs one statement on both; returns the new in-transaction flag."""
    if kind == "txn":
        if (sql == "BEGIN") == in_txn:  # both sides would refuse it; the texts differ
            return in_txn
        eng.execute(sql)
        ref.execute(sql)
        return sql == "BEGIN"
    if kind == "bad":
        with pytest.raises(sqlite3.OperationalError) as want:
            ref.execute(sql, params)
        with pytest.raises(host_errors.OperationalError) as got:
            eng.execute(sql, params)
        assert str(got.value) == "no such column: nope"
        if not sql.startswith("INSERT"):  # sqlite3 words the INSERT case its own way
            assert str(got.value) == str(want.value)
        return in_txn
    if kind == "many":
        got = eng.executemany(sql, params).rowcount
        want = ref.executemany(sql, params).rowcount
        assert got == want, sql
        return in_txn
    cur = eng.execute(sql, params)
    ref_cur = ref.execute(sql, params)
    if kind == "write":
        assert cur.rowcount == ref_cur.rowcount, (sql, params)
    else:
        assert normalise(cur.fetchall()) == normalise(ref_cur.fetchall()), (sql, params)
    return in_txn


@pytest.mark.parametrize("seed", range(6))
def test_engine_agrees_with_sqlite3(tmp_path, seed):
    eng = Connection.open(str(tmp_path / "engine.db"))
    ref = sqlite3.connect(str(tmp_path / "sqlite.db"), isolation_level=None)
    schema = ["CREATE TABLE t (k INTEGER, a INTEGER, b TEXT, c REAL)"]
    gen = Gen(seed)
    indexed = gen.r.sample(["a", "b", "c"], gen.r.randint(0, 3))
    schema += [f"CREATE INDEX t_{col} ON t ({col})" for col in indexed]
    for s in schema:
        eng.execute(s)
        ref.execute(s)
    rows = [gen.row() for _ in range(40)]
    eng.executemany("INSERT INTO t (k, a, b, c) VALUES (?, ?, ?, ?)", rows)
    ref.executemany("INSERT INTO t (k, a, b, c) VALUES (?, ?, ?, ?)", rows)
    in_txn = False
    for _ in range(400):
        kind, sql, params = gen.statement()
        in_txn = run_both(eng, ref, kind, sql, params, in_txn)
    if in_txn:
        eng.execute("COMMIT")
        ref.execute("COMMIT")
    final = "SELECT k, a, b, c FROM t ORDER BY k"
    assert normalise(eng.execute(final).fetchall()) == normalise(ref.execute(final).fetchall())
    eng.close()
    # and the same after a reopen, when every index is built anew
    eng = Connection.open(str(tmp_path / "engine.db"))
    assert normalise(eng.execute(final).fetchall()) == normalise(ref.execute(final).fetchall())
    eng.close()
    ref.close()
