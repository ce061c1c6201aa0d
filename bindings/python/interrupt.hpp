#pragma once

// Long core calls (training, binning a table, large predictions) that Ctrl-C can stop. Python
// runs signal handlers only on the main thread and only between its own steps, so a core call
// that keeps the main thread would hold Ctrl-C back until it ends. Instead the call runs on a
// helper thread while the main thread, without the interpreter lock, waits in short slices and
// between them takes the lock to run pending handlers. When a handler raises (Ctrl-C raises
// KeyboardInterrupt), the call's own cancellation token is requested, the core stops at its
// next safe point and unwinds, and the handler's exception is raised once the helper is done.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/python/py_ref.hpp"

namespace arborvane::python {

// Runs `body` without the interpreter lock; it must touch no Python object. On the main
// thread the body is interruptible as described above (PythonError carries the handler's
// exception); on other threads, where no handler runs, it runs in place. Exceptions of the
// body propagate.
void run_interruptible(const std::function<void()>& body);

// `work()` through run_interruptible, returning its result.
template <class Work>
std::invoke_result_t<Work&> interruptible(Work&& work) {
  std::optional<std::invoke_result_t<Work&>> result;
  run_interruptible([&] { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace arborvane::python
