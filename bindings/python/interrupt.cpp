#include "bindings/python/interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cancellation.hpp"

namespace arborvane::python {

namespace {

// How long a pending Ctrl-C may wait before the main thread looks; the core's safe points add
// their own, shorter, distance.
constexpr std::chrono::milliseconds kSignalPollInterval{20};

bool on_main_thread() {
  PyRef threading = checked(PyImport_ImportModule("threading"));
  PyRef main = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  PyRef ident = checked(PyObject_GetAttrString(main.get(), "ident"));
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
  return main_ident == PyThread_get_thread_ident();
}

// What the helper thread and the waiting main thread share.
struct Call {
  const std::function<void()>& body;
  platform::CancellationToken token;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;

  void run() noexcept {
    {
      const platform::CancellationScope scope(&token);
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_one();
  }
};

}  // namespace

void run_interruptible(const std::function<void()>& body) {
  if (!on_main_thread()) {
    without_gil(body);
    return;
  }
  Call call{body, {}, {}, {}, false, nullptr};
  PyThreadState* state = PyEval_SaveThread();
  std::thread helper;
  try {
    helper = std::thread([&call] { call.run(); });
  } catch (const std::system_error&) {
    call.run();  // no thread to spare: the call still runs, only without Ctrl-C
  }
  bool raised = false;
  {
    std::unique_lock lock(call.mutex);
    while (!call.finished.wait_for(lock, kSignalPollInterval, [&] { return call.done; })) {
      if (raised) continue;  // already stopping; the handler's exception waits for the helper
      lock.unlock();
      PyEval_RestoreThread(state);
      raised = PyErr_CheckSignals() != 0;
      state = PyEval_SaveThread();
      if (raised) call.token.request();
      lock.lock();
    }
  }
  if (helper.joinable()) helper.join();
  PyEval_RestoreThread(state);
  if (raised) {
    throw PythonError{};  // whatever the call produced is dropped: the user asked to stop
  }
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace arborvane::python
