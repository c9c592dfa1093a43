#pragma once

// The state behind one Python `Tesora` object: its market-data client, made with the object
// and ended with it (pyboundary/owned_clients.h): the job-progress thread's handlers take the
// interpreter lock, and the client's registries hold Python references, which the object shows
// the collector (pyboundary/collected_type.h).

#include <boost/shared_ptr.hpp>
#include <memory>

#include "client/tesora_client.h"
#include "pyboundary/owned_reference.h"
#include "pyboundary/this_process.h"

namespace pymodule_data {

struct TesoraObject {
  // Called with the interpreter lock held, as every constructor and destructor of a Python
  // object is.
  TesoraObject();
  ~TesoraObject();
  TesoraObject(const TesoraObject&) = delete;
  TesoraObject& operator=(const TesoraObject&) = delete;

  pyboundary::HeldReferences& heldReferences() const { return *held; }

  // Every callable the client keeps (pushes, progress, external responses, formula chunks) is
  // held for the object through this. Made first: the client holds references of it until it
  // goes.
  const std::shared_ptr<pyboundary::HeldReferences> held =
      std::make_shared<pyboundary::HeldReferences>();
  boost::shared_ptr<se::Tesora> client;
  // A forked child's copy raises at every method but shutdown, which does nothing there.
  pyboundary::MadeInProcess made;
};

// Stops every client whose Python object is still alive: their job-progress threads are joined
// and their connections closed, so none outlives the interpreter. Runs at interpreter exit,
// with the interpreter lock held (given up while the threads are joined).
void stopLiveClients();

}  // namespace pymodule_data
