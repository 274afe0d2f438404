"""Threads: statements release the GIL, the connection's lock serialises them, and a
failing call never keeps the lock."""
import contextlib
import threading
import time

import pytest

ROWS = 60_000


@pytest.fixture
def big(conn):
    conn.execute("CREATE TABLE big (id TEXT PRIMARY KEY, body TEXT, n INTEGER)")
    conn.execute("CREATE INDEX big_n ON big (n)")
    conn.executemany("INSERT INTO big (id, body, n) VALUES (?, ?, ?)",
                     ([f"id{i}", f"some text {i}{FILLER}", i % 97] for i in range(ROWS)))
    return conn


# Long bodies make the scan slow; the result stays small (the rows with two 9s), so the
# time is the statement's, with the GIL released, and not that of turning tens of
# thousands of rows into Python objects, which must hold it.
FILLER = " and then some more words" * 16
# Not a COUNT: the count caches would answer a repeated one without running it.
SLOW = "SELECT id FROM big WHERE body LIKE '%9%9%' OR body LIKE '%x%z%'"


def test_a_long_statement_does_not_stall_other_threads(big):
    started = time.perf_counter()
    big.execute(SLOW).fetchall()
    single = time.perf_counter() - started

    done = threading.Event()
    ticks = []

    def run():
        for _ in range(3):
            big.execute(SLOW).fetchall()
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.0005)
    worker.join()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    # Were the GIL held through a statement, this thread would stand still for all of it.
    assert len(ticks) > 3 and max(gaps) < max(3 * single / 4, 0.05), (single, max(gaps))


@contextlib.contextmanager
def slow_statements_running(big):
    """Another thread runs the slow statement over and over until the block ends."""
    stop = threading.Event()

    def run():
        while not stop.is_set():
            big.execute(SLOW)

    worker = threading.Thread(target=run)
    worker.start()
    try:
        yield
    finally:
        stop.set()
        worker.join()


def test_try_export_returns_none_while_another_thread_runs_a_statement(big):
    with slow_statements_running(big):
        deadline = time.monotonic() + 30
        seen_none = False
        while time.monotonic() < deadline and not seen_none:
            seen_none = big.try_export_built_indexes() is None
        assert seen_none
        # the waiting form gets its turn
        assert big.export_built_indexes() is not None
    assert big.try_export_built_indexes() is not None


def test_statements_from_many_threads_are_serialised(big):
    errors = []

    def run(k):
        try:
            for i in range(30):
                big.execute("INSERT INTO big (id, body, n) VALUES (?, ?, ?)", [f"t{k}-{i}", "t", k])
                big.execute("SELECT COUNT(*) FROM big WHERE n = ?", [k]).fetchone()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(100 + k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert big.execute("SELECT COUNT(*) FROM big").fetchone()[0] == ROWS + 120


def test_short_accessors_wait_without_holding_the_gil(big):
    with slow_statements_running(big):
        for _ in range(20):
            assert big.in_transaction is False
            big.col_index_ready("big")
            big.commit()


def test_errors_never_keep_the_lock(big, host_errors):
    for bad in ("SELECT * FROM nowhere", "INSERT INTO nowhere (id) VALUES ('id1')", "nonsense"):
        with pytest.raises(host_errors.DatabaseError):
            big.execute(bad)
    with pytest.raises(RuntimeError):
        big.execute("SELECT ? AS v FROM big", [object()])
    result = []
    t = threading.Thread(target=lambda: result.append(big.execute("SELECT COUNT(*) FROM big").fetchone()[0]))
    t.start()
    t.join(timeout=30)
    assert result == [ROWS]
