"""Module-wide habits: readable names, paths as os.PathLike, missing files named."""

import inspect
import pydoc
import types

import numpy as np
import pytest

import vuv_evu_dirozu
from vuv_evu_dirozu import engine, store, vec


def classes():
    for sub in vuv_evu_dirozu.__all__:
        module = getattr(vuv_evu_dirozu, sub)
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, type) and not issubclass(obj, BaseException):
                yield module, obj


CLASSES = list(classes())


@pytest.mark.parametrize("module, cls", CLASSES, ids=[c.__name__ for _, c in CLASSES])
def test_classes_and_methods_have_readable_names(module, cls):
    assert cls.__module__ == module.__name__
    for name, member in vars(cls).items():
        func = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
        if name.startswith("_pybind11") or not callable(func) or isinstance(func, type):
            continue
        func = getattr(cls, name)
        if not isinstance(func, types.BuiltinFunctionType):
            continue  # a slot wrapper of Python's own
        assert func.__qualname__ == f"{cls.__name__}.{name}"
        assert func.__module__ == module.__name__


def test_methods_keep_their_signatures_and_help_names_the_module():
    # As the method's own text signature gives it (the instance left out).
    assert str(inspect.signature(vec.ExactIndex.knn_query)).startswith("(vec, k")
    ix = vec.ExactIndex(2, 1)
    assert str(inspect.signature(store.Store.open)) == "(path)"
    ix.add_items(np.ones((1, 2), dtype=np.float32), [3])
    assert ix.get_current_count() == 1 and ix.knn_query(np.ones(2, dtype=np.float32), 1)[0].tolist() == [[3]]
    assert "in module vuv_evu_dirozu.vec" in pydoc.render_doc(vec.ExactIndex)


def test_paths_accept_path_objects(tmp_path):
    s = store.Store.open(tmp_path / "kv.db")
    root = s.create_tree()
    s.insert(root, 1, b"x")
    del s
    db = engine.Connection.open(tmp_path / "notes.db")
    db.execute("CREATE TABLE t (a TEXT)")
    db.close()
    reader = engine.Connection.open_read_only(tmp_path / "notes.db")
    assert reader.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    reader.close()
    ix = vec.ExactIndex(2, 1)
    ix.save_index(tmp_path / "ix.vecidx")
    assert vec.ExactIndex.load(tmp_path / "ix.vecidx", 1).get_current_count() == 0


@pytest.mark.parametrize("opener", [
    lambda p: engine.Connection.open_read_only(p / "missing.db"),
    lambda p: engine.Connection.open(p / "no-folder" / "notes.db"),
    lambda p: engine.Connection.open_read_only(str(p / "no-folder" / "notes.db")),
])
def test_missing_database_or_folder_raises_file_not_found_naming_the_path(tmp_path, opener):
    with pytest.raises(FileNotFoundError) as info:
        opener(tmp_path)
    assert str(tmp_path) in str(info.value) and info.value.filename.startswith(str(tmp_path))


def test_connection_and_cursor_reprs(tmp_path):
    path = tmp_path / "notes.db"
    db = engine.Connection.open(path)
    cur = db.cursor()
    assert repr(db) == f"<vuv_evu_dirozu.engine.Connection {str(path)!r} read-write>"
    assert repr(cur) == f"<vuv_evu_dirozu.engine.Cursor {str(path)!r} read-write>"
    db.close()
    assert repr(db) == "<vuv_evu_dirozu.engine.Connection closed>"
    reader = engine.Connection.open_read_only(path)
    assert repr(reader) == f"<vuv_evu_dirozu.engine.Connection {str(path)!r} read-only>"
    reader.close()
