"""Malformed input is refused with its exact text before any work, and never read out of
bounds."""
import numpy as np
import pytest

from vuv_evu_dirozu import graph

from graph_helpers import arrays

STRICT = ["average_clustering", "average_shortest_path_length", "average_shortest_path_length_sampled"]
LENIENT = ["connected_components", "is_connected", "betweenness_centrality"]
CSR_FUNCTIONS = STRICT + LENIENT + ["selfloop_edges"]


def call(name, indptr, indices, n):
    fn = getattr(graph, name)
    extra = (3,) if name == "average_shortest_path_length_sampled" else ()
    return fn(indptr, indices, n, *extra)


@pytest.mark.parametrize("name", STRICT)
@pytest.mark.parametrize("indptr, indices, n, detail", [
    ([0, 0], [], 2, "indptr length 2 != n_nodes + 1 = 3"),
    ([0, 0, 0], [], 1, "indptr length 3 != n_nodes + 1 = 2"),
    ([-1, 0], [], 1, "indptr not monotonic at 0: -1 < 0"),
    ([0, 2, 1], [1, 0], 2, "indptr not monotonic at 2: 1 < 2"),
    ([0, 1, 1], [1, 0], 2, "indptr tail 1 != indices length 2"),
    ([0, 1, 3], [1, 0], 2, "indptr tail 3 != indices length 2"),
    ([0, 1, 2], [1, 2], 2, "indices[1] = 2 out of range [0, 2)"),
    ([0, 1, 2], [-1, 0], 2, "indices[0] = -1 out of range [0, 2)"),
    ([0, 0], [], 18446744073709551615, "indptr length 2 != n_nodes + 1 = 18446744073709551616"),
])
def test_strict_validation(name, indptr, indices, n, detail):
    with pytest.raises(ValueError) as info:
        call(name, *arrays(indptr, indices), n)
    assert str(info.value) == "invalid node id: " + detail


@pytest.mark.parametrize("name", LENIENT)
@pytest.mark.parametrize("indptr, indices, n, detail", [
    ([0, 3], [0], 1, "indices[1] out of range"),
    ([0, 1, 2], [1, -1], 2, "indices[1] = -1 is negative"),
    ([0, 1, 2], [1, 2], 2, "indices[1] = 2 >= n_nodes (2)"),
    # The first offender in row order wins, even when an earlier row is merely dropped.
    ([0, 1, 3], [1, 5, 0], 2, "indices[1] = 5 >= n_nodes (2)"),
    # Row bounds are unsigned: a negative bound never reaches before the array.
    ([-2, -1], [0], 1, "indices[18446744073709551614] out of range"),
])
def test_lenient_building(name, indptr, indices, n, detail):
    with pytest.raises(ValueError) as info:
        call(name, *arrays(indptr, indices), n)
    assert str(info.value) == "invalid node id: " + detail


@pytest.mark.parametrize("name, message", [
    ("connected_components", "invalid node id: indptr length 2 != n_nodes + 1 (3)"),
    ("is_connected", "invalid node id: indptr length 2 != n_nodes + 1 (3)"),
    ("selfloop_edges", "invalid node id: indptr length 2 != n_nodes + 1 (3)"),
    ("betweenness_centrality", "indptr length 2 does not match n_nodes + 1 = 3"),
])
def test_lenient_length_messages(name, message):
    with pytest.raises(ValueError) as info:
        call(name, *arrays([0, 0], []), 2)
    assert str(info.value) == message


def test_lenient_tolerates_what_strict_refuses():
    # A decreasing indptr only makes a row empty; rows may stop short of indices' end.
    indptr, indices = arrays([0, 2, 1, 2], [1, 2, 0])
    assert graph.connected_components(indptr, indices, 3) == [[0, 1, 2]]
    assert graph.is_connected(indptr, indices, 3) is True
    with pytest.raises(ValueError, match="not monotonic"):
        graph.average_clustering(indptr, indices, 3)
    # A negative start with a small end is an empty row.
    assert graph.connected_components(*arrays([-1, 1], [0]), 1) == [[0]]


def test_selfloop_edges_checks_only_the_length():
    # Rows past the end of indices are cut short, ids out of range are just not i.
    assert graph.selfloop_edges(*arrays([0, 5], [0]), 1) == [(0, 0)]
    assert graph.selfloop_edges(*arrays([0, 2, 1], [7, -3]), 2) == []
    assert graph.selfloop_edges(*arrays([-1, 1], [0]), 1) == []


def test_null_graph_connectivity_comes_before_the_arrays():
    with pytest.raises(ValueError) as info:
        graph.is_connected(*arrays([0, 1, 2], [5]), 0)
    assert str(info.value) == "Connectivity is undefined for the null graph."


GOOD = arrays([0, 1, 2], [1, 0])


@pytest.mark.parametrize("name", CSR_FUNCTIONS)
@pytest.mark.parametrize("position, bad, exc, text", [
    (0, [0, 1, 2], TypeError, "'indptr'"),
    (1, np.array([1.0, 0.0]), TypeError, "'indices'"),
    (0, np.array([[0, 1, 2]], dtype=np.int64), TypeError, "'indptr'"),
    (1, np.array([1, 0], dtype=np.int32), TypeError, "'indices'"),
    (1, np.array([1, 0], dtype=">i8"), TypeError, "'indices'"),
    (0, np.array([0, 9, 1, 9, 2, 9], dtype=np.int64)[::2], TypeError, "The given array is not contiguous"),
    (2, -1, OverflowError, "'n_nodes'"),
    (2, 2 ** 64, OverflowError, "'n_nodes'"),
    (2, 2.0, TypeError, "'n_nodes'"),
    (2, None, TypeError, "'n_nodes'"),
])
def test_argument_conversion(name, position, bad, exc, text):
    args = [*GOOD, 2]
    args[position] = bad
    with pytest.raises(exc) as info:
        call(name, *args)
    assert text in str(info.value)


def test_numpy_integers_and_keywords_are_accepted():
    assert graph.connected_components(indptr=GOOD[0], indices=GOOD[1], n_nodes=np.int64(2)) == [[0, 1]]
    assert graph.average_shortest_path_length_sampled(*GOOD, 2, n_sources=np.uint8(1)) == 1.0
    values, _ = graph.betweenness_centrality(*GOOD, 2, normalized=np.bool_(False))
    assert values.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("value, exc", [(None, TypeError), (1, TypeError), ("yes", TypeError)])
def test_normalized_must_be_a_bool(value, exc):
    with pytest.raises(exc, match="'normalized'"):
        graph.betweenness_centrality(*GOOD, 2, normalized=value)


def test_n_sources_conversion():
    with pytest.raises(OverflowError, match="'n_sources'"):
        graph.average_shortest_path_length_sampled(*GOOD, 2, -1)


def test_results_do_not_alias_the_inputs():
    indptr, indices = arrays([0, 2, 3, 4], [2, 1, 0, 0])  # row 0 unsorted on purpose
    before = indices.copy()
    graph.average_clustering(indptr, indices, 3)
    assert indices.tolist() == before.tolist()
    assert indptr.flags.writeable and indices.flags.writeable
