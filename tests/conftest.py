import os
import signal
import sys

import pytest
from hypothesis import HealthCheck, settings

# `make test` (and so CI) runs the property tests with the "ci" profile: the same examples
# every run, so that a red run can be repeated and a green one means the same thing on every
# machine. A plain `pytest` draws new examples each time, which is how new cases get found.
# How fast examples are drawn is the machine's business there (the sanitized run is slow).
settings.register_profile("ci", derandomize=True, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(scope="session", autouse=True)
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt in every test, as in a run from a terminal. A runner
    that starts the tests in the background from a shell without job control hands them
    SIGINT ignored, and the tests that interrupt a long call would then wait it out."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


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
