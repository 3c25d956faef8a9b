import glob
import os
import shutil
import subprocess
import sys

import pytest

import vayl
from vayl import _vayl
from conftest import QUICKSTART

FIRST_NAMES = ["VaylError", "VaylConfigError", "VaylRunError", "VaylStorageError", "VaylIoError",
               "HAS_DUCKDB"]
ALL_NAMES = FIRST_NAMES + [
    "RootConfig", "EntityConfig", "RunOutcome", "validate", "run", "load_config",
    "extract_config_env_vars", "inspect_entity_state", "reset_entity_state",
    "config_targets_duckdb", "set_observer", "clear_observer"]


def test_attributes_in_order():
    assert _vayl.__all__ == ALL_NAMES
    assert sorted(n for n in vars(_vayl) if not n.startswith("__")) == sorted(_vayl.__all__)
    assert vayl.__all__ == _vayl.__all__
    for cls in ("RootConfig", "EntityConfig", "RunOutcome"):
        assert getattr(_vayl, cls).__name__ == cls and getattr(_vayl, cls).__bases__ == (object,)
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


def test_one_abi3_module_runs_the_quickstart_under_other_interpreters(quickstart):
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no second CPython 3.10+ interpreter on this machine")
    code = """if True:
        import shutil, sys, vayl
        assert vayl.HAS_DUCKDB is False
        assert issubclass(vayl.VaylConfigError, vayl.VaylError)
        config = sys.argv[1]
        outcome = vayl.run(config)
        assert outcome.summary["run"]["status"] == "rejected", outcome.summary
        assert [e["results"]["accepted_total"] for e in outcome.summary["entities"]] == [4, 3]
        print(sys.version_info[:2])
    """
    work = os.path.dirname(quickstart)
    for exe in interpreters:
        # Each interpreter starts from the same inputs (archiving moves the orders input away).
        shutil.rmtree(os.path.join(work, "output"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "landing"))
        shutil.copytree(os.path.join(QUICKSTART, "inputs"), os.path.join(work, "landing"))
        out = subprocess.run([exe, "-c", code, quickstart], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONNOUSERSITE="1"), timeout=300)
        assert out.returncode == 0, (exe, out.stderr)
