#pragma once

#include <functional>

namespace utils {

// Runs `last` as the calling thread ends, after the destructors of every thread_local object the
// thread makes from its first call of this on: C++ destroys a thread's objects in the reverse order
// of their construction. Called first thing on a thread, it tells the thread's end once nothing of
// the thread is left to run (the Python thread state a delivery keeps until the thread ends among
// it), so whoever then joins the thread waits for nothing the thread still has to take.
// Also run when the thread is ended by a forced unwind (pthread_exit). `last` must not throw.
void atThreadEnd(std::function<void()> last);

}  // namespace utils
