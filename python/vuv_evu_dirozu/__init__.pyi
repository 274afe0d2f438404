# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
from . import embed as embed, engine as engine, graph as graph, hd as hd, store as store, vec as vec

__version__: str

class PanicException(BaseException):
    """An internal invariant of the native core was broken. The operation did not complete; the object it ran on may refuse further calls."""

__all__ = ['embed', 'graph', 'vec', 'hd', 'store', 'engine']
