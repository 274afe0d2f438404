"""Fixtures shared by the engine's SQL-level tests.

- ``db_path``: a path for a fresh database file in the test's temporary folder.
- ``conn``: a writable ``Connection`` open on ``db_path``; closed after the test.
- ``open_reader``: ``open_reader(path=db_path)`` opens a read-only ``Connection`` (closed
  after the test); readers take no lock, so they work beside ``conn``.
- ``run_python``: ``run_python(code, *args, timeout=60)`` runs ``code`` in a fresh
  interpreter that imports the same build (``sys.argv[1:]`` are ``args``) and returns the
  ``subprocess.CompletedProcess`` (text output); ``spawn_python`` starts one and returns the
  ``Popen`` (killed after the test if still running).
- ``host_errors``: the host's ``dud_udi.errors`` module.
"""
import os
import subprocess
import sys
import textwrap

import pytest

from vuv_evu_dirozu.engine import Connection


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memories.db")


@pytest.fixture
def conn(db_path):
    c = Connection.open(db_path)
    yield c
    c.close()


@pytest.fixture
def open_reader(db_path):
    opened = []

    def open_reader(path=None):
        r = Connection.open_read_only(path or db_path)
        opened.append(r)
        return r

    yield open_reader
    for r in opened:
        r.close()


def _child_env():
    env = dict(os.environ)
    # The child must import the very build under test (the dev build folder comes first
    # on the parent's path), and the host's errors module.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _command(code, args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


@pytest.fixture
def run_python():
    def run_python(code, *args, timeout=60):
        return subprocess.run(_command(code, args), env=_child_env(), capture_output=True,
                              text=True, timeout=timeout)

    return run_python


@pytest.fixture
def spawn_python():
    started = []

    def spawn_python(code, *args, **popen_args):
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(_command(code, args), env=_child_env(), text=True, **popen_args)
        started.append(p)
        return p

    yield spawn_python
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()
        for stream in (p.stdout, p.stderr, p.stdin):
            if stream is not None:
                stream.close()


@pytest.fixture(scope="session")
def host_errors():
    import dud_udi.errors

    return dud_udi.errors
