// The `_vayl` extension module: definition, multi-phase initialisation and the attributes that the
// execution step adds, in their fixed order. Importing runs no engine code.
#include <Python.h>

#include "module/errors.h"

namespace vayl::py {
namespace {

// Appends `name` to __all__ (created empty on first use), then sets the attribute. Steals `value`.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

PyObject* new_ref(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  struct {
    const char* name;
    ExcKind kind;
  } exceptions[] = {{"VaylError", ExcKind::Base},
                    {"VaylConfigError", ExcKind::Config},
                    {"VaylRunError", ExcKind::Run},
                    {"VaylStorageError", ExcKind::Storage},
                    {"VaylIoError", ExcKind::Io}};
  for (const auto& e : exceptions) {
    if (add_attribute(module, e.name, new_ref(exception_type(e.kind))) < 0) return -1;
  }
  // This build has no DuckDB accepted sinks; the companion module serves them.
  if (add_attribute(module, "HAS_DUCKDB", new_ref(Py_False)) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_vayl",
    "Lean extension module, installed as `vayl._vayl` by the PyPI `vayl` wheel.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vayl::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vayl(void) {
  return PyModuleDef_Init(&vayl::py::g_module);
}
