#pragma once

// The clients that Python objects own, and the one way both modules end them: as the object
// goes, and at interpreter exit while the object still lives.
//
// A client's threads take the interpreter lock to call into Python, so stopping the client
// (which joins them) happens with the lock released; what the client holds of Python goes with
// the lock held, so its last reference is dropped once the lock is back. A client cannot be
// joined from one of its own threads (a callback that drops its object's last reference), nor
// while one of them is inside a callable that has not returned (its stop is bounded): it is
// then finished and dropped by a thread started for that. A forked child ends no copy of its
// parent's clients: it neither stops nor drops them.

#include <pybind11/pybind11.h>

#include <thread>
#include <utility>

#include "pyboundary/interpreter_lock.h"
#include "pyboundary/live_clients.h"

namespace pyboundary {

// Ending tells what differs between the modules' clients:
//   using Weak = ...;                        the client's weak pointer type (std:: or boost::)
//   static void stop(Client&);               ends its threads; called without the lock. It
//                                            may return while one is still inside a callable
//   static bool threadsEnded(const Client&); true once stop has ended every thread
//   static void join(Client&);               waits, without bound and without the lock, for
//                                            its threads to end
//   static bool onOwnThread(const Client&);  true on one of its threads, where it cannot be
//                                            joined
//   static constexpr bool kLeftAtExit;       once the interpreter finalises, the client (stopped
//                                            by the exit hook) is left to the dying process
//                                            instead of being stopped and dropped again
template <typename Ending>
class OwnedClients {
 public:
  using Live = LiveClients<typename Ending::Weak>;
  using Pointer = typename Live::Pointer;
  using Client = typename Live::Client;

  // As the client's Python object is made, with the interpreter lock held: the exit hook stops
  // the client while its object lives.
  static void adopt(const Pointer& client) { live().add(client); }

  // As the object goes, with the interpreter lock held (its destructor's): stops the client and
  // drops `client` in the order above, leaving it empty.
  static void end(Pointer& client);

  // The module's exit hook (installFinalisationGate): stops every client of this process whose
  // object is alive.
  static void stopAll() { live().stopAll(&Ending::stop); }

 private:
  // Never destroyed: threads use it until exit.
  static Live& live() {
    static auto* clients = new Live();
    return *clients;
  }
};

template <typename Ending>
void OwnedClients<Ending>::end(Pointer& client) {
  // A forked child's copy of its parent's client is left as it is: its threads are the parent's,
  // and so is what it holds.
  const bool madeHere = live().remove(client.get());
  if (!madeHere || (Ending::kLeftAtExit && interpreterFinalising())) {
    new Pointer(std::move(client));
    return;
  }
  withoutInterpreterLock([&] {
    if (!Ending::onOwnThread(*client)) {
      Ending::stop(*client);
      if (Ending::threadsEnded(*client)) return;
    }
    std::thread([client = std::move(client)]() mutable {
      Ending::stop(*client);
      Ending::join(*client);
      // Too late to give back Python references once the interpreter finalises.
      if (!withInterpreterLock([&] { client.reset(); })) new Pointer(std::move(client));
    }).detach();
  });
  // Empty already when the client went to a thread of its own.
  client.reset();
}

}  // namespace pyboundary
