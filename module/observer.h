// ObserverBridge: the module's RunObserver, handing every engine event to one Python callable as a
// dict (the event's JSON text parsed by the interpreter's `json` module).
//
// One bridge per process, made by the first successful set_observer and registered with the
// engine's observer slot; it is never destroyed. Its mutex guards only the callback reference and
// is never held while Python code runs, so a callback may itself call set_observer or
// clear_observer. The mutex is taken with the interpreter lock held (set/clear) or without it
// (on_event), never the other way round.
//
// Threading: on_event may be called from any thread, holding the interpreter lock or not.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>

#include "engine/core/events.h"

namespace vayl::py {

// One strong reference to a Python callable, released (with the interpreter lock taken for the
// purpose) when the last shared owner lets go.
class PyCallback {
 public:
  // Takes a new reference to `callable`. REQUIRES: the interpreter lock is held.
  explicit PyCallback(PyObject* callable);
  ~PyCallback();
  PyCallback(const PyCallback&) = delete;
  PyCallback& operator=(const PyCallback&) = delete;
  PyObject* get() const { return callable_; }

 private:
  PyObject* callable_;
};

class ObserverBridge final : public RunObserver {
 public:
  // The process's bridge, made and registered with the engine on the first call.
  // REQUIRES: the interpreter lock is held.
  static ObserverBridge& instance();
  // The bridge when it exists, else nullptr.
  static ObserverBridge* existing();

  // Replaces the callback; false when the lock is broken. REQUIRES: the interpreter lock is held.
  bool set_callback(PyObject* callable);
  // Drops the callback; false when the lock is broken. REQUIRES: the interpreter lock is held.
  bool clear_callback();

  // forward_event: delivers `event` to the callback on this thread; never fails. Exceptions
  // raised while converting or by the callback are discarded.
  void on_event(RunEvent event) override;

 private:
  ObserverBridge() = default;

  std::mutex mu_;
  bool broken_ = false;
  std::shared_ptr<PyCallback> callback_;
};

}  // namespace vayl::py
