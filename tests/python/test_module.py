import glob
import os
import subprocess
import sys

import pytest

import vayl
from vayl import _vayl

FIRST_NAMES = ["VaylError", "VaylConfigError", "VaylRunError", "VaylStorageError", "VaylIoError",
               "HAS_DUCKDB"]


def test_attributes_in_order():
    assert _vayl.__all__[: len(FIRST_NAMES)] == FIRST_NAMES
    assert vayl.HAS_DUCKDB is False
    assert _vayl.__doc__ == "Lean extension module, installed as `vayl._vayl` by the PyPI `vayl` wheel."


@pytest.mark.parametrize("name", FIRST_NAMES[1:5])
def test_exception_hierarchy(name):
    exc = getattr(vayl, name)
    assert exc.__bases__ == (vayl.VaylError,)
    assert exc.__module__ == "vayl._vayl"
    assert exc.__qualname__ == name
    assert vayl.VaylError.__bases__ == (Exception,)
    assert not issubclass(exc, (ValueError, OSError))
    assert str(exc("message")) == "message"


def other_interpreters():
    """CPython 3.10+ interpreters other than the one running the tests."""
    found = set()
    for pattern in ["/usr/bin/python3.1[0-9]", "/usr/local/bin/python3.1[0-9]",
                    os.path.expanduser("~/.pyenv/versions/3.1[0-9]*/bin/python3")]:
        for path in glob.glob(pattern):
            real = os.path.realpath(path)
            if os.access(real, os.X_OK) and os.path.realpath(sys.executable) != real:
                found.add(real)
    return sorted(found)


def test_one_abi3_module_imports_under_other_interpreters():
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no second CPython 3.10+ interpreter on this machine")
    code = ("import vayl; assert vayl.HAS_DUCKDB is False; "
            "assert issubclass(vayl.VaylConfigError, vayl.VaylError)")
    for exe in interpreters:
        subprocess.run([exe, "-c", code], check=True, env=dict(os.environ, PYTHONNOUSERSITE="1"))
