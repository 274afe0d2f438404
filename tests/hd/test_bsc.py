import numpy as np
import pytest

from vuv_evu_dirozu import hd

import hd_reference as ref


def random_vectors(rng, n, n_bytes):
    return [rng.integers(0, 256, n_bytes, dtype=np.uint8).tobytes() for _ in range(n)]


def test_bind_is_xor_and_refuses_different_lengths():
    assert hd.bsc_bind(b"\xf0\x0f", b"\xff\x00") == b"\x0f\x0f"
    assert hd.bsc_bind(b"", b"") == b""
    with pytest.raises(ValueError, match="^operands differ in length: 1 vs 2$"):
        hd.bsc_bind(b"\x00", b"\x00\x00")


# d = 10000 leaves a 2-byte tail after the 156 whole 8-byte groups; 64 has no tail and 24
# has no whole group. The counts cover odd and even n (ties) and n crossing powers of two.
@pytest.mark.parametrize("d", [10000, 64, 24])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 16, 33])
def test_bundle_matches_numpy_majority(d, n):
    rng = np.random.default_rng(d * 100 + n)
    vs = random_vectors(rng, n, d // 8)
    assert hd.bsc_bundle(vs, d) == ref.bsc_majority(vs, d)


def test_bundle_with_biased_bits_and_ties():
    # Sparse vectors make counts near the threshold common at every lane, the case where a
    # wrong comparison of the bit-sliced counter would show.
    rng = np.random.default_rng(7)
    for n in (6, 10, 65):
        vs = [np.packbits(rng.random(10000) < 0.5 * (1 + (k % 3 - 1) * 0.2)).tobytes() for k in range(n)]
        assert hd.bsc_bundle(vs, 10000) == ref.bsc_majority(vs, 10000)


def test_bundle_small_cases():
    a, b, c = b"\xf0\x00", b"\xcc\x00", b"\xaa\x01"
    assert hd.bsc_bundle([a, b, c], 16) == b"\xe8\x00"  # majority
    assert hd.bsc_bundle([a, c], 16) == b"\xfa\x01"     # two vectors: OR
    assert hd.bsc_bundle([], 0) == b""
    assert hd.bsc_bundle([], 16) == b"\x00\x00"


def test_bundle_length_errors():
    with pytest.raises(ValueError, match="^length mismatch: expected 16, got 10$"):
        hd.bsc_bundle([], 10)
    with pytest.raises(ValueError, match="^length mismatch: expected 16, got 10$"):
        hd.bsc_bundle([b"\x00\x00"], 10)
    with pytest.raises(ValueError, match="^length mismatch: expected 1250, got 1249$"):
        hd.bsc_bundle([bytes(1250), bytes(1249), bytes(3)], 10000)


@pytest.mark.parametrize("hv,shift,expected", [
    (b"\x80", 1, b"\x40"), (b"\x01", 1, b"\x80"), (b"\x80", -1, b"\x01"),
    (b"\x00\x01", 1, b"\x80\x00"), (b"\x80\x00", -1, b"\x00\x01"), (b"\x12\x34", 16, b"\x12\x34"),
    (b"", 3, b""),
])
def test_permute_small_cases(hv, shift, expected):
    assert hd.bsc_permute(hv, shift) == expected


@pytest.mark.parametrize("shift", [1, 7, 8, 9, 13, 1000, 9999, -1, -9, -10001, 2**40 + 5])
def test_permute_matches_numpy_roll(shift):
    hv = np.random.default_rng(abs(shift) % 1000).integers(0, 256, 1250, dtype=np.uint8).tobytes()
    assert hd.bsc_permute(hv, shift) == ref.bsc_rotate(hv, shift)


def test_hamming_and_cosine():
    rng = np.random.default_rng(11)
    for n_bytes in (1, 7, 8, 1250):
        a, b = random_vectors(rng, 2, n_bytes)
        h = ref.hamming_bits(a, b)
        assert hd.bsc_hamming(a, b) == h / (8 * n_bytes)
        assert hd.bsc_cosine_packed(a, b) == (8 * n_bytes - 2 * h) / (8 * n_bytes)
        complement = bytes(255 - x for x in a)
        assert hd.bsc_hamming(a, a) == 0.0 and hd.bsc_cosine_packed(a, a) == 1.0
        assert hd.bsc_hamming(a, complement) == 1.0 and hd.bsc_cosine_packed(a, complement) == -1.0


def test_hamming_and_cosine_of_different_or_empty_lengths():
    assert hd.bsc_hamming(b"\x00", b"\x00\x00") == 1.0
    assert hd.bsc_cosine_packed(b"\x00", b"\x00\x00") == 0.0
    assert hd.bsc_hamming(b"", b"") == 0.0
    assert hd.bsc_cosine_packed(b"", b"") == 0.0


from hypothesis import given, settings, strategies as st


@settings(max_examples=100, deadline=None)
@given(st.binary(min_size=1, max_size=40), st.integers(-2**63, 2**63 - 1))
def test_permute_any_shift_against_numpy(hv, shift):
    assert hd.bsc_permute(hv, shift) == ref.bsc_rotate(hv, shift % (8 * len(hv)))
