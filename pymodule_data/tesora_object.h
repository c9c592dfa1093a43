#pragma once

// The state behind one Python `Tesora` object: its market-data client, made with the object.
//
// The client's job-progress thread runs handlers that take the interpreter lock, so stopping
// the client (which joins that thread) must happen without the lock; the client's registries
// hold Python references, so its last reference must go with the lock held. The object's
// destructor and the interpreter's exit hook both keep to that order.

#include <boost/shared_ptr.hpp>

#include "client/tesora_client.h"

namespace pymodule_data {

struct TesoraObject {
  // Called with the interpreter lock held, as every constructor and destructor of a Python
  // object is.
  TesoraObject();
  ~TesoraObject();
  TesoraObject(const TesoraObject&) = delete;
  TesoraObject& operator=(const TesoraObject&) = delete;

  boost::shared_ptr<se::Tesora> client;
};

// Stops every client whose Python object is still alive: their job-progress threads are joined
// and their connections closed, so none outlives the interpreter. Runs at interpreter exit,
// with the interpreter lock held (given up while the threads are joined).
void stopLiveClients();

}  // namespace pymodule_data
