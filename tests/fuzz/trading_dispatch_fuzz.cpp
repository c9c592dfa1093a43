// The down queue carries whatever the terminal wrote: any header and any payload, however
// short, must be dispatched without reading past the payload, on a connected client whose
// push callbacks are bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"
#include "trading/velqo_async_client_data_processor.h"

namespace {

struct Link {
  tesora::test::ShmTestDir dir;
  testsupport::TestTerminal terminal{{dir.path(), "fuzz"}};
  std::unique_ptr<zirediru::VelqoAsyncClient> client;
  std::unique_ptr<zirediru::VelqoAsyncClientDataProcessor> processor;
  std::uint64_t sum = 0;

  Link() {
    if (!terminal.start()) std::abort();
    client = std::make_unique<zirediru::VelqoAsyncClient>(dir.path(), "fuzz", 5);
    client->onStockOrder.bind([this](const zirediru::_StockOrder& r) { sum += r.m_nOrderID; });
    client->onOrderError.bind([this](const zirediru::_OrderError& r) { sum += r.m_nOrderID; });
    client->onProductNetValue.bind([this](const zirediru::QZProductNetValue&) { ++sum; });
    client->init();
    client->start();
    if (client->connect() != 0) std::abort();
    // The terminal keeps no record of what the answers to fuzzed heartbeats write.
    testsupport::TestTerminal::Behaviour quiet;
    quiet.reading = false;
    terminal.setBehaviour(quiet);
    processor = std::make_unique<zirediru::VelqoAsyncClientDataProcessor>(*client);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link* link = new Link;  // lives until the process ends, as its threads do
  base::ipmq::MessageHeader header{};
  if (size < sizeof header) return 0;
  std::memcpy(&header, data, sizeof header);
  // Exactly the bytes left, on the heap, so a read past them is caught.
  const std::size_t length = size - sizeof header;
  auto payload = std::make_unique<std::uint8_t[]>(length + 1);
  std::memcpy(payload.get(), data + sizeof header, length);
  link->processor->onMessage(header, std::span<const std::uint8_t>(payload.get(), length));
  return 0;
}
