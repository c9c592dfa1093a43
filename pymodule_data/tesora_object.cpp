#include "pymodule_data/tesora_object.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <set>
#include <vector>

namespace pymodule_data {

namespace {

std::mutex liveMutex;

// Never destroyed: objects the interpreter never frees are still listed when the process ends.
std::set<TesoraObject*>& liveObjects() {
  static auto* objects = new std::set<TesoraObject*>();
  return *objects;
}

// Joins the job-progress thread and closes the connection without the interpreter lock: a
// handler on that thread may be waiting for it.
void stopWithoutInterpreterLock(const std::vector<boost::shared_ptr<se::Tesora>>& clients) {
  pybind11::gil_scoped_release release;
  for (const auto& client : clients) {
    client->stop();
    client->shutdown();
  }
}

}  // namespace

TesoraObject::TesoraObject() : client(se::Tesora::create()) {
  std::lock_guard<std::mutex> lock(liveMutex);
  liveObjects().insert(this);
}

TesoraObject::~TesoraObject() {
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveObjects().erase(this);
  }
  stopWithoutInterpreterLock({client});
  // The last reference, if it is this one, drops the registries' Python references here, under
  // the lock.
  client.reset();
}

void stopLiveClients() {
  std::vector<boost::shared_ptr<se::Tesora>> clients;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    for (TesoraObject* object : liveObjects()) clients.push_back(object->client);
  }
  stopWithoutInterpreterLock(clients);
  // An object freed by another thread meanwhile leaves its client's last reference here, and
  // it goes once the lock is back.
}

}  // namespace pymodule_data
