"""Argument rules shared by every function: strict conversions and the binding's refusal texts."""
import pathlib
import sys

import pytest

import vayl

CASES = [
    # (function, args, kwargs, message, parameter named by the note)
    ("validate", (1,), {}, "'int' object is not an instance of 'str'", "config_path"),
    ("validate", (None,), {}, "'None' is not an instance of 'str'", "config_path"),
    ("validate", (b"x.yaml",), {}, "'bytes' object is not an instance of 'str'", "config_path"),
    ("validate", (pathlib.Path("x.yaml"),), {},
     "'PosixPath' object is not an instance of 'str'", "config_path"),
    ("validate", ("x.yaml", "a"), {}, "Can't extract `str` to `Vec`", "entities"),
    ("validate", ("x.yaml", 3), {}, "'int' object is not an instance of 'Sequence'", "entities"),
    ("validate", ("x.yaml", ["a", 2]), {}, "'int' object is not an instance of 'str'", "entities"),
    ("validate", ("x.yaml",), {"profile_vars": [("A", "1")]},
     "'list' object is not an instance of 'dict'", "profile_vars"),
    ("validate", ("x.yaml",), {"profile_vars": {"A": 1}},
     "'int' object is not an instance of 'str'", "profile_vars"),
    ("validate", ("x.yaml",), {"profile_vars": {1: "a"}},
     "'int' object is not an instance of 'str'", "profile_vars"),
    ("validate", ("x.yaml",), {"profile_path": 5}, "'int' object is not an instance of 'str'",
     "profile_path"),
    ("load_config", (1.5,), {}, "'float' object is not an instance of 'str'", "config_path"),
    ("extract_config_env_vars", ([],), {}, "'list' object is not an instance of 'str'",
     "config_path"),
    ("config_targets_duckdb", ("x.yaml",), {"profile_vars": "A=1"},
     "'str' object is not an instance of 'dict'", "profile_vars"),
]


@pytest.mark.parametrize("fn,args,kwargs,message,param", CASES)
def test_conversion_refusals(fn, args, kwargs, message, param):
    with pytest.raises(TypeError) as err:
        getattr(vayl, fn)(*args, **kwargs)
    assert str(err.value) == message
    if sys.version_info >= (3, 11):
        assert err.value.__notes__ == [f"while processing '{param}'"]


BINDING = [
    ("validate", (), {}, "validate() missing 1 required positional argument: 'config_path'"),
    ("validate", ("a", None, None, None, None), {},
     "validate() takes from 1 to 4 positional arguments but 5 were given"),
    ("validate", ("a",), {"dry_run": True},
     "validate() got an unexpected keyword argument 'dry_run'"),
    ("validate", ("a",), {"config_path": "b"},
     "validate() got multiple values for argument 'config_path'"),
    ("load_config", ("a", "b"), {}, "load_config() takes 1 positional arguments but 2 were given"),
    ("load_config", (), {"path": "a"}, "load_config() got an unexpected keyword argument 'path'"),
]


@pytest.mark.parametrize("fn,args,kwargs,message", BINDING)
def test_binding_refusals(fn, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        getattr(vayl, fn)(*args, **kwargs)
    assert str(err.value) == message


def test_keywords_and_positionals_are_equivalent(write_config):
    from conftest import minimal_config
    path = write_config(minimal_config())
    assert vayl.validate(path, ["a"], {}, None) is None
    assert vayl.validate(profile_path=None, entities=("a",), config_path=path) is None


SIGNATURES = {
    "run": "(config_path, entities=None, dry_run=False, run_id=None, full_refresh=False, "
           "profile_vars=None, profile_path=None)",
    "validate": "(config_path, entities=None, profile_vars=None, profile_path=None)",
    "load_config": "(config_path)",
    "extract_config_env_vars": "(config_path)",
    "inspect_entity_state": "(config_path, entity_name)",
    "reset_entity_state": "(config_path, entity_name)",
    "config_targets_duckdb": "(config_path, profile_vars=None, profile_path=None)",
    "set_observer": "(callback)",
    "clear_observer": "()",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_text_signatures(name):
    fn = getattr(vayl, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    if name == "config_targets_duckdb":
        assert "vayl._vayl_duckdb" in fn.__doc__ and "rejected.format: duckdb" in fn.__doc__
    else:
        assert fn.__doc__ is None  # the docstring is the text signature alone


def test_method_signatures():
    assert vayl.RunOutcome.to_dict.__text_signature__ == "($self)"
    assert vayl.RunOutcome._repr_html_.__text_signature__ == "($self)"
    assert vayl.RunOutcome.from_dict.__text_signature__ == "(data)"
    assert "companion" in vayl.RunOutcome.from_dict.__doc__
