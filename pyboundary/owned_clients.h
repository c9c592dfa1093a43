#pragma once

// The clients that Python objects own, and the one way both modules end them: as the object
// goes, and at interpreter exit while the object still lives.
//
// A client's threads take the interpreter lock to call into Python, so stopping the client
// (which joins them) happens with the lock released; what the client holds of Python goes with
// the lock held, so its last reference is dropped once the lock is back, and only once its
// threads are joined (interpreter_lock.h says why no join happens under the lock). A client cannot
// be joined from one of its own threads (a callback that drops its object's last reference), nor
// while one of them is inside a callable that has not returned (its stop is bounded): it is
// then finished and dropped by a thread started for that. A forked child ends no copy of its
// parent's clients: it neither stops nor drops them.
//
// A process at its thread limit refuses that thread. The client is then stopped as far as it
// can be there (on its own thread its stop only begins) and kept, never joined on its own
// thread nor destroyed without the lock, until the next chance: the next client's end, or the
// exit hook, finishes it once its threads have ended, or hands it to a thread once one can be
// made. A WARN line says so.

#include <pybind11/pybind11.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pyboundary/interpreter_lock.h"
#include "pyboundary/live_clients.h"
#include "pyboundary/this_process.h"
#include "utils/gklog.h"

namespace pyboundary {

// Ending tells what differs between the modules' clients:
//   using Weak = ...;                        the client's weak pointer type (std:: or boost::)
//   static void stop(Client&);               ends its threads; called without the lock. It
//                                            may return while one is still inside a callable;
//                                            on one of its own threads it only begins the stop
//   static bool threadsEnded(const Client&); true once stop has ended every thread
//   static void join(Client&);               waits, without bound and without the lock, for
//                                            its threads to end
//   static bool onOwnThread(const Client&);  true on one of its threads, where it cannot be
//                                            joined
//   static constexpr bool kLeftAtExit;       once the interpreter finalises, the client (stopped
//                                            by the exit hook) is left to the dying process
//                                            instead of being stopped and dropped again
//   static void warn(const std::string&);    optional: where the module's WARN lines go; the
//                                            engine's log when there is none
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
  // object is alive, without a thread of its own when none can be made.
  static void stopAll() {
    live().stopAll([](Client& client) {
      Ending::stop(client);
      return joinIfEnded(client);
    });
    if constexpr (!Ending::kLeftAtExit) finishUnfinished();
  }

 private:
  // A client whose end found no thread to finish it.
  struct Unfinished {
    Pointer client;
    MadeInProcess made;
  };

  // Never destroyed: threads use it until exit.
  static Live& live() {
    static auto* clients = new Live();
    return *clients;
  }
  // Never destroyed either: what it keeps is left to the dying process.
  static std::vector<Unfinished>& unfinished() {
    static auto* clients = new std::vector<Unfinished>();
    return *clients;
  }
  static std::mutex& unfinishedMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
  }

  // Without the lock: joins the client's threads once they have ended (then only their last
  // moments are waited for, none of which needs the lock), so that dropping it under the lock
  // joins nothing. False while one still runs.
  static bool joinIfEnded(Client& client) {
    if (!Ending::threadsEnded(client)) return false;
    Ending::join(client);
    return true;
  }
  // Without the lock: hands `client` to a thread that stops, joins and drops it. Empties
  // `client`, or, when no thread can be made, keeps it and returns the reason.
  static bool handOver(Pointer& client, std::string& refusal);
  // With the lock: the next chance of the clients an earlier end could not finish.
  static void finishUnfinished();
  static void warn(const std::string& line) {
    if constexpr (requires { Ending::warn(line); }) {
      Ending::warn(line);
    } else {
      GKLOG_AT(utils::kLogWarn, nullptr, "pyboundary::OwnedClients::end", "%1%", line);
    }
  }
};

template <typename Ending>
bool OwnedClients<Ending>::handOver(Pointer& client, std::string& refusal) {
  // Held apart from the thread's function: a thread refused destroys that function, and with it
  // whatever it owns, here and now (on the client's own thread, perhaps).
  auto* handed = new Pointer(std::move(client));
  try {
    std::thread([handed] {
      Ending::stop(**handed);
      Ending::join(**handed);
      // Too late to give back Python references once the interpreter finalises: left as is.
      withInterpreterLock([handed] { delete handed; });
    }).detach();
    return true;
  } catch (const std::exception& e) {
    refusal = e.what();
    client = std::move(*handed);
    delete handed;
    return false;
  }
}

template <typename Ending>
void OwnedClients<Ending>::finishUnfinished() {
  std::vector<Unfinished> waiting;
  {
    std::lock_guard lock(unfinishedMutex());
    waiting.swap(unfinished());
  }
  if (waiting.empty()) return;
  std::vector<Unfinished> kept;
  std::vector<Pointer> finished;
  withoutInterpreterLock([&] {
    for (Unfinished& left : waiting) {
      std::string refusal;
      // A forked child's copy is its parent's; on its own thread a client cannot be joined.
      if (!left.made.here() || Ending::onOwnThread(*left.client)) {
        kept.push_back(std::move(left));
      } else if (joinIfEnded(*left.client)) {
        finished.push_back(std::move(left.client));
      } else if (!handOver(left.client, refusal)) {
        kept.push_back(std::move(left));
      }
    }
  });
  std::lock_guard lock(unfinishedMutex());
  for (Unfinished& left : kept) unfinished().push_back(std::move(left));
  // `finished` goes as this returns: with the interpreter lock held, the list's mutex let go.
}

template <typename Ending>
void OwnedClients<Ending>::end(Pointer& client) {
  // A forked child's copy of its parent's client is left as it is: its threads are the parent's,
  // and so is what it holds.
  const bool madeHere = live().remove(client.get());
  if (!madeHere || (Ending::kLeftAtExit && interpreterFinalising())) {
    new Pointer(std::move(client));
    return;
  }
  finishUnfinished();
  std::string refusal;
  const bool refused = withoutInterpreterLock([&] {
    const bool onOwnThread = Ending::onOwnThread(*client);
    if (!onOwnThread) {
      Ending::stop(*client);
      if (joinIfEnded(*client)) return false;
    }
    if (handOver(client, refusal)) return false;
    // A client on its own thread stops as far as it can there: its threads end once the
    // callback that dropped it returns.
    if (onOwnThread) Ending::stop(*client);
    return true;
  });
  if (refused) {
    {
      std::lock_guard lock(unfinishedMutex());
      unfinished().push_back(Unfinished{std::move(client), MadeInProcess()});
    }
    warn("no thread can be made to finish a client whose object went (" + refusal +
         "): it stops, and is let go when another client goes");
  }
  // Joined already, or empty when the client went to a thread of its own or waits for the next
  // chance.
  client.reset();
}

}  // namespace pyboundary
