import numpy as np
import pytest

from vuv_evu_dirozu import vec


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def small_index():
    """Three 2-D vectors under labels 10, 20, 30."""
    ix = vec.ExactIndex(2, 4)
    ix.add_items(np.array([[1, 0], [0, 1], [3, 4]], dtype=np.float32), [10, 20, 30])
    return ix
