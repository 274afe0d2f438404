# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
class Embedder:
    '''A local BERT sentence embedder: encode(text) returns a 384-dimensional, L2-normalised
    vector of floats.

    The model is read from the model-hub cache ($HF_HOME/hub, or ~/.cache/huggingface/hub):
    by default BAAI/bge-small-en-v1.5 at a pinned revision, or model_id at revision ("main"
    when not given), or DUD_UDI_EMBED_MODEL_ID / DUD_UDI_EMBED_REVISION. pool is "cls"
    (the default) or "mean". A required file missing from the cache is downloaded, except
    in offline mode (DUD_UDI_EMBED_OFFLINE set to a value other than "0" or "false"),
    where construction fails instead of downloading it. DUD_UDI_EMBED_TEXT_PREFIX, when
    set, is put in front of every text. The GIL is released while the model loads.'''
    def __init__(self, model_id=None, revision=None, pool=None) -> None:
        """Loads the model; see the class documentation."""
    def encode(self, text):
        """Returns the 384-dimensional L2-normalised embedding of text as a list of floats.
        Texts longer than the model's positions are truncated. The GIL is released during
        tokenization and the forward pass, so concurrent callers run in parallel (up to 4 at
        once per Embedder, on its own threads)."""
    def encode_batch(self, texts, as_numpy=False, progress=None):
        """Returns the embeddings of a sequence of str (a list, a tuple, ...), in order: a list of
        lists of floats, or with as_numpy=True a float32 numpy array of shape (len(texts), 384).
        Each is bit for bit the vector encode() returns for that text. Texts of similar length
        are run together through shared matrix products, which makes many texts faster than one
        call each. The GIL is released during tokenization and the forward passes.

        progress, when given, is called as progress(done, total) with the number of texts
        embedded so far after each forward pass, the last time with done == total; it runs with
        the GIL held and an exception it raises ends the call. Between steps the call checks for
        signals, so Ctrl-C stops it with KeyboardInterrupt within a fraction of a second."""
    @property
    def matrix_kernel(self):
        '''The matrix-product kernel this processor runs ("avx512-fma", "avx2-fma" or
        "portable"), chosen once when the module is loaded.'''

__all__ = ['Embedder']
