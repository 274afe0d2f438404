# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
from vuv_evu_dirozu import errors
import types
from _typeshed import Incomplete

class Connection:
    """An open engine database: SQL statements, explicit transactions and the in-memory
    indexes of one database file. Open one with Connection.open(path) or
    Connection.open_read_only(path)."""
    row_factory: Incomplete
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def adopt_built_indexes(self, snapshot):
        """Install the entries of an IndexSnapshot that still match this database (same
        indexed columns and generation); the others are skipped."""
    def cells_visited_count(self):
        """The number of table cells that scans and index builds visited since the last reset."""
    def close(self):
        """Roll back an open transaction, flush, and give up this object's hold on the
        database; the file and its lock are released when no other holder remains.
        A second close does nothing."""
    def col_index_ready(self, table):
        """True when the table's column index is built (never builds it)."""
    def commit(self):
        """Commit the open transaction, if any."""
    def cursor(self):
        """A new Cursor on this connection, with no result yet."""
    def execute(self, sql, params=None):
        """Run one statement and return a new Cursor holding its result. `params` is a
        sequence for ? placeholders or a dict for :name ones."""
    def executemany(self, sql, seq_of_params):
        """Run one statement once per parameter sequence, all in one transaction, and
        return a new Cursor whose rowcount is the total of changed rows."""
    def export_built_indexes(self):
        """An IndexSnapshot of the indexes this connection has built (empty inside a
        transaction). Waits for the connection with the GIL released."""
    def full_scan_count(self):
        """The number of whole-tree walks since the last reset."""
    def id_index_ready(self, table):
        """True when the table's id index is built (never builds it)."""
    @staticmethod
    def open(path, embed_dim=0):
        """Open or create the database at `path` for reading and writing. One writer may
        hold a file at a time; `embed_dim` is accepted and unused."""
    @staticmethod
    def open_read_only(path, embed_dim=0):
        """Open an existing database for reading only. Takes no lock, so it can read while
        another process writes; its view moves forward only on RawConn.refresh()."""
    def persist_col_indexes(self):
        """Build the indexes of every indexed table and write them to the sidecar file
        beside the database, for the next open to adopt."""
    def publish_read_models(self):
        """Build the indexes of every indexed table and publish them to read-only
        connections of this process."""
    def raw_conn(self, read_only=False):
        """A new auto-commit RawConn on the same database connection, with its own
        query_only switch starting as `read_only`."""
    def reset_cells_visited_count(self):
        """Reset the visited-cell counter to zero."""
    def reset_full_scan_count(self):
        """Reset the whole-tree walk counter to zero."""
    def rollback(self):
        """Roll back the open transaction, if any, and drop the in-memory indexes."""
    def set_vec_label_hwm(self, table, value):
        """Raise the table's label mark to `value` (never lower it), so the next automatic
        vec_label is above it."""
    def share(self):
        """A new Connection on the same database connection (a further holder)."""
    def try_export_built_indexes(self):
        """As export_built_indexes, but None at once when another thread is using the
        connection."""
    def __enter__(self):
        """The connection itself."""
    def __exit__(self, type: type[BaseException] | None, value: BaseException | None, traceback: types.TracebackType | None):
        """Commit when the block ended normally, roll back when it raised; the exception
        propagates and the connection stays open."""
    @property
    def in_transaction(self):
        """True while an explicit transaction (BEGIN) is open; False when closed."""
    @property
    def is_closed(self):
        """True when this connection was closed, or its database file is no longer open."""

class Cursor:
    """The result of one statement: rows to fetch, their description, and the rowcount
    and lastrowid of a data change. Made by Connection.execute or Connection.cursor."""
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def close(self):
        """Give up the cursor's hold on the database; rows already in it stay fetchable."""
    def execute(self, sql, params=None):
        """Run one statement on the cursor's connection, replace the cursor's result with
        its result, and return the cursor."""
    def executemany(self, sql, seq_of_params):
        """As Connection.executemany, keeping the result in this cursor; returns the cursor."""
    def fetchall(self):
        """A list of all remaining rows."""
    def fetchmany(self, size):
        """A list of up to `size` further rows."""
    def fetchone(self):
        """The next Row, or None when the rows are exhausted."""
    def __iter__(self):
        """The cursor itself."""
    def __next__(self):
        """The next Row."""
    @property
    def description(self):
        """One 7-tuple (name, None, None, None, None, None, None) per result column; ()
        when the statement has no result set."""
    @property
    def lastrowid(self):
        """The vec_label an INSERT assigned automatically, or None."""
    @property
    def rowcount(self):
        """Rows changed by INSERT, UPDATE or DELETE; -1 for every other statement."""

class IndexSnapshot:
    """Built indexes exported by Connection.export_built_indexes, for another connection
    of this process to adopt. Opaque; shares the indexes, never copies them."""
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def __len__(self) -> int:
        """The number of tables in the snapshot."""

class RawConn:
    """An auto-commit adapter on a shared connection, with its own query_only switch
    (PRAGMA query_only on it changes only this adapter). Made by Connection.raw_conn."""
    row_factory: Incomplete
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def cells_visited_count(self):
        """The number of table cells that scans and index builds visited since the last reset."""
    def close(self):
        """Give up this adapter's hold on the database."""
    def col_index_ready(self, table):
        """True when the table's column index is built (never builds it)."""
    def commit(self):
        """Does nothing: every statement has already committed."""
    def execute(self, sql, params=None):
        """Run one statement (committed at once) and return a new Cursor; writes are
        refused while this adapter's query_only switch is on."""
    def id_index_ready(self, table):
        """True when the table's id index is built (never builds it)."""
    def publish_read_models(self):
        """Build the indexes of every indexed table and publish them to read-only
        connections of this process."""
    def refresh(self):
        """Move a read-only connection's view to the latest committed state; True when it moved."""

class Row:
    """One result row: index it by position or by column name, iterate its values."""
    def __init__(self, /, *args, **kwargs) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def keys(self):
        """The column names, in order."""
    def __getitem__(self, index):
        """The value at a position or of a column name."""
    def __iter__(self):
        """The values in column order."""
    def __len__(self) -> int:
        """The number of values."""

class SnapshotFenceError(errors.OperationalError):
    """A read-only connection's snapshot fence tripped: the writer checkpointed under
    the read. Refresh the view (RawConn.refresh) and retry the read."""

__all__ = ['Connection', 'Cursor', 'Row', 'RawConn', 'IndexSnapshot', 'SnapshotFenceError']
