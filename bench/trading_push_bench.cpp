// Pushes from the terminal to a callable through the trading client, against the bare queue
// carrying the same 188-byte records in the same harness (one writer thread, one reader
// thread, same queue geometry). The client adds, per push, a copy into a work item posted to
// its I/O thread and the call there: the goal is at least 0.3 of the bare queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"

namespace {

constexpr std::uint64_t kEntrySize = 512, kEntryCount = 16384;
constexpr std::int64_t kBatch = 200'000;
constexpr std::uint32_t kStockOrderPush = 30002;

zirediru::_StockOrder sampleOrder() {
  zirediru::_StockOrder order{};
  order.m_nOrderID = 123456789;
  order.m_dPrice = 10.5;
  return order;
}

// The terminal's pushes reach a C++ callable on the client's I/O thread.
void BM_ClientPushes(benchmark::State& state) {
  testsupport::ShmTestDir dir;
  testsupport::TestTerminal terminal({dir.path(), "bench", false, kEntrySize, kEntryCount});
  if (!terminal.start()) {
    state.SkipWithError(terminal.error().c_str());
    return;
  }
  zirediru::VelqoAsyncClient client(dir.path(), "bench", 77);
  std::atomic<std::int64_t> received{0};
  std::int64_t checksum = 0;
  client.onStockOrder.bind([&](const zirediru::_StockOrder& order) {
    checksum += order.m_nOrderID;
    received.fetch_add(1, std::memory_order_release);
  });
  client.init();
  client.start();
  if (client.connect() != 0) {
    state.SkipWithError("no connect");
    return;
  }
  const auto order = sampleOrder();
  std::int64_t expected = 0;
  for (auto _ : state) {
    expected += kBatch;
    for (std::int64_t i = 0; i < kBatch; ++i) {
      while (!terminal.send(kStockOrderPush, 2, 0, &order, sizeof order)) {
        std::this_thread::yield();
      }
    }
    while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kBatch);
  client.stop();
}

// The same records through a bare queue: a reader thread copies each out and counts it.
class CountingHandler final : public base::ipmq::MessageHandler {
 public:
  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  void onMessage(const base::ipmq::MessageHeader&, std::span<const std::uint8_t> payload) override {
    zirediru::_StockOrder order;
    std::memcpy(&order, payload.data(), sizeof order);
    checksum += order.m_nOrderID;
    received.fetch_add(1, std::memory_order_release);
  }
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}

  std::atomic<std::int64_t> received{0};
  std::int64_t checksum = 0;
};

void BM_BareQueue(benchmark::State& state) {
  testsupport::ShmTestDir dir;
  base::ipmq::DisposableReader reader(kEntrySize, kEntryCount, 1, 0, 2);
  if (!reader.create(dir.file("down_queue_77"))) {
    state.SkipWithError(reader.lastError().c_str());
    return;
  }
  reader.waitStrategy()->setTimeoutMs(10);
  auto handler = std::make_unique<CountingHandler>();
  CountingHandler& counts = *handler;
  reader.setHandler(std::move(handler));
  base::ipmq::WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, 2);
  if (!writer.openExisting(dir.file("down_queue_77"))) {
    state.SkipWithError(writer.lastError().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread thread([&] {
    while (!stop.load()) reader.waitAndDispatch();
  });
  const auto order = sampleOrder();
  std::int64_t expected = 0;
  for (auto _ : state) {
    expected += kBatch;
    for (std::int64_t i = 0; i < kBatch; ++i) {
      while (!writer.tryWrite(kStockOrderPush, &order, sizeof order, 0, 2, 77)) {
        std::this_thread::yield();
      }
    }
    while (counts.received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  stop = true;
  thread.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientPushes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
