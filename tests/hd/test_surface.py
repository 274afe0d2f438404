"""Registration, text signatures and strict argument conversion of vuv_evu_dirozu.hd."""
import inspect

import numpy as np
import pytest

from vuv_evu_dirozu import hd

SIGNATURES = {
    "project": "(emb)",
    "project_batch": "(embs)",
    "bsc_bind": "(a, b)",
    "bsc_bundle": "(bound_hvs, d)",
    "bsc_permute": "(hv, shift)",
    "bsc_hamming": "(a, b)",
    "bsc_cosine_packed": "(a, b)",
    "fhrr_bind": "(a, b)",
    "fhrr_unbind": "(bound, key)",
    "fhrr_bundle": "(hvs)",
    "fhrr_permute": "(hv, shift)",
    "fhrr_similarity": "(a, b)",
    "sparse_bind": "(a, b)",
    "sparse_unbind": "(bound, key)",
    "sparse_bundle": "(hvs)",
    "sparse_permute": "(hv, shift)",
    "sparse_similarity": "(a, b)",
}


def test_functions_in_registration_order_with_text_signatures():
    assert hd.__all__ == list(SIGNATURES)
    public = [n for n in vars(hd) if not n.startswith("__")]
    assert public == list(SIGNATURES)
    for name, sig in SIGNATURES.items():
        fn = getattr(hd, name)
        assert fn.__text_signature__ == sig, name
        assert str(inspect.signature(fn)) == sig


def test_keyword_arguments_use_the_documented_names():
    assert hd.fhrr_unbind(bound=b"\x05", key=b"\x02") == b"\x03"
    assert hd.bsc_bundle(bound_hvs=[], d=16) == bytes(2)
    assert hd.sparse_permute(hv=[1], shift=2) == [3]


NOT_BYTES = [bytearray(b"\x01"), memoryview(b"\x01"), [1], "a", None]


@pytest.mark.parametrize("fn", ["bsc_bind", "bsc_hamming", "bsc_cosine_packed",
                                "fhrr_bind", "fhrr_similarity"])
@pytest.mark.parametrize("bad", NOT_BYTES, ids=lambda v: type(v).__name__)
def test_bytes_arguments_take_exactly_bytes(fn, bad):
    f = getattr(hd, fn)
    with pytest.raises(TypeError, match=rf"^{fn}\(\): argument 'a' must be bytes, not {type(bad).__name__}$"):
        f(bad, b"\x01")
    with pytest.raises(TypeError, match="argument 'b'"):
        f(b"\x01", bad)


@pytest.mark.parametrize("fn", ["bsc_permute", "fhrr_permute"])
def test_permute_argument_conversion(fn):
    f = getattr(hd, fn)
    with pytest.raises(TypeError, match="argument 'hv'"):
        f(bytearray(b"\x01"), 1)
    with pytest.raises(TypeError, match=rf"^{fn}\(\): argument 'shift' must be int, not float$"):
        f(b"\x01", 1.0)
    for big in (2**63, -2**63 - 1):
        with pytest.raises(OverflowError, match=rf"^{fn}\(\): argument 'shift' must be an int in \[-2\*\*63, 2\*\*63\), not {big}$"):
            f(b"\x01", big)
    assert f(b"\x80\x01", 2**63 - 1) == f(b"\x80\x01", -1)  # 2^63 - 1 is odd
    assert f(b"\x80\x01", -2**63) == b"\x80\x01"


@pytest.mark.parametrize("fn,arg", [("fhrr_bundle", "hvs"), ("bsc_bundle", "bound_hvs")])
def test_bundle_list_and_item_conversion(fn, arg):
    f = getattr(hd, fn)
    call = (lambda v: f(v)) if fn == "fhrr_bundle" else (lambda v: f(v, 80))
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        call((bytes(10),))
    with pytest.raises(TypeError, match=rf"^{fn}\(\): argument '{arg}\[1\]' must be a sequence of ints, "
                                        "not str: a str is not taken as a sequence$"):
        call([bytes(10), "x" * 10])
    with pytest.raises(OverflowError, match=rf"^{fn}\(\): argument '{arg}\[0\]\[9\]' must be an int in \[0, 255\], not 256$"):
        call([[0] * 9 + [256]])
    with pytest.raises(OverflowError, match=rf"argument '{arg}\[0\]\[0\]' must be an int in \[0, 255\], not -1$"):
        call([[-1] * 10])
    with pytest.raises(TypeError, match=rf"argument '{arg}\[0\]\[0\]' must be int, not float$"):
        call([[0.5] * 10])
    with pytest.raises(TypeError, match=rf"argument '{arg}\[0\]' must be a sequence of ints, not int$"):
        call([5])
    with pytest.raises(OverflowError, match=rf"argument '{arg}\[0\]\[0\]' must be an int in \[0, 255\], not 300$"):
        call([np.full(10, 300, np.int64)])
    # A conversion error of a later item wins over a length error of an earlier one:
    # every item is converted before any work.
    with pytest.raises(TypeError):
        call([b"\x00", "x"])


def test_bundle_items_accept_any_sequence_of_ints():
    v = bytes(range(8)) * 1250
    for item in (v, bytearray(v), list(v), tuple(v), memoryview(v), np.frombuffer(v, np.uint8),
                 np.frombuffer(v, np.uint8).astype(np.int64)):
        assert hd.fhrr_bundle([item]) == v
        assert hd.bsc_bundle([item, item], 80000) == v


def test_bsc_bundle_d_conversion():
    with pytest.raises(OverflowError, match=r"^bsc_bundle\(\): argument 'd' must be a non-negative int below 2\*\*64, not -8$"):
        hd.bsc_bundle([], -8)
    with pytest.raises(OverflowError, match="argument 'd'"):
        hd.bsc_bundle([], 2**64)
    with pytest.raises(TypeError, match="argument 'd'"):
        hd.bsc_bundle([], 8.0)
    # A d too large to allocate is refused as an ordinary Python error that says what
    # could not be had, not a crash or a bare MemoryError.
    with pytest.raises(MemoryError, match=r"^bsc_bundle: cannot allocate 2305843009213693951 bytes for the result$"):
        hd.bsc_bundle([], 2**64 - 8)
    with pytest.raises(ValueError, match=r"^length mismatch: expected 18446744073709551616, got 18446744073709551615$"):
        hd.bsc_bundle([], 2**64 - 1)


@pytest.mark.parametrize("fn", ["sparse_bind", "sparse_similarity"])
def test_sparse_list_conversion(fn):
    f = getattr(hd, fn)
    with pytest.raises(TypeError, match="argument 'a'"):
        f((1, 2), [1])
    with pytest.raises(TypeError, match="argument 'b'"):
        f([1], "12")
    with pytest.raises(OverflowError, match=rf"^{fn}\(\): argument 'b\[1\]' must be an int in \[0, 65535\], not 65536$"):
        f([1], [2, 65536])
    with pytest.raises(OverflowError, match=r"argument 'a\[0\]' must be an int in \[0, 65535\], not -1$"):
        f([-1], [1])
    with pytest.raises(TypeError, match=r"argument 'a\[0\]' must be int, not float$"):
        f([1.0], [1])


def test_sparse_bundle_and_permute_conversion():
    with pytest.raises(TypeError, match="argument 'hvs'"):
        hd.sparse_bundle(([1],))
    with pytest.raises(TypeError, match=r"^sparse_bundle\(\): argument 'hvs\[1\]' must be list, not tuple$"):
        hd.sparse_bundle([[1], (2,)])
    with pytest.raises(OverflowError, match=r"argument 'hvs\[1\]\[0\]' must be an int in \[0, 65535\], not 70000$"):
        hd.sparse_bundle([[1], [70000]])
    with pytest.raises(TypeError, match="argument 'hv'"):
        hd.sparse_permute((1,), 1)
    with pytest.raises(OverflowError, match="argument 'shift'"):
        hd.sparse_permute([1], 2**63)
    assert hd.sparse_similarity([65535], [65535]) == 1.0


@pytest.mark.parametrize("bad,exc,msg", [
    (np.zeros(384, np.float64), TypeError, "argument 'emb'"),
    (np.zeros((1, 384), np.float32), TypeError, "argument 'emb'"),
    (np.zeros(384, ">f4"), TypeError, "argument 'emb'"),
    ([0.0] * 384, TypeError, "argument 'emb'"),
    (np.zeros(768, np.float32)[::2], TypeError, "^The given array is not contiguous$"),
    (np.zeros(383, np.float32), ValueError, "^length mismatch: expected 384, got 383$"),
    (np.zeros(0, np.float32), ValueError, "^length mismatch: expected 384, got 0$"),
], ids=["float64", "2-D", "big-endian", "list", "strided", "383", "empty"])
def test_project_argument_errors(bad, exc, msg):
    with pytest.raises(exc, match=msg):
        hd.project(bad)


@pytest.mark.parametrize("bad,exc,msg", [
    (np.zeros((2, 384), np.float64), TypeError, "argument 'embs'"),
    (np.zeros(384, np.float32), TypeError, "argument 'embs'"),
    (np.zeros((2, 384), ">f4"), TypeError, "argument 'embs'"),
    ([[0.0] * 384], TypeError, "argument 'embs'"),
    (np.zeros((4, 384), np.float32)[::2], TypeError, "^The given array is not contiguous$"),
    (np.zeros((2, 383), np.float32), ValueError, "^length mismatch: expected 384, got 383$"),
    (np.zeros((0, 5), np.float32), ValueError, "^length mismatch: expected 384, got 5$"),
], ids=["float64", "1-D", "big-endian", "list", "strided", "383", "empty-5"])
def test_project_batch_argument_errors(bad, exc, msg):
    with pytest.raises(exc, match=msg):
        hd.project_batch(bad)
