// Argument handling shared by every function and method of the module: binding positional and
// keyword arguments to parameters, and the strict conversions of each parameter type.
//
// Conversions never coerce (an integer is no flag, bytes are no text). A failing conversion raises
// TypeError with the texts below; `convert_param` adds the note "while processing '<name>'" through
// the exception's note mechanism where the interpreter has one.
//
// REQUIRES: the interpreter lock is held for every call. Nothing here keeps state.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/vars/variable_map.h"

namespace vayl::py {

struct Param {
  const char* name;
  bool required;
};

// Binds `args` and `kwargs` to `params`; out[i] receives a borrowed reference to the argument of
// params[i], or nullptr when it was not given. `full_name` names the callable as the refusal texts
// show it ("run()", "RunOutcome.from_dict()"). False with TypeError set for missing, surplus,
// unknown or repeated arguments.
bool bind_args(const char* full_name, std::span<const Param> params, PyObject* args,
               PyObject* kwargs, std::span<PyObject*> out);

// Conversions: false with TypeError set. `obj` may be nullptr for an argument not given, which the
// optional forms treat like None.
bool to_text(PyObject* obj, std::string& out);
bool to_optional_text(PyObject* obj, std::optional<std::string>& out);
bool to_flag(PyObject* obj, bool& out);  // absent: left unchanged
bool to_text_list(PyObject* obj, std::optional<std::vector<std::string>>& out);
bool to_text_map(PyObject* obj, std::optional<VariableMap>& out);

// Adds "while processing '<name>'" to the pending exception, when one is set.
void note_parameter(const char* name);

// Runs one conversion and notes the parameter on failure.
template <class T, class Conv>
bool convert_param(const char* name, PyObject* obj, T& out, Conv conv) {
  if (conv(obj, out)) return true;
  note_parameter(name);
  return false;
}

// The type name of an object as refusals show it ("int", "bytes").
std::string type_name(PyObject* obj);

// Sets TypeError "'<type>' object is not an instance of '<expected>'" (or "'None' is not an
// instance of '<expected>'") and returns false.
bool refuse(PyObject* obj, const char* expected);

}  // namespace vayl::py
