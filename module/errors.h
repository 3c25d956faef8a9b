// Python exceptions of the module and the mapping of engine errors onto them.
//
// The five exception types are created once per process, on first use, under the interpreter
// lock, and never destroyed. Every raised instance carries one argument: the message text.
//
// REQUIRES: every function here but without_exceptions and error_of_current_exception is called
// with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string>

#include "lib/base/error.h"

namespace vayl::py {

enum class ExcKind { Base, Config, Run, Storage, Io };

// The exception type of that kind (new on first use); nullptr with an exception set on failure.
PyObject* exception_type(ExcKind kind);

// An error value: an exception type and its message, raised when control returns to Python.
struct ErrorValue {
  ExcKind kind;
  std::string message;
};

// Chooses the exception type of an engine error by its kind (or I/O origin) and takes its
// display text; the error object is released.
ErrorValue raise_for_error(Error err);

// The error of an exception caught while the engine ran (call it inside a catch block): memory
// exhaustion is the Run error "ran out of memory" (an entity's own exhaustion is already an error
// naming it); anything else "internal error: {what}". No C++ exception may reach the interpreter.
Error error_of_current_exception();

// body() (an engine call giving a Status or a Result), with an exception it throws returned as
// error_of_current_exception(). Needs no interpreter lock.
template <typename F>
auto without_exceptions(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return error_of_current_exception();
  }
}

// Sets the Python exception of `value` and returns nullptr (for `return raise(...)`).
PyObject* raise(const ErrorValue& value);

}  // namespace vayl::py
