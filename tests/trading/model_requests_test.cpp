/*
 * Runs the client's model requests end to end against an in-process TestTerminal. A request is
 * encoded as a BSON document, written as kFragment entries and registered under its seq. It is
 * then completed by a document reply, a model time-out or an order reply, and the result reaches
 * the test through callbacks. Link joins one client to one terminal and collects the rate-list and
 * order callbacks under a mutex. barrier and settle let tests wait until earlier entries and
 * posted callbacks have been handled. Expected documents are spelled out byte by byte, and the
 * later tests hold the client's strand to force the order of a time-out against an answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/eventually.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/test_terminal.h"
#include "trading/fragment_store.h"
#include "trading/model_documents.h"
#include "trading/velqo_async_client.h"
#include "utils/error_bson.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::TestTerminal;
using Bytes = std::vector<std::uint8_t>;

// The session id the client is built with. Every fragment the client writes must carry it in its
// entry header.
constexpr std::uint64_t kSession = 6262;

// Documents spelled out byte by byte, independent of the BSON layer.
Bytes le32(std::uint32_t v) {
  // BSON lengths are little-endian: le32(124) gives 124, 0, 0, 0.
  return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
          Bytes::value_type(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A BSON cstring: the text plus one zero byte, so "func" becomes 5 bytes.
Bytes name(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
// Type 0x02, the key, the value's length including its terminator, then the value. For key "s"
// with a 916-byte value that is 1 + 2 + 4 + 917 = 924 bytes.
Bytes stringElement(const std::string& key, const std::string& value) {
  return cat({{0x02}, name(key), le32(static_cast<std::uint32_t>(value.size() + 1)), name(value)});
}
// type is 0x03 for an embedded document or 0x04 for an array, and body must already be a wrapped
// document.
Bytes document(std::uint8_t type, const std::string& key, const Bytes& body) {
  return cat({{type}, name(key), body});
}
Bytes wrap(const Bytes& elements) {
  // The declared size counts its own four bytes and the trailing zero, hence + 5. So wrap({}) is
  // the 5-byte empty document 05 00 00 00 00.
  return cat({le32(static_cast<std::uint32_t>(elements.size() + 5)), elements, {0}});
}
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Link {
  testsupport::ShmTestDir dir;
  std::unique_ptr<TestTerminal> terminal;
  std::unique_ptr<VelqoAsyncClient> client;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::vector<BatchSMTSecuRate>>> rates;
  std::vector<std::pair<std::uint64_t, _OrderStockResp>> orders;

  // entrySize sets the terminal's entry size. modelWait is how long a model request waits for its
  // answer before the client fails it.
  explicit Link(std::uint64_t entrySize = 512, std::chrono::milliseconds modelWait = 5000ms) {
    terminal = std::make_unique<TestTerminal>(
        TestTerminal::Options{dir.path(), "t1", false, entrySize, 64});
    EXPECT_TRUE(terminal->start()) << terminal->error();
    ClientTimings timings;
    // Every connect here is answered: a long wait costs nothing then, and leaves room for a busy
    // machine, where the three seconds of the default have run out before the answer came.
    timings.connectWait = 10s;
    timings.readerWait = 10ms;
    timings.modelWait = modelWait;
    client = std::make_unique<VelqoAsyncClient>(dir.path(), "t1", kSession, timings);
    client->init();
    client->start();
    // These callbacks are not run on the test thread, so both lists are only touched under mutex.
    client->onQueryBatchSMTSecuRateResp.bind(
        [this](std::uint64_t seq, const std::vector<BatchSMTSecuRate>& list) {
          std::lock_guard lock(mutex);
          rates.emplace_back(seq, list);
        });
    client->onOrderStockResp.bind([this](std::uint64_t seq, const _OrderStockResp& order) {
      std::lock_guard lock(mutex);
      orders.emplace_back(seq, order);
    });
  }
  void connect() { ASSERT_EQ(client->connect(), 0); }
  // Counts callbacks of both kinds. Tests poll it because deliveries are posted and arrive some
  // time after the request completes.
  std::size_t heard() {
    std::lock_guard lock(mutex);
    return rates.size() + orders.size();
  }
  // Only kFragment entries are model-request writes. Other entries the terminal received, such as
  // heartbeat answers, are skipped.
  std::vector<TestTerminal::Entry> fragments() const {
    std::vector<TestTerminal::Entry> out;
    for (auto& entry : terminal->received()) {
      if (entry.header.type == kFragment) out.push_back(entry);
    }
    return out;
  }
  // Every entry the terminal sent before has been dispatched once the client answers this.
  void barrier(std::uint64_t mark) {
    // mark must differ on every call; otherwise an answer to an earlier heartbeat would end the
    // wait too soon.
    ASSERT_TRUE(terminal->sendHeartbeat(mark));
    ASSERT_TRUE(terminal->waitUntil([&](const auto& entries) {
      for (const auto& e : entries) {
        if (e.header.type == kHeartbeatAnswer && e.header.sequence == mark) return true;
      }
      return false;
    }));
  }
  // Lets posted callbacks run.
  void settle() { std::this_thread::sleep_for(50ms); }
  // Nothing registered, held, written or heard.
  void expectUntouched(std::uint64_t seq) {
    // The registry and the request count are checked at once. settle then gives any posted write
    // or callback time to show up before fragments and callbacks are checked.
    EXPECT_EQ(client->registry().lookup(seq), 0);
    EXPECT_EQ(client->modelRequests(), 0u);
    settle();
    EXPECT_TRUE(fragments().empty());
    EXPECT_EQ(heard(), 0u);
  }
};

// memcpy reads the header without assuming the payload is aligned for the struct.
FragmentHeader fragmentHeader(const TestTerminal::Entry& entry) {
  FragmentHeader header{};
  std::memcpy(&header, entry.payload.data(), sizeof header);
  return header;
}

const std::vector<std::string> kCodes = {"600000.SH", "000001.SZ"};

TEST(ModelRequestTest, BatchDocumentIsOneFragmentByteForByte) {
  Link link;
  link.connect();
  // The call returns the seq it was given, and the seq is already registered when it returns.
  EXPECT_EQ(link.client->queryBatchSMTSecuRateWithSeq(21, "acct0001", kCodes), 21u);
  EXPECT_EQ(link.client->registry().lookup(21), 35);
  ASSERT_TRUE(eventually([&] { return link.fragments().size() == 1; }));
  const auto entry = link.fragments()[0];
  EXPECT_EQ(entry.header.sequence, 21u);
  EXPECT_EQ(entry.header.kind, kRequest);
  EXPECT_EQ(entry.header.lastPart, 1);
  EXPECT_EQ(entry.header.sessionId, kSession);
  const Bytes expected = wrap(cat({
      stringElement("func", "queryBatchSMTSecuRate"),
      document(0x03, "params",
               wrap(cat({stringElement("accountId", "acct0001"),
                         document(0x04, "stockList",
                                  wrap(cat({stringElement("0", "600000.SH"),
                                            stringElement("1", "000001.SZ")})))}))),
  }));
  ASSERT_EQ(expected.size(), 124u);
  // The payload is the fragment header, 38 bytes, followed by the whole 124-byte document. So
  // bytes 38 up to 162 are the document, and the entry is flagged as the last part.
  ASSERT_GE(entry.payload.size(), 162u);
  const FragmentHeader header = fragmentHeader(entry);
  EXPECT_EQ(header.contentKind, 0);
  EXPECT_EQ(header.embeddedType, -1);
  EXPECT_EQ(header.total, 124u);
  EXPECT_EQ(header.length, 124u);
  EXPECT_EQ(header.offset, 0u);
  EXPECT_EQ(text(Bytes(entry.payload.begin() + 38, entry.payload.begin() + 162)), text(expected));
  // The terminal also reassembles what it received and parses it back into a document with exactly
  // these bytes.
  ASSERT_TRUE(eventually([&] { return link.terminal->documents().size() == 1; }));
  EXPECT_EQ(text(link.terminal->documents()[0].bytes), text(expected));
}

TEST(ModelRequestTest, LongDocumentIsSplitIntoFragmentsOfTheEntry) {
  Link link(512);
  link.connect();
  // 71 bytes of smart-order document around the order parameters: 929 of them make 1000.
  const Bytes order = wrap(stringElement("s", std::string(916, 'x')));
  ASSERT_EQ(order.size(), 929u);
  EXPECT_EQ(link.client->smartOrderStockWithSeq(31, text(order), ""), 31u);
  ASSERT_TRUE(eventually([&] { return link.fragments().size() == 3; }));
  // A 512-byte entry leaves 450 content bytes after its 62 bytes of headers. So 1000 bytes go out
  // as 450, 450 and 100 at offsets 0, 450 and 900, and only the third is flagged last.
  const std::uint64_t lengths[] = {450, 450, 100}, offsets[] = {0, 450, 900};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto entry = link.fragments()[i];
    const FragmentHeader header = fragmentHeader(entry);
    EXPECT_EQ(header.total, 1000u);
    EXPECT_EQ(header.length, lengths[i]);
    EXPECT_EQ(header.offset, offsets[i]);
    EXPECT_EQ(entry.header.lastPart, i == 2 ? 1 : 0);
    EXPECT_EQ(entry.header.sequence, 31u);
  }
  ASSERT_TRUE(eventually([&] { return link.terminal->documents().size() == 1; }));
  EXPECT_EQ(link.terminal->documents()[0].bytes.size(), 1000u);
}

TEST(ModelRequestTest, SmartOrderEmbedsItsParameters) {
  const Bytes order = wrap(stringElement("code", "600000.SH"));
  const Bytes algo = wrap(stringElement("algo", "twap"));
  struct Case {
    Bytes algoGiven, algoSent;
  };
  // An empty algorithm argument is sent as the empty document 05 00 00 00 00; a given one is
  // embedded unchanged.
  const Case kCases[] = {{{}, {0x05, 0, 0, 0, 0}}, {algo, algo}};
  std::uint64_t seq = 40;
  Link link;
  link.connect();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.algoGiven.size());
    ++seq;
    EXPECT_EQ(link.client->smartOrderStockWithSeq(seq, text(order), text(c.algoGiven)), seq);
    EXPECT_EQ(link.client->registry().lookup(seq), 3);
    const Bytes expected = wrap(cat({
        stringElement("func", "smartAlgoOrder"),
        document(0x03, "params",
                 wrap(cat({document(0x03, "orderParam", order),
                           document(0x03, "algoParam", c.algoSent)}))),
    }));
    // Waits for this seq's document in particular, since the previous case's document is still in
    // the list.
    ASSERT_TRUE(eventually([&] {
      const auto documents = link.terminal->documents();
      return !documents.empty() && documents.back().seq == seq;
    }));
    EXPECT_EQ(text(link.terminal->documents().back().bytes), text(expected));
  }
}

TEST(ModelRequestTest, EmptyArgumentsReturnZeroAndDoNothing) {
  Link link;
  link.connect();
  // Each call lacks one argument (the account, the code list or the order parameters), so it
  // returns 0 and nothing is registered, written or called back.
  EXPECT_EQ(link.client->queryBatchSMTSecuRateWithSeq(5, "", kCodes), 0u);
  EXPECT_EQ(link.client->queryBatchSMTSecuRateWithSeq(5, "acct0001", {}), 0u);
  EXPECT_EQ(link.client->smartOrderStockWithSeq(5, "", text(wrap({}))), 0u);
  link.expectUntouched(5);
}

TEST(ModelRequestTest, BadParametersFailBeforeAnythingIsRegistered) {
  Link link;
  link.connect();
  const Bytes good = wrap(stringElement("a", "b"));
  Bytes longer = good;
  longer.push_back(0);
  Bytes shortPrefix = good;
  shortPrefix[0] = 200;  // declares more than is given
  Bytes corrupt = good;
  corrupt[4] = 0x7f;  // no such element type
  // Each buffer fails as a BSON document: too short to hold a length; one byte longer than its
  // declared 14; a declared 200 against 14 bytes given; element type 0x7f; or a declared length of
  // 0.
  const Bytes kBad[] = {{1, 2, 3}, longer, shortPrefix, corrupt, {0, 0, 0, 0}};
  for (const Bytes& bad : kBad) {
    SCOPED_TRACE(text(bad));
    // Both the order argument and the algorithm argument are checked, and the throw comes before
    // any registration.
    EXPECT_THROW(link.client->smartOrderStockWithSeq(7, text(bad), ""), std::runtime_error);
    EXPECT_THROW(link.client->smartOrderStockWithSeq(7, text(good), text(bad)), std::runtime_error);
  }
  link.expectUntouched(7);
}

TEST(ModelRequestTest, NotConnectedAnswersAtOnceAndWritesNothing) {
  Link link;  // never connected
  const Bytes order = wrap(stringElement("a", "b"));
  // Without a connection each call still returns its seq and answers at once through its callback.
  // The rate list is empty, and the order reply is the neutral record with order id -1.
  EXPECT_EQ(link.client->queryBatchSMTSecuRateWithSeq(8, "acct0001", kCodes), 8u);
  EXPECT_EQ(link.client->smartOrderStockWithSeq(9, text(order), ""), 9u);
  ASSERT_TRUE(eventually([&] { return link.heard() == 2; }));
  std::lock_guard lock(link.mutex);
  EXPECT_EQ(link.rates[0].first, 8u);
  EXPECT_TRUE(link.rates[0].second.empty());
  EXPECT_EQ(link.orders[0].first, 9u);
  auto expected = neutralRecord<_OrderStockResp>();
  expected.m_nOrderID = -1;
  EXPECT_EQ(std::memcmp(&link.orders[0].second, &expected, sizeof expected), 0);
  EXPECT_EQ(link.client->registry().lookup(8) + link.client->registry().lookup(9), 0);
  EXPECT_EQ(link.client->modelRequests(), 0u);
  EXPECT_TRUE(link.fragments().empty());
}

// Entries of 62 bytes or less leave no room for a fragment's bytes behind the two headers.
TEST(ModelRequestTest, UnwritableRequestFailsAtOnce) {
  // 62 is the boundary case, leaving exactly zero content bytes; 48 is below it. Each request
  // fails through its own callback and leaves nothing registered or written.
  for (const std::uint64_t entrySize : {62u, 48u}) {
    SCOPED_TRACE(entrySize);
    Link link(entrySize);
    link.connect();
    EXPECT_EQ(link.client->queryBatchSMTSecuRateWithSeq(11, "acct0001", kCodes), 11u);
    EXPECT_EQ(link.client->smartOrderStockWithSeq(12, text(wrap({})), ""), 12u);
    ASSERT_TRUE(eventually([&] { return link.heard() == 2; }));
    link.settle();
    std::lock_guard lock(link.mutex);
    ASSERT_EQ(link.rates.size(), 1u);
    EXPECT_TRUE(link.rates[0].second.empty());
    ASSERT_EQ(link.orders.size(), 1u);
    EXPECT_EQ(link.orders[0].first, 12u);
    EXPECT_EQ(link.client->registry().lookup(11) + link.client->registry().lookup(12), 0);
    EXPECT_EQ(link.client->modelRequests(), 0u);
    EXPECT_TRUE(link.fragments().empty());
  }
}

TEST(ModelRequestTest, StatusRepliesCompleteABatchOnce) {
  struct Case {
    const char* status;
    std::vector<std::string> codes;
    int calls;         // callbacks heard
    std::size_t size;  // records in the one heard
  };
  const Case kCases[] = {
      {"0", {}, 0, 0},       // success, nothing to deliver
      {"0", kCodes, 1, 2},   //
      {"0.9", {"A"}, 1, 1},  // read as 0
      {"1.9", {"A"}, 1, 0},  // read as 1: the request fails
      {"-1", kCodes, 1, 0},  //
  };
  Link link;
  link.connect();
  std::uint64_t seq = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.codes.size()));
    ++seq;
    {
      std::lock_guard lock(link.mutex);
      link.rates.clear();
    }
    // The reply is sent only after the terminal has parsed this request's stock list, so it cannot
    // come before the request reached the terminal.
    ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(seq, "acct0001", kCodes), seq);
    ASSERT_TRUE(eventually([&] { return !link.terminal->stockListOf(seq).empty(); }));
    ASSERT_TRUE(link.terminal->sendDocument(seq, TestTerminal::rateReply(c.status, c.codes)));
    // A second answer finds the request done.
    ASSERT_TRUE(link.terminal->sendDocument(seq, TestTerminal::rateReply("0", {"B"})));
    // 900 + seq gives each round its own heartbeat mark.
    link.barrier(900 + seq);
    ASSERT_TRUE(eventually([&] { return link.client->modelRequests() == 0; }));
    // The callback is posted, and may come a while after the request is done.
    ASSERT_TRUE(eventually([&] { return link.heard() >= static_cast<std::size_t>(c.calls); }));
    link.settle();
    std::lock_guard lock(link.mutex);
    // Exactly c.calls callbacks: a success with no codes delivers nothing, and the second answer
    // never adds a call.
    ASSERT_EQ(link.rates.size(), static_cast<std::size_t>(c.calls));
    if (c.calls == 1) {
      EXPECT_EQ(link.rates[0].first, seq);
      EXPECT_EQ(link.rates[0].second.size(), c.size);
    }
    // Whether it succeeded or failed, the request leaves the registry.
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
  }
}

// The element that is not a document is reported on the I/O thread, which goes on.
TEST(ModelRequestTest, UnreadableRateListFailsTheBatchOnce) {
  Link link;
  link.connect();
  // The reply's rateList holds one document followed by the integer 5, which cannot be read as a
  // record.
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  {
    bson::BSONObjBuilder params(reply.subobjStart("params"));
    bson::BSONArrayBuilder list(params.subarrayStart("rateList"));
    {
      bson::BSONObjBuilder good(list.subobjStart());
      good.append("stockCode", "A");
    }
    list.append(5);
  }
  const bson::BSONObj doc = reply.obj();
  const auto* p = reinterpret_cast<const std::uint8_t*>(doc.objdata());
  // Seq 81 must fail with an empty list. Seq 82 afterwards shows the client still reads and
  // delivers normally.
  ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(81, "acct0001", kCodes), 81u);
  ASSERT_TRUE(link.terminal->sendDocument(81, Bytes(p, p + doc.objsize())));
  ASSERT_TRUE(eventually([&] { return link.client->modelRequests() == 0; }));
  ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(82, "acct0001", kCodes), 82u);
  ASSERT_TRUE(eventually([&] { return !link.terminal->stockListOf(82).empty(); }));
  ASSERT_TRUE(link.terminal->sendDocument(82, TestTerminal::rateReply("0", {"B"})));
  ASSERT_TRUE(eventually([&] { return link.heard() == 2; }));
  link.settle();
  std::lock_guard lock(link.mutex);
  ASSERT_EQ(link.rates.size(), 2u);
  EXPECT_EQ(link.rates[0].first, 81u);
  EXPECT_TRUE(link.rates[0].second.empty());
  EXPECT_EQ(link.rates[1].first, 82u);
  EXPECT_EQ(link.rates[1].second.size(), 1u);
}

TEST(ModelRequestTest, RateListElementsFillRecordsByMemberKeys) {
  const struct {
    const char* member;
    const char* key;
  } kKeys[] = {{"m_strStockCode", "stockCode"},
               {"m_bAllSuccess", "allSuccess"},
               {"m_dFareRateNew", "fareRateNew"},
               {"m_nCompactTerm", "compactTerm"}};
  // Each record member is filled from the reply key that modelKeyOf gives for it, as these four
  // pairs show.
  for (const auto& k : kKeys) EXPECT_EQ(modelKeyOf(k.member), k.key);

  Link link;
  link.connect();
  ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(3, "acct0001", kCodes), 3u);
  ASSERT_TRUE(eventually([&] { return !link.terminal->stockListOf(3).empty(); }));
  // The values expected below are the ones TestTerminal::rateReply puts into record i.
  ASSERT_TRUE(link.terminal->sendDocument(3, TestTerminal::rateReply("0", kCodes)));
  ASSERT_TRUE(eventually([&] { return link.heard() == 1; }));
  std::lock_guard lock(link.mutex);
  ASSERT_EQ(link.rates[0].second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const BatchSMTSecuRate r = link.rates[0].second[i];
    EXPECT_EQ(readText(r.m_strStockCode, 16), kCodes[i]);
    // Cut before the character that does not fit whole.
    EXPECT_EQ(readText(r.m_strStockName, 24),
              "name-" + std::to_string(i) + "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d");
    EXPECT_EQ(+r.m_bAllSuccess, 1);                            // packed members are read by value
    EXPECT_EQ(+r.m_nCompactTerm, 7 + static_cast<int>(i));     // a double, truncated
    EXPECT_EQ(+r.m_nLendAmount, 100 + static_cast<int>(i));    // an int64's low 32 bits
    EXPECT_EQ(+r.m_dFareRatio, 2.0 + static_cast<double>(i));  // an int32, widened
    EXPECT_EQ(readText(r.m_strRemark, 128), std::string(127, static_cast<char>('a' + i)));
    EXPECT_EQ(readText(r.m_strError, 128), "");  // missing keys leave zero
    EXPECT_EQ(+r.m_nMaxTerm, 0);
    EXPECT_EQ(+r.m_dFineRatio, 0.0);
  }
}

TEST(ModelRequestTest, StatusReplyForASmartOrderIsIgnored) {
  Link link;
  link.connect();
  ASSERT_EQ(link.client->smartOrderStockWithSeq(51, text(wrap({})), ""), 51u);
  ASSERT_TRUE(eventually([&] { return link.terminal->documents().size() == 1; }));
  // Neither status document completes the smart order or calls back; the request stays counted
  // until its order reply arrives.
  ASSERT_TRUE(link.terminal->sendDocument(51, TestTerminal::rateReply("1", {})));
  ASSERT_TRUE(link.terminal->sendDocument(51, TestTerminal::rateReply("0", {"A"})));
  link.barrier(951);
  link.settle();
  EXPECT_EQ(link.heard(), 0u);
  EXPECT_EQ(link.client->modelRequests(), 1u);
  // Its order reply is what answers it.
  const auto reply = TestTerminal::replyRecord(sizeof(_OrderStockResp), 51, 0);
  ASSERT_TRUE(link.terminal->send(20002, kReply, 51, reply.data(), reply.size()));
  ASSERT_TRUE(eventually([&] { return link.heard() == 1; }));
  EXPECT_EQ(link.client->registry().lookup(51), 0);
}

TEST(ModelRequestTest, ModelTimeOutFailsABatchOnceAndLeavesAnOrderToItsReply) {
  Link link(512, 100ms);
  link.connect();
  ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(61, "acct0001", kCodes), 61u);
  ASSERT_EQ(link.client->smartOrderStockWithSeq(62, text(wrap({})), ""), 62u);
  // With a 100 ms wait, the batch fails by time-out with an empty list and leaves the registry.
  // The smart order stays registered, waiting for its order reply.
  ASSERT_TRUE(eventually([&] { return link.client->modelRequests() == 0; }));
  // The failed batch's callback is posted, and may come a while after the request is done.
  ASSERT_TRUE(eventually([&] { return link.heard() >= 1; }));
  link.settle();
  {
    std::lock_guard lock(link.mutex);
    ASSERT_EQ(link.rates.size(), 1u);
    EXPECT_EQ(link.rates[0].first, 61u);
    EXPECT_TRUE(link.rates[0].second.empty());
    EXPECT_TRUE(link.orders.empty());
  }
  EXPECT_EQ(link.client->registry().lookup(61), 0);
  EXPECT_EQ(link.client->registry().lookup(62), 3);
  // A late batch answer finds nothing; the order's reply still comes through.
  ASSERT_TRUE(link.terminal->sendDocument(61, TestTerminal::rateReply("0", {"A"})));
  const auto reply = TestTerminal::replyRecord(sizeof(_OrderStockResp), 62, 0);
  ASSERT_TRUE(link.terminal->send(20002, kReply, 62, reply.data(), reply.size()));
  ASSERT_TRUE(eventually([&] { return link.heard() == 2; }));
  link.settle();
  std::lock_guard lock(link.mutex);
  EXPECT_EQ(link.rates.size(), 1u);
  ASSERT_EQ(link.orders.size(), 1u);
  EXPECT_EQ(link.orders[0].first, 62u);
}

// Holds the client's strand, and with it its one I/O thread, until released (also when an
// assertion leaves the test early): completions and deliveries queue in the order given.
class StrandHold {
 public:
  explicit StrandHold(const std::shared_ptr<IoStrand>& strand) {
    std::promise<void> holding;
    // holding can be captured by reference because the constructor waits for set_value before
    // holding goes out of scope. released is a shared future held by the task, and the task then
    // blocks the strand until the promise is set.
    boost::asio::post(*strand, [&holding, released = released_.get_future().share()] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
  }
  ~StrandHold() { release(); }
  void release() {
    // A promise's value can be set only once, so done_ turns a second release, such as the one
    // from the destructor, into a no-op.
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// The answer, read with its last flag on the reader thread, and the model time-out race to
// complete a batch: whichever completes it first is heard, once; the other, and an error reply
// after either, nothing.
TEST(ModelRequestTest, AnswerAndTimeOutRacingDeliverOnce) {
  struct Case {
    const char* status;
    // In order, while the I/O thread is held: T the timer's expiry queued on the strand, t the
    // time-out completing elsewhere with its delivery queued, A the answer, E an error reply.
    const char* steps;
    std::size_t size;  // of the one list heard
  };
  // With status 0 the answer lists both codes, so the size shows who won. It is 2 when the answer
  // completed first, which includes TA because T's expiry only queues behind the held strand. It
  // is 0 when the time-out completed first (tA, tE) or when the status is 1.
  const Case kCases[] = {
      {"0", "TA", 2}, {"0", "AT", 2}, {"0", "tA", 0}, {"1", "TA", 0},
      {"1", "AT", 0}, {"1", "tA", 0}, {"0", "AE", 2}, {"0", "tE", 0},
  };
  Link link;
  link.connect();
  std::uint64_t seq = 300, mark = 800;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.steps);
    ++seq;
    {
      std::lock_guard lock(link.mutex);
      link.rates.clear();
    }
    ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(seq, "acct0001", kCodes), seq);
    // Calling complete on this result acts as the time-out firing, and it can be made either on
    // the strand (T) or directly (t).
    const auto result = link.client->modelResult(seq);
    ASSERT_NE(result, nullptr);
    const auto strand = link.client->registry().strand();
    {
      StrandHold hold(strand);
      for (const char* step = c.steps; *step != 0; ++step) {
        // A failed completion that carries an error document.
        const auto timeOut = [result] { result->complete(true, utils::makeErrorBson(200003)); };
        const auto error = TestTerminal::replyRecord(sizeof(QuantError), seq, 0);
        switch (*step) {
          case 'T':
            boost::asio::post(*strand, timeOut);
            break;
          case 't':
            timeOut();
            break;
          case 'A':
            ASSERT_TRUE(
                link.terminal->sendDocument(seq, TestTerminal::rateReply(c.status, kCodes)));
            link.barrier(mark++);  // read, last flag and all
            break;
          default:
            ASSERT_TRUE(link.terminal->send(kErrorReply, kReply, seq, error.data(), error.size()));
            link.barrier(mark++);
            break;
        }
      }
    }
    // The hold ended at the close of the block, so the queued steps have now run. Whatever order
    // they ran in, exactly one list must be heard.
    ASSERT_TRUE(eventually([&] { return link.client->modelRequests() == 0; }));
    link.settle();
    std::lock_guard lock(link.mutex);
    ASSERT_EQ(link.rates.size(), 1u);
    EXPECT_EQ(link.rates[0].first, seq);
    EXPECT_EQ(link.rates[0].second.size(), c.size);
    EXPECT_EQ(link.client->registry().lookup(seq), 0);
  }
}

// A 1 ms time-out against an answer sent at once: either may win, each batch is heard once.
TEST(ModelRequestTest, AnswerAtTheTimeOutIsHeardOnce) {
  Link link(512, 1ms);
  link.connect();
  // Each round waits for its own callback before the next one starts, so list i belongs to seq
  // kFirst + i. The many rounds give the race repeated chances to go either way.
  constexpr std::uint64_t kFirst = 1000, kRounds = 300;
  for (std::uint64_t seq = kFirst; seq < kFirst + kRounds; ++seq) {
    ASSERT_EQ(link.client->queryBatchSMTSecuRateWithSeq(seq, "acct0001", kCodes), seq);
    ASSERT_TRUE(link.terminal->sendDocument(seq, TestTerminal::rateReply("0", kCodes)));
    ASSERT_TRUE(eventually([&] { return link.heard() == seq - kFirst + 1; })) << seq;
  }
  ASSERT_TRUE(eventually([&] { return link.client->modelRequests() == 0; }));
  link.settle();
  std::lock_guard lock(link.mutex);
  ASSERT_EQ(link.rates.size(), kRounds);
  for (std::uint64_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(link.rates[i].first, kFirst + i);
    const std::size_t size = link.rates[i].second.size();
    // 2 when the answer won, 0 when the time-out did.
    EXPECT_TRUE(size == 0 || size == 2) << size;
    EXPECT_EQ(link.client->registry().lookup(kFirst + i), 0);
  }
}

TEST(ModelRequestTest, FuncRepliesReachTheirHandler) {
  Link link;
  link.connect();
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> calls;
  // A document's func field picks the handler registered under that name, and the handler receives
  // the params document and the entry's seq.
  link.client->setFunc("notify", [&](const bson::BSONObj& params, std::uint64_t seq) {
    std::lock_guard lock(mutex);
    calls.emplace_back(seq, params["what"].str());
    return bson::BSONObj();
  });
  const auto funcReply = [](const std::string& func) {
    bson::BSONObjBuilder b;
    b.append("func", func);
    {
      bson::BSONObjBuilder params(b.subobjStart("params"));
      params.append("what", "ping");
    }
    const bson::BSONObj doc = b.obj();
    const auto* p = reinterpret_cast<const std::uint8_t*>(doc.objdata());
    return Bytes(p, p + doc.objsize());
  };
  // "other" has no handler, so its document produces no call.
  ASSERT_TRUE(link.terminal->sendDocument(71, funcReply("other")));
  ASSERT_TRUE(link.terminal->sendDocument(72, funcReply("notify")));
  // The barrier makes sure both documents were dispatched before the calls are counted.
  link.barrier(972);
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 72u);
  EXPECT_EQ(calls[0].second, "ping");
}

}  // namespace
}  // namespace zirediru
