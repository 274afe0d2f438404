"""Fixtures for the embedder tests (the helpers they use live in embed_helpers)."""

import os
import shutil
from pathlib import Path

import pytest

from embed_helpers import ENV_VARS, MINILM_COMMIT, MINILM_ID, REQUIRED, lay_out_cache, minilm_dir


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    """No embedder variables set, HF_HOME in a fresh temporary folder."""
    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "hf_home"
    home.mkdir()
    monkeypatch.setenv("HF_HOME", str(home))
    return home


@pytest.fixture
def minilm_cache(clean_env):
    """HF_HOME with all-MiniLM-L6-v2 at its commit and refs/main, offline mode on."""
    src = minilm_dir()
    lay_out_cache(clean_env, MINILM_ID, MINILM_COMMIT, {n: src / n for n in REQUIRED})
    os.environ["DUD_UDI_EMBED_OFFLINE"] = "1"
    yield clean_env
    os.environ.pop("DUD_UDI_EMBED_OFFLINE", None)


@pytest.fixture(scope="session")
def minilm_embedder_factory():
    """Builds embedders on the real model from a session-wide cache (loading is the slow
    part; tests that change the environment build their own)."""
    import tempfile

    from vuv_evu_dirozu import embed

    tmp = Path(tempfile.mkdtemp(prefix="vuv-embed-"))
    src = minilm_dir()
    lay_out_cache(tmp, MINILM_ID, MINILM_COMMIT, {n: src / n for n in REQUIRED})
    cache = {}

    def make(pool="mean"):
        if pool not in cache:
            saved = {k: os.environ.get(k) for k in ("HF_HOME", "DUD_UDI_EMBED_OFFLINE", "DUD_UDI_EMBED_TEXT_PREFIX")}
            os.environ["HF_HOME"] = str(tmp)
            os.environ["DUD_UDI_EMBED_OFFLINE"] = "1"
            os.environ.pop("DUD_UDI_EMBED_TEXT_PREFIX", None)
            try:
                cache[pool] = embed.Embedder(MINILM_ID, pool=pool)
            finally:
                for k, v in saved.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v
        return cache[pool]

    yield make
    shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture(scope="session")
def embed_probe():
    """The test-only extension exposing the tokenizer (built with the C++ tests)."""
    import sys

    probe_dir = os.environ.get("VUV_PROBE_DIR")
    if not probe_dir:
        # Failing, not skipping: a run that silently skips the tokenizer checks looks green.
        pytest.fail("VUV_PROBE_DIR is not set: run the tests through `make test` (or scripts/dev.sh), "
                    "which build the test-only probe extensions")
    sys.path.insert(0, probe_dir)
    try:
        import _vuv_embed_probe
    finally:
        sys.path.remove(probe_dir)
    return _vuv_embed_probe
