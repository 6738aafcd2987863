import pytest

import quillbin


@pytest.fixture
def qb():
    return quillbin
