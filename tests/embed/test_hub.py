"""The download client against a local model-hub server on 127.0.0.1: files land in the
cache layout the hub's own client uses (so either client serves the other), HF_ENDPOINT is
honoured, a missing file and a server error are reported."""

import hashlib
import http.server
import os
import threading
from pathlib import Path

import pytest

from embed_helpers import MINILM_COMMIT, REQUIRED, minilm_dir, repo_folder

embed = pytest.importorskip("vuv_evu_dirozu.embed")

COMMIT = "0123456789abcdef0123456789abcdef01234567"


class HubServer:
    """Serves /{repo}/resolve/{revision}/{file} like the hub: small files directly with a
    git-style ETag, large ones (model.safetensors) through a redirect to a content path,
    with X-Linked-Etag / X-Linked-Size on the redirect."""

    def __init__(self, repo: str, files: dict):
        self.repo = repo
        self.files = files  # name -> bytes
        self.fail = {}  # name -> HTTP status
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _serve(self, body: bool):
                server.requests.append((self.command, self.path))
                if self.path.startswith("/cdn/"):
                    sha = self.path[5:]
                    data = next((d for d in server.files.values() if hashlib.sha256(d).hexdigest() == sha), None)
                    if data is None:
                        return self._status(404)
                    return self._ok(data, {}, body)
                prefix = f"/{server.repo}/resolve/"
                if not self.path.startswith(prefix):
                    return self._status(404)
                rev, _, name = self.path[len(prefix):].partition("/")
                if rev not in ("main", COMMIT) or name not in server.files:
                    return self._status(404, {"X-Error-Code": "EntryNotFound"})
                if name in server.fail:
                    return self._status(server.fail[name])
                data = server.files[name]
                common = {"X-Repo-Commit": COMMIT}
                if name == "model.safetensors":
                    sha = hashlib.sha256(data).hexdigest()
                    port = self.server.server_address[1]
                    self.send_response(302)
                    for k, v in {**common, "X-Linked-Etag": f'"{sha}"', "X-Linked-Size": str(len(data)),
                                 "ETag": '"wrong"', "Location": f"http://127.0.0.1:{port}/cdn/{sha}",
                                 "Content-Length": "0"}.items():
                        self.send_header(k, v)
                    self.end_headers()
                    return
                git_sha = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
                return self._ok(data, {**common, "ETag": f'"{git_sha}"'}, body)

            def _ok(self, data, headers, body):
                self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if body:
                    self.wfile.write(data)

            def _status(self, code, headers=None):
                self.send_response(code)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_HEAD(self):
                self._serve(False)

            def do_GET(self):
                self._serve(True)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.endpoint = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def hub(clean_env, monkeypatch):
    src = minilm_dir()
    server = HubServer("org/mini", {n: (src / n).read_bytes() for n in REQUIRED})
    monkeypatch.setenv("HF_ENDPOINT", server.endpoint + "/")  # a trailing slash is dropped
    yield server
    server.close()


def test_download_fills_the_cache_layout(hub, clean_env, minilm_embedder_factory):
    e = embed.Embedder("org/mini", pool="mean")
    assert e.encode("downloaded") == minilm_embedder_factory("mean").encode("downloaded")
    repo = repo_folder(clean_env, "org/mini")
    assert (repo / "refs" / "main").read_text() == COMMIT
    for name in REQUIRED:
        link = repo / "snapshots" / COMMIT / name
        assert link.is_symlink() and not os.path.isabs(os.readlink(link))
        blob = link.resolve()
        assert blob.parent == (repo / "blobs").resolve()
        assert blob.read_bytes() == hub.files[name]
    sha = hashlib.sha256(hub.files["model.safetensors"]).hexdigest()
    assert (repo / "blobs" / sha).exists()
    assert not any(p.name.endswith(".incomplete") for p in (repo / "blobs").iterdir())
    # A second construction is served by the cache: no further requests.
    n = len(hub.requests)
    embed.Embedder("org/mini")
    assert len(hub.requests) == n
    # and so is an offline one
    os.environ["DUD_UDI_EMBED_OFFLINE"] = "1"
    try:
        embed.Embedder("org/mini", revision=COMMIT)
    finally:
        del os.environ["DUD_UDI_EMBED_OFFLINE"]


@pytest.mark.parametrize("status, text", [(404, "HTTP status 404 (not found)"), (500, "HTTP status 500 (server error)")])
def test_server_errors(hub, clean_env, status, text):
    hub.fail["tokenizer.json"] = status
    with pytest.raises(RuntimeError) as info:
        embed.Embedder("org/mini")
    assert str(info.value) == f"hf-hub error: {hub.endpoint}/org/mini/resolve/main/tokenizer.json: {text}"
    # what did arrive is stored; nothing half-written is left behind
    blobs = repo_folder(clean_env, "org/mini") / "blobs"
    assert all(not p.name.endswith(".incomplete") for p in blobs.iterdir())


def test_missing_repository(hub):
    with pytest.raises(RuntimeError, match="^hf-hub error: .*/org/other/resolve/main/model.safetensors: HTTP status 404"):
        embed.Embedder("org/other")


def test_invalid_model_id_is_refused_before_any_request(hub):
    for bad in ["../x", "a/b/c", "a--b", ""]:
        with pytest.raises(RuntimeError, match="^hf-hub error: invalid model id"):
            embed.Embedder(bad)
    assert hub.requests == []


def test_damaged_download_is_rejected(hub, clean_env):
    # The content server sends other bytes than the ones the etag names.
    real = hub.files["model.safetensors"]
    sha = hashlib.sha256(real).hexdigest()
    hub.files["model.safetensors"] = real
    orig = hub.httpd.RequestHandlerClass._ok

    def corrupt(self, data, headers, body):
        if self.path.startswith("/cdn/"):
            data = data[:-1] + bytes([data[-1] ^ 1])
        return orig(self, data, headers, body)

    hub.httpd.RequestHandlerClass._ok = corrupt
    with pytest.raises(RuntimeError, match=f"download damaged: SHA-256 [0-9a-f]{{64}} != expected {sha}"):
        embed.Embedder("org/mini")
    assert not (repo_folder(clean_env, "org/mini") / "blobs" / sha).exists()


def test_cache_is_shared_with_the_hub_client(hub, clean_env):
    hf = pytest.importorskip("huggingface_hub")
    cache = clean_env / "hub"
    # Our download, read by the hub's client without network.
    embed.Embedder("org/mini")
    for name in REQUIRED:
        got = hf.try_to_load_from_cache("org/mini", name, cache_dir=str(cache))
        assert isinstance(got, str) and Path(got).read_bytes() == hub.files[name]
    # The hub client's download into a fresh cache, read by us offline.
    other = clean_env / "other"
    for name in REQUIRED:
        try:
            hf.hf_hub_download("org/mini", name, cache_dir=str(other / "hub"), endpoint=hub.endpoint)
        except Exception as exc:  # pragma: no cover - depends on the installed client
            pytest.skip(f"hub client cannot talk to the test server: {exc!r}")
    os.environ["HF_HOME"] = str(other)
    os.environ["DUD_UDI_EMBED_OFFLINE"] = "1"
    try:
        assert len(embed.Embedder("org/mini").encode("shared")) == 384
    finally:
        del os.environ["DUD_UDI_EMBED_OFFLINE"]
