"""Model resolution and loading: arguments and environment variables, the cache layout,
offline refusal, every config.json check, the pinned default model and damaged files."""

import json
import os
import threading

import numpy as np
import pytest
from safetensors.numpy import save_file

from embed_helpers import MINILM_COMMIT, MINILM_ID, REQUIRED, lay_out_cache, minilm_dir, repo_folder
from embed_reference import ReferenceBert

embed = pytest.importorskip("vuv_evu_dirozu.embed")

DEFAULT_ID = "BAAI/bge-small-en-v1.5"
DEFAULT_REV = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
HUB = "hf-hub error: "
TENSOR = "openblas tensor error: "
EM = "\u2014"


def minilm_config(**changes):
    cfg = json.loads((minilm_dir() / "config.json").read_text())
    for k, v in changes.items():
        if v is ...:
            cfg.pop(k, None)
        else:
            cfg[k] = v
    return cfg


def tiny_model(tmp_path, layers=1, vocab=30522, **cfg_changes):
    """A small BERT (hidden 384, intermediate 16, 1 layer) with the real vocabulary, its
    tokenizer without the file's fixed padding, seeded random weights."""
    cfg = minilm_config(num_hidden_layers=layers, intermediate_size=16, vocab_size=vocab, max_position_embeddings=64,
                        **cfg_changes)
    rng = np.random.default_rng(5)
    H, I = 384, 16

    def r(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32)

    w = {"embeddings.word_embeddings.weight": r(vocab, H), "embeddings.position_embeddings.weight": r(64, H),
         "embeddings.token_type_embeddings.weight": r(2, H),
         "embeddings.LayerNorm.weight": 1 + r(H), "embeddings.LayerNorm.bias": r(H)}
    for i in range(layers):
        p = f"encoder.layer.{i}."
        for name, (o, n) in {"attention.self.query": (H, H), "attention.self.key": (H, H),
                             "attention.self.value": (H, H), "attention.output.dense": (H, H),
                             "intermediate.dense": (I, H), "output.dense": (H, I)}.items():
            w[p + name + ".weight"] = r(o, n)
            w[p + name + ".bias"] = r(o)
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[p + name + ".weight"] = 1 + r(H)
            w[p + name + ".bias"] = r(H)
    tok = json.loads((minilm_dir() / "tokenizer.json").read_text())
    tok["padding"] = None
    out = tmp_path / "tiny"
    out.mkdir(exist_ok=True)
    save_file(w, str(out / "model.safetensors"))
    (out / "config.json").write_text(json.dumps(cfg))
    (out / "tokenizer.json").write_text(json.dumps(tok))
    return out, w


def put(hf_home, model_id, commit, files, ref="main"):
    return lay_out_cache(hf_home, model_id, commit, files, ref=ref)


def minilm_files(**override):
    src = minilm_dir()
    files = {n: src / n for n in REQUIRED}
    files.update(override)
    return files


# ---- pooling and arguments -------------------------------------------------------------

@pytest.mark.parametrize("pool, shown", [("max", '"max"'), ("  MAX\t", '"max"'), ("", '""'), ("méan", '"méan"')])
def test_invalid_pooling_is_value_error_before_any_file_access(monkeypatch, tmp_path, pool, shown):
    monkeypatch.setenv("HF_HOME", str(tmp_path / "does-not-exist"))
    with pytest.raises(ValueError) as info:
        embed.Embedder("x/y", pool=pool)
    assert str(info.value) == f"{HUB}invalid pooling mode {shown}; valid: cls, mean"
    assert not (tmp_path / "does-not-exist").exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"model_id": 1}, "Embedder(): argument 'model_id' must be str or None, not int"),
    ({"revision": b"main"}, "Embedder(): argument 'revision' must be str or None, not bytes"),
    ({"pool": 2.0}, "Embedder(): argument 'pool' must be str or None, not float"),
])
def test_arguments_must_be_str(kwargs, message):
    with pytest.raises(TypeError) as info:
        embed.Embedder(**kwargs)
    assert str(info.value) == message


# ---- which model and revision ----------------------------------------------------------

def test_model_id_alone_uses_main_through_refs(minilm_cache):
    # snapshots/main does not exist; offline, the cache resolves main through refs/main.
    assert len(embed.Embedder(MINILM_ID).encode("hi")) == 384


def test_direct_snapshot_of_a_commit(clean_env):
    put(clean_env, MINILM_ID, MINILM_COMMIT, minilm_files(), ref=None)
    os.environ["DUD_UDI_EMBED_OFFLINE"] = "1"
    try:
        embed.Embedder(MINILM_ID, revision=MINILM_COMMIT)
        with pytest.raises(RuntimeError, match="not in HF cache"):
            embed.Embedder(MINILM_ID)  # no refs/main
    finally:
        del os.environ["DUD_UDI_EMBED_OFFLINE"]


def test_environment_model_id_and_revision(minilm_cache, monkeypatch):
    monkeypatch.setenv("DUD_UDI_EMBED_MODEL_ID", MINILM_ID)
    assert len(embed.Embedder(pool="mean").encode("x")) == 384
    monkeypatch.setenv("DUD_UDI_EMBED_REVISION", "v2")
    with pytest.raises(RuntimeError) as info:
        embed.Embedder()
    assert str(info.value) == (f'{HUB}model.safetensors not in HF cache (offline mode): model "{MINILM_ID}" at '
                               f'revision "v2", looked in {repo_folder(minilm_cache, MINILM_ID)}')
    monkeypatch.setenv("DUD_UDI_EMBED_REVISION", "   ")  # blank: main
    embed.Embedder()
    # the revision argument is ignored when model_id is None
    embed.Embedder(revision="v2")


@pytest.mark.parametrize("value", ["", "   ", "\t\n"])
def test_blank_environment_model_id_means_default(minilm_cache, monkeypatch, value):
    monkeypatch.setenv("DUD_UDI_EMBED_MODEL_ID", value)
    monkeypatch.setenv("DUD_UDI_EMBED_REVISION", "main")  # not read for the default model
    with pytest.raises(RuntimeError, match="^hf-hub error: model.safetensors not in HF cache"):
        embed.Embedder()


@pytest.mark.parametrize("value, offline", [("1", True), ("yes", True), ("true", True), ("TRUE", True),
                                            (" 0", True), ("0", False), ("false", False), ("FALSE", False),
                                            ("", False)])
def test_offline_values(clean_env, monkeypatch, value, offline):
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", value)
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # nothing listens: online fails fast
    with pytest.raises(RuntimeError) as info:
        embed.Embedder("org/missing")
    msg = str(info.value)
    if offline:
        assert msg == (f'{HUB}model.safetensors not in HF cache (offline mode): model "org/missing" at revision '
                       f'"main", looked in {clean_env / "hub" / "models--org--missing"}')
    else:
        assert msg.startswith(HUB + "request to http://127.0.0.1:9/org/missing/resolve/main/model.safetensors")


@pytest.mark.parametrize("revision", ["..", "../" + MINILM_COMMIT, "a/b", "x\\y", MINILM_COMMIT + "/..", ""])
def test_unsafe_revision_never_builds_a_path(clean_env, monkeypatch, revision):
    # A snapshot that the revision would reach if it were joined into a path.
    put(clean_env, MINILM_ID, MINILM_COMMIT, minilm_files(), ref=None)
    snaps = repo_folder(clean_env, MINILM_ID) / "snapshots"
    (snaps / "a").mkdir()
    (snaps / "a" / "b").symlink_to(snaps / MINILM_COMMIT)
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError, match="not in HF cache"):
        embed.Embedder(MINILM_ID, revision=revision)


def test_online_refuses_unsafe_revision_without_network(clean_env, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    with pytest.raises(RuntimeError, match='^hf-hub error: invalid revision "../x"$'):
        embed.Embedder(MINILM_ID, revision="../x")


def test_no_cache_root_is_an_error(monkeypatch):
    for name in ("HF_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    # Without HOME the password database still names a home directory here; the error is
    # then the ordinary offline refusal. Either way it is an error, never an abort.
    with pytest.raises(RuntimeError, match="^hf-hub error: "):
        embed.Embedder("org/none-such-model")


# ---- config.json ---------------------------------------------------------------------

CONFIG_CASES = [
    ("not json", f"{HUB}config.json parse failed: "),
    (minilm_config(model_type="roberta"), f'{HUB}m/x: model_type "roberta" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (minilm_config(model_type=...), f'{HUB}m/x: model_type "" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (minilm_config(model_type=7), f'{HUB}m/x: model_type "" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    (minilm_config(model_type='be"rt'), f'{HUB}m/x: model_type "be\\"rt" is not "bert" {EM} this embedder implements the plain BERT forward pass only'),
    ([1, 2], f'{HUB}m/x: model_type "" is not "bert" {EM}'),
    (minilm_config(vocab_size=...), f"{HUB}m/x: config.json missing vocab_size"),
    (minilm_config(hidden_size=384.0), f"{HUB}m/x: config.json missing hidden_size"),
    (minilm_config(num_hidden_layers=-1), f"{HUB}m/x: config.json missing num_hidden_layers"),
    (minilm_config(num_attention_heads="12"), f"{HUB}m/x: config.json missing num_attention_heads"),
    (minilm_config(intermediate_size=None), f"{HUB}m/x: config.json missing intermediate_size"),
    (minilm_config(max_position_embeddings=...), f"{HUB}m/x: config.json missing max_position_embeddings"),
    (minilm_config(type_vocab_size=...), f"{HUB}m/x: config.json missing type_vocab_size"),
    (minilm_config(hidden_size=768), f"{HUB}m/x: hidden_size 768 != 384 {EM} the locked SimHash projection maps exactly 384-d embeddings"),
    (minilm_config(num_attention_heads=5), f"{HUB}m/x: hidden_size 384 not divisible by attention heads 5"),
    (minilm_config(num_attention_heads=0), f"{HUB}m/x: hidden_size 384 not divisible by attention heads 0"),
]


@pytest.mark.parametrize("config, message", CONFIG_CASES, ids=range(len(CONFIG_CASES)))
def test_config_checks(clean_env, monkeypatch, config, message):
    text = config if isinstance(config, str) else json.dumps(config)
    put(clean_env, "m/x", MINILM_COMMIT, minilm_files(**{"config.json": text.encode()}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError) as info:
        embed.Embedder("m/x")
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message or message.endswith(EM)


def test_layer_norm_eps_is_optional(clean_env, monkeypatch):
    put(clean_env, "m/x", MINILM_COMMIT, minilm_files(**{"config.json": json.dumps(minilm_config(layer_norm_eps=...)).encode()}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    a = embed.Embedder("m/x").encode("eps")
    put(clean_env, "m/y", MINILM_COMMIT, minilm_files(**{"config.json": json.dumps(minilm_config(layer_norm_eps=1)).encode()}))
    b = embed.Embedder("m/y").encode("eps")
    assert a != b


# ---- the pinned default model ------------------------------------------------------------

def pinned_config(**changes):
    cfg = minilm_config(num_hidden_layers=12)
    cfg.update(changes)
    return cfg


def test_default_model_geometry_drift(clean_env, monkeypatch):
    bad = json.dumps(pinned_config(intermediate_size=3072)).encode()
    files = minilm_files(**{"config.json": bad})
    put(clean_env, DEFAULT_ID, DEFAULT_REV, files)
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError) as info:
        embed.Embedder()
    assert str(info.value) == (
        f"{HUB}{DEFAULT_ID}: config.json geometry drifted from the pinned" + " " * 18 + "architecture: "
        "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
        "intermediate_size: 3072, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-12 }")
    # The same config under another id passes the checks (and fails later, on the weights).
    put(clean_env, "other/model", DEFAULT_REV, files)
    with pytest.raises(RuntimeError, match="^openblas tensor error: "):
        embed.Embedder("other/model")


def test_default_model_eps_compared_exactly(clean_env, monkeypatch):
    put(clean_env, DEFAULT_ID, DEFAULT_REV,
        minilm_files(**{"config.json": json.dumps(pinned_config(layer_norm_eps=1e-5)).encode()}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError, match="layer_norm_eps: 1e-5 }$"):
        embed.Embedder()


@pytest.fixture(scope="module")
def pinned_model(tmp_path_factory):
    """A model of the pinned default geometry: the real vocabulary, 12 layers of seeded
    random weights, stored partly as float16 to exercise the conversion."""
    rng = np.random.default_rng(1234)
    H, I, V = 384, 1536, 30522

    def r(*shape, dtype=np.float32, scale=0.04):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(dtype)

    w = {"embeddings.word_embeddings.weight": r(V, H, dtype=np.float16, scale=0.5),
         "embeddings.position_embeddings.weight": r(512, H, scale=0.5),
         "embeddings.token_type_embeddings.weight": r(2, H, scale=0.5),
         "embeddings.LayerNorm.weight": 1 + r(H), "embeddings.LayerNorm.bias": r(H)}
    for i in range(12):
        p = f"encoder.layer.{i}."
        for name, (o, n) in {"attention.self.query": (H, H), "attention.self.key": (H, H),
                             "attention.self.value": (H, H), "attention.output.dense": (H, H),
                             "intermediate.dense": (I, H), "output.dense": (H, I)}.items():
            w[p + name + ".weight"] = r(o, n, dtype=np.float16 if name == "intermediate.dense" else np.float32)
            w[p + name + ".bias"] = r(o)
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[p + name + ".weight"] = 1 + r(H)
            w[p + name + ".bias"] = r(H)
    out = tmp_path_factory.mktemp("pinned")
    save_file(w, str(out / "model.safetensors"))
    (out / "config.json").write_text(json.dumps(pinned_config()))
    (out / "tokenizer.json").write_bytes((minilm_dir() / "tokenizer.json").read_bytes())
    return out


def test_default_model_loads_with_no_arguments(clean_env, pinned_model):
    # No environment variables, no network: the pinned revision's snapshot in the cache.
    put(clean_env, DEFAULT_ID, DEFAULT_REV, {n: pinned_model / n for n in REQUIRED}, ref=None)
    e = embed.Embedder()
    ref = ReferenceBert(pinned_model)
    tokenizers = pytest.importorskip("tokenizers")
    tok = tokenizers.Tokenizer.from_file(str(pinned_model / "tokenizer.json"))
    tok.enable_truncation(512)
    for text in ["", "a memory about the default model", "Zürich 東京 " * 20]:
        enc = tok.encode(text)
        want = ref.forward(enc.ids, enc.attention_mask, "cls")
        got = np.array(e.encode(text), dtype=np.float32)
        assert np.abs(got - want).max() <= 1e-5, text


# ---- damaged files and failures ---------------------------------------------------------

def _st_bytes(header: dict, data: bytes = b"", header_len=None) -> bytes:
    h = json.dumps(header).encode()
    n = len(h) if header_len is None else header_len
    return n.to_bytes(8, "little") + h + data


@pytest.mark.parametrize(
    "content, detail",
    [
        (b"\x01\x02", "file too short for a safetensors header"),
        (_st_bytes({}, header_len=10**6), "header length 1000000 exceeds the file"),
        (b"\x04\x00\x00\x00\x00\x00\x00\x00[1,2", "header is not a JSON object"),
        (_st_bytes({"embeddings.word_embeddings.weight": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4096]}}, b"\0" * 8),
         "tensor embeddings.word_embeddings.weight: data offsets [0, 4096] outside the data (8 bytes)"),
        (_st_bytes({"a": {"dtype": "F32", "shape": [2], "data_offsets": [8, 4]}}, b"\0" * 8), "tensor a: data offsets [8, 4]"),
        (_st_bytes({"a": "x"}), "tensor a: malformed header entry"),
        (_st_bytes({}), "cannot find tensor embeddings.word_embeddings.weight"),
    ],
)
def test_damaged_safetensors(clean_env, monkeypatch, content, detail):
    put(clean_env, "m/x", MINILM_COMMIT, minilm_files(**{"model.safetensors": content}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError) as info:
        embed.Embedder("m/x")
    assert str(info.value).startswith(TENSOR) and detail in str(info.value)


@pytest.mark.parametrize("change, detail", [
    (lambda w: w.update({"embeddings.LayerNorm.bias": np.zeros(383, np.float32)}),
     "shape mismatch for embeddings.LayerNorm.bias, expected [384], got [383]"),
    (lambda w: w.update({"embeddings.LayerNorm.bias": np.zeros(384, np.int32)}),
     "tensor embeddings.LayerNorm.bias: unsupported dtype I32"),
    (lambda w: w.pop("encoder.layer.0.output.dense.bias"), "cannot find tensor encoder.layer.0.output.dense.bias"),
])
def test_wrong_tensors(clean_env, monkeypatch, tmp_path, change, detail):
    model, w = tiny_model(tmp_path)
    change(w)
    save_file(w, str(model / "model.safetensors"))
    put(clean_env, "m/x", MINILM_COMMIT, {n: model / n for n in REQUIRED})
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError, match="^" + TENSOR + ".*" + detail.replace("[", r"\[").replace("]", r"\]")):
        embed.Embedder("m/x")


def test_damaged_tokenizer_json(clean_env, monkeypatch):
    put(clean_env, "m/x", MINILM_COMMIT, minilm_files(**{"tokenizer.json": b'{"model": 3}'}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    with pytest.raises(RuntimeError, match="^tokenizer error: tokenizer.json has no model$"):
        embed.Embedder("m/x")


def test_encode_failure_leaves_embedder_usable(clean_env, monkeypatch, tmp_path):
    model, _ = tiny_model(tmp_path, vocab=2000)  # the tokenizer's ids go far past 2000
    put(clean_env, "m/x", MINILM_COMMIT, {n: model / n for n in REQUIRED})
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    e = embed.Embedder("m/x")
    with pytest.raises(RuntimeError, match="^openblas tensor error: token id 7592 out of range for 2000 embeddings$"):
        e.encode("hello")
    assert len(e.encode("")) == 384


def test_failed_construction_leaves_no_threads(clean_env, monkeypatch):
    put(clean_env, "m/x", MINILM_COMMIT, minilm_files(**{"model.safetensors": b"\0" * 4}))
    monkeypatch.setenv("DUD_UDI_EMBED_OFFLINE", "1")
    before = threading.active_count(), len(os.listdir("/proc/self/task"))
    for _ in range(3):
        with pytest.raises(RuntimeError):
            embed.Embedder("m/x")
    assert (threading.active_count(), len(os.listdir("/proc/self/task"))) == before
