#include "utils/thread_end.h"

#include <utility>
#include <vector>

namespace utils {

namespace {

struct LastCalls {
  // User-provided, so the object is initialized dynamically, at the first atThreadEnd of the
  // thread: the order of destruction above holds from then on.
  LastCalls() {}
  ~LastCalls() {
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) (*call)();
  }
  std::vector<std::function<void()>> calls;
};

}  // namespace

void atThreadEnd(std::function<void()> last) {
  thread_local LastCalls lastCalls;
  lastCalls.calls.push_back(std::move(last));
}

}  // namespace utils
