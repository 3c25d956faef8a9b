// Small helpers over the CPython limited API: an owning object reference, texts to and from
// Python, the interpreter's `json` module, and the lock released around engine calls.
//
// REQUIRES: every function here is called with the interpreter lock held, except the body that
// `without_gil` runs, which must not touch Python objects.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vayl::py {

// Owns one reference (or none). Move-only.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr allowed).
  explicit Ref(PyObject* owned) : obj_(owned) {}
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  // A new reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Gives the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_ = nullptr;
};

// A new `str` from UTF-8 text (undecodable bytes replaced), or nullptr with an exception set.
PyObject* new_text(std::string_view text);
// A new `str`, or None for an absent text.
PyObject* new_optional_text(const std::optional<std::string>& text);
// A new `list` with make(item) for each item, in order; nullptr with an exception set when a
// make fails (returns nullptr).
template <class T, class Make>
PyObject* new_list(const std::vector<T>& items, Make make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// A new `list` of `str`.
PyObject* new_text_list(const std::vector<std::string>& texts);

// The UTF-8 content of a `str` object (REQUIRES: PyUnicode_Check(obj)); false with an exception
// set when it holds lone surrogates.
bool utf8_of(PyObject* obj, std::string& out);

// `json.loads(text)` with `json` imported on every call; nullptr with an exception set.
PyObject* json_loads(std::string_view text);

// Runs `body` with the interpreter lock released and takes it back before returning.
template <class F>
auto without_gil(F&& body) {
  PyThreadState* saved = PyEval_SaveThread();
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{saved};
  return body();
}

}  // namespace vayl::py
