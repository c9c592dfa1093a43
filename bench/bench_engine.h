#pragma once

// Engine start-up shared by the benchmarks that go through the RPC engine.
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/rpc_engine.h"
#include "utils/configuration.h"

namespace bench {

// Network and dispatcher thread counts come from RPC_BENCH_THREADS ("N/D", default 1/1), so
// one binary measures every thread setting.
inline void startEngineFromEnvironment() {
  int network = 1;
  int dispatcher = 1;
  if (const char* setting = std::getenv("RPC_BENCH_THREADS")) {
    std::sscanf(setting, "%d/%d", &network, &dispatcher);
  }
  auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
  configuration->parse("[app]\nnetThreadNum=" + std::to_string(network) +
                       "\ndispatcherThreadNum=" + std::to_string(dispatcher) + "\n");
  net::RPCEngine::instance()->init(configuration);
}

}  // namespace bench
