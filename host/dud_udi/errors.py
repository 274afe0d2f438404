"""Exception classes of the host application, as the native core raises them.

The hierarchy follows the Python database API: ``Error`` at the root, ``DatabaseError``
below it, and ``OperationalError`` and ``ProgrammingError`` below that. Each is raised
with a single message argument.
"""


class Error(Exception):
    """Root of the host's database errors."""


class DatabaseError(Error):
    """An error of the database itself: corruption, a failed constraint, a bad file."""


class OperationalError(DatabaseError):
    """An error in the database's operation: I/O, locking, a refused write."""


class ProgrammingError(DatabaseError):
    """A misuse of the API: bad SQL, wrong parameters, a closed object."""


__all__ = ["Error", "DatabaseError", "OperationalError", "ProgrammingError"]
