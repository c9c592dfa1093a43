#pragma once

// The state behind one Python `Tesora` object: its market-data client, made with the object
// and ended with it (pyboundary/owned_clients.h): the job-progress thread's handlers take the
// interpreter lock, and the client's registries hold Python references.

#include <boost/shared_ptr.hpp>

#include "client/tesora_client.h"
#include "pyboundary/this_process.h"

namespace pymodule_data {

struct TesoraObject {
  // Called with the interpreter lock held, as every constructor and destructor of a Python
  // object is.
  TesoraObject();
  ~TesoraObject();
  TesoraObject(const TesoraObject&) = delete;
  TesoraObject& operator=(const TesoraObject&) = delete;

  boost::shared_ptr<se::Tesora> client;
  // A forked child's copy raises at every method but shutdown, which does nothing there.
  pyboundary::MadeInProcess made;
};

// Stops every client whose Python object is still alive: their job-progress threads are joined
// and their connections closed, so none outlives the interpreter. Runs at interpreter exit,
// with the interpreter lock held (given up while the threads are joined).
void stopLiveClients();

}  // namespace pymodule_data
