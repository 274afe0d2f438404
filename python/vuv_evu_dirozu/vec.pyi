# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
class ExactIndex:
    """Exact cosine index with the ANN-shaped surface the storage layer calls."""
    def __init__(self, dim, max_elements) -> None:
        """A new empty index for vectors of dim floats, with room reserved for max_elements."""
    def add_items(self, vecs, labels):
        """Adds one vector (1-D float32 array) or one per row (2-D), each under its label, in order. Vectors are L2-normalised when stored. A label already present has its vector replaced in place and is undeleted; a label given twice keeps the later vector."""
    def get_current_count(self):
        """Number of occupied slots, deleted ones included (callers rely on deleted slots being counted)."""
    def get_ids_list(self):
        """Every label in slot order, deleted ones included."""
    def get_items(self, labels):
        """The stored (normalised) vector of each label, in the order asked, deleted ones included, as lists of floats. Raises RuntimeError for the first label that is not in the index; callers use that error as the signal that labels are missing."""
    def get_max_elements(self):
        """The capacity figure: grows to the next power of two when an insertion passes it, and is set by resize_index. It never limits insertion."""
    def knn_query(self, vec, k, filter=None):
        """The k nearest live vectors to each query, by cosine distance (1 - dot of the normalised vectors). vec is one query (a 1-D float32 array or a list of floats) or one per row (a 2-D float32 array); all rows are answered from one pass over the index. filter, an array or sequence of labels, limits the answer to those labels. Returns (labels, distances): an int64 and a float32 array of shape (queries, m), m = min(k, live vectors taking part), nearest first; ties go to the earlier slot."""
    @staticmethod
    def load(path, max_elements):
        """Reads an index saved by save_index; get_max_elements() of the result is max(max_elements, element count). Refuses a damaged or truncated file."""
    def mark_deleted(self, label):
        """Hides a label from queries (soft delete). Raises RuntimeError when the label is missing or already deleted: callers rely on that error to tell a label this call hid from one that was hidden already."""
    def resize_index(self, new_size):
        """Sets max_elements to new_size, which may not be below the element count."""
    def save_index(self, path):
        """Writes the index to path (format TVECIDX1 with a CRC-32), through a temporary file that is flushed to stable storage and renamed over path."""
    def unmark_deleted(self, label):
        """Restores a soft-deleted label. Raises RuntimeError when the label is missing or not deleted; callers take that error to mean there is nothing to restore."""
    def __contains__(self, other) -> bool:
        """True when label is in the index and not deleted."""
    def __len__(self) -> int:
        """Number of live (not deleted) vectors."""

__all__ = ['ExactIndex']
