/*
 * Tests the client's deferred callback dispatch: callables bound to the client's slots are queued
 * with invokeLater or invokeNeutralLater and run on its I/O thread, each noting a string in a
 * shared log the test then reads. The cases check that items run in posting order, that an empty
 * slot is skipped, what the neutral records hold, that rebinding from inside a running callable
 * keeps that callable alive until it returns, and that a throwing callable does not stop the next
 * item.
 */
#include "trading/callback_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/shm_test_dir.h"
#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;

// A client whose I/O thread runs (no terminal needed) and a log of what the callables saw.
struct Fixture {
  testsupport::ShmTestDir dir;
  // Declared after dir, so the directory exists before the client is built on it; the constructor
  // starts the client's I/O thread.
  VelqoAsyncClient client{dir.path(), "slots", 1};
  std::mutex mutex;
  std::vector<std::string> log;

  Fixture() { client.start(); }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Polls every millisecond for up to 3 s and returns a copy of the log as soon as it has n
  // entries or the deadline passes, so a short log reaches the comparison instead of hanging.
  std::vector<std::string> waitFor(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (log.size() >= n || std::chrono::steady_clock::now() > deadline) return log;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(InvokerTest, EveryShapeInPostingOrderOncePerItem) {
  Fixture f;
  f.client.onSubscribeResp.bind([&](std::uint64_t seq, std::int64_t r) {
    f.note("int " + std::to_string(seq) + " " + std::to_string(r));
  });
  f.client.onOrderStockResp.bind([&](std::uint64_t seq, const _OrderStockResp& r) {
    const std::int64_t id = r.m_nOrderID;
    f.note("record " + std::to_string(seq) + " " + std::to_string(id));
  });
  f.client.onQueryOrders.bind([&](std::uint64_t seq, const std::vector<QZOrderDetail>& list) {
    f.note("list " + std::to_string(seq) + " " + std::to_string(list.size()));
  });
  f.client.onStockOrder.bind([&](const _StockOrder&) { f.note("push"); });
  f.client.onSmtAppointmentResp.bind([&](std::uint64_t seq, const SmtAppointmentResp& r) {
    const std::int32_t error = r.m_nErrorID;
    f.note("smt " + std::to_string(seq) + " " + std::to_string(error));
  });
  f.client.onOperateSmartAlgoTaskResp.bind([&](std::uint64_t seq,
                                               const OperateSmartAlgoTaskResp& r) {
    const std::int32_t task = r.m_nTaskId, op = r.m_eOperator;
    f.note("algo " + std::to_string(seq) + " " + std::to_string(task) + " " + std::to_string(op));
  });
  _OrderStockResp order{};
  order.m_nOrderID = 17;
  f.client.invokeLater(f.client.onSubscribeResp, std::uint64_t{1}, std::int64_t{0});
  f.client.invokeLater(f.client.onOrderStockResp, std::uint64_t{2}, order);
  f.client.invokeLater(f.client.onQueryOrders, std::uint64_t{3}, std::vector<QZOrderDetail>(3));
  f.client.invokeLater(f.client.onStockOrder, _StockOrder{});
  // No callable is bound to onCancelOrderStockResp, so this item is expected to leave nothing in
  // the log.
  f.client.invokeLater(f.client.onCancelOrderStockResp, std::uint64_t{4},
                       _CancelOrderStockResp{});  // empty slot: skipped
  // Neutral arguments, per the expected log: an integer result of -1, records with zero ids, empty
  // lists, and -1 in the smart records' error, task and operator fields.
  f.client.invokeNeutralLater(f.client.onSubscribeResp, 5);
  f.client.invokeNeutralLater(f.client.onOrderStockResp, 6);
  f.client.invokeNeutralLater(f.client.onQueryOrders, 7);
  f.client.invokeNeutralLater(f.client.onSmtAppointmentResp, 8);
  f.client.invokeNeutralLater(f.client.onOperateSmartAlgoTaskResp, 9);
  const std::vector<std::string> expected = {"int 1 0",  "record 2 17", "list 3 3",
                                             "push",     "int 5 -1",    "record 6 0",
                                             "list 7 0", "smt 8 -1",    "algo 9 -1 -1"};
  // Asking for one more entry than expected lets the full 3 s run out, so any extra call, such as
  // from the empty slot, shows up as a mismatch.
  EXPECT_EQ(f.waitFor(expected.size() + 1), expected);
}

TEST(InvokerTest, NeutralRecordsAreZeroBesideTheirMarkers) {
  const auto smt = neutralRecord<SmtAppointmentResp>();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&smt);
  for (std::size_t i = 0; i < sizeof smt; ++i) {
    if (i >= 32 && i < 36) continue;  // the error id
    ASSERT_EQ(bytes[i], 0) << i;
  }
  const auto resp = neutralRecord<ModelCreateCmdResp>();
  bytes = reinterpret_cast<const std::uint8_t*>(&resp);
  // This record has no marker, so every byte of it must be zero.
  for (std::size_t i = 0; i < sizeof resp; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(InvokerTest, RebindingInsideTheCallKeepsTheRunningCallable) {
  Fixture f;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // The callable holds the only copy of token left after the reset below; "first" proves it was
  // still alive while it rebound its own slot, and watch.expired() proves it was freed once
  // replaced.
  f.client.onStockAsset.bind([&, token](const _StockAsset&) {
    f.client.onStockAsset.bind([&](const _StockAsset&) { f.note("second"); });
    // The first callable and what it holds are still alive here.
    f.note(*token == 1 ? "first" : "gone");
  });
  token.reset();
  f.client.invokeLater(f.client.onStockAsset, _StockAsset{});
  f.client.invokeLater(f.client.onStockAsset, _StockAsset{});
  EXPECT_EQ(f.waitFor(2), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(watch.expired());
}

TEST(InvokerTest, AThrowingCallableLetsTheNextItemRun) {
  Fixture f;
  f.client.onCancelError.bind([&](const _CancelError&) {
    f.note("throw");
    throw std::runtime_error("boom");
  });
  f.client.onOrderError.bind([&](const _OrderError&) { f.note("next"); });
  // The exception's message is expected on stderr; the client is stopped before the capture is
  // read.
  testing::internal::CaptureStderr();
  f.client.invokeLater(f.client.onCancelError, _CancelError{});
  f.client.invokeLater(f.client.onOrderError, _OrderError{});
  EXPECT_EQ(f.waitFor(2), (std::vector<std::string>{"throw", "next"}));
  f.client.stop();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace zirediru
