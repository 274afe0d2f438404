"""Python objects as statement parameters: the conversion order, named parameters and the
objects that must fail cleanly."""
import datetime
import decimal
import enum
import fractions

import numpy as np
import pytest


@pytest.fixture
def one(conn):
    conn.execute("CREATE TABLE one (k INTEGER)")
    conn.execute("INSERT INTO one (k) VALUES (1)")
    return conn


class FloatSub(float):
    pass


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class Color(enum.IntEnum):
    RED = 3


class Indexable:
    def __index__(self):
        return 42


class Floatable:
    def __float__(self):
        return 2.5


def echo(conn, value):
    """The value as the engine bound it, read straight back."""
    return conn.execute("SELECT ? AS v FROM one", [value]).fetchone()[0]


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, 1),
    (False, 0),
    (2.5, 2.5),
    (FloatSub(1.0), 1.0),
    (7, 7),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (float("nan"), None),           # NaN binds as NULL, as in sqlite3
    (Color.RED, 3),
    (Indexable(), 42),
    (np.int64(-5), -5),
    (np.float32(0.5), 0.5),
    (Floatable(), 2.5),
    ("a", "a"),
    ("", ""),
    (StrSub("s"), "s"),
    ("日本\0x", "日本\0x"),
    (b"x\0y", b"x\0y"),
    (BytesSub(b"z"), b"z"),
    (datetime.datetime(2024, 5, 1, 13, 45), "2024-05-01 13:45:00"),
    (datetime.datetime(2024, 5, 1, 13, 45, 0, 12), "2024-05-01 13:45:00.000012"),
    (datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc), "2024-05-01 00:00:00+00:00"),
    (datetime.date(2024, 5, 1), "2024-05-01"),
])
def test_parameter_conversion(one, value, expected):
    got = echo(one, value)
    assert got == expected and type(got) is type(expected)


def test_the_documented_parameter_list(one):
    one.execute("CREATE TABLE p (a BLOB, b BLOB, c BLOB, d BLOB, e BLOB, f BLOB)")
    one.execute("INSERT INTO p (a, b, c, d, e, f) VALUES (?, ?, ?, ?, ?, ?)",
                [1, "a", None, 2.5, b"x", True])
    row = one.execute("SELECT * FROM p").fetchone()
    assert [(v, type(v)) for v in row] == [(1, int), ("a", str), (None, type(None)),
                                          (2.5, float), (b"x", bytes), (1, int)]


@pytest.mark.parametrize("value, type_name", [
    (datetime.time(12, 0), "time"),
    (bytearray(b"x"), "bytearray"),
    (memoryview(b"x"), "memoryview"),
    ([1], "list"),
    ({"a": 1}, "dict"),
    (object(), "object"),
    (1 + 2j, "complex"),
    (decimal.Decimal("1.25"), "Decimal"),  # a float would round them silently
    (fractions.Fraction(1, 4), "Fraction"),
])
def test_unsupported_parameter_types(one, value, type_name):
    with pytest.raises(RuntimeError) as e:
        echo(one, value)
    assert str(e.value) == f"unsupported bind parameter type: {type_name}"


@pytest.mark.parametrize("value", [2**63, -2**63 - 1, 2**64 + 5, 10**30])
def test_ints_beyond_64_bits_are_refused(one, value):
    # As a float they would bind as another number (-2**63 - 1 would match -2**63).
    with pytest.raises(OverflowError) as e:
        echo(one, value)
    assert str(e.value) == "Python int too large to bind: parameters must fit a signed 64-bit integer"


class Boom(Exception):
    pass


class BadIndex:
    def __index__(self):
        raise Boom("index")


class BadFloat:
    def __float__(self):
        raise Boom("float")


class BadIso(datetime.date):
    def isoformat(self):
        raise Boom("iso")


def raising_generator():
    yield 1
    raise Boom("generator")


@pytest.mark.parametrize("params, exc", [
    ([BadIndex()], Boom),
    ([BadFloat()], Boom),
    ([BadIso(2024, 1, 1)], Boom),
    (raising_generator(), Boom),
    ([2**1100], OverflowError),       # an int too large even for a float
    (["\udc80"], UnicodeEncodeError),
])
def test_objects_that_fail_during_conversion_leave_nothing_behind(one, params, exc):
    with pytest.raises(exc):
        one.execute("INSERT INTO one (k) VALUES (?)", params)
    # nothing ran and the connection's lock was not kept
    assert one.execute("SELECT COUNT(*) FROM one").fetchone()[0] == 1


class OddDict(dict):
    def __iter__(self):
        raise Boom("iteration is not how dicts are read")

    def items(self):
        raise Boom("nor this")


def test_named_parameters(one, host_errors):
    assert one.execute("SELECT :x AS v FROM one", {"x": "named"}).fetchone()[0] == "named"
    assert one.execute("SELECT :x AS v FROM one", OddDict(x=5)).fetchone()[0] == 5
    with pytest.raises(host_errors.ProgrammingError, match="no value supplied for named parameter"):
        one.execute("SELECT :x AS v FROM one", {"y": 1})
    with pytest.raises(host_errors.ProgrammingError, match="requires a dict"):
        one.execute("SELECT :x AS v FROM one", [1])


def test_a_non_str_key_raises_before_anything_runs(one):
    with pytest.raises(TypeError, match="argument 'params'"):
        one.execute("INSERT INTO one (k) VALUES (:k)", {"k": 2, 3: 4})
    assert one.execute("SELECT COUNT(*) FROM one").fetchone()[0] == 1


@pytest.mark.parametrize("params", [None, [], ()])
def test_no_parameters(one, params):
    assert one.execute("SELECT k FROM one", params).fetchone()[0] == 1


def test_any_iterable_gives_positional_parameters(one):
    assert one.execute("SELECT ? AS v FROM one", iter([9])).fetchone()[0] == 9
    assert one.execute("SELECT ? AS v FROM one", (x for x in [8])).fetchone()[0] == 8


def test_binding_errors_are_programming_errors(one, host_errors):
    with pytest.raises(host_errors.ProgrammingError,
                       match=r"^Incorrect number of bindings supplied: 1 surplus parameter\(s\)$"):
        one.execute("SELECT k FROM one WHERE k = ?", [1, 2])


def test_executemany_converts_every_set_before_running(one):
    with pytest.raises(RuntimeError, match="unsupported bind parameter type: object"):
        one.executemany("INSERT INTO one (k) VALUES (?)", [[2], [3], [object()]])
    assert one.execute("SELECT COUNT(*) FROM one").fetchone()[0] == 1
    with pytest.raises(Boom):
        one.executemany("INSERT INTO one (k) VALUES (?)", ([x] for x in raising_generator()))
    assert one.execute("SELECT COUNT(*) FROM one").fetchone()[0] == 1
