"""Embedder on the real all-MiniLM-L6-v2: vectors against sentence-transformers reference
vectors and against a numpy forward pass, pooling, prefix, truncation and concurrency."""

import inspect
import json
import math
import os
import threading
from pathlib import Path

import numpy as np
import pytest

from embed_helpers import MINILM_ID, minilm_dir
from embed_reference import ReferenceBert

embed = pytest.importorskip("vuv_evu_dirozu.embed")

DATA = Path(__file__).parent / "data"


@pytest.fixture(scope="module")
def ref_bert():
    return ReferenceBert(minilm_dir())


@pytest.fixture(scope="module")
def hf_tok():
    tokenizers = pytest.importorskip("tokenizers")
    tok = tokenizers.Tokenizer.from_file(str(minilm_dir() / "tokenizer.json"))
    tok.enable_truncation(512)
    return tok


def test_python_surface():
    assert embed.__all__ == ["Embedder"]
    assert embed.Embedder.__module__ == "vuv_evu_dirozu.embed"
    assert str(inspect.signature(embed.Embedder)) == "(model_id=None, revision=None, pool=None)"
    assert str(inspect.signature(embed.Embedder.encode)) == "(text)"
    assert str(inspect.signature(embed.Embedder.encode_batch)) == "(texts, as_numpy=False, progress=None)"
    doc = embed.Embedder.__doc__
    assert "384" in doc and "L2-normalised" in doc and "offline" in doc
    edoc = embed.Embedder.encode.__doc__
    assert "384" in edoc and "L2-normalised" in edoc and "GIL is released" in edoc
    assert "GIL is released" in embed.Embedder.encode_batch.__doc__


def test_matches_sentence_transformers_reference(minilm_embedder_factory):
    ref = json.loads((DATA / "minilm_reference.json").read_text())
    e = minilm_embedder_factory("mean")
    for text, want in zip(ref["texts"], ref["vectors"]):
        got = np.array(e.encode(text), dtype=np.float64)
        want = np.array(want, dtype=np.float64)
        assert float(got @ want) >= 0.99999, text
        assert np.abs(got - want).max() <= 1e-5, text


TEXTS = [
    "",
    "hello",
    "The assistant remembers the user's dog is called Biscuit.",
    "Crème brûlée, 東京, 😀 and [MASK] tokens",
    " ".join(["word"] * 300),
]


@pytest.mark.parametrize("pooling", ["mean", "cls"])
def test_matches_numpy_forward_pass(minilm_embedder_factory, ref_bert, hf_tok, pooling):
    e = minilm_embedder_factory(pooling)
    for text in TEXTS:
        enc = hf_tok.encode(text)
        want = ref_bert.forward(enc.ids, enc.attention_mask, pooling)
        got = np.array(e.encode(text), dtype=np.float32)
        assert got.shape == (384,)
        assert np.abs(got - want).max() <= 1e-5, text
        assert abs(float(np.linalg.norm(got.astype(np.float64))) - 1.0) < 1e-5


def test_long_text_is_truncated_to_512_tokens(minilm_embedder_factory, ref_bert, hf_tok):
    text = " ".join(f"w{i % 97} memory" for i in range(5000))  # 10,000 words
    e = minilm_embedder_factory("mean")
    got = np.array(e.encode(text))
    enc = hf_tok.encode(text)
    assert len(enc.ids) == 512 and enc.ids[-1] == 102
    want = ref_bert.forward(enc.ids, enc.attention_mask, "mean")
    assert np.abs(got - want).max() <= 1e-5
    assert all(math.isfinite(x) for x in got)


def test_result_is_a_list_of_floats(minilm_embedder_factory):
    v = minilm_embedder_factory("mean").encode("x")
    assert type(v) is list and len(v) == 384 and all(type(x) is float for x in v)


@pytest.mark.parametrize("bad", [b"bytes", None, 3, ["list"]])
def test_encode_rejects_non_str(minilm_embedder_factory, bad):
    with pytest.raises(TypeError) as info:
        minilm_embedder_factory("mean").encode(bad)
    assert str(info.value) == f"Embedder.encode(): argument 'text' must be str, not {type(bad).__name__}"


@pytest.mark.parametrize("call", [
    lambda e: e.encode("x"),
    lambda e: e.encode_batch(["x"]),
    lambda e: e.matrix_kernel,
])
def test_uninitialised_embedder_raises_type_error(call):
    # An instance made without __init__ holds no model: every use must refuse, not crash.
    blank = embed.Embedder.__new__(embed.Embedder)
    with pytest.raises(TypeError, match="never initialised"):
        call(blank)


def test_matrix_kernel_names_the_kernel_in_use(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    assert e.matrix_kernel in ("avx512-fma", "avx2-fma", "portable")
    with pytest.raises(AttributeError):
        e.matrix_kernel = "portable"


def test_concurrent_callers_get_sequential_results(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    texts = [f"memory number {i} about {'tea' if i % 2 else 'coffee'}" for i in range(24)]
    want = [e.encode(t) for t in texts]
    got = [None] * len(texts)

    def work(k):
        for i in range(k, len(texts), 6):
            got[i] = e.encode(texts[i])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert np.abs(np.array(g) - np.array(w)).max() <= 1e-6


def _thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            names.append(Path(f"/proc/self/task/{tid}/comm").read_text().strip())
        except OSError:
            pass
    return names


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_each_embedder_owns_four_named_threads(minilm_cache):
    before = _thread_names().count("embed-0")
    e = embed.Embedder(MINILM_ID, pool="mean")
    names = _thread_names()
    for i in range(4):
        assert names.count(f"embed-{i}") == before + 1
    assert not any(n.startswith("embed-") and n[6:] not in "0123" for n in names)
    del e
    import gc

    gc.collect()
    assert _thread_names().count("embed-0") == before


def test_text_prefix_is_prepended(minilm_cache, monkeypatch):
    plain = embed.Embedder(MINILM_ID, pool="mean")
    monkeypatch.setenv("DUD_UDI_EMBED_TEXT_PREFIX", "query: ")
    prefixed = embed.Embedder(MINILM_ID, pool="mean")
    assert prefixed.encode("where are my keys") == plain.encode("query: where are my keys")
    assert prefixed.encode("where are my keys") != plain.encode("where are my keys")
    monkeypatch.setenv("DUD_UDI_EMBED_TEXT_PREFIX", "")
    assert embed.Embedder(MINILM_ID, pool="mean").encode("abc") == plain.encode("abc")


@pytest.mark.parametrize("pool, same_as", [(None, "cls"), ("  MEAN ", "mean"), ("Cls", "cls")])
def test_pooling_names(minilm_cache, minilm_embedder_factory, pool, same_as):
    e = embed.Embedder(MINILM_ID, pool=pool)
    assert np.abs(np.array(e.encode("pooling")) - np.array(minilm_embedder_factory(same_as).encode("pooling"))).max() < 1e-6


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_usable_in_a_forked_child(minilm_embedder_factory):
    # The pool's threads do not survive fork(); the child must still encode, not hang.
    e = minilm_embedder_factory("mean")
    want = e.encode("fork")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        try:
            ok = np.abs(np.array(e.encode("fork")) - np.array(want)).max() < 1e-6
            os.write(w, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(w)
    got = os.read(r, 1)
    os.waitpid(pid, 0)
    assert got == b"1"


def test_lone_surrogate_is_rejected_cleanly(minilm_embedder_factory):
    with pytest.raises(UnicodeEncodeError):
        minilm_embedder_factory("mean").encode("bad \ud800 text")


# Short texts of a handful of tokens are where a load-dependent split used to change the
# bits; the long ones exercise the attention blocks and truncation.
BIT_TEXTS = [
    "tea",
    "coffee at nine",
    "my keys are in the blue bowl",
    "",
    "Crème brûlée, 東京, 😀",
    " ".join(f"note {i} about the garden" for i in range(30)),
    " ".join(["memory"] * 700),
]


def _bits(vectors):
    return [np.array(v, dtype=np.float64).tobytes() for v in vectors]


# SHA-256 of the float32 vectors of BIT_TEXTS. The FMA kernels give these exact bits on
# every processor; a change to the forward pass that moves a single bit shows up here.
GOLDEN_DIGESTS = {
    "mean": "9797eba31285aab9567a126743c19383b647b19cc8332958d720f890b4bfb2d0",
    "cls": "a0714f739d1fee1eac9b3589d7bb5059aa0577d468543ac70b6e4a6c493f890c",
}


@pytest.mark.parametrize("pooling", ["mean", "cls"])
def test_vectors_keep_their_exact_bits(minilm_embedder_factory, pooling):
    import hashlib

    e = minilm_embedder_factory(pooling)
    if e.matrix_kernel == "portable":
        pytest.skip("the portable kernel rounds differently (no fused multiply-add)")
    for vectors in ([e.encode(t) for t in BIT_TEXTS], e.encode_batch(BIT_TEXTS)):
        digest = hashlib.sha256(np.array(vectors, dtype=np.float32).tobytes()).hexdigest()
        assert digest == GOLDEN_DIGESTS[pooling]


@pytest.mark.parametrize("n_threads", [1, 2, 8])
def test_same_bits_whatever_runs_beside(minilm_embedder_factory, n_threads):
    e = minilm_embedder_factory("mean")
    want = _bits(e.encode(t) for t in BIT_TEXTS)
    got = {}
    errors = []

    def work(k):
        try:
            order = BIT_TEXTS[k % len(BIT_TEXTS):] + BIT_TEXTS[:k % len(BIT_TEXTS)]
            for _ in range(2):
                for t in order:
                    got.setdefault(t, set()).add(_bits([e.encode(t)])[0])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for text, w in zip(BIT_TEXTS, want):
        assert got[text] == {w}, text[:40]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_same_bits_in_a_child_forked_mid_encode(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    want = b"".join(_bits(e.encode(t) for t in BIT_TEXTS))
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            e.encode(BIT_TEXTS[-1])

    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        import time

        time.sleep(0.2)  # the pool is busy encoding when the fork happens
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - child
            try:
                os.write(w, b"".join(_bits(e.encode(t) for t in BIT_TEXTS)))
            finally:
                os._exit(0)
        os.close(w)
        chunks = []
        while chunk := os.read(r, 1 << 16):
            chunks.append(chunk)
        os.close(r)
        os.waitpid(pid, 0)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert b"".join(chunks) == want


def test_encode_batch_gives_the_bits_of_encode(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    # Mixed lengths and duplicates; 60 texts of about 40 tokens plus the long ones are more
    # than one forward pass holds, so several groups are run.
    texts = BIT_TEXTS + [f"memory number {i}: " + "the quick brown fox " * (i % 9) for i in range(60)] + BIT_TEXTS
    got = e.encode_batch(texts)
    assert type(got) is list and all(type(v) is list and len(v) == 384 for v in got)
    assert _bits(got) == _bits(e.encode(t) for t in texts)
    assert e.encode_batch([]) == []
    assert _bits(minilm_embedder_factory("cls").encode_batch(BIT_TEXTS)) == _bits(
        minilm_embedder_factory("cls").encode(t) for t in BIT_TEXTS)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"texts": "ab"}, TypeError, "Embedder.encode_batch(): argument 'texts' must be a sequence of str, not str"),
    ({"texts": b"ab"}, TypeError, "Embedder.encode_batch(): argument 'texts' must be a sequence of str, not bytes"),
    ({"texts": None}, TypeError, "Embedder.encode_batch(): argument 'texts' must be a sequence of str, not NoneType"),
    ({"texts": {"a": 1}}, TypeError, "Embedder.encode_batch(): argument 'texts' must be a sequence of str, not dict"),
    ({"texts": (t for t in "ab")}, TypeError,
     "Embedder.encode_batch(): argument 'texts' must be a sequence of str, not generator"),
    ({"texts": ["a", b"b"]}, TypeError, "Embedder.encode_batch(): argument 'texts[1]' must be str, not bytes"),
    ({"texts": ("a", None)}, TypeError, "Embedder.encode_batch(): argument 'texts[1]' must be str, not NoneType"),
    ({"texts": ["ok", "bad \ud800"]}, UnicodeEncodeError, "surrogate"),
    ({"texts": ["a"], "as_numpy": 1}, TypeError, "Embedder.encode_batch(): argument 'as_numpy' must be bool, not int"),
    ({"texts": ["a"], "progress": 3}, TypeError,
     "Embedder.encode_batch(): argument 'progress' must be callable or None, not int"),
])
def test_encode_batch_rejects_bad_arguments(minilm_embedder_factory, kwargs, exc, message):
    calls = []
    if "progress" not in kwargs:
        kwargs["progress"] = lambda done, total: calls.append(done)
    with pytest.raises(exc) as info:
        minilm_embedder_factory("mean").encode_batch(**kwargs)
    assert message in str(info.value)
    assert calls == []  # refused before any work


class _Texts:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("wrap", [list, tuple, _Texts, lambda t: np.array(t, dtype=str)])
@pytest.mark.parametrize("as_numpy", [False, True])
def test_encode_batch_takes_any_sequence_and_returns_lists_or_an_array(minilm_embedder_factory, wrap, as_numpy):
    e = minilm_embedder_factory("mean")
    got = e.encode_batch(wrap(BIT_TEXTS), as_numpy=as_numpy)
    want = np.array([e.encode(t) for t in BIT_TEXTS], dtype=np.float32)
    if as_numpy:
        assert type(got) is np.ndarray and got.dtype == np.float32 and got.shape == (len(BIT_TEXTS), 384)
        assert got.flags.c_contiguous and got.flags.writeable
    else:
        assert type(got) is list and all(type(v) is list for v in got)
    assert np.array(got, dtype=np.float32).tobytes() == want.tobytes()


def test_encode_batch_of_nothing(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    calls = []
    assert e.encode_batch((), progress=lambda done, total: calls.append((done, total))) == []
    assert calls == [(0, 0)]
    empty = e.encode_batch([], as_numpy=True)
    assert empty.shape == (0, 384) and empty.dtype == np.float32


def test_progress_counts_up_to_the_total(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    # About 40 tokens each: a forward pass holds a few dozen, so there are several passes.
    texts = [f"memory {i}: " + "the quick brown fox jumps " * (1 + i % 7) for i in range(150)]
    calls = []
    got = e.encode_batch(texts, progress=lambda done, total: calls.append((done, total)))
    assert len(calls) > 1
    assert all(total == len(texts) for _, total in calls)
    dones = [done for done, _ in calls]
    assert dones == sorted(set(dones)) and dones[0] > 0 and dones[-1] == len(texts)
    assert _bits(got) == _bits(e.encode_batch(texts))


def test_progress_exception_stops_the_batch(minilm_embedder_factory):
    e = minilm_embedder_factory("mean")
    texts = [" ".join(["remember"] * 120)] * 40
    calls = []

    def progress(done, total):
        calls.append(done)
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        e.encode_batch(texts, progress=progress)
    assert len(calls) == 1 and calls[0] < len(texts)
    assert len(e.encode_batch(texts[:2])) == 2  # still usable


def test_sigint_stops_a_batch_between_passes(minilm_embedder_factory):
    import signal
    import time

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    e = minilm_embedder_factory("mean")
    texts = [" ".join(["remember"] * 120)] * 200  # about 25 forward passes
    # A callable written in C: no Python code of its own runs between passes, so only the
    # call's own signal check can turn the signal into KeyboardInterrupt before the end.
    progress = {}
    sent = threading.Event()

    def interrupt():
        while not progress:
            time.sleep(0.001)  # the GIL is free while a pass runs
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

    helper = threading.Thread(target=interrupt)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            e.encode_batch(texts, progress=progress.__setitem__)
    finally:
        helper.join()
    assert sent.is_set()
    assert max(progress) < len(texts)
    assert len(e.encode_batch(texts[:2])) == 2  # still usable


def test_repr_names_model_revision_and_pooling(minilm_embedder_factory):
    assert repr(minilm_embedder_factory("mean")) == (
        f"Embedder(model_id='{MINILM_ID}', revision='main', pool='mean')")
    assert repr(minilm_embedder_factory("cls")).endswith("pool='cls')")


def test_encode_batch_releases_the_gil(minilm_embedder_factory):
    import time

    e = minilm_embedder_factory("mean")
    texts = [" ".join(["remember"] * 400)] * 16
    window = {}

    def work():
        window["start"] = time.monotonic()
        e.encode_batch(texts)
        window["end"] = time.monotonic()

    worker = threading.Thread(target=work)
    marks = []
    worker.start()
    while worker.is_alive():
        marks.append(time.monotonic())
        time.sleep(0.0005)
    worker.join()
    inside = [m for m in marks if window["start"] < m < window["end"]]
    # Holding the GIL would leave at most a mark at either edge of the call.
    assert len(inside) >= 5, (len(inside), window["end"] - window["start"])
