// The module's functions: method definitions (with their text signatures as docstrings) and the
// profile selection shared by `run`, `validate` and `config_targets_duckdb`.
//
// REQUIRES: the interpreter lock is held for every call; functions that release it around their
// engine call say so.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <variant>

#include "engine/config/load_options.h"
#include "engine/vars/variable_map.h"
#include "module/errors.h"

namespace vayl::py {

// The profile selection: none, variables only (the caller's map, even empty), or the profile file
// loaded with the caller's variables laid over its own. Fails with VaylConfigError
// "failed to load profile {}: {}".
std::variant<RunProfile, ErrorValue> build_run_profile(
    const std::optional<std::string>& profile_path, const std::optional<VariableMap>& profile_vars);

}  // namespace vayl::py

namespace vayl::py {

// The Python-callable bodies, one per function (METH_VARARGS | METH_KEYWORDS; METH_NOARGS for
// clear_observer). Each is a new reference or nullptr with an exception set.
PyObject* fn_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_load_config(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_extract_config_env_vars(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_inspect_entity_state(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_reset_entity_state(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_config_targets_duckdb(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_set_observer(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* fn_clear_observer(PyObject* module, PyObject* unused);

}  // namespace vayl::py
