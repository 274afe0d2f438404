import numpy as np
import pytest

from vuv_evu_dirozu import hd

import hd_reference as ref

DIM = 10000


def random_hv(rng):
    return rng.integers(0, 256, DIM, dtype=np.uint8).tobytes()


def test_bind_and_unbind_wrap_mod_256():
    assert hd.fhrr_bind(bytes([250]), bytes([10])) == bytes([4])
    assert hd.fhrr_unbind(bytes([4]), bytes([10])) == bytes([250])
    assert hd.fhrr_bind(b"", b"") == b""
    rng = np.random.default_rng(1)
    a, b = random_hv(rng), random_hv(rng)
    assert hd.fhrr_unbind(hd.fhrr_bind(a, b), b) == a


@pytest.mark.parametrize("fn", ["fhrr_bind", "fhrr_unbind"])
def test_bind_refuses_different_lengths(fn):
    with pytest.raises(ValueError, match="^operands differ in length: 2 vs 3$"):
        getattr(hd, fn)(b"\x00\x00", b"\x00\x00\x00")


def test_bundle_of_nothing_or_one_item():
    assert hd.fhrr_bundle([]) == bytes(DIM)
    item = random_hv(np.random.default_rng(2))
    assert hd.fhrr_bundle([item]) == item


@pytest.mark.parametrize("n", [2, 3, 7])
def test_bundle_matches_the_phasor_reference(n):
    rng = np.random.default_rng(n)
    items = [random_hv(rng) for _ in range(n)]
    assert hd.fhrr_bundle(items) == ref.fhrr_bundle(items)


def test_bundle_of_opposite_phases_and_equal_items():
    a = bytes(range(256)) * 39 + bytes(16)
    b = bytes((x + 128) % 256 for x in a)
    # Exactly cancelling phasors give byte 0 only where both sums are exactly zero; the
    # reference says where the residue decides otherwise.
    assert hd.fhrr_bundle([a, b]) == ref.fhrr_bundle([a, b])
    assert hd.fhrr_bundle([a, a]) == ref.fhrr_bundle([a, a])
    # Phases 0 and 128: the cosines cancel exactly but sin(pi) leaves a tiny positive y,
    # so the angle is pi / 2 (byte 64), not the byte 0 of an exact cancellation.
    assert hd.fhrr_bundle([bytes(DIM), bytes([128]) * DIM]) == bytes([64]) * DIM


def test_bundle_length_error_names_the_first_bad_item():
    good = bytes(DIM)
    with pytest.raises(ValueError, match="^length mismatch: expected 10000, got 9999$"):
        hd.fhrr_bundle([good, good, bytes(9999)])
    with pytest.raises(ValueError, match="^length mismatch: expected 10000, got 5$"):
        hd.fhrr_bundle([good, bytes(5), bytes(9999)])


@pytest.mark.parametrize("shift,expected", [
    (1, b"\x04\x01\x02\x03"), (-1, b"\x02\x03\x04\x01"), (3, b"\x02\x03\x04\x01"),
    (4, b"\x01\x02\x03\x04"), (-8, b"\x01\x02\x03\x04"), (0, b"\x01\x02\x03\x04"),
])
def test_permute_rotates_toward_the_end(shift, expected):
    assert hd.fhrr_permute(b"\x01\x02\x03\x04", shift) == expected


def test_permute_empty():
    assert hd.fhrr_permute(b"", 5) == b""


def test_similarity():
    rng = np.random.default_rng(3)
    a = random_hv(rng)
    assert hd.fhrr_similarity(a, a) == 1.0
    assert hd.fhrr_similarity(a, bytes((x + 128) % 256 for x in a)) == -1.0
    assert hd.fhrr_similarity(a, a[:-1]) == 0.0
    assert hd.fhrr_similarity(b"", b"") == 0.0
    b = random_hv(rng)
    theta = lambda v: (np.frombuffer(v, np.uint8).astype(np.float64) * 2.0 ** -8) * ref.TWO_PI
    expected = float(np.cos(theta(a) - theta(b)).sum()) / DIM
    assert hd.fhrr_similarity(a, b) == pytest.approx(expected, abs=1e-12)
