"""The ExactIndex surface: lifecycle of labels, capacity figures, argument checks."""

import inspect
import threading

import numpy as np
import pytest

import vuv_evu_dirozu
from vuv_evu_dirozu import vec

F32 = np.float32


def test_module_surface_and_signatures():
    assert vuv_evu_dirozu.vec.__all__ == ["ExactIndex"]
    E = vec.ExactIndex
    assert E.__name__ == "ExactIndex" and E.__module__ == "vuv_evu_dirozu.vec"
    assert E.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert str(inspect.signature(E)) == "(dim, max_elements)"
    expected = {
        "add_items": "(vecs, labels)", "knn_query": "(vec, k, filter=None)", "mark_deleted": "(label)",
        "unmark_deleted": "(label)", "get_current_count": "()", "get_ids_list": "()",
        "get_items": "(labels)", "get_max_elements": "()", "resize_index": "(new_size)",
        "save_index": "(path)", "load": "(path, max_elements)",
    }
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(E, name))).replace("self, ", "").replace("(self)", "()") == sig, name
    ix = E(dim=3, max_elements=2)
    ix.add_items(vecs=np.ones(3, F32), labels=[1])
    assert ix.knn_query(vec=np.ones(3, F32), k=1)[0].tolist() == [[1]]


def test_empty_index_and_k_zero_give_empty_rows(small_index):
    for ix, k in ((vec.ExactIndex(2, 0), 5), (small_index, 0)):
        labels, dist = ix.knn_query(np.array([1, 0], F32), k)
        assert labels.shape == dist.shape == (1, 0)
        assert labels.dtype == np.int64 and dist.dtype == np.float32


def test_soft_delete_and_restore(small_index):
    ix = small_index
    q = np.array([1, 0], F32)
    ix.mark_deleted(10)
    labels, _ = ix.knn_query(q, 10)
    assert labels[0].tolist() == [30, 20]  # k beyond the live count: only live ones
    assert ix.get_current_count() == 3 and ix.get_ids_list() == [10, 20, 30]
    assert ix.get_items([10]) == [[1.0, 0.0]]  # deleted rows stay readable
    with pytest.raises(RuntimeError, match=r"^label 10 is already deleted$"):
        ix.mark_deleted(10)
    ix.unmark_deleted(10)
    with pytest.raises(RuntimeError, match=r"^label 10 is not deleted$"):
        ix.unmark_deleted(10)
    assert ix.knn_query(q, 1)[0].tolist() == [[10]]


@pytest.mark.parametrize("method", ["mark_deleted", "unmark_deleted"])
def test_missing_label_errors(small_index, method):
    with pytest.raises(RuntimeError, match=r"^label -5 not in index$"):
        getattr(small_index, method)(-5)


def test_readding_a_label_replaces_in_place_and_undeletes(small_index):
    ix = small_index
    ix.mark_deleted(20)
    ix.add_items(np.array([[0, 2], [5, 0], [0, -7]], F32), [40, 20, 40])
    assert ix.get_ids_list() == [10, 20, 30, 40]
    assert ix.get_current_count() == 4
    assert ix.get_items([20, 40]) == [[1.0, 0.0], [0.0, -1.0]]  # a repeated label keeps the later vector
    assert ix.knn_query(np.array([1, 0], F32), 2)[0].tolist() == [[10, 20]]


def test_get_items_normalises_and_reports_missing_label(small_index):
    assert small_index.get_items([30, 10]) == [[pytest.approx(0.6), pytest.approx(0.8)], [1.0, 0.0]]
    assert small_index.get_items(np.array([30], dtype=np.int64))[0][0] == np.float32(0.6)
    with pytest.raises(RuntimeError, match=r"^label 99 not in index$"):
        small_index.get_items([10, 99])


def test_max_elements_grows_to_powers_of_two_and_resizes():
    ix = vec.ExactIndex(2, 0)
    seen = []
    for i in range(3):
        ix.add_items(np.array([1, i], F32), [i])
        seen.append(ix.get_max_elements())
    assert seen == [1, 2, 4]
    ix = vec.ExactIndex(1, 100)
    ix.add_items(np.ones((101, 1), F32), list(range(101)))
    assert ix.get_max_elements() == 128
    ix.add_items(np.ones((28, 1), F32), list(range(101, 129)))
    assert ix.get_max_elements() == 256
    ix.resize_index(129)
    assert ix.get_max_elements() == 129
    with pytest.raises(ValueError, match=r"^cannot shrink below element count 129$"):
        ix.resize_index(128)
    ix.resize_index(10**6)
    assert ix.get_max_elements() == 10**6


def test_labels_may_be_any_int64_including_numpy_arrays():
    ix = vec.ExactIndex(1, 0)
    ix.add_items(np.ones((3, 1), F32), np.array([-(2**63), 2**63 - 1, 0], dtype=np.int64))
    ix.add_items(np.ones((2, 1), F32), (np.int32(7), 8))
    assert ix.get_ids_list() == [-(2**63), 2**63 - 1, 0, 7, 8]


BAD_ADD = [
    # (vecs, labels, exception, message regex)
    (np.ones(3, np.float64), [1], TypeError, "vecs"),
    ([1.0, 2.0, 3.0], [1], TypeError, "vecs"),
    (np.ones(3, np.int32), [1], TypeError, "vecs"),
    (np.ones(3, F32), "a", TypeError, "labels"),
    (np.ones(3, F32), b"a", TypeError, "labels"),
    (np.ones(3, F32), 5, TypeError, "labels"),
    (np.ones(3, F32), [1.5], TypeError, "labels"),
    (np.ones(3, F32), [2**63], OverflowError, "labels"),
    (np.ones(4, F32), [1], ValueError, r"^vector length 4 != index dim 3$"),
    (np.ones((2, 5), F32), [1, 2], ValueError, r"^vector length 5 != index dim 3$"),
    (np.ones((1, 1, 3), F32), [1], ValueError, r"^expected 1-D or 2-D vector array, got 3-D$"),
    (np.array(1.0, F32), [1], ValueError, r"^expected 1-D or 2-D vector array, got 0-D$"),
    (np.ones((2, 3), F32), [1], ValueError, r"^2 vectors for 1 labels$"),
    (np.ones(3, F32), [], ValueError, r"^1 vectors for 0 labels$"),
]


@pytest.mark.parametrize("vecs,labels,exc,msg", BAD_ADD)
def test_bad_add_items_changes_nothing(small_index, vecs, labels, exc, msg):
    ix = vec.ExactIndex(3, 0)
    ix.add_items(np.array([1, 2, 3], F32), [5])
    with pytest.raises(exc, match=msg):
        ix.add_items(vecs, labels)
    assert ix.get_ids_list() == [5] and ix.get_max_elements() == 1


@pytest.mark.parametrize("query,exc,msg", [
    (np.ones(3, F32), ValueError, r"^vector length 3 != index dim 2$"),
    (np.ones((1, 3), F32), ValueError, r"^vector length 3 != index dim 2$"),
    (np.ones((2, 3), F32), ValueError, r"^vector length 3 != index dim 2$"),
    (np.ones((1, 1, 2), F32), ValueError, r"^expected 1-D or 2-D vector array, got 3-D$"),
    (np.ones(2, np.float64), TypeError, "vec"),
    ([1.0, 2.0, 3.0], ValueError, r"^vector length 3 != index dim 2$"),
    ([1.0, "x"], TypeError, r"^ExactIndex\.knn_query\(\): argument 'vec\[1\]' must be float, not str$"),
    ([[1.0, 0.0]], TypeError, r"argument 'vec\[0\]' must be float, not list$"),
])
def test_bad_queries(small_index, query, exc, msg):
    with pytest.raises(exc, match=msg):
        small_index.knn_query(query, 1)
    assert small_index.knn_query(np.ones((1, 2), F32), 1)[0].shape == (1, 1)


@pytest.mark.parametrize("call", [
    lambda: vec.ExactIndex(-1, 0),
    lambda: vec.ExactIndex(2, -1),
    lambda: vec.ExactIndex(2, 2**64),
    lambda ix: ix.knn_query(np.ones(2, F32), -1),
    lambda ix: ix.resize_index(-3),
    lambda ix: ix.mark_deleted(2**63),
])
def test_out_of_range_ints_raise_overflow(small_index, call):
    with pytest.raises(OverflowError):
        call(small_index) if call.__code__.co_argcount else call()


def test_non_int_arguments_raise_type_error(small_index):
    with pytest.raises(TypeError, match="dim"):
        vec.ExactIndex(2.0, 1)
    with pytest.raises(TypeError, match="k"):
        small_index.knn_query(np.ones(2, F32), "3")


@pytest.mark.parametrize("call,exc,msg", [
    (lambda: vec.ExactIndex(2.0, 1), TypeError, "ExactIndex(): argument 'dim' must be int, not float"),
    (lambda: vec.ExactIndex(2, -1), OverflowError,
     "ExactIndex(): argument 'max_elements' must be a non-negative int below 2**64, not -1"),
    (lambda: vec.ExactIndex(2, 1).knn_query(np.ones(2, F32), "3"), TypeError,
     "ExactIndex.knn_query(): argument 'k' must be int, not str"),
    (lambda: vec.ExactIndex(2, 1).mark_deleted(2**63), OverflowError,
     "ExactIndex.mark_deleted(): argument 'label' must be an int in [-2**63, 2**63), not 9223372036854775808"),
    (lambda: vec.ExactIndex(2, 1).add_items(np.ones(2, np.float64), [1]), TypeError,
     "ExactIndex.add_items(): argument 'vecs' must be a numpy.ndarray of float32, not an array of dtype float64"),
    (lambda: vec.ExactIndex(2, 1).add_items(np.ones(2, F32), "a"), TypeError,
     "ExactIndex.add_items(): argument 'labels' must be a sequence of ints, not str: a str is not taken as a sequence"),
    (lambda: vec.ExactIndex(2, 1).get_items([1, 2.5]), TypeError,
     "ExactIndex.get_items(): argument 'labels[1]' must be int, not float"),
    (lambda: vec.ExactIndex(2, 1).save_index(7), TypeError,
     "ExactIndex.save_index(): argument 'path' must be str or os.PathLike, not int"),
    (lambda: vec.ExactIndex.load("a\0b", 0), ValueError,
     "ExactIndex.load(): argument 'path' must not contain a NUL character"),
])
def test_argument_errors_name_the_method_and_argument(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == msg


# Every instance method, called on an object made with __new__ alone (never initialised).
UNINITIALISED_CALLS = {
    "add_items": (np.ones(2, F32), [1]),
    "knn_query": (np.ones(2, F32), 1),
    "mark_deleted": (1,),
    "unmark_deleted": (1,),
    "get_current_count": (),
    "get_ids_list": (),
    "get_items": ([1],),
    "get_max_elements": (),
    "resize_index": (4,),
    "save_index": ("unused.bin",),
}


def test_the_uninitialised_table_covers_every_instance_method_and_property():
    E = vec.ExactIndex
    public = {n for n in vars(E) if not n.startswith("_")}
    assert public - {"load"} == set(UNINITIALISED_CALLS)  # load is static; no properties


@pytest.mark.parametrize("name,args", list(UNINITIALISED_CALLS.items()), ids=list(UNINITIALISED_CALLS))
def test_methods_of_an_uninitialised_index_raise_type_error(name, args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blank = vec.ExactIndex.__new__(vec.ExactIndex)
    with pytest.raises(TypeError, match=rf"^ExactIndex\.{name}\(\): the object was never initialised$"):
        getattr(blank, name)(*args)
    assert not list(tmp_path.iterdir())


def test_huge_reservation_fails_with_an_error():
    with pytest.raises(ValueError):
        vec.ExactIndex(2**40, 2**40)
    with pytest.raises((ValueError, MemoryError)):
        vec.ExactIndex(4096, 2**50)


def test_dim_zero_takes_one_empty_vector_but_no_2d_array():
    ix = vec.ExactIndex(0, 0)
    ix.add_items(np.ones(0, F32), [1])
    assert ix.get_items([1]) == [[]]
    assert ix.knn_query(np.ones(0, F32), 3)[1].tolist() == [[1.0]]
    with pytest.raises(ValueError):
        ix.add_items(np.ones((2, 0), F32), [2, 3])


def test_threads_share_one_index(rng):
    ix = vec.ExactIndex(8, 0)
    X = rng.standard_normal((4, 500, 8)).astype(F32)
    errors = []

    def work(t):
        try:
            for i in range(0, 500, 50):
                ix.add_items(X[t, i:i + 50], list(range(t * 1000 + i, t * 1000 + i + 50)))
                ix.knn_query(X[t, i], 3)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert sorted(ix.get_ids_list()) == sorted(t * 1000 + i for t in range(4) for i in range(500))


def test_len_contains_and_repr(small_index):
    ix = small_index
    ix.mark_deleted(20)
    assert len(ix) == 2 and ix.get_current_count() == 3  # len counts live vectors only
    cases = {10: True, 20: False, 30: True, 99: False, np.int64(10): True, 2**64: False, -(2**70): False}
    for label, expected in cases.items():
        assert (label in ix) is expected, label
    with pytest.raises(TypeError, match=r"argument 'label' must be int, not str$"):
        "10" in ix
    assert repr(ix) == "<ExactIndex dim=2 count=3 live=2 max_elements=4>"
    ix.unmark_deleted(20)
    ix.add_items(np.ones((2, 2), F32), [20, 40])
    assert len(ix) == 4 and 40 in ix and repr(ix) == "<ExactIndex dim=2 count=4 live=4 max_elements=4>"


# A batch of more than one round (8192 rows of 256 floats each) stops between rounds when
# a signal handler raises. interrupt_main() marks SIGINT pending the way Ctrl-C does; map()
# and operator.call run it and add_items back to back with no Python code between them,
# so the interpreter cannot act on the signal before add_items looks for it.
DIM, BIG = 256, 20000


def interrupted_add(ix, X, labels):
    import _thread
    import functools
    import operator
    return list(map(operator.call, [_thread.interrupt_main, functools.partial(ix.add_items, X, labels)]))


def test_ctrl_c_during_a_large_add_leaves_the_index_as_it_was(rng):
    ix = vec.ExactIndex(DIM, 0)
    before = rng.standard_normal((100, DIM)).astype(F32)
    ix.add_items(before, list(range(100)))
    for lab in (3, 50):
        ix.mark_deleted(lab)
    state = (ix.get_ids_list(), len(ix), ix.get_max_elements(), ix.get_items(list(range(100))))
    # Rewrites the first 100 labels (and undeletes two) and appends the rest.
    X = np.broadcast_to(rng.standard_normal(DIM).astype(F32), (BIG, DIM))
    with pytest.raises(KeyboardInterrupt):
        interrupted_add(ix, X, list(range(BIG)))
    assert (ix.get_ids_list(), len(ix), ix.get_max_elements(), ix.get_items(list(range(100)))) == state
    assert 5000 not in ix and 3 not in ix and 4 in ix
    # The label map lost exactly the labels the batch brought: the same batch then adds
    # as it does into a fresh copy.
    ix.add_items(X, list(range(BIG)))
    fresh = vec.ExactIndex(DIM, 0)
    fresh.add_items(before, list(range(100)))
    fresh.add_items(X, list(range(BIG)))
    q = before[7]
    assert ix.knn_query(q, 5)[0].tolist() == fresh.knn_query(q, 5)[0].tolist()
    assert ix.get_ids_list() == fresh.get_ids_list() and len(ix) == BIG


def test_a_handler_that_calls_the_adding_index_is_refused_and_the_add_goes_on(rng):
    import signal
    ix = vec.ExactIndex(DIM, 0)
    seen = []

    def handler(signum, frame):
        try:
            len(ix)
        except RuntimeError as e:
            seen.append(str(e))

    old = signal.signal(signal.SIGINT, handler)
    try:
        interrupted_add(ix, np.ones((BIG, DIM), F32), np.arange(BIG))
    finally:
        signal.signal(signal.SIGINT, old)
    assert seen == ["ExactIndex.__len__(): the index is busy in add_items on this thread"]
    assert len(ix) == BIG


def test_items_that_empty_their_list_while_converted_are_read_as_given(small_index):
    # A label's __index__ (or a query value's __float__) may run any Python code, even code
    # that empties the list being read; the call still reads the items it was given.
    class Shrinking:
        def __init__(self, target, value):
            self.target, self.value = target, value

        def __index__(self):
            self.target.clear()
            return self.value

        def __float__(self):
            return float(self.__index__())

    labels = [7, 8]
    labels.insert(0, Shrinking(labels, 6))
    ix = vec.ExactIndex(2, 0)
    ix.add_items(np.eye(3, 2, dtype=F32), labels)
    assert ix.get_ids_list() == [6, 7, 8]
    query = [1.0]
    query.insert(0, Shrinking(query, 0))
    assert small_index.knn_query(query, 1)[0].tolist() == [[20]]


def test_repr_refuses_other_objects():
    with pytest.raises(TypeError, match="self must be a ExactIndex, not int"):
        vec.ExactIndex.__repr__(5)
