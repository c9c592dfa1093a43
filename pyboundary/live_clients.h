#pragma once

// The clients of one module whose threads call into Python, so that the exit hook can stop
// them all before the interpreter finalises (installFinalisationGate).

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pyboundary/interpreter_lock.h"
#include "pyboundary/this_process.h"

namespace pyboundary {

// Weak is the weak pointer type of the client (std:: or boost::): the registry never keeps a
// client alive, so one whose Python object goes on another thread is not stopped after it is
// gone. Process-wide registries of this type are never destroyed: threads use them until exit.
template <typename Weak>
class LiveClients {
 public:
  using Pointer = decltype(std::declval<const Weak&>().lock());
  using Client = typename Pointer::element_type;

  // Called as the client's Python object is made and as it goes (OwnedClients). remove tells
  // whether this process made the client: a forked child's copy is not its own to stop.
  void add(const Pointer& client) {
    std::lock_guard lock(mutex_);
    clients_.emplace(client.get(), Entry{client, MadeInProcess()});
  }
  bool remove(const Client* client) {
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    if (found == clients_.end()) return true;
    const bool here = found->second.made.here();
    clients_.erase(found);
    return here;
  }

  // Called with the interpreter lock held. Runs stop on every client of this process still
  // alive (a forked child's copies of its parent's clients have no threads here), on a thread
  // of its own and with the lock released, since stopping joins threads that may be waiting for
  // it; waits for that within the exit's bound (waitWithinExitBound). The references taken go
  // once the lock is back: a client whose Python object went meanwhile is destroyed here with
  // the lock held, as its object would have destroyed it. Stops still running at the bound (a
  // thread inside a callable that never returns) are left to the dying process, and with them
  // their clients, never destroyed without the lock. A process at its thread limit refuses that
  // thread: the stops then run here (stopHere), and the hook stays quiet.
  template <typename Stop>
  void stopAll(Stop stop) {
    struct Stopping {
      std::mutex mutex;
      std::vector<Pointer> clients;
      bool done = false;
      bool leftBehind = false;
    };
    auto stopping = std::make_shared<Stopping>();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [address, entry] : clients_) {
        if (!entry.made.here()) continue;
        if (Pointer strong = entry.client.lock()) stopping->clients.push_back(std::move(strong));
      }
    }
    if (stopping->clients.empty()) return;
    try {
      std::thread([stopping, stop]() mutable {
        for (const Pointer& client : stopping->clients) stop(*client);
        std::lock_guard lock(stopping->mutex);
        stopping->done = true;
        if (stopping->leftBehind) new std::vector<Pointer>(std::move(stopping->clients));
      }).detach();
    } catch (const std::exception&) {
      stopHere(stopping->clients, stop);
      return;
    }
    waitWithinExitBound([&] {
      std::lock_guard lock(stopping->mutex);
      return stopping->done;
    });
    std::vector<Pointer> stopped;
    std::lock_guard lock(stopping->mutex);
    if (!stopping->done) {
      stopping->leftBehind = true;
      return;
    }
    stopped = std::move(stopping->clients);
  }

 private:
  // The exit at the thread limit: the stops run on this thread, with the lock released, one
  // after the other while the exit's bound lasts (each stop is bounded itself). Clients left
  // unstopped at the bound are left to the dying process, never destroyed without the lock.
  template <typename Stop>
  static void stopHere(std::vector<Pointer>& clients, Stop& stop) {
    const auto deadline = exitDeadline();
    const std::size_t stopped = withoutInterpreterLock([&] {
      std::size_t count = 0;
      while (count < clients.size() && std::chrono::steady_clock::now() < deadline) {
        stop(*clients[count++]);
      }
      return count;
    });
    if (stopped < clients.size()) {
      new std::vector<Pointer>(std::make_move_iterator(clients.begin() + stopped),
                               std::make_move_iterator(clients.end()));
    }
  }

  struct Entry {
    Weak client;
    MadeInProcess made;
  };
  std::mutex mutex_;
  std::map<const Client*, Entry> clients_;
};

}  // namespace pyboundary
