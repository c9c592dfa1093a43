#pragma once

// A thread that is cancelled or exited (as Python does to a thread that asks for the interpreter
// lock while the interpreter finalises) unwinds with abi::__forced_unwind. A handler that
// swallows it makes the runtime abort the process, so every `catch (...)` on a thread of ours
// calls rethrowForcedUnwind first.

#include <cxxabi.h>

namespace utils {

// Only inside a handler. For a forced unwind: runs `leaving` (release what other threads wait
// for; it must not throw), then lets the unwind go on. Returns for anything else, the exception
// still current.
template <typename Leaving>
void rethrowForcedUnwind(Leaving&& leaving) {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    leaving();
    throw;
  } catch (...) {
  }
}

inline void rethrowForcedUnwind() {
  rethrowForcedUnwind([] {});
}

}  // namespace utils
