# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
import types

class Store:
    """An embedded, single-file, page-based B-tree key/value store. Keys are signed 64-bit
    integers, values are bytes, trees are named by their root page numbers. Open one
    with Store.open(path)."""
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def begin_write(self):
        """Begin a write transaction."""
    def check_file_integrity(self, tree_roots):
        """Structural invariants of the whole file, given every tree's root page in
        `tree_roots`: each tree, the freelist and the pages no tree owns. Empty when clean."""
    def check_integrity(self, tree_root):
        """Structural invariants of the tree rooted at `tree_root`. Empty when clean."""
    def checkpoint(self):
        """Merge committed write-ahead frames into the main file."""
    def close(self):
        """Close the store: roll back an open transaction, copy a write-ahead log into the
        main file (unless a reader still uses it), release the file and its lock. Every
        later call raises ProgrammingError; closing again does nothing."""
    def commit(self):
        """Commit the open transaction durably."""
    def create_tree(self):
        """Create a new empty tree and return its fixed root page number."""
    def db_size(self):
        """The total page count in the store file."""
    def delete(self, tree_root, key):
        """Remove `key`. Idempotent when the key is absent."""
    def enable_wal_mode(self):
        """Switch the store to write-ahead mode (the production write path)."""
    def free_page_count(self):
        """The number of pages currently on the freelist."""
    def full_scan(self, tree_root):
        """Every `(key, value)` pair in ascending key order."""
    def full_scan_count(self):
        """The number of whole-tree ascending walks since the last reset. Stays at
        zero across the insert path."""
    def get(self, tree_root, key):
        """The value bytes for `key`, or `None` when absent."""
    def insert(self, tree_root, key, value):
        """Insert or replace `(key, value)` in the tree rooted at `tree_root`.

        `value` is stored verbatim. It crosses as opaque bytes; the store never
        inspects, normalizes, or transforms it."""
    def insert_many(self, tree_root, keys, values):
        """Insert or replace each `(key, value)` of `keys` and `values` (two iterables of
        equal length, read in step) in the tree rooted at `tree_root`, in order.

        Outside a transaction the whole batch is one write that commits once (all or
        nothing); inside one it is the same as calling `insert` for each pair. Values are
        stored verbatim, as by `insert`."""
    def is_wal_mode(self):
        """True when the store runs in write-ahead mode."""
    def max_key(self, tree_root):
        """The largest key in the tree, or `None` when empty. Cost is tree height."""
    @staticmethod
    def open(path):
        """Open or create the store at `path`."""
    @staticmethod
    def open_read_only(path):
        """Open an existing store for reading, on a snapshot of its last committed state.

        Takes no lock: one writer may work on the file meanwhile. `refresh` moves the
        snapshot to the latest commit. A missing file raises FileNotFoundError."""
    def range_scan(self, tree_root, lo, hi):
        """Every `(key, value)` pair with `lo <= key <= hi`, ascending."""
    def read_count(self):
        """The number of page reads since the last reset. Lets a cost assertion show
        per-insert reads track tree height, not row count."""
    def refresh(self):
        """Move a read-only store's snapshot to the latest commit; True when it moved
        (always False for the writer, which sees its own commits)."""
    def reset_full_scan_count(self):
        """Reset the full-scan counter to zero."""
    def reset_read_count(self):
        """Reset the page-read counter to zero."""
    def rollback(self):
        """Abort the open transaction, restoring the pre-transaction state."""
    def set_cache_pages(self, pages=None):
        """Set the page-cache budget in pages (`None` is unbounded)."""
    def __enter__(self):
        """Return the store itself."""
    def __exit__(self, type: type[BaseException] | None, value: BaseException | None, traceback: types.TracebackType | None):
        """Close the store (an open transaction is rolled back, as by `close`)."""

__all__ = ['Store']
