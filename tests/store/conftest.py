import pytest

from vuv_evu_dirozu.store import Store


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memories.db")


@pytest.fixture
def store(db_path):
    return Store.open(db_path)
