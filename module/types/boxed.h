// Boxed<T>: a Python object that owns one C++ value, for the module's read-only classes.
//
// Each class is a heap type made once per process from its PyType_Spec by `lazy_type` (base
// `object`, not instantiable from Python) and kept for the life of the process. Objects are made
// only by the module (`box`), hold their value for their whole life and release it when freed.
//
// REQUIRES: the interpreter lock is held for every call.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

namespace vayl::py {

template <class T>
struct Boxed {
  PyObject_HEAD
  T* value;
};

// The value held by `self` (REQUIRES: `self` is an object of T's class).
template <class T>
T& unbox(PyObject* self) {
  return *reinterpret_cast<Boxed<T>*>(self)->value;
}

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Boxed<T>*>(self)->value;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // heap-type instances own a reference to their type
}

// The class made from `spec` on first use (`cell` keeps it); nullptr with an exception set.
inline PyObject* lazy_type(PyObject*& cell, PyType_Spec* spec) {
  if (cell == nullptr) cell = PyType_FromSpec(spec);
  return cell;
}

// A new object of `type` holding `value`; nullptr with an exception set.
template <class T>
PyObject* box(PyObject* type, T value) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Boxed<T>*>(self)->value = new (std::nothrow) T(std::move(value));
  if (reinterpret_cast<Boxed<T>*>(self)->value == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// Flags of every boxed class: immutable layout, no instantiation from Python.
constexpr unsigned int kBoxedFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace vayl::py
