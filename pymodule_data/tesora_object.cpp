#include "pymodule_data/tesora_object.h"

#include <pybind11/pybind11.h>

#include <boost/weak_ptr.hpp>

#include "pyboundary/live_clients.h"
#include "pymodule_data/tesora_subscriptions.h"

namespace pymodule_data {

namespace {

using LiveTesoraClients = pyboundary::LiveClients<boost::weak_ptr<se::Tesora>>;

LiveTesoraClients& liveClients() {
  static auto* clients = new LiveTesoraClients();
  return *clients;
}

void stopClient(se::Tesora& client) {
  client.stop();
  client.shutdown();
}

}  // namespace

TesoraObject::TesoraObject() : client(se::Tesora::create()) {
  subscriptions::installSubscriptionGate(*client);
  liveClients().add(client);
}

TesoraObject::~TesoraObject() {
  liveClients().remove(client.get());
  // Joins the job-progress thread without the interpreter lock: a handler on that thread may
  // be waiting for it.
  {
    pybind11::gil_scoped_release release;
    stopClient(*client);
  }
  // The last reference, if it is this one, drops the registries' Python references here, under
  // the lock.
  client.reset();
}

void stopLiveClients() { liveClients().stopAll(&stopClient); }

}  // namespace pymodule_data
