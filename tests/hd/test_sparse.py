import numpy as np
import pytest

from vuv_evu_dirozu import hd

import hd_reference as ref


def test_padding_seed_reference():
    # The seed text for bind([1, 2], [2, 3]) is "sparse-pad:[1, 2]|[2, 3]".
    import hashlib
    digest = hashlib.sha256(b"sparse-pad:[1, 2]|[2, 3]").digest()
    assert ref.pad_seed([2, 1], [3, 2]) == int.from_bytes(digest[:8], "big")


@pytest.mark.parametrize("a,b", [
    ([1, 2], [2, 3]),
    ([2, 3], [1, 2]),
    ([], []),
    ([5, 5, 5], [2047, 4000]),        # duplicates are kept in the seed text
    ([65535, 3000], [7]),             # values beyond 2047 are kept as they are
    (list(range(19)), [18]),
])
def test_bind_pads_with_the_seeded_generator(a, b):
    expected = ref.cut_or_pad(set(a) | set(b), a, b)
    result = hd.sparse_bind(a, b)
    assert result == expected and len(result) == 20
    assert hd.sparse_bind(a, b) == result


def test_bind_seed_depends_on_argument_order_and_duplicates():
    assert hd.sparse_bind([1, 2], [2, 3]) != hd.sparse_bind([2, 3], [1, 2])
    assert hd.sparse_bind([1, 2, 2], [3]) != hd.sparse_bind([1, 2], [3])
    assert hd.sparse_bind([2, 1], [3, 2]) == hd.sparse_bind([1, 2], [2, 3])


def test_bind_of_disjoint_full_vectors_keeps_the_20_smallest():
    a, b = list(range(0, 80, 2)), list(range(1, 41, 2))
    a, b = a[:20], b[:20]
    assert hd.sparse_bind(a, b) == sorted(a + b)[:20]


@pytest.mark.parametrize("bound,key", [
    (list(range(5, 25)), list(range(5, 25))),   # with itself: all padding
    (list(range(30)), [0, 1, 2]),               # 27 left: cut
    ([9, 9, 4, 100], [4]),
    ([], [1]),
])
def test_unbind_difference_cut_or_padded(bound, key):
    rest = set(bound) - set(key)
    assert hd.sparse_unbind(bound, key) == ref.cut_or_pad(rest, bound, key)


def test_bundle_frequency_vote():
    assert hd.sparse_bundle([[5, 7], [7, 9]]) == [5, 7, 9]
    assert hd.sparse_bundle([]) == []
    assert hd.sparse_bundle([[], []]) == []
    # 25 values once each: the 20 smallest survive.
    assert hd.sparse_bundle([[v] for v in range(100, 125)] + [[]] * 5) == list(range(100, 120))
    # Frequency beats value, and a repeat inside one list counts.
    hvs = [[2000, 2000]] + [[v] for v in range(30)]
    assert hd.sparse_bundle(hvs) == sorted([2000] + list(range(19)))


def test_bundle_matches_counting_reference():
    rng = np.random.default_rng(5)
    hvs = [list(rng.integers(0, 60, 20)) for _ in range(15)]
    hvs = [[int(v) for v in hv] for hv in hvs]
    counts = {}
    for hv in hvs:
        for v in hv:
            counts[v] = counts.get(v, 0) + 1
    top = sorted(counts, key=lambda v: (-counts[v], v))[:20]
    assert hd.sparse_bundle(hvs) == sorted(top)


@pytest.mark.parametrize("hv,shift,expected", [
    ([2047], 1, [0]), ([0], -1, [2047]), ([3, 3], 5, [8, 8]),
    ([5, 2040], 10, [2, 15]), ([4096 + 5], 0, [5]), ([1], -2**63, [1]), ([1], 2**63 - 1, [0]),
])
def test_permute_mod_2048(hv, shift, expected):
    assert hd.sparse_permute(hv, shift) == expected


@pytest.mark.parametrize("a,b,expected", [
    ([1, 2, 3], [2, 3, 4], 0.5), ([], [], 0.0), ([1, 1, 2, 3], [2, 3, 3, 4], 0.5),
    ([1], [], 0.0), ([7, 8], [8, 7], 1.0),
])
def test_similarity_jaccard(a, b, expected):
    assert hd.sparse_similarity(a, b) == expected


from hypothesis import given, settings, strategies as st

positions = st.lists(st.integers(0, 65535) | st.integers(0, 40), max_size=30)


@settings(max_examples=200, deadline=None)
@given(positions, positions)
def test_bind_unbind_similarity_against_reference(a, b):
    assert hd.sparse_bind(a, b) == ref.cut_or_pad(set(a) | set(b), a, b)
    assert hd.sparse_unbind(a, b) == ref.cut_or_pad(set(a) - set(b), a, b)
    union = set(a) | set(b)
    assert hd.sparse_similarity(a, b) == (len(set(a) & set(b)) / len(union) if union else 0.0)
