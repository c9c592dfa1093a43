// Replies and time-outs of the same requests dispatched at once, on the reader and the I/O
// thread: whichever is first, a request's caller hears its answer, after the neutral value when
// the time-out won, and never the neutral value after the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::TestTerminal;

TEST(ReplyTimeoutRaceTest, EachOrderHearsItsAnswerAfterAtMostOneNeutralValue) {
  testsupport::ShmTestDir dir;
  TestTerminal terminal({dir.path(), "t1", false, 512, 1024});
  ASSERT_TRUE(terminal.start()) << terminal.error();
  ClientTimings timings;
  timings.readerWait = 10ms;
  VelqoAsyncClient client(dir.path(), "t1", 91, timings);
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::int64_t>> heard;  // order ids, per seq
  std::size_t answers = 0;
  client.onOrderStockResp.bind([&](std::uint64_t seq, const _OrderStockResp& r) {
    std::lock_guard lock(mutex);
    const std::int64_t orderId = r.m_nOrderID;
    heard[seq].push_back(orderId);
    answers += orderId != 0;
  });
  client.init();
  client.start();
  ASSERT_EQ(client.connect(), 0);
  TestTerminal::Behaviour behaviour;
  behaviour.autoReply = true;
  behaviour.keepEntries = false;
  terminal.setBehaviour(behaviour);
  client.setTimeout(1);
  constexpr std::uint64_t kOrders = 600;
  const _OrderStockReq order{};
  for (std::uint64_t seq = 1; seq <= kOrders; ++seq) {
    // Answers at once, at the terminal's next turn, or about when the time-out comes.
    if (seq % 3 != 0) terminal.faultSeq(seq, TestTerminal::SeqFault::Late, (seq % 3 - 1) * 1ms);
    client.orderStockWithSeq(seq, &order);
  }
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(mutex);
    return answers == kOrders;
  }));
  std::this_thread::sleep_for(20ms);
  client.stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), kOrders);
  for (const auto& [seq, orderIds] : heard) {
    SCOPED_TRACE(seq);
    // The terminal's answers carry no zero order id; the neutral record does.
    ASSERT_FALSE(orderIds.empty());
    EXPECT_NE(orderIds.back(), 0);
    EXPECT_LE(orderIds.size(), 2u);
    if (orderIds.size() == 2) {
      EXPECT_EQ(orderIds.front(), 0);
    }
  }
  EXPECT_EQ(client.registry().timerCount(), 0u);
}

}  // namespace
}  // namespace zirediru
