#pragma once

// The clients of one module whose threads call into Python, so that the exit hook can stop
// them all before the interpreter finalises (installFinalisationGate).

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <exception>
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

  // Called with the interpreter lock held. Runs finish on every client of this process still
  // alive (a forked child's copies of its parent's clients have no threads here), on a thread
  // of its own and with the lock released, since stopping joins threads that may be waiting for
  // it; waits for that within the exit's bound (waitWithinExitBound). finish stops the client
  // and returns true once its threads have ended and are joined. The references taken go once
  // the lock is back: a client whose Python object went meanwhile is destroyed here with the
  // lock held, as its object would have destroyed it; one whose threads still run (a thread
  // inside a callable that has not returned) is left to the dying process, since its destructor
  // would join, under the lock, a thread that may wait for it. So are the clients of stops still
  // running at the bound; none is destroyed without the lock. A process at its thread limit
  // refuses that thread: the stops then run here (finishHere), and the hook stays quiet.
  template <typename Finish>
  void stopAll(Finish finish) {
    struct Stopping {
      std::mutex mutex;
      std::vector<Pointer> clients;
      std::vector<bool> joined;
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
      std::thread([stopping, finish]() mutable {
        std::vector<bool> joined;
        for (const Pointer& client : stopping->clients) joined.push_back(finish(*client));
        std::lock_guard lock(stopping->mutex);
        stopping->joined = std::move(joined);
        stopping->done = true;
        if (stopping->leftBehind) leaveToTheProcess(stopping->clients);
      }).detach();
    } catch (const std::exception&) {
      finishHere(stopping->clients, finish);
      return;
    }
    waitWithinExitBound([&] {
      std::lock_guard lock(stopping->mutex);
      return stopping->done;
    });
    std::vector<Pointer> finished;
    {
      std::lock_guard lock(stopping->mutex);
      if (!stopping->done) {
        stopping->leftBehind = true;
        return;
      }
      finished = sortOut(stopping->clients, stopping->joined);
    }
    // `finished` goes as this returns: with the interpreter lock held, the mutex let go.
  }

 private:
  // The exit at the thread limit: the stops run on this thread, with the lock released, one
  // after the other while the exit's bound lasts (each stop is bounded itself). Clients left
  // unstopped at the bound, or whose threads still run, are left to the dying process, never
  // destroyed without the lock.
  template <typename Finish>
  static void finishHere(std::vector<Pointer>& clients, Finish& finish) {
    const auto deadline = exitDeadline();
    std::vector<bool> joined;
    withoutInterpreterLock([&] {
      while (joined.size() < clients.size() && std::chrono::steady_clock::now() < deadline) {
        joined.push_back(finish(*clients[joined.size()]));
      }
    });
    joined.resize(clients.size(), false);
    // The joined ones go at the end of this statement, with the lock back.
    sortOut(clients, joined);
  }

  // Returns the clients whose threads are joined, to be dropped with the lock held, and leaves
  // the others to the dying process; empties `clients`.
  static std::vector<Pointer> sortOut(std::vector<Pointer>& clients,
                                      const std::vector<bool>& joined) {
    std::vector<Pointer> finished;
    std::vector<Pointer> running;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      (joined[i] ? finished : running).push_back(std::move(clients[i]));
    }
    clients.clear();
    leaveToTheProcess(running);
    return finished;
  }

  // Never destroyed, nor what it keeps: left to the dying process.
  static void leaveToTheProcess(std::vector<Pointer>& clients) {
    static auto* mutex = new std::mutex();
    static auto* left = new std::vector<Pointer>();
    std::lock_guard lock(*mutex);
    for (Pointer& client : clients) left->push_back(std::move(client));
    clients.clear();
  }

  struct Entry {
    Weak client;
    MadeInProcess made;
  };
  std::mutex mutex_;
  std::map<const Client*, Entry> clients_;
};

}  // namespace pyboundary
