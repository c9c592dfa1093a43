#pragma once

// The clients of one module whose threads call into Python, so that the exit hook can stop
// them all before the interpreter finalises (installFinalisationGate).

#include <pybind11/pybind11.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pyboundary/interpreter_lock.h"

namespace pyboundary {

// Weak is the weak pointer type of the client (std:: or boost::): the registry never keeps a
// client alive, so one whose Python object goes on another thread is not stopped after it is
// gone. Process-wide registries of this type are never destroyed: threads use them until exit.
template <typename Weak>
class LiveClients {
 public:
  using Pointer = decltype(std::declval<const Weak&>().lock());
  using Client = typename Pointer::element_type;

  // Called as the client's Python object is made and as it goes (OwnedClients).
  void add(const Pointer& client) {
    std::lock_guard lock(mutex_);
    clients_.emplace(client.get(), client);
  }
  void remove(const Client* client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
  }

  // Called with the interpreter lock held. Runs stop on every client still alive with the lock
  // released, since stopping joins threads that may be waiting for it. The references taken go
  // once the lock is back: a client whose Python object went meanwhile is destroyed here with
  // the lock held, as its object would have destroyed it.
  template <typename Stop>
  void stopAll(Stop stop) {
    std::vector<Pointer> alive;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [address, client] : clients_) {
        if (Pointer strong = client.lock()) alive.push_back(std::move(strong));
      }
    }
    withoutInterpreterLock([&] {
      for (const Pointer& client : alive) stop(*client);
    });
  }

 private:
  std::mutex mutex_;
  std::map<const Client*, Weak> clients_;
};

}  // namespace pyboundary
