// Fragmented replies through the whole client: the terminal answers a query with its reply cut
// into type-10009 fragments, broken on command by one row of the peer's fault table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/fragment_faults.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/fragment_store.h"
#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::TestTerminal;

static_assert(testsupport::kClientOpenContents == FragmentStore::kMaxOpenContents);
static_assert(testsupport::kClientContentCap == kMaxFragmentedContent);
static_assert(testsupport::kFragmentHeaderBytes == kFragmentHeaderSize);

constexpr std::size_t kOrderDetail = sizeof(QZOrderDetail);  // 288: three fragments of 100

// A connected client whose order-details callback keeps what it gets, and an auto-replying
// terminal in the same process.
struct Replying {
  testsupport::ShmTestDir dir;
  std::unique_ptr<TestTerminal> terminal;
  std::unique_ptr<VelqoAsyncClient> client;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::vector<QZOrderDetail>>> orders;
  std::uint64_t marks = 0;

  explicit Replying(std::uint64_t entrySize) {
    terminal = std::make_unique<TestTerminal>(
        TestTerminal::Options{dir.path(), "t1", false, entrySize, 64});
    EXPECT_TRUE(terminal->start()) << terminal->error();
    ClientTimings timings;
    timings.readerWait = 10ms;
    client = std::make_unique<VelqoAsyncClient>(dir.path(), "t1", 77, timings);
    client->init();
    client->start();
    EXPECT_EQ(client->connect(), 0);
    client->onQueryOrders.bind([this](std::uint64_t seq, const std::vector<QZOrderDetail>& v) {
      std::lock_guard lock(mutex);
      orders.emplace_back(seq, v);
    });
    client->onSubscribeResp.bind([this](std::uint64_t, std::int64_t) {
      std::lock_guard lock(mutex);
      ++marks;
    });
  }
  void behave(std::size_t chunk, const char* fault = "") {
    TestTerminal::Behaviour behaviour;
    behaviour.autoReply = true;
    behaviour.listParts = 1;
    behaviour.fragmentChunk = chunk;
    behaviour.fragmentBreak = fault;
    terminal->setBehaviour(behaviour);
  }
  // Queries order details; returns once everything the terminal sent for it has been
  // dispatched: the terminal answers in order, and a subscribe answer follows the query's.
  std::uint64_t query() {
    const _QueryOrderDetailReq request{};
    const std::uint64_t seq = client->nextSeq();
    client->queryOrdersWithSeq(seq, &request);
    const _SubscribeReq mark{};
    std::uint64_t before;
    {
      std::lock_guard lock(mutex);
      before = marks;
    }
    client->subscribeWithSeq(client->nextSeq(), &mark);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return marks > before;
    }));
    return seq;
  }
  std::vector<std::pair<std::uint64_t, std::vector<QZOrderDetail>>> takeOrders() {
    std::lock_guard lock(mutex);
    return std::exchange(orders, {});
  }
};

// The record the terminal answers a query with: one part, seq `seq`.
std::vector<std::uint8_t> answerTo(std::uint64_t seq) {
  return TestTerminal::replyRecord(kOrderDetail, seq, 0);
}

void expectDelivered(const std::vector<std::pair<std::uint64_t, std::vector<QZOrderDetail>>>& got,
                     const std::vector<std::uint64_t>& seqs) {
  ASSERT_EQ(got.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_EQ(got[i].first, seqs[i]);
    ASSERT_EQ(got[i].second.size(), 1u);
    // A row's other seq carries a copy of the query's answer.
    const auto expected = answerTo(seqs[i] & 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&got[i].second[0], expected.data(), kOrderDetail), 0);
  }
}

TEST(FragmentReassemblyTest, EachBreakHasItsExactOutcomeAndAGoodContentFollows) {
  Replying link(512);
  struct Case {
    const char* fault;
    bool delivered;       // the query's own answer arrives
    bool otherDelivered;  // so does the copy on the row's other seq
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {"wrapping", false, false},
      {"length-past-entry", false, false},
      {"total-past-cap", false, false},
      {"total-changing", false, false},
      {"gap", false, false},
      {"duplicate", false, false},
      {"out-of-order", false, false},
      {"total-zero", false, false},
      {"short-embedded", false, false},
      {"embedded-fragment", false, false},
      {"unknown-kind", false, false},
      {"interleaved", true, true},
      {"too-many-open", false, false},
  };
  // Every row of the peer's table is told: here, or the document's own below.
  std::size_t told = 1;
  for (const Case& c : cases) told += testsupport::findFragmentBreak(c.fault) != nullptr;
  EXPECT_EQ(told, testsupport::fragmentBreaks().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    link.behave(100, c.fault);
    const std::uint64_t seq = link.query();
    std::vector<std::uint64_t> expected;
    if (c.delivered) expected.push_back(seq);
    if (c.otherDelivered) expected.push_back(testsupport::otherSeq(seq));
    expectDelivered(link.takeOrders(), expected);
    // The last fragment completes the request, whether its content came through or not.
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
    link.behave(100);
    const std::uint64_t good = link.query();
    expectDelivered(link.takeOrders(), {good});
  }
}

TEST(FragmentReassemblyTest, DocumentThatDoesNotFrameItsContentIsDropped) {
  // The document row cannot be told through the client alone: a sound document goes to the
  // model replies, which here answer nothing either. The store tells it.
  const std::vector<std::uint8_t> document = {12, 0, 0, 0, 0x08, 'o', 'k', 0, 1, 0, 0, 0};
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    auto entries = testsupport::fragmentsOf(5, 0, -1, document, 4);
    if (broken) entries = testsupport::findFragmentBreak("bad-bson-length")->apply(entries, 450);
    FragmentStore store;
    std::optional<FragmentStore::Content> content;
    for (const auto& entry : entries) {
      std::vector<std::uint8_t> payload = entry.payload;
      payload.resize(kFragmentHeaderSize + 450);
      content = store.add(1, entry.seq, payload);
    }
    EXPECT_EQ(content.has_value(), !broken);
    if (content) {
      EXPECT_EQ(content->bytes, document);
    }
    EXPECT_EQ(store.openContents(), 0u);
  }
}

TEST(FragmentReassemblyTest, SmallEntriesCutRepliesThatFragmentsCarryWhole) {
  // 104 payload bytes and 66 content bytes per fragment: a 288-byte record fits neither.
  Replying link(128);
  link.behave(0);
  const std::uint64_t cut = link.query();
  EXPECT_TRUE(link.takeOrders().empty());
  EXPECT_EQ(link.client->registry().lookup(cut), 0);
  // Fragments claiming the entry's whole payload area are more than it carries.
  link.behave(testsupport::fragmentRoom(128), "length-past-entry");
  link.query();
  EXPECT_TRUE(link.takeOrders().empty());
  link.behave(testsupport::fragmentRoom(128));
  const std::uint64_t whole = link.query();
  expectDelivered(link.takeOrders(), {whole});
}

}  // namespace
}  // namespace zirediru
