#include "pymodule_data/tesora_object.h"

#include <boost/weak_ptr.hpp>

#include "pyboundary/owned_clients.h"
#include "pymodule_data/tesora_subscriptions.h"

namespace pymodule_data {

namespace {

struct TesoraEnding {
  using Weak = boost::weak_ptr<se::Tesora>;
  static void stop(se::Tesora& client) {
    client.stop();
    client.shutdown();
  }
  static bool threadsEnded(const se::Tesora& client) { return client.threadsEnded(); }
  static void join(se::Tesora& client) { client.join(); }
  static bool onOwnThread(const se::Tesora& client) { return client.isOwnThread(); }
  static constexpr bool kLeftAtExit = false;
};
using OwnedTesoraClients = pyboundary::OwnedClients<TesoraEnding>;

}  // namespace

TesoraObject::TesoraObject() : client(se::Tesora::create()) {
  subscriptions::installSubscriptionGate(*client);
  OwnedTesoraClients::adopt(client);
}

TesoraObject::~TesoraObject() {
  // The callables go first, with the lock: what the client drops later, on whichever thread (an
  // engine thread, which never takes the lock, drops a formula request with its connection),
  // then holds nothing of Python.
  held->clear();
  OwnedTesoraClients::end(client);
}

void stopLiveClients() { OwnedTesoraClients::stopAll(); }

}  // namespace pymodule_data
