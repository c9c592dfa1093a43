// Test-only module: hold() in a callable makes a thread-local object on the thread that runs it,
// a client's own. The object goes as the thread ends, after the client's own thread-local state
// was made (its kept Python thread state, at the first delivery) and so before that goes: it
// waits there until let_go(), holding the thread's last steps with Python, and its end count.
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace py = pybind11;

namespace {

std::mutex mutex;
std::condition_variable changed;
int holding = 0;  // under mutex: threads waiting at their end
bool letGo = false;

struct Hold {
  Hold() {}
  ~Hold() {
    std::unique_lock lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [] { return letGo; });
    --holding;
  }
};

}  // namespace

PYBIND11_MODULE(_held_thread_end, module) {
  module.def("hold", [] {
    thread_local Hold hold;
    static_cast<void>(hold);
  });
  // Waits, with the interpreter lock released, until `count` threads wait at their end; false
  // if they do not within `timeout` seconds.
  module.def(
      "wait_holding",
      [](int count, double timeout) {
        py::gil_scoped_release unlocked;
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                [count] { return holding >= count; });
      },
      py::arg("count"), py::arg("timeout"));
  module.def("let_go", [] {
    std::lock_guard lock(mutex);
    letGo = true;
    changed.notify_all();
  });
}
