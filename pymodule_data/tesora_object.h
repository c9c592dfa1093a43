#pragma once

// The state behind one Python `Tesora` object: its market-data client, made with the object.

#include <boost/shared_ptr.hpp>

#include "client/tesora_client.h"

namespace pymodule_data {

struct TesoraObject {
  TesoraObject();
  // The client's destructor joins its job-progress thread, which may be waiting for the
  // interpreter lock: the lock is given up meanwhile.
  ~TesoraObject();
  TesoraObject(const TesoraObject&) = delete;
  TesoraObject& operator=(const TesoraObject&) = delete;

  boost::shared_ptr<se::Tesora> client;
};

}  // namespace pymodule_data
