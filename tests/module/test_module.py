import inspect
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vuv_evu_dirozu

SUBMODULES = ["embed", "graph", "vec", "hd", "store", "engine"]


class BytesPath:
    """An os.PathLike whose path is bytes: refused, as a bytes path is."""

    def __fspath__(self):
        return b"notes.db"


class BytesSubclass(bytes):
    pass


def run_python(code, cwd=False):
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=folder if cwd else None,
                              capture_output=True, text=True, timeout=120)


def test_six_submodules_in_order_and_in_sys_modules():
    assert vuv_evu_dirozu.__all__ == SUBMODULES
    # Beyond the six: the internal-fault exception and the error classes' module (neither in
    # __all__), and the package's own python modules once something imported them.
    public = [n for n in vars(vuv_evu_dirozu) if not n.startswith("_")]
    assert public == SUBMODULES + ["PanicException", "errors"]
    for name in SUBMODULES:
        sub = getattr(vuv_evu_dirozu, name)
        assert sub.__name__ == f"vuv_evu_dirozu.{name}"
        assert sys.modules[f"vuv_evu_dirozu.{name}"] is sub
        assert sub.__doc__ and sub.__doc__.strip(), name


def test_version_panic_exception_and_package():
    from importlib.metadata import version

    assert vuv_evu_dirozu.__version__ == version("vuv_evu_dirozu")
    panic = vuv_evu_dirozu.PanicException
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert (panic.__module__, panic.__qualname__) == ("vuv_evu_dirozu", "PanicException")
    # A package, so that `python -m vuv_evu_dirozu` and the type stubs have a folder.
    assert vuv_evu_dirozu.__spec__.submodule_search_locations
    assert vuv_evu_dirozu.__doc__


def test_error_classes_come_from_the_host_when_it_is_installed():
    import dud_udi.errors

    assert vuv_evu_dirozu.errors is dud_udi.errors
    assert sys.modules["vuv_evu_dirozu.errors"] is dud_udi.errors
    assert vuv_evu_dirozu.engine.SnapshotFenceError.__bases__ == (dud_udi.errors.OperationalError,)


def test_error_classes_fall_back_to_stand_ins_without_the_host():
    result = run_python("""
        import sys
        sys.modules["dud_udi"] = None          # as if the host package were not installed
        import vuv_evu_dirozu
        from vuv_evu_dirozu import engine, errors
        from vuv_evu_dirozu.errors import DatabaseError, Error, OperationalError, ProgrammingError
        assert errors.__name__ == "vuv_evu_dirozu.errors"
        assert [c.__mro__[1] for c in (Error, DatabaseError, OperationalError, ProgrammingError)] == [
            Exception, Error, DatabaseError, DatabaseError]
        assert engine.SnapshotFenceError.__bases__ == (OperationalError,)
        db = engine.Connection.open("notes.db")
        try:
            db.execute("SELEKT 1")
        except OperationalError as exc:
            print(type(exc).__module__, type(exc).__name__)
        db.close()
        try:
            db.execute("SELECT 1")
        except ProgrammingError as exc:
            print(type(exc).__name__, exc)
    """, cwd=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["vuv_evu_dirozu.errors OperationalError",
                                          "ProgrammingError Cannot operate on a closed database."]


def test_a_broken_host_errors_module_fails_the_import(tmp_path):
    host = tmp_path / "dud_udi"
    host.mkdir()
    (host / "__init__.py").write_text("")
    (host / "errors.py").write_text("import a_module_the_host_lacks\n")
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import vuv_evu_dirozu
        except ModuleNotFoundError as exc:
            print(exc.name, [k for k in sys.modules if k.startswith("vuv_evu_dirozu")])
    """)
    assert result.stdout.strip() == "a_module_the_host_lacks []", result.stderr


def test_second_import_returns_same_module_without_rebuilding():
    result = run_python("""
        import sys, importlib
        import vuv_evu_dirozu as a
        hd = a.hd
        del sys.modules["vuv_evu_dirozu"]
        b = importlib.import_module("vuv_evu_dirozu")
        assert a is b and b.hd is hd, (a, b)
        from vuv_evu_dirozu import store
        import vuv_evu_dirozu.engine as engine
        assert store is a.store and engine is a.engine
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_sub_interpreter_is_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        import vuv_evu_dirozu
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import vuv_evu_dirozu")
        except Exception as exc:
            print(type(exc).__name__, exc)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "sub-interpreters" in result.stdout


def test_non_dict_sys_modules_raises_type_error():
    # The engine takes SnapshotFenceError's base class from the host's errors module while
    # it registers; the host has imported that module long before it replaces sys.modules.
    result = run_python("""
        import sys, collections
        import dud_udi.errors
        sys.modules = collections.UserDict(sys.modules)
        try:
            import vuv_evu_dirozu
        except TypeError as exc:
            print("TypeError", exc)
    """)
    assert "TypeError" in result.stdout, result.stdout + result.stderr


@pytest.mark.parametrize("fail_at", [1, 4, 6])
def test_failed_registration_leaves_nothing_in_sys_modules(boundary_probe, fail_at):
    with pytest.raises(ValueError, match=f"registration {fail_at} failed"):
        boundary_probe.build(fail_at)
    assert boundary_probe.registrations_run() == fail_at
    assert not [k for k in sys.modules if k.startswith("probe_parent")]


def test_successful_probe_build_registers_all(boundary_probe):
    parent = boundary_probe.build(0)
    try:
        assert parent.__all__ == list("abcdef")
        assert [sys.modules[f"probe_parent.{n}"].index for n in "abcdef"] == [1, 2, 3, 4, 5, 6]
    finally:
        for n in "abcdef":
            sys.modules.pop(f"probe_parent.{n}", None)


@pytest.mark.parametrize("typed, message", [
    (True, "broken invariant"),
    (False, "internal fault: an invariant of the native core was broken"),
])
def test_cpp_exception_becomes_internal_fault(boundary_probe, typed, message):
    panic = boundary_probe.panic_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    with pytest.raises(panic) as info:
        boundary_probe.fault("broken invariant", typed)
    assert str(info.value) == message


def test_docstring_gives_text_signature_and_boundary_conversions(boundary_probe):
    sig = inspect.signature(boundary_probe.fault)
    assert list(sig.parameters) == ["msg", "typed"]
    assert sig.parameters["typed"].default is True
    assert boundary_probe.released_gil_sum(10) == 45
    with pytest.raises(TypeError):
        boundary_probe.released_gil_sum("ten")


@pytest.mark.parametrize("kind, value, expected", [
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u32", True, 1),
    ("i64", -2**63, -2**63),
    ("bool", False, False),
    ("bytes", b"\x00x", b"\x00x"),
    ("str", "caf\u00e9", "caf\u00e9"),
    ("path", "notes.db", "notes.db"),
    ("path", pathlib.Path("dir") / "notes.db", "dir/notes.db"),
    ("pathlike", pathlib.Path("notes.db"), "notes.db"),
    ("i64 item", 2**63 - 1, 2**63 - 1),
    ("i64 item", np.int16(-3), -3),
    ("optional str", None, None),
    ("bytes span", BytesSubclass(b"\x00y"), b"\x00y"),
])
def test_shared_converters_accept(boundary_probe, kind, value, expected):
    assert boundary_probe.take(kind, value) == expected


@pytest.mark.parametrize("kind, value, error, message", [
    ("u64", 1.5, TypeError, "probe.take(): argument 'x' must be int, not float"),
    ("u64", -1, OverflowError, "probe.take(): argument 'x' must be a non-negative int below 2**64, not -1"),
    ("u32", 2**32, OverflowError, "probe.take(): argument 'x' must be a non-negative int below 2**32, not 4294967296"),
    ("i64", 2**63, OverflowError, "probe.take(): argument 'x' must be an int in [-2**63, 2**63), not 9223372036854775808"),
    ("i64", "3", TypeError, "probe.take(): argument 'x' must be int, not str"),
    ("bool", None, TypeError, "probe.take(): argument 'x' must be bool, not NoneType"),
    ("bytes", bytearray(b"x"), TypeError, "probe.take(): argument 'x' must be bytes, not bytearray"),
    ("str", b"x", TypeError, "probe.take(): argument 'x' must be str, not bytes"),
    ("path", "notes\x00.db", ValueError, "probe.take(): argument 'x' must not contain a NUL character"),
    ("path", pathlib.Path("notes\x00.db"), ValueError, "probe.take(): argument 'x' must not contain a NUL character"),
    ("path", BytesPath(), TypeError, "probe.take(): argument 'x' must be str, not bytes"),
    ("path", b"notes.db", TypeError, "probe.take(): argument 'x' must be str, not bytes"),
    ("pathlike", 7, TypeError, "probe.take(): argument 'x' must be str or os.PathLike, not int"),
    ("pathlike", BytesPath(), TypeError, "probe.take(): argument 'x' must be str, not bytes"),
    ("i64 item", 2**63, OverflowError, "probe.take(): argument 'x[4]' must be an int in [-2**63, 2**63), not 9223372036854775808"),
    ("i64 item", 1.0, TypeError, "probe.take(): argument 'x[4]' must be int, not float"),
    ("optional str", b"x", TypeError, "probe.take(): argument 'x' must be str or None, not bytes"),
    ("bytes span", bytearray(b"x"), TypeError, "probe.take(): argument 'x' must be bytes, not bytearray"),
])
def test_shared_converters_refuse_with_one_wording(boundary_probe, kind, value, error, message):
    with pytest.raises(error) as info:
        boundary_probe.take(kind, value)
    assert str(info.value) == message


def test_lone_surrogate_path_raises_unicode_encode_error(boundary_probe):
    with pytest.raises(UnicodeEncodeError):
        boundary_probe.take("path", "notes\ud800.db")


def test_method_on_uninitialised_instance_raises_type_error(boundary_probe):
    Counter = boundary_probe.Counter
    c = Counter()
    assert c.add(2) == 2 and c.value == 2
    raw = Counter.__new__(Counter)
    with pytest.raises(TypeError, match=r"Counter.add\(\): the object was never initialised"):
        raw.add(1)
    with pytest.raises(TypeError, match=r"Counter.value\(\): the object was never initialised"):
        raw.value
    with pytest.raises(TypeError, match=r"Counter.add\(\): self must be a Counter, not int"):
        Counter.add(5, 1)


# Every method and property of every class of every submodule, called on an instance made
# with Cls.__new__(Cls) (never opened or constructed). Found by introspection, so a method
# added later is covered without touching this table. The calls run in a child process: a
# binding that dereferences the missing object would otherwise take pytest down with it.
def _uninitialised_rows():
    rows = []
    for sub in vuv_evu_dirozu.__all__:
        module = getattr(vuv_evu_dirozu, sub)
        for cls_name in module.__all__:
            cls = getattr(module, cls_name)
            if not isinstance(cls, type) or issubclass(cls, BaseException):
                continue
            for name, member in vars(cls).items():
                if name == "__init__" or name.startswith("_pybind11"):
                    continue
                if isinstance(member, property):
                    rows.append((sub, cls_name, name, "get"))
                    if member.fset is not None:
                        rows.append((sub, cls_name, name, "set"))
                elif callable(member) and not isinstance(member, (staticmethod, classmethod, type)):
                    rows.append((sub, cls_name, name, "call"))
    return rows


UNINITIALISED_ROWS = _uninitialised_rows()

# Reads rows as JSON from stdin and prints one JSON line per row, as soon as it is done, so
# the parent knows which row a crash interrupted.
# Reads rows as JSON from stdin and prints one JSON line per row, as soon as it is done, so
# the parent knows which row a crash interrupted. A method is called with 0 for each
# argument, as many as it takes: the binding refuses a wrong count before it looks at self.
_UNINITIALISED_WORKER = """
import json, sys
import vuv_evu_dirozu

def call(method):
    for count in range(6):
        try:
            return method(*[0] * count)
        except TypeError as exc:
            if "incompatible function arguments" not in str(exc) or count == 5:
                raise

for index, (sub, cls_name, name, how) in json.load(sys.stdin):
    cls = getattr(getattr(vuv_evu_dirozu, sub), cls_name)
    obj = cls.__new__(cls)
    try:
        if how == "get":
            getattr(obj, name)
        elif how == "set":
            setattr(obj, name, None)
        else:
            call(getattr(obj, name))
        outcome = ["returned", ""]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    print(json.dumps([index, outcome]), flush=True)
"""


@pytest.fixture(scope="module")
def uninitialised_outcomes():
    import json

    outcomes = {}
    pending = list(enumerate(UNINITIALISED_ROWS))
    while pending:
        child = subprocess.run([sys.executable, "-c", _UNINITIALISED_WORKER], input=json.dumps(pending),
                               capture_output=True, text=True, timeout=300)
        for line in child.stdout.splitlines():
            index, outcome = json.loads(line)
            outcomes[index] = tuple(outcome)
        rest = [(i, row) for i, row in pending if i not in outcomes]
        if rest and child.returncode == 0:
            pytest.fail(f"worker stopped early without a crash: {child.stderr}")
        if rest:
            # The first row without an outcome is the one that killed the child.
            outcomes[rest[0][0]] = ("crashed", f"exit status {child.returncode}")
            rest = rest[1:]
        pending = rest
    return outcomes


def _uninitialised_param(index, row):
    sub, cls_name, name, how = row
    marks = []
    suffix = "" if how == "call" else f".{how}"
    return pytest.param(index, row, marks=marks, id=f"{sub}.{cls_name}.{name}{suffix}")


@pytest.mark.parametrize("index, row", [_uninitialised_param(i, r) for i, r in enumerate(UNINITIALISED_ROWS)])
def test_uninitialised_instance_raises_type_error(uninitialised_outcomes, index, row):
    _, cls_name, name, _ = row
    assert uninitialised_outcomes[index] == ("TypeError", f"{cls_name}.{name}(): the object was never initialised")


def test_uninitialised_table_covers_every_class():
    classes = {(sub, cls) for sub, cls, _, _ in UNINITIALISED_ROWS}
    assert {("store", "Store"), ("vec", "ExactIndex"), ("embed", "Embedder"), ("engine", "Connection"),
            ("engine", "Cursor"), ("engine", "Row"), ("engine", "RawConn"), ("engine", "IndexSnapshot")} <= classes
