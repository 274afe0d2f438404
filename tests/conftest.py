import os
import sys

import pytest


@pytest.fixture(scope="session")
def boundary_probe():
    """The test-only extension built next to the package by `make test`."""
    probe_dir = os.environ.get("VUV_PROBE_DIR")
    if not probe_dir:
        # Failing, not skipping: a run that silently skips the boundary checks looks green.
        pytest.fail("VUV_PROBE_DIR is not set: run the tests through `make test` (or scripts/dev.sh), "
                    "which build the test-only probe extension")
    if not os.path.isdir(probe_dir):
        pytest.fail(f"boundary probe folder {probe_dir} is missing")
    sys.path.insert(0, probe_dir)
    try:
        import _vuv_boundary_probe
    finally:
        sys.path.remove(probe_dir)
    return _vuv_boundary_probe
