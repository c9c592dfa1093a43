/*
 * Drives a VelqoAsyncClient against a TestTerminal over queues in a fresh directory per test. It
 * checks each request method's bytes on the wire, the answers given when not connected or after
 * error replies, and how each reply type, interleaved list parts and fragmented replies reach the
 * callbacks and clear the registry. senders() and Heard are generated from the ZIREDIRU_REQUESTS
 * and ZIREDIRU_CALLBACKS lists, so every method and callback is covered. barrier, drain and settle
 * line the checks up with the client's reader and callback threads. ListCollector's eviction
 * limits are tested last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/fragment_store.h"
#include "trading/list_collector.h"
#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::TestTerminal;

// Every request header written by the client is expected to carry this session id.
constexpr std::uint64_t kSession = 5151;

using testsupport::eventually;

struct Link {
  testsupport::ShmTestDir dir;
  std::unique_ptr<TestTerminal> terminal;
  std::unique_ptr<VelqoAsyncClient> client;

  // The client is started but never connected here, so tests that want the not-connected answers
  // use a Link as it is. entrySize bounds one queue entry; at 128, a 112-byte order does not fit.
  explicit Link(std::uint64_t entrySize = 256) {
    terminal = std::make_unique<TestTerminal>(
        TestTerminal::Options{dir.path(), "t1", false, entrySize, 64});
    EXPECT_TRUE(terminal->start()) << terminal->error();
    ClientTimings timings;
    timings.readerWait = 10ms;
    client = std::make_unique<VelqoAsyncClient>(dir.path(), "t1", kSession, timings);
    client->init();
    client->start();
  }
  // A failed ASSERT inside a helper returns only from the helper, so the test goes on after a
  // failed connect.
  void connect() { ASSERT_EQ(client->connect(), 0); }
  // Drops connect and heartbeat traffic in both directions, leaving only the entries written by
  // the request methods under test.
  std::vector<TestTerminal::Entry> requests() const {
    std::vector<TestTerminal::Entry> out;
    for (auto& entry : terminal->received()) {
      if (entry.header.type != kConnect && entry.header.type != kHeartbeatAnswer &&
          entry.header.type != kHeartbeat) {
        out.push_back(entry);
      }
    }
    return out;
  }
};

// Byte i is i*13+salt+1, so salt 3 gives 4, 17, 30 and so on. Since 13 is odd, no two of any 256
// consecutive bytes are equal, and records with different salts differ at each offset, which makes
// a misplaced or mixed-up byte show.
template <typename Record>
Record patterned(std::uint8_t salt) {
  Record record;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 13 + salt + 1);
  }
  return record;
}

// Every single-record method by name: sends a patterned record (or none) and gives its bytes.
struct Sender {
  // Calls the method with the record, or with nullptr when the flag is false, and returns whatever
  // the method returns.
  std::function<std::uint64_t(VelqoAsyncClient&, std::uint64_t, bool)> send;
  std::vector<std::uint8_t> bytes;
};
std::map<std::string, Sender> senders() {
  std::map<std::string, Sender> all;
// Each request in the list becomes an entry keyed by its method name, salted with its type id. The
// record is copied into the lambda, so it outlives senders(); the macro's other columns are not
// used here.
#define ADD_SENDER(method, record, bytes, upType, typeId, slot, notConnected, none) \
  {                                                                                 \
    const record r = patterned<record>(typeId);                                     \
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);                      \
    all[#method] = {[r](VelqoAsyncClient& c, std::uint64_t seq, bool withRecord) {  \
                      return c.method(seq, withRecord ? &r : nullptr);              \
                    },                                                              \
                    std::vector<std::uint8_t>(p, p + sizeof r)};                    \
  }
  ZIREDIRU_REQUESTS(ADD_SENDER)
#undef ADD_SENDER
  return all;
}

struct Row {
  const char* method;
  std::size_t bytes;
  std::uint32_t upType;
  std::int32_t typeId;
};
// Each row is one method: its record size, the queue entry type it writes and the id it registers.
// Type id 17 belongs to setCommandOrderParamWithSeq, which takes a list and is tested on its own
// below.
const std::vector<Row> kRows = {
    {"subscribeWithSeq", 32, 20009, 1},
    {"unsubscribeWithSeq", 28, 20011, 2},
    {"orderStockWithSeq", 112, 20001, 3},
    {"cancelOrderStockWithSeq", 64, 20003, 4},
    {"queryStockAssetWithSeq", 28, 20005, 5},
    {"queryStockOrdersWithSeq", 37, 20006, 6},
    {"queryStockTradesWithSeq", 28, 20007, 7},
    {"queryStockPositionsWithSeq", 44, 20008, 8},
    {"queryCreditDetailWithSeq", 36, 40001, 9},
    {"queryStkCompactsWithSeq", 28, 3007, 10},
    {"queryCreditSubjectsWithSeq", 28, 3009, 11},
    {"queryCreditSloCodeWithSeq", 28, 3011, 12},
    {"queryCreditAssureWithSeq", 28, 3013, 13},
    {"queryAccountInfosWithSeq", 1, 3015, 14},
    {"queryAccountStatusWithSeq", 1, 30038, 15},
    {"sendCommandOrderReqWithSeq", 116, 30017, 16},
    {"createCommandWithSeq", 220, 30021, 18},
    {"cancelCommandWithSeq", 96, 30023, 19},
    {"sendCancelCommandOrderReqWithSeq", 68, 30025, 20},
    {"queryCommandWithSeq", 1, 30026, 21},
    {"orderStockImmediateWithSeq", 112, 30028, 22},
    {"cancelOrderStockImmediateWithSeq", 64, 30029, 23},
    {"queryOrdersWithSeq", 36, 30030, 24},
    {"queryTradesWithSeq", 36, 30032, 25},
    {"queryPositionsWithSeq", 36, 30034, 26},
    {"queryProductNetValuesWithSeq", 12, 30036, 27},
    {"queryIPOLuckyInfoWithSeq", 36, 30039, 28},
    {"queryNewPurchaseLimitWithSeq", 28, 50001, 29},
    {"queryIPODataWithSeq", 8, 50003, 30},
    {"queryAppointmentInfoWithSeq", 28, 50005, 31},
    {"smtAppointmentWithSeq", 88, 50007, 32},
    {"querySMTSecuInfoWithSeq", 28, 50009, 33},
    {"querySMTSecuRateWithSeq", 96, 50011, 34},
    {"transferWithSeq", 64, 50019, 36},
    {"queryComFundWithSeq", 28, 50021, 37},
    {"queryComPositionWithSeq", 28, 50023, 38},
    {"querySmartAlgoTaskWithSeq", 28, 50013, 39},
    {"operateSmartAlgoTaskWithSeq", 36, 50015, 40},
    {"subSwitchWithSeq", 29, 50017, 41},
};

// For each method, the send must return the seq, register it under the row's type id and write
// exactly one request entry. That entry must carry the row's type, the session, lastPart 1 and a
// payload that starts with the record's bytes.
TEST(RequestMethodsTest, EachMethodRegistersAndWritesItsRecord) {
  Link link;
  link.connect();
  auto all = senders();
  ASSERT_EQ(all.size(), kRows.size());
  // Seqs start at 101 and grow by one per row, so each entry can be found by its own seq.
  std::uint64_t seq = 100;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.method);
    ASSERT_EQ(all.count(row.method), 1u);
    const Sender& sender = all[row.method];
    ASSERT_EQ(sender.bytes.size(), row.bytes);
    ++seq;
    EXPECT_EQ(sender.send(*link.client, seq, true), seq);
    EXPECT_EQ(link.client->registry().lookup(seq), row.typeId);
    // Heartbeats may come between: the request is the one entry of its seq.
    ASSERT_TRUE(eventually([&] {
      const auto entries = link.requests();
      return !entries.empty() && entries.back().header.sequence == seq;
    }));
    const TestTerminal::Entry entry = link.requests().back();
    EXPECT_EQ(entry.header.type, row.upType);
    EXPECT_EQ(entry.header.kind, kRequest);
    EXPECT_EQ(entry.header.lastPart, 1);
    EXPECT_EQ(entry.header.sessionId, kSession);
    ASSERT_GE(entry.payload.size(), row.bytes);
    EXPECT_TRUE(std::equal(sender.bytes.begin(), sender.bytes.end(), entry.payload.begin()));
  }
  // One entry per method, so no method wrote a second entry.
  EXPECT_EQ(link.requests().size(), kRows.size());
}

// Without a record, every method returns 0 and registers nothing, except createCommandWithSeq,
// which still returns the seq. The 30 ms wait gives any stray entry time to reach the terminal.
TEST(RequestMethodsTest, NoneSendsNothing) {
  Link link;
  link.connect();
  for (auto& [name, sender] : senders()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sender.send(*link.client, 77, false), name == "createCommandWithSeq" ? 77u : 0u);
  }
  EXPECT_EQ(link.client->registry().lookup(77), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(link.requests().empty());
}

// Collects what each callback receives, as bytes, by callback.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> calls;

  // Callbacks arrive on the client's callback thread while the test reads, so every access takes
  // the mutex.
  void add(std::uint64_t seq, std::string what) {
    std::lock_guard lock(mutex);
    calls.emplace_back(seq, std::move(what));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // HEAR_I records the integer, HEAR_R records the raw record bytes, and HEAR_L records only the
  // list length. HEAR_N and HEAR_P bind nothing, so those callbacks stay unheard.
  void bindAll(VelqoAsyncClient& client) {
#define HEAR_N(slot, binder)
#define HEAR_I(slot, binder) \
  client.slot.bind(          \
      [this](std::uint64_t s, std::int64_t v) { add(s, #slot ":" + std::to_string(v)); });
#define HEAR_R(slot, binder, record)                                              \
  client.slot.bind([this](std::uint64_t s, const record& r) {                     \
    add(s, #slot ":" + std::string(reinterpret_cast<const char*>(&r), sizeof r)); \
  });
#define HEAR_L(slot, binder, record)                                       \
  client.slot.bind([this](std::uint64_t s, const std::vector<record>& v) { \
    add(s, #slot ":[" + std::to_string(v.size()) + "]");                   \
  });
#define HEAR_P(slot, binder, record)
    ZIREDIRU_CALLBACKS(HEAR_N, HEAR_I, HEAR_R, HEAR_L, HEAR_P)
#undef HEAR_N
#undef HEAR_I
#undef HEAR_R
#undef HEAR_L
#undef HEAR_P
  }
};

// Produces the same "slot:bytes" text that HEAR_R records, so expected and heard records compare
// byte for byte.
template <typename Record>
std::string recordText(const char* slot, const Record& record) {
  return std::string(slot) + ":" +
         std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Before connect, each method answers at once on its callback, or not at all for the three with
// empty text, and nothing is registered or written. Order, cancel, appointment and transfer
// answers are neutral records carrying the request's account fields, with -1 where the request had
// no outcome.
TEST(RequestMethodsTest, NotConnectedAnswers) {
  Link link;  // started, never connected
  Heard heard;
  heard.bindAll(*link.client);
  auto all = senders();

  // Each expected answer starts from the neutral record, then takes the fields the client copies
  // from the patterned request.
  auto order = neutralRecord<_OrderStockResp>();
  const auto orderReq = patterned<_OrderStockReq>(3);
  order.m_nAccountType = orderReq.m_nAccountType;
  std::memcpy(order.m_strAccountID, orderReq.m_strAccountID, 24);  // no NUL in the pattern
  order.m_nOrderID = -1;
  auto orderImmediate = order;
  const auto immediateReq = patterned<ModelOrderImmediateParam>(22);
  orderImmediate.m_nAccountType = immediateReq.m_nAccountType;
  std::memcpy(orderImmediate.m_strAccountID, immediateReq.m_strAccountID, 24);
  auto cancel = neutralRecord<_CancelOrderStockResp>();
  const auto cancelReq = patterned<_CancelOrderStockReq>(4);
  cancel.m_nAccountType = cancelReq.m_nAccountType;
  std::memcpy(cancel.m_strAccountID, cancelReq.m_strAccountID, 24);
  cancel.m_nCancelResult = -1;
  auto appointment = neutralRecord<SmtAppointmentResp>();
  const auto appointmentReq = patterned<_SmtAppointmentReq>(32);
  std::memcpy(appointment.m_strAccountID, appointmentReq.m_strAccountID, 24);
  appointment.m_nOrderID = -1;
  // The expected appointment answer carries error id 0, so this field is set explicitly.
  appointment.m_nErrorID = 0;
  auto transfer = neutralRecord<TransferResp>();
  const auto transferReq = patterned<_TransferParam>(36);
  std::memcpy(transfer.m_strAccountID, transferReq.m_strAccountID, 24);
  auto task = neutralRecord<OperateSmartAlgoTaskResp>();
  const std::int64_t taskId = task.m_nTaskId;  // by value: the member is packed
  ASSERT_EQ(taskId, -1);

  const std::map<std::string, std::string> expected = {
      {"orderStockWithSeq", recordText("onOrderStockResp", order)},
      {"orderStockImmediateWithSeq", recordText("onOrderStockResp", orderImmediate)},
      {"cancelOrderStockWithSeq", recordText("onCancelOrderStockResp", cancel)},
      {"smtAppointmentWithSeq", recordText("onSmtAppointmentResp", appointment)},
      {"transferWithSeq", recordText("onTransferResp", transfer)},
      {"operateSmartAlgoTaskWithSeq", recordText("onOperateSmartAlgoTaskResp", task)},
      {"subscribeWithSeq", "onSubscribeResp:-1"},
      {"queryStockAssetWithSeq", "onQueryStockAsset:[0]"},
      {"queryIPODataWithSeq", "onQueryIPOData:[0]"},
      {"cancelCommandWithSeq", ""},
      {"createCommandWithSeq", ""},
      {"sendCommandOrderReqWithSeq", ""},
  };
  // For the three methods with no answer, the loop waits 30 ms and checks that no callback came.
  // For the others, it waits for exactly one new call and checks its seq and its bytes.
  for (const auto& [name, text] : expected) {
    SCOPED_TRACE(name);
    const std::size_t before = heard.size();
    EXPECT_EQ(all[name].send(*link.client, 9, true), 9u);
    if (text.empty()) {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(heard.size(), before);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return heard.size() == before + 1; }));
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.calls.back().first, 9u);
    EXPECT_TRUE(heard.calls.back().second == text);
  }
  EXPECT_EQ(link.client->registry().lookup(9), 0);
  EXPECT_TRUE(link.requests().empty());
  // An empty list is also accepted when not connected: the seq comes back and nothing is
  // registered.
  std::vector<const ModelStrategyCmdStockParam*> none;
  EXPECT_EQ(link.client->setCommandOrderParamWithSeq(9, none), 9u);
  EXPECT_EQ(link.client->registry().lookup(9), 0);
}

// Null items are skipped; each remaining item goes out as its own push entry of type 30019 under
// the same seq. Only the last item written carries lastPart 1, even when a null comes after it. An
// empty list writes nothing but still registers the seq as 17.
TEST(RequestMethodsTest, CommandOrderParamsEndWithTheLastEntryWritten) {
  Link link;
  link.connect();
  const auto a = patterned<ModelStrategyCmdStockParam>(1);
  const auto b = patterned<ModelStrategyCmdStockParam>(2);
  struct Case {
    std::vector<const ModelStrategyCmdStockParam*> items;
    std::vector<std::pair<const ModelStrategyCmdStockParam*, int>> written;  // record, last flag
  };
  const std::vector<Case> cases = {
      {{&a, nullptr, &b}, {{&a, 0}, {&b, 1}}},
      {{&a, &b, nullptr}, {{&a, 0}, {&b, 1}}},
      {{}, {}},
  };
  std::uint64_t seq = 20;
  for (const Case& c : cases) {
    ++seq;
    SCOPED_TRACE(seq);
    const std::size_t before = link.requests().size();
    EXPECT_EQ(link.client->setCommandOrderParamWithSeq(seq, c.items), seq);
    EXPECT_EQ(link.client->registry().lookup(seq), 17);
    ASSERT_TRUE(eventually([&] { return link.requests().size() == before + c.written.size(); }));
    const auto entries = link.requests();
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      const auto& entry = entries[before + i];
      EXPECT_EQ(entry.header.type, 30019u);
      EXPECT_EQ(entry.header.kind, kPush);
      EXPECT_EQ(entry.header.sequence, seq);
      EXPECT_EQ(entry.header.lastPart, c.written[i].second);
      // Only the first 124 bytes of each payload are compared with the item.
      EXPECT_EQ(std::memcmp(entry.payload.data(), c.written[i].first, 124), 0);
    }
  }
}

// Waits until the reader has taken every entry the terminal sent before: the client answers a
// heartbeat only after those.
void barrier(Link& link, std::uint64_t mark) {
  // The heartbeat goes into the same queue after everything sent before it, so its answer proves
  // that the reader has passed those entries.
  ASSERT_TRUE(link.terminal->sendHeartbeat(mark));
  ASSERT_TRUE(link.terminal->waitUntil([&](const auto& entries) {
    for (const auto& e : entries) {
      if (e.header.type == kHeartbeatAnswer && e.header.sequence == mark) return true;
    }
    return false;
  }));
}

// Every callback posted before has run once this returns: the callback thread takes work in
// the order it was posted.
void drain(VelqoAsyncClient& client) {
  struct Mark {
    // mutable because invokeLater is given a const object whose invoke() must still set the
    // promise.
    mutable std::promise<void> reached;
    void invoke() const { reached.set_value(); }
  } mark;
  auto reached = mark.reached.get_future();
  client.invokeLater(mark);
  // The 10 s bound keeps a stuck callback thread from hanging the test.
  ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
}

// Everything the terminal sent before `mark` has been dispatched and heard.
void settle(Link& link, std::uint64_t mark) {
  barrier(link, mark);
  drain(*link.client);
}

// An error reply for a registered seq fails that request through its own callback with the neutral
// value and clears the registration; a cancel command order fails through onCancelOrderStockResp.
// An error for an unregistered seq, or a second error, reaches no callback.
TEST(RequestMethodsTest, ErrorRepliesReachTheFailedRequestsCallback) {
  Link link;
  link.connect();
  Heard heard;
  heard.bindAll(*link.client);
  auto all = senders();
  const QuantError error{};
  struct Case {
    const char* method;  // nullptr: the seq is not registered
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"subscribeWithSeq", "onSubscribeResp:-1"},
      {"queryOrdersWithSeq", "onQueryOrders:[0]"},
      {"operateSmartAlgoTaskWithSeq",
       recordText("onOperateSmartAlgoTaskResp", neutralRecord<OperateSmartAlgoTaskResp>())},
      {"sendCancelCommandOrderReqWithSeq",
       recordText("onCancelOrderStockResp", neutralRecord<_CancelOrderStockResp>())},
      {nullptr, ""},
  };
  std::uint64_t seq = 300;
  for (const Case& c : cases) {
    ++seq;
    SCOPED_TRACE(seq);
    if (c.method != nullptr) all[c.method].send(*link.client, seq, true);
    const std::size_t before = heard.size();
    ASSERT_TRUE(link.terminal->send(kErrorReply, kReply, seq, &error, sizeof error));
    if (c.expected.empty()) {
      // Marks are offset from the request seqs, so a heartbeat answer cannot be mistaken for an
      // entry of the seq under test.
      settle(link, seq + 50000);
      EXPECT_EQ(heard.size(), before);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return heard.size() == before + 1; }));
    {
      std::lock_guard lock(heard.mutex);
      EXPECT_EQ(heard.calls.back().first, seq);
      EXPECT_TRUE(heard.calls.back().second == c.expected);
    }
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
    // A second error for the same seq finds nothing registered.
    ASSERT_TRUE(link.terminal->send(kErrorReply, kReply, seq, &error, sizeof error));
    settle(link, seq + 60000);
    EXPECT_EQ(heard.size(), before + 1);
  }
}

TEST(RequestMethodsTest, RequestTooLongForTheQueueFailsAtOnce) {
  // The 128-byte entry leaves 104 payload bytes.
  Link link(128);  // 104 payload bytes: a 112-byte order does not fit
  link.connect();
  Heard heard;
  heard.bindAll(*link.client);
  const auto order = patterned<_OrderStockReq>(3);
  // The seq is still returned; the failure shows only as the neutral answer on the callback, with
  // nothing left registered.
  EXPECT_EQ(link.client->orderStockWithSeq(41, &order), 41u);
  ASSERT_TRUE(eventually([&] { return heard.size() == 1; }));
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.calls[0].first, 41u);
  EXPECT_TRUE(heard.calls[0].second ==
              recordText("onOrderStockResp", neutralRecord<_OrderStockResp>()));
  EXPECT_EQ(link.client->registry().lookup(41), 0);
}

// 405 bytes of i*3+salt, enough for each reply record in the cases; each compare uses only the
// record's own size.
std::vector<std::uint8_t> replyBytes(std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(405);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + salt);
  return bytes;
}

// Each seq is registered directly and answered by two parts, the second flagged last. Record,
// Integer and One replies clear the registration on the first part; List and RecordOnLast replies
// wait for the last. A List reply gives one call of two records, while the other shapes call once
// per part, even after the first part cleared the seq.
TEST(ReplyDispatchTest, EachReplyTypeDeliversAndCompletesByItsRule) {
  Link link(512);
  link.connect();
  Heard heard;
  heard.bindAll(*link.client);
  enum Shape { List, Record, RecordOnLast, Integer, One };
  struct Case {
    std::uint32_t type;
    Shape shape;
    const char* slot;
  };
  const std::vector<Case> cases = {
      {3008, List, "onQueryStkCompactsResp"},
      {3010, List, "onQueryCreditSubjectsResp"},
      {3012, List, "onQueryCreditSloCodeResp"},
      {3014, List, "onQueryCreditAssureResp"},
      {3016, List, "onQueryAccountInfos"},
      {10007, List, "onQueryAccountStatus"},
      {10010, List, "onQueryBatchSMTSecuRateResp"},
      {20002, Record, "onOrderStockResp"},
      {20004, Record, "onCancelOrderStockResp"},
      {20010, Integer, "onSubscribeResp"},
      {20012, Integer, "onUnsubscribeResp"},
      {30001, One, "onQueryStockAsset"},
      {30002, List, "onQueryStockOrders"},
      {30003, List, "onQueryStockTrades"},
      {30004, List, "onQueryStockPositions"},
      {30020, Record, "onSetCommandOrderParamResp"},
      {30022, Record, "onCreateCommandResp"},
      {30024, Record, "onCancelCommandResp"},
      {30027, List, "onQueryCommandResp"},
      {30031, List, "onQueryOrders"},
      {30033, List, "onQueryTrades"},
      {30035, List, "onQueryPositions"},
      {30037, List, "onQueryProductNetValues"},
      {30040, List, "onQueryIPOLuckyInfo"},
      {40003, List, "onQueryCreditDetailResp"},
      {50002, List, "onQueryNewPurchaseLimit"},
      {50004, List, "onQueryIPOData"},
      {50006, List, "onQueryAppointmentInfoResp"},
      {50008, RecordOnLast, "onSmtAppointmentResp"},
      {50010, List, "onQuerySMTSecuInfoResp"},
      {50012, List, "onQuerySMTSecuRateResp"},
      {50014, List, "onQuerySmartAlgoTaskResp"},
      {50016, RecordOnLast, "onOperateSmartAlgoTaskResp"},
      {50018, Integer, "onSubSwitchResp"},
      {50020, RecordOnLast, "onTransferResp"},
      {50022, List, "onQueryComFundResp"},
      {50024, List, "onQueryComPositionResp"},
  };
  const auto bytes = replyBytes(5);
  std::int32_t result;
  // An Integer reply delivers the int32 found at offset 28 of the payload.
  std::memcpy(&result, bytes.data() + 28, sizeof result);
  std::uint64_t seq = 1000;
  for (const Case& c : cases) {
    ++seq;
    SCOPED_TRACE(c.type);
    link.client->registry().registerRequest(seq, 1);
    const std::size_t before = heard.size();
    ASSERT_TRUE(link.terminal->send(c.type, kReply, seq, bytes.data(), bytes.size(), 0));
    barrier(link, seq + 50000);
    const bool doneAtOnce = c.shape == Record || c.shape == Integer || c.shape == One;
    EXPECT_EQ(link.client->registry().lookup(seq), doneAtOnce ? 0 : 1);
    ASSERT_TRUE(link.terminal->send(c.type, kReply, seq, bytes.data(), bytes.size(), 1));
    barrier(link, seq + 60000);
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
    const std::size_t calls = c.shape == List ? 1 : 2;
    ASSERT_TRUE(eventually([&] { return heard.size() >= before + calls; }));
    // After the expected count is reached, a short wait lets an extra call show up before the
    // exact check.
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(heard.mutex);
    ASSERT_EQ(heard.calls.size(), before + calls);
    const std::string prefix = std::string(c.slot) + ":";
    for (std::size_t i = before; i < heard.calls.size(); ++i) {
      EXPECT_EQ(heard.calls[i].first, seq);
      const std::string& what = heard.calls[i].second;
      ASSERT_EQ(what.rfind(prefix, 0), 0u) << what.substr(0, 40);
      const std::string value = what.substr(prefix.size());
      if (c.shape == Record || c.shape == RecordOnLast) {
        // Only value.size() bytes are compared, that is, the delivered record's size from the
        // start of the reply.
        EXPECT_EQ(std::memcmp(value.data(), bytes.data(), value.size()), 0);
      } else {
        const std::string expected = c.shape == List  ? "[2]"
                                     : c.shape == One ? "[1]"
                                                      : std::to_string(result);
        EXPECT_EQ(value, expected);
      }
    }
  }
}

// Parts of type 30031 are collected per seq, so the interleaved lists of seqs 1 and 2 come out
// apart; they are delivered even though those seqs were never registered. The error for seq 3
// delivers an empty list for it and discards part 31, while seq 4 keeps 41 and goes on to 42.
TEST(ReplyDispatchTest, ListsOfOneTypeAreKeptApartBySeq) {
  Link link(512);
  link.connect();
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::vector<std::int8_t>>> got;  // first byte of each
  link.client->onQueryOrders.bind([&](std::uint64_t seq, const std::vector<QZOrderDetail>& v) {
    std::vector<std::int8_t> firsts;
    for (const auto& r : v) firsts.push_back(reinterpret_cast<const std::int8_t*>(&r)[0]);
    std::lock_guard lock(mutex);
    got.emplace_back(seq, firsts);
  });
  const QuantError error{};
  auto part = [&](std::uint64_t seq, std::uint8_t tag, std::uint8_t last) {
    std::vector<std::uint8_t> bytes(sizeof(QZOrderDetail), tag);
    ASSERT_TRUE(link.terminal->send(30031, kReply, seq, bytes.data(), bytes.size(), last));
  };
  // Interleaved: A1 B1 A2-last B2-last.
  part(1, 11, 0);
  part(2, 21, 0);
  part(1, 12, 1);
  part(2, 22, 1);
  // An error for C leaves D's parts: D1 C1 error(C) D2-last.
  link.client->registry().registerRequest(3, 24);
  link.client->registry().registerRequest(4, 24);
  part(4, 41, 0);
  part(3, 31, 0);
  ASSERT_TRUE(link.terminal->send(kErrorReply, kReply, 3, &error, sizeof error));
  part(4, 42, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() == 4;
  }));
  std::lock_guard lock(mutex);
  using Got = std::pair<std::uint64_t, std::vector<std::int8_t>>;
  // Lists are delivered in the order of their last parts: 1, then 2, then the error for 3, then 4.
  EXPECT_EQ(got[0], (Got{1, {11, 12}}));
  EXPECT_EQ(got[1], (Got{2, {21, 22}}));
  EXPECT_EQ(got[2], (Got{3, {}}));
  EXPECT_EQ(got[3], (Got{4, {41, 42}}));
}

// Sends `content` as fragments of at most `chunk` bytes, the last one flagged.
void sendFragments(Link& link, std::uint64_t seq, std::int32_t kind, std::int32_t type,
                   const std::vector<std::uint8_t>& content, std::size_t chunk) {
  // Each payload is a FragmentHeader in a kFragmentHeaderSize slot, then one chunk. For example,
  // 250 bytes with chunk 100 give offsets 0, 100 and 200 with lengths 100, 100 and 50, and only
  // the third is flagged last.
  for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, content.size() - offset);
    FragmentHeader header{};
    header.contentKind = kind;
    header.embeddedType = type;
    header.total = content.size();
    header.length = length;
    header.offset = offset;
    std::vector<std::uint8_t> payload(kFragmentHeaderSize + length);
    std::memcpy(payload.data(), &header, sizeof header);
    std::memcpy(payload.data() + kFragmentHeaderSize, content.data() + offset, length);
    ASSERT_TRUE(link.terminal->send(kFragment, kReply, seq, payload.data(), payload.size(),
                                    offset + length == content.size() ? 1 : 0));
  }
}

// Fragments are put back together and dispatched under their embedded type. A nested fragment, a
// record one byte short and an unknown content kind deliver nothing, but each still clears its
// seq, and a good reply after them is delivered.
TEST(ReplyDispatchTest, FragmentedRepliesAreDispatchedUnderTheirEmbeddedType) {
  Link link(512);
  link.connect();
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::vector<QZOrderDetail>>> got;
  link.client->onQueryOrders.bind([&](std::uint64_t seq, const std::vector<QZOrderDetail>& v) {
    std::lock_guard lock(mutex);
    got.emplace_back(seq, v);
  });
  const auto detail = replyBytes(9);
  const std::vector<std::uint8_t> record(detail.begin(), detail.begin() + sizeof(QZOrderDetail));
  struct Case {
    const char* name;
    std::int32_t kind;
    std::int32_t type;
    std::size_t size;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"one order-details reply", 1, 30031, record.size(), true},
      {"embedded fragment", 1, kFragment, record.size(), false},
      {"short embedded record", 1, 30031, record.size() - 1, false},
      {"unknown content kind", 7, 30031, record.size(), false},
      {"one more, after them", 1, 30031, record.size(), true},
  };
  std::uint64_t seq = 700;
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seq;
    link.client->registry().registerRequest(seq, 24);
    sendFragments(link, seq, c.kind, c.type,
                  std::vector<std::uint8_t>(record.begin(), record.begin() + c.size), 100);
    barrier(link, seq + 1000);
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
    if (c.delivered) ++expected;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return got.size() == expected;
    }));
    std::lock_guard lock(mutex);
    if (c.delivered) {
      EXPECT_EQ(got.back().first, seq);
      ASSERT_EQ(got.back().second.size(), 1u);
      EXPECT_EQ(std::memcmp(&got.back().second[0], record.data(), record.size()), 0);
    }
  }
}

TEST(ListCollectorTest, OldestOpenListGivesWayAtEachLimit) {
  const std::uint8_t record[4] = {1, 2, 3, 4};
  ListCollector lists;
  // kMaxOpenLists+1 seqs are opened with 4 bytes each, so the last append evicts the oldest list,
  // seq 0.
  for (std::uint64_t seq = 0; seq <= ListCollector::kMaxOpenLists; ++seq) {
    lists.append(1, seq, record, sizeof record);
  }
  EXPECT_EQ(lists.openLists(), ListCollector::kMaxOpenLists);
  EXPECT_TRUE(lists.take(1, 0).empty());  // the oldest went
  EXPECT_EQ(lists.take(1, 1).size(), 4u);
  lists.drop(2);
  EXPECT_TRUE(lists.take(1, 2).empty());
  // take(1, 1) and drop(2) each remove one list, which leaves kMaxOpenLists-2 lists of 4 bytes.
  EXPECT_EQ(lists.openBytes(), (ListCollector::kMaxOpenLists - 2) * 4);

  ListCollector big;
  std::vector<std::uint8_t> half(ListCollector::kMaxOpenBytes / 2);
  big.append(7, 1, half.data(), half.size());
  big.append(7, 2, half.data(), half.size());
  // Two half lists already fill kMaxOpenBytes, so 4 more bytes evict the older one, seq 1, and
  // keep seq 2.
  big.append(7, 3, record, sizeof record);
  EXPECT_TRUE(big.take(7, 1).empty());
  EXPECT_EQ(big.take(7, 2).size(), half.size());
  EXPECT_EQ(big.take(7, 3).size(), 4u);
  EXPECT_EQ(big.openBytes(), 0u);
}

}  // namespace
}  // namespace zirediru
