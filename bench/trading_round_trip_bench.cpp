// One order's round trip: orderStockWithSeq writes its 112 bytes into the up queue, the test
// terminal in this process answers with a 216-byte 20002 reply, and the client's callback runs
// on its I/O thread; the caller waits for it. Baselines in the same run, same sizes, same wait
// type and the same threads (caller, peer, reader): (a) a bare writer/reader ping-pong, the
// reader marking the answer itself; (b) the same with the reader posting the mark to an
// io_context on another thread, the hop the client makes by design. Goal: client p50 at most
// 1.5 x (b); its ratio to (a) is reported. Latencies are the p50 and p99 counters, in ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kEntrySize = 512, kEntryCount = 1024;
constexpr std::int32_t kWaitType = 2;  // the client's, without the flag file
constexpr std::size_t kRequestBytes = sizeof(zirediru::_OrderStockReq);
constexpr std::size_t kReplyBytes = sizeof(zirediru::_OrderStockResp);
static_assert(kRequestBytes == 112 && kReplyBytes == 216);

// Times each round trip; p50 and p99 become counters.
template <typename RoundTrip>
void measure(benchmark::State& state, RoundTrip roundTrip) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (int i = 0; i < 1000; ++i) roundTrip();  // warm
  for (auto _ : state) {
    const auto began = Clock::now();
    roundTrip();
    const std::chrono::duration<double> took = Clock::now() - began;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e9);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = samples[samples.size() / 2];
  state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
}

void BM_ClientRoundTrip(benchmark::State& state) {
  testsupport::ShmTestDir dir;
  testsupport::TestTerminal terminal({dir.path(), "bench", false, kEntrySize, kEntryCount});
  if (!terminal.start()) {
    state.SkipWithError(terminal.error().c_str());
    return;
  }
  zirediru::VelqoAsyncClient client(dir.path(), "bench", 78);
  std::atomic<std::uint64_t> answered{0};
  client.onOrderStockResp.bind([&](std::uint64_t seq, const zirediru::_OrderStockResp&) {
    answered.store(seq, std::memory_order_release);
  });
  client.init();
  client.start();
  if (client.connect() != 0) {
    state.SkipWithError("no connect");
    return;
  }
  testsupport::TestTerminal::Behaviour behaviour;
  behaviour.autoReply = true;
  behaviour.keepEntries = false;
  terminal.setBehaviour(behaviour);
  zirediru::_OrderStockReq order{};
  order.m_nAccountType = 2;
  measure(state, [&] {
    const std::uint64_t seq = client.nextSeq();
    client.orderStockWithSeq(seq, &order);
    while (answered.load(std::memory_order_acquire) != seq) {
    }
  });
  client.stop();
}

// The peer of the bare ping-pong: answers each request with a reply of the reply's size.
class Answering final : public base::ipmq::MessageHandler {
 public:
  explicit Answering(base::ipmq::WaitingWriter& down) : down_(down) {}
  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  void onMessage(const base::ipmq::MessageHeader& header, std::span<const std::uint8_t>) override {
    std::uint8_t reply[kReplyBytes] = {};
    down_.write(20002, reply, sizeof reply, header.sequence, 1, 78);
  }
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}

 private:
  base::ipmq::WaitingWriter& down_;
};

// The caller's side of the reply: marks it directly, or through a post to another thread.
class Marking final : public base::ipmq::MessageHandler {
 public:
  Marking(std::atomic<std::uint64_t>& answered, boost::asio::io_context* hop)
      : answered_(answered), hop_(hop) {}
  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  void onMessage(const base::ipmq::MessageHeader& header,
                 std::span<const std::uint8_t> payload) override {
    zirediru::_OrderStockResp reply;
    std::memcpy(&reply, payload.data(), sizeof reply);
    const std::uint64_t seq = header.sequence;
    if (hop_ == nullptr) {
      answered_.store(seq, std::memory_order_release);
      return;
    }
    boost::asio::post(*hop_, [this, seq, reply] {
      benchmark::DoNotOptimize(reply);
      answered_.store(seq, std::memory_order_release);
    });
  }
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}

 private:
  std::atomic<std::uint64_t>& answered_;
  boost::asio::io_context* hop_;
};

void pingPong(benchmark::State& state, bool withPost) {
  testsupport::ShmTestDir dir;
  base::ipmq::DisposableReader upReader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  base::ipmq::DisposableReader downReader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  if (!upReader.create(dir.file("up")) || !downReader.create(dir.file("down"))) {
    state.SkipWithError("queues");
    return;
  }
  base::ipmq::WaitingWriter up(kEntrySize, kEntryCount, 1, 0, kWaitType);
  base::ipmq::WaitingWriter down(kEntrySize, kEntryCount, 1, 0, kWaitType);
  if (!up.openExisting(dir.file("up")) || !down.openExisting(dir.file("down"))) {
    state.SkipWithError("writers");
    return;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  std::atomic<std::uint64_t> answered{0};
  upReader.waitStrategy()->setTimeoutMs(10);
  downReader.waitStrategy()->setTimeoutMs(10);
  upReader.setHandler(std::make_unique<Answering>(down));
  downReader.setHandler(std::make_unique<Marking>(answered, withPost ? &io : nullptr));
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop.load()) upReader.waitAndDispatch();
  });
  std::thread reader([&] {
    while (!stop.load()) downReader.waitAndDispatch();
  });
  std::uint8_t request[kRequestBytes] = {};
  std::uint64_t seq = 0;
  measure(state, [&] {
    ++seq;
    up.write(20001, request, sizeof request, seq, 0, 78);
    while (answered.load(std::memory_order_acquire) != seq) {
    }
  });
  stop = true;
  peer.join();
  reader.join();
  work.reset();
  ioThread.join();
}

void BM_BarePingPong(benchmark::State& state) { pingPong(state, false); }
void BM_PingPongWithPost(benchmark::State& state) { pingPong(state, true); }

BENCHMARK(BM_BarePingPong)->Iterations(50000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPongWithPost)->Iterations(50000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientRoundTrip)->Iterations(50000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
