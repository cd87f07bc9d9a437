"""The package under test, the driver it loads (DUVUREVI_LIBRARY, else the
build tree) and the kelwav beside that driver."""

import ctypes
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import duvurevi  # noqa: E402
from duvurevi import _ffd  # noqa: E402


@pytest.fixture(scope="session")
def library():
    return _ffd.table().path


@pytest.fixture(scope="session")
def kelwav():
    return duvurevi._kelwav()


@pytest.fixture
def fake_free_space(library):
    """Sets the free space the driver sees (the platform layer's test
    hook), for the test; the true figure comes back after it."""
    plat = ctypes.CDLL(str(Path(library).parent / "libKELPLAT.so"))
    plat.kelplat_fake_free_space.argtypes = [ctypes.c_ulonglong]
    yield plat.kelplat_fake_free_space
    plat.kelplat_fake_free_space_clear()
