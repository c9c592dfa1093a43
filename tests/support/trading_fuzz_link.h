#pragma once

// What the trading fuzz targets dispatch into: a client connected to the test terminal and
// one that never connects (its processor shows the gate), every callback bound to a counter,
// so that each decoder reads its record and each delivery runs.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "tests/support/fuzz_bytes.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"
#include "trading/velqo_async_client_data_processor.h"

namespace testsupport {

struct TradingFuzzLink {
  testsupport::ShmTestDir dir;
  TestTerminal terminal{{dir.path(), "fuzz", false, 512, 64}};
  std::unique_ptr<zirediru::VelqoAsyncClient> client;
  std::unique_ptr<zirediru::VelqoAsyncClient> idle;  // never connected
  std::unique_ptr<zirediru::VelqoAsyncClientDataProcessor> processor;
  std::unique_ptr<zirediru::VelqoAsyncClientDataProcessor> gated;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> bytes{0};

  TradingFuzzLink() {
    if (!terminal.start()) std::abort();
    client = std::make_unique<zirediru::VelqoAsyncClient>(dir.path(), "fuzz", 5);
    idle = std::make_unique<zirediru::VelqoAsyncClient>(dir.path(), "fuzz", 6);
    bindAll(*client);
    bindAll(*idle);
    client->init();
    client->start();
    if (client->connect() != 0) std::abort();
    idle->init();
    idle->start();
    // The terminal keeps no record of what the answers to fuzzed heartbeats write.
    TestTerminal::Behaviour quiet;
    quiet.reading = false;
    terminal.setBehaviour(quiet);
    processor = std::make_unique<zirediru::VelqoAsyncClientDataProcessor>(*client);
    gated = std::make_unique<zirediru::VelqoAsyncClientDataProcessor>(*idle);
  }

  void bindAll(zirediru::VelqoAsyncClient& c) {
    using namespace zirediru;  // the table names its records unqualified
#define FUZZ_BIND_N(slot, binder) c.slot.bind([this] { ++calls; });
#define FUZZ_BIND_I(slot, binder) \
  c.slot.bind([this](std::uint64_t, std::int64_t v) { bytes += static_cast<std::uint64_t>(v); });
#define FUZZ_BIND_R(slot, binder, record) \
  c.slot.bind([this](std::uint64_t, const record& r) { count(&r, sizeof r); });
#define FUZZ_BIND_L(slot, binder, record)                           \
  c.slot.bind([this](std::uint64_t, const std::vector<record>& v) { \
    for (const auto& r : v) count(&r, sizeof r);                    \
  });
#define FUZZ_BIND_P(slot, binder, record) \
  c.slot.bind([this](const record& r) { count(&r, sizeof r); });
    ZIREDIRU_CALLBACKS(FUZZ_BIND_N, FUZZ_BIND_I, FUZZ_BIND_R, FUZZ_BIND_L, FUZZ_BIND_P)
#undef FUZZ_BIND_N
#undef FUZZ_BIND_I
#undef FUZZ_BIND_R
#undef FUZZ_BIND_L
#undef FUZZ_BIND_P
  }

  // Reads every byte, so a record copied from too short a payload shows.
  void count(const void* record, std::size_t size) {
    std::uint64_t sum = 0;
    const auto* p = static_cast<const std::uint8_t*>(record);
    for (std::size_t i = 0; i < size; ++i) sum += p[i];
    bytes += sum;
    ++calls;
  }

  // One entry, as the down-queue reader hands it over: what the dispatch throws, the reader
  // passes to onMessageError, which drops it. The payload is copied to exactly its size, so a
  // read past it is caught.
  static void dispatch(zirediru::VelqoAsyncClientDataProcessor& to,
                       const base::ipmq::MessageHeader& header, const std::uint8_t* payload,
                       std::size_t size) {
    const auto exact = exactCopy(payload, size);
    try {
      to.onMessage(header, std::span<const std::uint8_t>(exact.get(), size));
    } catch (const std::exception&) {
    }
  }
};

// Lives until the process ends, as its threads do.
inline TradingFuzzLink& tradingFuzzLink() {
  static TradingFuzzLink* instance = new TradingFuzzLink;
  return *instance;
}

}  // namespace testsupport
